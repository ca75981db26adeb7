// The model's meshes in the three.js scene.
//
// A packed shard becomes a few geometries of at most 65,536 vertices each (a mesh with more is one
// alone), so that their indices fit 16 bits: WebGL keeps a second copy of every index buffer, and
// indices are a fifth of a model's bytes. Each has one index array that puts the opaque meshes
// before the transparent ones and a colour per vertex: two draw calls, whatever the number of
// colours. Each template of an instanced shard becomes one instanced mesh.
//
// Memory: a large model's shards add up to gigabytes, and the web process also holds the WebGL
// driver's copy of every buffer. So a packed group's arrays go into WebGL buffers as they are made
// (normals as bytes) and the page keeps only the mesh table and a box per mesh: picking, hiding and
// highlighting read and write the ranges of one mesh in the buffers (see buffers.ts).
//
// Positions stay in the model's absolute frame; the scene is drawn relative to a render origin
// near the first geometry, which three.js subtracts in double precision when it builds the
// model-view matrices, so that models far from the origin draw without jitter.

import * as THREE from 'three';
import { packedColor, packedMesh, PACKED_RECORD_WORDS, type PackedShard } from '../formats/packedShard';
import type { InstancedShard, InstanceTemplate } from '../formats/instancedShard';
import { MemoryBuffers, type GeometryBuffers, type StoredAttribute } from './buffers';
import { meshBox, PickIndex, rayTriangles, type PickHit, type Ray } from './picking';
import { creaseEdges } from './edges';

/** The engine's Z-up frame to the page's Y-up frame: (x, y, z) -> (x, z, -y). */
export const Z_UP_TO_Y_UP = new THREE.Matrix4().set(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1);

export const HIGHLIGHT_RGB: [number, number, number] = [1.0, 0.62, 0.1];
const TRANSPARENT_BELOW = 0.99;
const EDGE_COLOR = 0x20242b;
const EDGE_OPACITY = 0.55;
/** The most vertices 16-bit indices can number. */
const GROUP_VERTICES = 65536;

/**
 * The arrays a group is built in before it goes into its buffers, kept for the next group: memory
 * touched for the first time costs far more than writing it again, and a large model's groups
 * come to gigabytes. Each call hands out a view of exactly `n` elements.
 */
class GroupScratch {
  private f32 = new Float32Array(0);
  private i8 = new Int8Array(0);
  private u8 = new Uint8Array(0);
  private u16 = new Uint16Array(0);
  private u32 = new Uint32Array(0);

  positions(n: number): Float32Array {
    if (this.f32.length < n) this.f32 = new Float32Array(n);
    return this.f32.subarray(0, n);
  }
  normals(n: number): Int8Array {
    if (this.i8.length < n) this.i8 = new Int8Array(n);
    return this.i8.subarray(0, n);
  }
  colors(n: number): Uint8Array {
    if (this.u8.length < n) this.u8 = new Uint8Array(n);
    return this.u8.subarray(0, n);
  }
  index(n: number, wide: boolean): IndexArray {
    if (wide) {
      if (this.u32.length < n) this.u32 = new Uint32Array(n);
      return this.u32.subarray(0, n);
    }
    if (this.u16.length < n) this.u16 = new Uint16Array(n);
    return this.u16.subarray(0, n);
  }
}

const scratch = new GroupScratch();

type IndexArray = Uint16Array | Uint32Array;

/** Some meshes of a packed shard, drawn as one geometry. */
interface PackedBatch {
  /** The shard's mesh table; its pools are not kept. */
  shard: PackedShard;
  geometry: THREE.BufferGeometry;
  position: StoredAttribute;
  normal: StoredAttribute;
  index: StoredAttribute;
  color: StoredAttribute;
  wideIndices: boolean;
  /** Per member: its mesh in the shard, its first vertex and its first index slot here. */
  meshes: Uint32Array;
  vertexStart: Uint32Array;
  indexStart: Uint32Array;
  /** Per hidden member: its slice of the index array, put back when it is shown again. */
  hiddenIndices: Map<number, IndexArray>;
  /** Its crease edges once made: line pairs over the same vertices, a range per member. */
  edges: PackedEdges | null;
}

interface PackedEdges {
  lines: THREE.LineSegments;
  index: StoredAttribute;
  start: Uint32Array;
  count: Uint32Array;
  /** Per hidden member: its slice of the edge index array. */
  hidden: Map<number, IndexArray>;
}

interface InstanceBatch {
  mesh: THREE.InstancedMesh;
  /** The template's crease edges, drawn with the same instance matrices, once made. */
  edges: THREE.LineSegments | null;
  /** Per instance of this mesh: its transform (render frame). */
  matrices: THREE.Matrix4[];
  colors: THREE.Color[];
}

type ElementPart = { packed: PackedBatch; member: number } | { inst: InstanceBatch; k: number };

export interface Bounds {
  min: [number, number, number];
  max: [number, number, number];
}

function emptyBounds(): Bounds {
  return { min: [Infinity, Infinity, Infinity], max: [-Infinity, -Infinity, -Infinity] };
}
export function boundsEmpty(b: Bounds): boolean {
  return !(b.min[0] <= b.max[0]);
}
function grow(b: Bounds, box: ArrayLike<number>): void {
  for (let a = 0; a < 3; a++) {
    b.min[a] = Math.min(b.min[a]!, box[a]!);
    b.max[a] = Math.max(b.max[a]!, box[3 + a]!);
  }
}

/**
 * The materials of the model's meshes: vertex-coloured opaque and transparent batches, and
 * instanced templates coloured per instance.
 */
export class ModelMaterials {
  readonly opaque = new THREE.MeshLambertMaterial({ vertexColors: true, side: THREE.DoubleSide });
  // Translucent faces often lie in an opaque face's plane (an opening's box on the wall it is not
  // cut from, a space's floor on its slab). Drawn at the same depth the two would fight pixel by
  // pixel and show stripes; pulled a little towards the eye, the translucent face tints the opaque
  // one evenly.
  readonly transparent = new THREE.MeshLambertMaterial({
    vertexColors: true,
    side: THREE.DoubleSide,
    transparent: true,
    depthWrite: false,
    polygonOffset: true,
    polygonOffsetFactor: -1,
    polygonOffsetUnits: -4,
  });
  readonly instanced = new THREE.MeshLambertMaterial({ side: THREE.DoubleSide });
  /** Crease edges of packed batches, and of instanced templates placed by their instances' matrices. */
  readonly edges = new THREE.LineBasicMaterial({ color: EDGE_COLOR, transparent: true, opacity: EDGE_OPACITY, depthWrite: false });
  readonly instancedEdges = new THREE.LineBasicMaterial({ color: EDGE_COLOR, transparent: true, opacity: EDGE_OPACITY, depthWrite: false });
  /** Shared by the three materials: the share of grey mixed into colours, and flat colours (1) or shading (0). */
  readonly look = { desaturate: { value: 0 }, unlit: { value: 0 } };

  constructor() {
    for (const m of [this.opaque, this.transparent, this.instanced]) {
      m.onBeforeCompile = (shader) => {
        shader.uniforms.uDesaturate = this.look.desaturate;
        shader.uniforms.uUnlit = this.look.unlit;
        shader.fragmentShader = shader.fragmentShader
          .replace('void main() {', 'uniform float uDesaturate;\nuniform float uUnlit;\nvoid main() {')
          .replace(
            '#include <color_fragment>',
            '#include <color_fragment>\n\tdiffuseColor.rgb = mix(diffuseColor.rgb, vec3(dot(diffuseColor.rgb, vec3(0.2126, 0.7152, 0.0722))), uDesaturate);',
          )
          .replace('#include <opaque_fragment>', '\toutgoingLight = mix(outgoingLight, diffuseColor.rgb, uUnlit);\n#include <opaque_fragment>');
      };
    }
    // Edges lie on the faces: the faces are drawn a little further away so that the lines win the
    // depth test along their whole length. Translucent faces already come forward.
    for (const m of [this.opaque, this.instanced]) {
      m.polygonOffset = true;
      m.polygonOffsetFactor = 1;
      m.polygonOffsetUnits = 1;
    }
    this.instancedEdges.onBeforeCompile = (shader) => {
      shader.vertexShader = 'attribute mat4 edgeInstance;\n' + shader.vertexShader.replace(
        '#include <begin_vertex>',
        '#include <begin_vertex>\n\ttransformed = (edgeInstance * vec4(transformed, 1.0)).xyz;',
      );
    };
    this.instancedEdges.customProgramCacheKey = () => 'instanced-edges';
  }

  /** After shadows are switched on or off: the programs are built again. */
  rebuild(): void {
    for (const m of [this.opaque, this.transparent, this.instanced]) m.needsUpdate = true;
  }

  /**
   * Draws a stand-in triangle with each material once (a packed batch's attributes, and an
   * instanced mesh coloured per instance) into `scene`'s view, so that the shader programs are
   * compiled and the driver has built its code for them before a model is drawn. With a software
   * renderer that takes longer than drawing a whole shard; done while the native side is still
   * meshing, it stays out of the frame that shows the first shard. The caller draws the real frame
   * over it in the same task, so the stand-in is never seen. With `shadows` the stand-in casts and
   * receives the sun's shadows (the caller has the light cast them), which builds the programs of
   * frames at rest and of the shadow map.
   */
  prepare(renderer: THREE.WebGLRenderer, camera: THREE.PerspectiveCamera, scene: THREE.Scene, shadows: boolean): void {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0]), 3));
    geometry.setAttribute('normal', new THREE.BufferAttribute(new Float32Array([0, 0, 1, 0, 0, 1, 0, 0, 1]), 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(new Uint8Array(12).fill(255), 4, true));
    geometry.setIndex(new THREE.BufferAttribute(new Uint32Array([0, 1, 2, 0, 1, 2]), 1));
    geometry.addGroup(0, 3, 0);
    geometry.addGroup(3, 3, 1);
    const template = new THREE.BufferGeometry();
    template.setAttribute('position', geometry.getAttribute('position'));
    template.setAttribute('normal', geometry.getAttribute('normal'));
    template.setIndex(new THREE.BufferAttribute(new Uint32Array([0, 1, 2]), 1));
    const instances = new THREE.InstancedMesh(template, this.instanced, 1);
    instances.setColorAt(0, new THREE.Color(1, 1, 1));
    const standIn = new THREE.Group();
    standIn.add(new THREE.Mesh(geometry, [this.opaque, this.transparent]), instances);
    // In front of the camera, between its clip planes, facing it.
    const forward = camera.getWorldDirection(new THREE.Vector3());
    const distance = Math.sqrt(camera.near * camera.far);
    standIn.position.copy(camera.position).addScaledVector(forward, distance);
    standIn.quaternion.copy(camera.quaternion);
    standIn.scale.setScalar(distance * 0.01);
    standIn.traverse((o) => {
      o.frustumCulled = false;
      o.castShadow = shadows;
      o.receiveShadow = shadows;
    });
    scene.add(standIn);
    try {
      renderer.render(scene, camera);
    } finally {
      standIn.removeFromParent();
      geometry.dispose();
      template.dispose();
      instances.dispose();
    }
  }

  dispose(): void {
    this.opaque.dispose();
    this.transparent.dispose();
    this.instanced.dispose();
    this.edges.dispose();
    this.instancedEdges.dispose();
  }
}

export class ModelScene {
  /** Everything of the model, drawn relative to the render origin. */
  readonly group = new THREE.Group();
  origin: [number, number, number] | null = null;
  readonly bounds = emptyBounds();
  meshCount = 0;
  triangleCount = 0;
  maxExpressId = 0;
  /**
   * Goes up whenever what the model's faces cover changes: geometry added, elements hidden or
   * shown. Colours and crease edges leave it as it is.
   */
  shapeVersion = 0;

  private readonly packedGroup = new THREE.Group();
  private readonly instancedGroup = new THREE.Group();
  /** The crease edges, shown only in frames drawn at rest. */
  readonly edgeGroup = new THREE.Group();
  private readonly packedEdgeGroup = new THREE.Group();
  private readonly instancedEdgeGroup = new THREE.Group();
  /** Batches whose edges are made, in the order batches came. */
  private packedEdgesMade = 0;
  private instancedEdgesMade = 0;
  /** Line segments of the edges made so far. */
  edgeCount = 0;
  private readonly materials: ModelMaterials;
  private readonly ownMaterials: boolean;
  private readonly buffers: GeometryBuffers;
  private readonly packedBatches: PackedBatch[] = [];
  private readonly instanceBatches: InstanceBatch[] = [];
  private readonly parts = new Map<number, ElementPart[]>();
  private readonly boxes = new Map<number, number[]>();
  private readonly picker = new PickIndex();
  private readonly hidden = new Set<number>();
  private highlighted = new Set<number>();
  /** Colours given to elements over the model's own (a saved view's), RGB 0..1. */
  private overrides = new Map<number, [number, number, number]>();

  /**
   * `materials` may be shared by the models of one view (their programs are then compiled once);
   * `buffers` holds the packed batches' arrays (WebGL buffers in the page).
   */
  constructor(materials?: ModelMaterials, buffers: GeometryBuffers = new MemoryBuffers()) {
    this.group.name = 'model';
    this.group.add(this.packedGroup, this.instancedGroup, this.edgeGroup);
    this.edgeGroup.name = 'edges';
    this.edgeGroup.add(this.packedEdgeGroup, this.instancedEdgeGroup);
    this.ownMaterials = materials === undefined;
    this.materials = materials ?? new ModelMaterials();
    this.buffers = buffers;
  }

  private setOrigin(box: ArrayLike<number>): void {
    if (this.origin !== null) return;
    this.origin = [(box[0]! + box[3]!) / 2, (box[1]! + box[4]!) / 2, (box[2]! + box[5]!) / 2];
    this.packedGroup.position.set(-this.origin[0], -this.origin[1], -this.origin[2]);
    this.packedEdgeGroup.position.copy(this.packedGroup.position);
  }

  private note(expressId: number, part: ElementPart, box: ArrayLike<number>): void {
    let list = this.parts.get(expressId);
    if (!list) this.parts.set(expressId, (list = []));
    list.push(part);
    const old = this.boxes.get(expressId);
    if (old) {
      for (let a = 0; a < 3; a++) {
        old[a] = Math.min(old[a]!, box[a]!);
        old[3 + a] = Math.max(old[3 + a]!, box[3 + a]!);
      }
    } else {
      this.boxes.set(expressId, Array.from(box));
    }
    if (expressId > this.maxExpressId) this.maxExpressId = expressId;
    grow(this.bounds, box);
  }

  /** Adds a packed shard; returns the number of meshes drawn from it. */
  addPacked(shard: PackedShard): number {
    const n = shard.meshCount;
    if (n === 0) return 0;
    const table = shard.table.slice();
    const kept: PackedShard = {
      meshCount: n,
      productsDone: shard.productsDone,
      productsTotal: shard.productsTotal,
      table,
      tableFloats: new Float32Array(table.buffer),
      positions: new Float32Array(0),
      normals: new Float32Array(0),
      indices: new Uint32Array(0),
    };
    let members: number[] = [];
    let vertices = 0;
    for (let m = 0; m < n; m++) {
      const vn = table[m * PACKED_RECORD_WORDS + 2]! / 3;
      if (members.length > 0 && vertices + vn > GROUP_VERTICES) {
        this.addGroup(shard, kept, members);
        members = [];
        vertices = 0;
      }
      members.push(m);
      vertices += vn;
    }
    if (members.length > 0) this.addGroup(shard, kept, members);
    this.meshCount += n;
    this.shapeVersion += 1;
    return n;
  }

  /** Draws the given meshes of a shard as one geometry; `kept` is the table the page keeps. */
  private addGroup(shard: PackedShard, kept: PackedShard, members: number[]): void {
    const count = members.length;
    const meshes = Uint32Array.from(members);
    const vertexStart = new Uint32Array(count);
    const indexStart = new Uint32Array(count);
    let vertexTotal = 0;
    let indexTotal = 0;
    for (let j = 0; j < count; j++) {
      const mesh = packedMesh(shard, members[j]!);
      vertexStart[j] = vertexTotal;
      vertexTotal += mesh.positionCount / 3;
      indexTotal += mesh.indexCount;
    }
    // Meshes without vertices draw nothing.
    if (vertexTotal === 0) return;
    const wideIndices = vertexTotal > GROUP_VERTICES;
    // Every element of these views is written below: they hold the last group's values.
    const positions = scratch.positions(3 * vertexTotal);
    const normals = scratch.normals(3 * vertexTotal);
    const colors = scratch.colors(4 * vertexTotal);
    const colorWords = new Uint32Array(colors.buffer, colors.byteOffset, vertexTotal);
    const index = scratch.index(indexTotal, wideIndices);
    const rgba = [0, 0, 0, 0];
    const opaque: number[] = [];
    const clear: number[] = [];
    const boxes: number[][] = new Array(count);
    for (let j = 0; j < count; j++) {
      const m = members[j]!;
      const mesh = packedMesh(shard, m);
      const v0 = vertexStart[j]!;
      positions.set(shard.positions.subarray(mesh.positionOffset, mesh.positionOffset + mesh.positionCount), 3 * v0);
      packedColor(shard, m, rgba);
      (rgba[3]! < TRANSPARENT_BELOW ? clear : opaque).push(j);
      colorWords.fill(rgbaWord(rgba), v0, v0 + mesh.positionCount / 3);
      boxes[j] = meshBox(shard.positions, mesh.positionOffset, mesh.positionCount);
    }
    let cursor = 0;
    const fill = (j: number) => {
      const mesh = packedMesh(shard, members[j]!);
      indexStart[j] = cursor;
      const v0 = vertexStart[j]!;
      const vn = mesh.positionCount / 3;
      const from = mesh.indexOffset;
      for (let k = 0; k < mesh.indexCount; k += 3) {
        const a = shard.indices[from + k]!;
        const b = shard.indices[from + k + 1]!;
        const c = shard.indices[from + k + 2]!;
        // A vertex outside its mesh would be another mesh's: such a triangle becomes a point on
        // the group's first vertex (drawn as nothing; a mesh without vertices has no first of its own).
        if (a < vn && b < vn && c < vn) {
          index[cursor++] = v0 + a;
          index[cursor++] = v0 + b;
          index[cursor++] = v0 + c;
        } else {
          index[cursor++] = 0;
          index[cursor++] = 0;
          index[cursor++] = 0;
        }
      }
      // Normals: the shard's own when it has one per vertex, made from the triangles otherwise.
      const own = mesh.normalCount === mesh.positionCount;
      const source = own
        ? shard.normals.subarray(mesh.normalOffset, mesh.normalOffset + mesh.normalCount)
        : madeNormals(positions.subarray(3 * v0, 3 * (v0 + vn)), index.subarray(indexStart[j]!, cursor), v0);
      byteNormals(source, normals, 3 * v0);
    };
    opaque.forEach(fill);
    const opaqueCount = cursor;
    clear.forEach(fill);

    const geometry = new THREE.BufferGeometry();
    const positionAttr = this.buffers.create(positions, 3);
    const indexAttr = this.buffers.create(index, 1, { index: true });
    const colorAttr = this.buffers.create(colors, 4, { normalized: true });
    const normalAttr = this.buffers.create(normals, 3, { normalized: true });
    // three.js draws buffers it was handed as GLBufferAttribute (its typings name only its own kind).
    geometry.setAttribute('position', positionAttr as THREE.BufferAttribute);
    geometry.setIndex(indexAttr as THREE.BufferAttribute);
    geometry.setAttribute('normal', normalAttr as THREE.BufferAttribute);
    geometry.setAttribute('color', colorAttr as THREE.BufferAttribute);
    geometry.clearGroups();
    if (opaqueCount > 0) geometry.addGroup(0, opaqueCount, 0);
    if (cursor > opaqueCount) geometry.addGroup(opaqueCount, cursor - opaqueCount, 1);
    const drawn = new THREE.Mesh(geometry, [this.materials.opaque, this.materials.transparent]);
    drawn.matrixAutoUpdate = false;
    const batch: PackedBatch = {
      shard: kept,
      geometry,
      position: positionAttr,
      normal: normalAttr,
      index: indexAttr,
      color: colorAttr,
      wideIndices,
      meshes,
      vertexStart,
      indexStart,
      hiddenIndices: new Map(),
      edges: null,
    };
    this.packedBatches.push(batch);

    let firstBox: number[] | null = null;
    const groupBox = new THREE.Box3();
    for (let j = 0; j < count; j++) {
      const box = boxes[j]!;
      if (!(box[0]! <= box[3]!)) continue;
      firstBox ??= box;
      groupBox.expandByPoint(new THREE.Vector3(box[0], box[1], box[2]));
      groupBox.expandByPoint(new THREE.Vector3(box[3], box[4], box[5]));
      const w = members[j]! * PACKED_RECORD_WORDS;
      const expressId = kept.table[w]!;
      const ic = kept.table[w + 6]!;
      this.note(expressId, { packed: batch, member: j }, box);
      this.picker.add(expressId, box, packedTest(this.buffers, batch, j));
      this.triangleCount += ic / 3;
      if (this.hidden.has(expressId)) this.applyHidden(batch, j, true);
      if (this.highlighted.has(expressId) || this.overrides.has(expressId)) this.applyColor(batch, j, this.highlighted.has(expressId), expressId);
    }
    if (firstBox) this.setOrigin(firstBox);
    // three.js cannot measure buffers it has no arrays of: it culls by these.
    geometry.boundingBox = groupBox;
    geometry.boundingSphere = groupBox.getBoundingSphere(new THREE.Sphere());
    this.packedGroup.add(drawn);
  }

  /** Adds the templates and instances of an instanced shard; returns the number of instances drawn. */
  addInstanced(shard: InstancedShard): number {
    const byTemplate = new Map<number, number[]>();
    for (let k = 0; k < shard.instanceCount; k++) {
      const t = shard.templateIndex[k]!;
      if (t >= shard.templates.length) continue;
      let list = byTemplate.get(t);
      if (!list) byTemplate.set(t, (list = []));
      list.push(k);
    }
    let drawn = 0;
    for (const [t, list] of byTemplate) {
      const template = shard.templates[t]!;
      const geometry = templateGeometry(template);
      if (geometry === null) continue;
      const localBox = meshBox(template.positions, 0, template.positions.length);
      const toModel = new THREE.Matrix4();
      const placed: { k: number; matrix: THREE.Matrix4; box: number[] }[] = [];
      for (const k of list) {
        // Template vertices are relative to its origin, in the engine's Z-up frame.
        const m = new THREE.Matrix4().fromArray(shard.transforms, 16 * k).transpose();
        toModel.copy(Z_UP_TO_Y_UP).multiply(m).multiply(new THREE.Matrix4().makeTranslation(...template.origin));
        const box = transformBox(localBox, toModel);
        if (!(box[0]! <= box[3]!)) continue;
        placed.push({ k, matrix: toModel.clone(), box });
      }
      if (placed.length === 0) continue;
      this.setOrigin(placed[0]!.box);
      const origin = new THREE.Matrix4().makeTranslation(-this.origin![0], -this.origin![1], -this.origin![2]);
      const mesh = new THREE.InstancedMesh(geometry, this.materials.instanced, placed.length);
      mesh.matrixAutoUpdate = false;
      const batch: InstanceBatch = { mesh, edges: null, matrices: [], colors: [] };
      placed.forEach((p, j) => {
        const render = origin.clone().multiply(p.matrix);
        batch.matrices.push(render);
        const c = new THREE.Color(shard.colors[4 * p.k]!, shard.colors[4 * p.k + 1]!, shard.colors[4 * p.k + 2]!);
        batch.colors.push(c);
        mesh.setMatrixAt(j, render);
        mesh.setColorAt(j, c);
        const expressId = shard.expressIds[p.k]!;
        const idx = template.indices;
        this.note(expressId, { inst: batch, k: j }, p.box);
        this.picker.add(expressId, p.box, instanceTest(p.matrix, template.positions, idx));
        this.triangleCount += idx.length / 3;
        if (this.hidden.has(expressId) || this.highlighted.has(expressId) || this.overrides.has(expressId)) this.applyInstance(batch, j, expressId);
      });
      mesh.instanceMatrix.needsUpdate = true;
      if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
      mesh.computeBoundingSphere();
      this.instanceBatches.push(batch);
      this.instancedGroup.add(mesh);
      drawn += placed.length;
    }
    this.meshCount += drawn;
    if (drawn > 0) this.shapeVersion += 1;
    return drawn;
  }

  hasElement(expressId: number): boolean {
    return this.parts.has(expressId);
  }

  isHidden(expressId: number): boolean {
    return this.hidden.has(expressId);
  }

  get hiddenCount(): number {
    return this.hidden.size;
  }

  /** The express ids of the hidden elements, in ascending order. */
  hiddenIds(): number[] {
    return [...this.hidden].sort((a, b) => a - b);
  }

  setHidden(ids: Iterable<number>, hidden: boolean): void {
    for (const id of ids) {
      if (hidden === this.hidden.has(id)) continue;
      if (hidden) this.hidden.add(id);
      else this.hidden.delete(id);
      this.shapeVersion += 1;
      for (const part of this.parts.get(id) ?? []) {
        if ('packed' in part) this.applyHidden(part.packed, part.member, hidden);
        else this.applyInstance(part.inst, part.k, id);
      }
    }
  }

  setHighlighted(ids: Iterable<number>): void {
    const next = new Set(ids);
    const changed: number[] = [];
    for (const id of this.highlighted) if (!next.has(id)) changed.push(id);
    for (const id of next) if (!this.highlighted.has(id)) changed.push(id);
    this.highlighted = next;
    for (const id of changed) {
      for (const part of this.parts.get(id) ?? []) {
        if ('packed' in part) this.applyColor(part.packed, part.member, next.has(id), id);
        else this.applyInstance(part.inst, part.k, id);
      }
    }
  }

  private applyHidden(batch: PackedBatch, j: number, hidden: boolean): void {
    const edges = batch.edges;
    if (edges) this.hideRange(edges.index, edges.hidden, batch.wideIndices, j, edges.start[j]!, edges.count[j]!, hidden);
    const count = packedMesh(batch.shard, batch.meshes[j]!).indexCount;
    const start = batch.indexStart[j]!;
    if (hidden) {
      if (batch.hiddenIndices.has(j)) return;
      const saved = indexArray(batch, count);
      this.buffers.read(batch.index, start, saved);
      batch.hiddenIndices.set(j, saved);
      this.buffers.write(batch.index, start, indexArray(batch, count));
    } else {
      const saved = batch.hiddenIndices.get(j);
      if (!saved) return;
      this.buffers.write(batch.index, start, saved);
      batch.hiddenIndices.delete(j);
    }
  }

  /** Zeroes a member's slice of an index buffer (keeping it), or puts it back. */
  private hideRange(attr: StoredAttribute, saved: Map<number, IndexArray>, wide: boolean, j: number, start: number, count: number, hidden: boolean): void {
    if (hidden) {
      if (saved.has(j) || count === 0) return;
      const slice = wide ? new Uint32Array(count) : new Uint16Array(count);
      this.buffers.read(attr, start, slice);
      saved.set(j, slice);
      this.buffers.write(attr, start, wide ? new Uint32Array(count) : new Uint16Array(count));
    } else {
      const slice = saved.get(j);
      if (!slice) return;
      this.buffers.write(attr, start, slice);
      saved.delete(j);
    }
  }

  /** Whether batches have come whose crease edges are not made yet. */
  get edgesPending(): boolean {
    return this.packedEdgesMade < this.packedBatches.length || this.instancedEdgesMade < this.instanceBatches.length;
  }

  /**
   * Makes the crease edges of batches that have none yet, batch by batch, until `deadline`
   * (performance.now() time) has passed; true once every batch has its edges.
   */
  makeEdges(deadline: number, now: () => number = () => performance.now()): boolean {
    while (this.packedEdgesMade < this.packedBatches.length) {
      if (now() > deadline) return false;
      this.makePackedEdges(this.packedBatches[this.packedEdgesMade++]!);
    }
    while (this.instancedEdgesMade < this.instanceBatches.length) {
      if (now() > deadline) return false;
      this.makeInstancedEdges(this.instanceBatches[this.instancedEdgesMade++]!);
    }
    return true;
  }

  private makePackedEdges(batch: PackedBatch): void {
    const vertices = batch.position.count;
    const positions = new Float32Array(3 * vertices);
    this.buffers.read(batch.position, 0, positions);
    const index = indexArray(batch, batch.index.count);
    this.buffers.read(batch.index, 0, index);
    // Hidden members' triangles are kept aside; their edges are made from those.
    for (const [j, saved] of batch.hiddenIndices) index.set(saved, batch.indexStart[j]!);
    const members = batch.meshes.length;
    const start = new Uint32Array(members);
    const count = new Uint32Array(members);
    const parts: Uint32Array[] = [];
    let total = 0;
    for (let j = 0; j < members; j++) {
      const mesh = packedMesh(batch.shard, batch.meshes[j]!);
      const v0 = batch.vertexStart[j]!;
      const e = creaseEdges(positions, v0, mesh.positionCount / 3, index, batch.indexStart[j]!, mesh.indexCount, v0);
      for (let k = 0; k < e.length; k++) e[k] = e[k]! + v0;
      start[j] = total;
      count[j] = e.length;
      total += e.length;
      parts.push(e);
    }
    if (total === 0) return;
    const all = batch.wideIndices ? new Uint32Array(total) : new Uint16Array(total);
    parts.forEach((e, j) => all.set(e, start[j]!));
    const hidden = new Map<number, IndexArray>();
    for (const j of batch.hiddenIndices.keys()) {
      hidden.set(j, all.slice(start[j]!, start[j]! + count[j]!));
      all.fill(0, start[j]!, start[j]! + count[j]!);
    }
    const attr = this.buffers.create(all, 1, { index: true });
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', batch.position as THREE.BufferAttribute);
    geometry.setIndex(attr as THREE.BufferAttribute);
    geometry.boundingBox = batch.geometry.boundingBox;
    geometry.boundingSphere = batch.geometry.boundingSphere;
    const lines = new THREE.LineSegments(geometry, this.materials.edges);
    lines.matrixAutoUpdate = false;
    batch.edges = { lines, index: attr, start, count, hidden };
    this.edgeCount += total / 2;
    this.packedEdgeGroup.add(lines);
  }

  private makeInstancedEdges(batch: InstanceBatch): void {
    const template = batch.mesh.geometry;
    const position = template.getAttribute('position') as THREE.BufferAttribute;
    const index = template.getIndex();
    if (!index) return;
    const e = creaseEdges(position.array, 0, position.count, index.array, 0, index.count);
    if (e.length === 0) return;
    const geometry = new THREE.InstancedBufferGeometry();
    geometry.setAttribute('position', position);
    geometry.setIndex(new THREE.BufferAttribute(e, 1));
    // The very attribute the instances are drawn with: a hidden instance's edges go with it.
    geometry.setAttribute('edgeInstance', batch.mesh.instanceMatrix);
    geometry.instanceCount = batch.mesh.count;
    const lines = new THREE.LineSegments(geometry, this.materials.instancedEdges);
    lines.matrixAutoUpdate = false;
    // Its bounds would be the template's alone.
    lines.frustumCulled = false;
    batch.edges = lines;
    this.edgeCount += (e.length / 2) * batch.mesh.count;
    this.instancedEdgeGroup.add(lines);
  }

  /** Gives elements colours over the model's own; elements not in `colors` take theirs back. */
  setColors(colors: Map<number, [number, number, number]>): void {
    const changed = new Set<number>([...this.overrides.keys(), ...colors.keys()]);
    this.overrides = new Map(colors);
    for (const id of changed) {
      for (const part of this.parts.get(id) ?? []) {
        if ('packed' in part) this.applyColor(part.packed, part.member, this.highlighted.has(id), id);
        else this.applyInstance(part.inst, part.k, id);
      }
    }
  }

  private applyColor(batch: PackedBatch, j: number, highlighted: boolean, expressId?: number): void {
    const m = batch.meshes[j]!;
    const rgba = [0, 0, 0, 0];
    packedColor(batch.shard, m, rgba);
    const own = expressId !== undefined ? this.overrides.get(expressId) : undefined;
    if (own) [rgba[0], rgba[1], rgba[2]] = own;
    const word = rgbaWord(highlighted ? [...HIGHLIGHT_RGB, Math.max(rgba[3]!, 0.5)] : rgba);
    const words = new Uint32Array(packedMesh(batch.shard, m).positionCount / 3).fill(word);
    this.buffers.write(batch.color, 4 * batch.vertexStart[j]!, new Uint8Array(words.buffer));
  }

  private applyInstance(batch: InstanceBatch, k: number, expressId: number): void {
    const hidden = this.hidden.has(expressId);
    batch.mesh.setMatrixAt(k, hidden ? new THREE.Matrix4().makeScale(0, 0, 0) : batch.matrices[k]!);
    const own = this.overrides.get(expressId);
    batch.mesh.setColorAt(k, this.highlighted.has(expressId) ? new THREE.Color(...HIGHLIGHT_RGB) : own ? new THREE.Color(...own) : batch.colors[k]!);
    batch.mesh.instanceMatrix.needsUpdate = true;
    if (batch.mesh.instanceColor) batch.mesh.instanceColor.needsUpdate = true;
  }

  /** The box of the given elements (model frame), or null when none of them is drawn. */
  boundsOf(ids: Iterable<number>): Bounds | null {
    const b = emptyBounds();
    for (const id of ids) {
      const box = this.boxes.get(id);
      if (box) grow(b, box);
    }
    return boundsEmpty(b) ? null : b;
  }

  /** The nearest visible element on a ray given in the model's frame. */
  pick(ray: Ray): PickHit | null {
    return this.picker.pick(ray, (id) => !this.hidden.has(id));
  }

  dispose(): void {
    for (const b of this.packedBatches) {
      // A batch that was never drawn has buffers three.js does not know of.
      for (const a of [b.position, b.normal, b.index, b.color]) this.buffers.release(a);
      b.geometry.dispose();
      if (b.edges) {
        this.buffers.release(b.edges.index);
        b.edges.lines.geometry.dispose();
      }
    }
    for (const b of this.instanceBatches) {
      b.mesh.geometry.dispose();
      b.mesh.dispose();
      b.edges?.geometry.dispose();
    }
    if (this.ownMaterials) this.materials.dispose();
    this.group.removeFromParent();
  }
}

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/** An RGBA colour of floats as the four bytes of one vertex colour, read as one word. */
function rgbaWord(rgba: ArrayLike<number>): number {
  const b = [0, 1, 2, 3].map((k) => Math.round(Math.min(1, Math.max(0, rgba[k] || 0)) * 255));
  return littleEndian
    ? (b[0]! | (b[1]! << 8) | (b[2]! << 16) | (b[3]! << 24)) >>> 0
    : ((b[0]! << 24) | (b[1]! << 16) | (b[2]! << 8) | b[3]!) >>> 0;
}

// Pick tests are made here rather than where the meshes are added: a closure keeps the whole scope
// it was made in alive, and there that would be the shard's reply.

function indexArray(batch: PackedBatch, length: number): IndexArray {
  return batch.wideIndices ? new Uint32Array(length) : new Uint16Array(length);
}

/** Triangles of one member of a packed group, read back from the group's buffers. */
function packedTest(buffers: GeometryBuffers, batch: PackedBatch, j: number) {
  return (ray: Ray) => {
    const mesh = packedMesh(batch.shard, batch.meshes[j]!);
    const v0 = batch.vertexStart[j]!;
    const vn = mesh.positionCount / 3;
    const read = indexArray(batch, mesh.indexCount);
    buffers.read(batch.index, batch.indexStart[j]!, read);
    const index = new Uint32Array(read.length);
    for (let k = 0; k < read.length; k++) index[k] = read[k]! - v0;
    const positions = new Float32Array(3 * vn);
    buffers.read(batch.position, 3 * v0, positions);
    return rayTriangles(ray, positions, 0, vn, index, 0, index.length);
  };
}

/** Vertex normals of one mesh from its triangles (`index` numbers vertices from `base`). */
function madeNormals(positions: Float32Array, index: IndexArray, base: number): Float32Array {
  const local = new Uint32Array(index.length);
  for (let k = 0; k < index.length; k++) local[k] = index[k]! - base;
  const scratch = new THREE.BufferGeometry();
  scratch.setAttribute('position', new THREE.BufferAttribute(positions, 3));
  scratch.setIndex(new THREE.BufferAttribute(local, 1));
  scratch.computeVertexNormals();
  return scratch.getAttribute('normal').array as Float32Array;
}

/** Triangles of one instance: the ray is taken into the template's frame. */
function instanceTest(toModel: THREE.Matrix4, positions: Float32Array, indices: Uint32Array) {
  const e = toModel.clone().invert().elements;
  return (ray: Ray) => {
    const [ox, oy, oz] = ray.origin;
    const [dx, dy, dz] = ray.direction;
    const local: Ray = {
      origin: [
        e[0]! * ox + e[4]! * oy + e[8]! * oz + e[12]!,
        e[1]! * ox + e[5]! * oy + e[9]! * oz + e[13]!,
        e[2]! * ox + e[6]! * oy + e[10]! * oz + e[14]!,
      ],
      direction: [
        e[0]! * dx + e[4]! * dy + e[8]! * dz,
        e[1]! * dx + e[5]! * dy + e[9]! * dz,
        e[2]! * dx + e[6]! * dy + e[10]! * dz,
      ],
    };
    return rayTriangles(local, positions, 0, positions.length / 3, indices, 0, indices.length);
  };
}

/**
 * Unit normals as signed bytes (WebGL reads them back as -1..1), a quarter of the floats' size,
 * written into `out` from `at` on.
 */
export function byteNormals(normals: Float32Array, out: Int8Array, at: number): void {
  for (let k = 0; k < normals.length; k++) {
    const v = normals[k]! * 127;
    // The store truncates towards zero, so half is added away from it; NaN becomes 0.
    out[at + k] = v >= 127 ? 127 : v <= -127 ? -127 : v + (v < 0 ? -0.5 : 0.5);
  }
}

function templateGeometry(template: InstanceTemplate): THREE.BufferGeometry | null {
  const { positions, normals, indices } = template;
  const vertices = positions.length / 3;
  if (positions.length === 0 || positions.length % 3 !== 0 || indices.length === 0) return null;
  for (let k = 0; k < indices.length; k++) if (indices[k]! >= vertices) return null;
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
  geometry.setIndex(new THREE.BufferAttribute(indices, 1));
  if (normals.length === positions.length) geometry.setAttribute('normal', new THREE.BufferAttribute(normals, 3));
  else geometry.computeVertexNormals();
  return geometry;
}

function transformBox(box: number[], m: THREE.Matrix4): number[] {
  const out = [Infinity, Infinity, Infinity, -Infinity, -Infinity, -Infinity];
  if (!(box[0]! <= box[3]!)) return out;
  const p = new THREE.Vector3();
  for (let c = 0; c < 8; c++) {
    p.set(c & 1 ? box[3]! : box[0]!, c & 2 ? box[4]! : box[1]!, c & 4 ? box[5]! : box[2]!).applyMatrix4(m);
    for (let a = 0; a < 3; a++) {
      const v = p.getComponent(a);
      out[a] = Math.min(out[a]!, v);
      out[3 + a] = Math.max(out[3 + a]!, v);
    }
  }
  return out;
}
