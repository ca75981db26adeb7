// Grid overlays: the grid axes the native side reads from the model (IFC world metres) turned into
// the buckets the overlay check takes (line segments as point pairs, a tag at each end of an axis),
// and drawn as lines with their tags.

import * as THREE from 'three';
import type { ModelFrame, Vec3 } from './frame';

export interface GridAxis {
  tag: string;
  points: Vec3[];
}

export interface Grid {
  key: string;
  label: string;
  axes: GridAxis[];
}

export interface GridLabel {
  content: string;
  pos: Vec3;
}

export interface GridBucket {
  key: string;
  label: string;
  /** Segments: points two by two. */
  lines: Vec3[];
  labels: GridLabel[];
}

const finite3 = (p: unknown): p is Vec3 => Array.isArray(p) && p.length === 3 && p.every((x) => typeof x === 'number' && Number.isFinite(x));

/** The reply of "native_grid_axes"; what does not have its shape is left out. */
export function readGrids(v: unknown): Grid[] {
  if (!Array.isArray(v)) return [];
  const out: Grid[] = [];
  for (const g of v) {
    if (!g || typeof g !== 'object' || typeof g.key !== 'string') continue;
    const axes: GridAxis[] = [];
    for (const a of Array.isArray(g.axes) ? g.axes : []) {
      if (!a || typeof a !== 'object' || !Array.isArray(a.points)) continue;
      const points = (a.points as unknown[]).filter(finite3);
      if (points.length >= 2) axes.push({ tag: typeof a.tag === 'string' ? a.tag : '', points });
    }
    out.push({ key: g.key, label: typeof g.label === 'string' ? g.label : '', axes });
  }
  return out;
}

/** One bucket per grid: every axis as segments, its tag at both ends. */
export function gridBuckets(grids: readonly Grid[]): GridBucket[] {
  return grids.map((g) => {
    const lines: Vec3[] = [];
    const labels: GridLabel[] = [];
    for (const a of g.axes) {
      for (let i = 0; i + 1 < a.points.length; i++) lines.push(a.points[i]!, a.points[i + 1]!);
      if (a.tag) {
        labels.push({ content: a.tag, pos: a.points[0]! });
        labels.push({ content: a.tag, pos: a.points[a.points.length - 1]! });
      }
    }
    return { key: g.key, label: g.label, lines, labels };
  });
}

export function axisCount(grids: readonly Grid[]): number {
  return grids.reduce((n, g) => n + g.axes.length, 0);
}

const GRID_COLOR = 0x2f6fd6;

function tagSprite(text: string, size: number): THREE.Sprite {
  const canvas = document.createElement('canvas');
  canvas.width = 128;
  canvas.height = 128;
  const g = canvas.getContext('2d')!;
  g.fillStyle = '#ffffff';
  g.strokeStyle = '#2f6fd6';
  g.lineWidth = 8;
  g.beginPath();
  g.arc(64, 64, 56, 0, Math.PI * 2);
  g.fill();
  g.stroke();
  g.fillStyle = '#1f2a44';
  g.font = `bold ${text.length > 3 ? 36 : 56}px sans-serif`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText(text.slice(0, 8), 64, 68);
  const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: new THREE.CanvasTexture(canvas), depthTest: false }));
  sprite.scale.setScalar(size);
  sprite.renderOrder = 10;
  return sprite;
}

/** The drawn overlay, in render coordinates (the view less the render origin). */
export class GridOverlay {
  readonly group = new THREE.Group();

  constructor() {
    this.group.name = 'grids';
  }

  set(buckets: readonly GridBucket[], frame: ModelFrame, origin: Vec3, tagSize: number): void {
    this.clear();
    const toRender = (p: Vec3): Vec3 => {
      const v = frame.worldToView(p);
      return [v[0] - origin[0], v[1] - origin[1], v[2] - origin[2]];
    };
    for (const b of buckets) {
      const positions = new Float32Array(b.lines.length * 3);
      b.lines.forEach((p, i) => positions.set(toRender(p), 3 * i));
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
      const lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: GRID_COLOR, depthTest: false, transparent: true, opacity: 0.85 }));
      lines.renderOrder = 9;
      lines.name = b.key;
      this.group.add(lines);
      for (const l of b.labels) {
        const s = tagSprite(l.content, tagSize);
        s.position.set(...toRender(l.pos));
        this.group.add(s);
      }
    }
  }

  clear(): void {
    for (const o of [...this.group.children]) {
      o.removeFromParent();
      if (o instanceof THREE.LineSegments) {
        o.geometry.dispose();
        (o.material as THREE.Material).dispose();
      } else if (o instanceof THREE.Sprite) {
        o.material.map?.dispose();
        o.material.dispose();
      }
    }
  }

  get axisLines(): number {
    return this.group.children.filter((o) => o instanceof THREE.LineSegments).length;
  }
}
