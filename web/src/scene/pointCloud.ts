// A scan's points in the three.js scene: one THREE.Points whose arrays grow by doubling as chunks
// arrive (a header's count is a claim, so nothing is sized by it), coloured by RGB, else by
// intensity as grey, else in one colour.
//
// The points are kept in a frame of the scan's own: the file's coordinates relative to the origin
// the scan was opened with, turned Y up ((x, y, z) -> (x, z, -y)). The object's matrix takes that
// frame into the view relative to the render origin, so the arrays never hold large numbers and a
// new model (another frame, another render origin) only changes the matrix.

import * as THREE from 'three';
import type { ScanChunk, Vec3 } from '../formats/scanChunk';
import type { ModelFrame } from './frame';

export const SCAN_PLAIN_COLOR = 0x2a6fb0;
const FIRST_CAPACITY = 1024;

export type ColorMode = 'rgb' | 'intensity' | 'plain';

/** Local bounds of a layer: min and max per axis of the points drawn so far. */
export interface LocalBounds {
  min: Vec3;
  max: Vec3;
}

export class PointCloudLayer {
  readonly points: THREE.Points;
  readonly mode: ColorMode;
  count = 0;
  private positions: Float32Array;
  private colors: Uint8Array | null;
  private geometry: THREE.BufferGeometry;
  private readonly material: THREE.PointsMaterial;
  private intensityTop = 0;
  readonly bounds: LocalBounds = { min: [Infinity, Infinity, Infinity], max: [-Infinity, -Infinity, -Infinity] };

  constructor(mode: ColorMode) {
    this.mode = mode;
    this.positions = new Float32Array(3 * FIRST_CAPACITY);
    this.colors = mode === 'plain' ? null : new Uint8Array(3 * FIRST_CAPACITY);
    this.material = new THREE.PointsMaterial({
      size: 2,
      sizeAttenuation: false,
      vertexColors: mode !== 'plain',
      color: mode === 'plain' ? SCAN_PLAIN_COLOR : 0xffffff,
    });
    this.geometry = this.makeGeometry();
    this.points = new THREE.Points(this.geometry, this.material);
    this.points.matrixAutoUpdate = false;
    // Bounds change with every chunk; the layer is small enough in draw calls to skip culling.
    this.points.frustumCulled = false;
  }

  get capacity(): number {
    return this.positions.length / 3;
  }

  private makeGeometry(): THREE.BufferGeometry {
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.BufferAttribute(this.positions, 3));
    if (this.colors) g.setAttribute('color', new THREE.BufferAttribute(this.colors, 3, true));
    g.setDrawRange(0, this.count);
    return g;
  }

  /** Room for `more` further points: the arrays double (a fresh geometry, the old one released). */
  private reserve(more: number): void {
    const need = this.count + more;
    if (need <= this.capacity) return;
    let cap = this.capacity;
    while (cap < need) cap *= 2;
    const positions = new Float32Array(3 * cap);
    positions.set(this.positions.subarray(0, 3 * this.count));
    this.positions = positions;
    if (this.colors) {
      const colors = new Uint8Array(3 * cap);
      colors.set(this.colors.subarray(0, 3 * this.count));
      this.colors = colors;
    }
    const old = this.geometry;
    this.geometry = this.makeGeometry();
    this.points.geometry = this.geometry;
    old.dispose();
  }

  /** Adds a chunk's points. */
  append(chunk: ScanChunk): void {
    const n = chunk.count;
    if (n === 0) return;
    this.reserve(n);
    const at = this.count;
    const src = chunk.positions;
    const dst = this.positions;
    const { min, max } = this.bounds;
    for (let i = 0; i < n; i++) {
      const x = src[3 * i]!;
      const y = src[3 * i + 2]!;
      const z = -src[3 * i + 1]!;
      const o = 3 * (at + i);
      dst[o] = x;
      dst[o + 1] = y;
      dst[o + 2] = z;
      // A point with a non-finite coordinate is kept (as the file has it) but bounds nothing.
      if (Number.isFinite(x) && Number.isFinite(y) && Number.isFinite(z)) {
        if (x < min[0]) min[0] = x;
        if (y < min[1]) min[1] = y;
        if (z < min[2]) min[2] = z;
        if (x > max[0]) max[0] = x;
        if (y > max[1]) max[1] = y;
        if (z > max[2]) max[2] = z;
      }
    }
    const col = this.colors;
    if (col) {
      if (this.mode === 'rgb' && chunk.colors) {
        const c = chunk.colors;
        for (let k = 0; k < 3 * n; k++) col[3 * at + k] = toByte(c[k]!);
      } else if (this.mode === 'intensity' && chunk.intensity) {
        const v = chunk.intensity;
        // Many files use a small part of the 16-bit range: the first chunk's brightest point is white.
        if (this.intensityTop === 0) {
          for (let i = 0; i < n; i++) this.intensityTop = Math.max(this.intensityTop, v[i]!);
          this.intensityTop = Math.max(this.intensityTop, 1);
        }
        const scale = 255 / this.intensityTop;
        for (let i = 0; i < n; i++) {
          const g = Math.min(255, Math.round(v[i]! * scale));
          col[3 * (at + i)] = g;
          col[3 * (at + i) + 1] = g;
          col[3 * (at + i) + 2] = g;
        }
      }
    }
    this.count += n;
    const pos = this.geometry.getAttribute('position') as THREE.BufferAttribute;
    pos.addUpdateRange(3 * at, 3 * n);
    pos.needsUpdate = true;
    if (col) {
      const c = this.geometry.getAttribute('color') as THREE.BufferAttribute;
      c.addUpdateRange(3 * at, 3 * n);
      c.needsUpdate = true;
    }
    this.geometry.setDrawRange(0, this.count);
  }

  /** Places the layer: its points are relative to `origin` (IFC world coordinates). */
  place(frame: ModelFrame, origin: Vec3, renderOrigin: Vec3): void {
    this.points.matrix.copy(scanMatrix(frame, origin, renderOrigin));
    this.points.matrixWorldNeedsUpdate = true;
  }

  /** The layer's box in render coordinates (its eight corners through its matrix), or null. */
  renderBox(): THREE.Box3 | null {
    const { min, max } = this.bounds;
    if (!(min[0] <= max[0])) return null;
    return new THREE.Box3(new THREE.Vector3(...min), new THREE.Vector3(...max)).applyMatrix4(this.points.matrix);
  }

  dispose(): void {
    this.points.removeFromParent();
    this.geometry.dispose();
    this.material.dispose();
  }
}

function toByte(v: number): number {
  // LAS colours are not clamped by the reader; the view shows them at full scale.
  return v >= 1 ? 255 : v > 0 ? Math.round(v * 255) : 0;
}

/**
 * The matrix that takes a scan's local frame (Y up, relative to `origin` in IFC world coordinates)
 * to the view relative to the render origin: q -> worldToView(origin + (qx, -qz, qy)) - renderOrigin.
 * The whole mapping of scans to the view is this one function.
 */
export function scanMatrix(frame: ModelFrame, origin: Vec3, renderOrigin: Vec3): THREE.Matrix4 {
  const ex = frame.worldDirToView([1, 0, 0]);
  // Local y is world z, local z is world -y.
  const ey = frame.worldDirToView([0, 0, 1]);
  const ez = frame.worldDirToView([0, -1, 0]);
  const t = frame.worldToView(origin);
  return new THREE.Matrix4().set(
    ex[0], ey[0], ez[0], t[0] - renderOrigin[0],
    ex[1], ey[1], ez[1], t[1] - renderOrigin[1],
    ex[2], ey[2], ez[2], t[2] - renderOrigin[2],
    0, 0, 0, 1,
  );
}
