// Crease edges: the lines along which two faces of a mesh meet at more than a threshold angle,
// and the open borders of a mesh, drawn over the surfaces so that walls, slabs and their corners
// stay apart where flat colours and soft light would merge them.
//
// Meshes repeat a vertex per face (each face keeps its own normal), so faces are joined through
// their corners' positions, rounded to a tenth of a millimetre. Corners and edges are looked up in
// open-addressing tables hashed with a seed drawn per page, so that no mesh can be shaped to make
// the lookups collide: the work stays linear in the triangles.

/** Two faces meeting at more than this angle (degrees) show a line. */
export const CREASE_ANGLE_DEGREES = 30;
/** Corners closer than this (model units, metres) are one. */
const WELD = 1e-4;

const SEED = (() => {
  const a = new Uint32Array(1);
  if (typeof crypto !== 'undefined' && typeof crypto.getRandomValues === 'function') crypto.getRandomValues(a);
  else a[0] = (Math.random() * 2 ** 32) >>> 0;
  return a[0]!;
})();

function mix(h: number): number {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

/** A power of two of at least `n` times `room` slots. */
function tableSize(n: number, room = 2): number {
  let size = 16;
  while (size < room * n) size *= 2;
  return size;
}

// Tables kept between meshes (most meshes are small, and allocating is what they would cost); each
// call empties the slots it used before it returns.
// A large mesh's tables are its own and go with it.
const KEEP_SLOTS = 1 << 20;
let weldSlots: Uint32Array = new Uint32Array(0);
let edgeSlots: Uint32Array = new Uint32Array(0);

function scratch(kept: Uint32Array, size: number): Uint32Array {
  if (kept.length >= size) return kept;
  return new Uint32Array(size);
}

const keyScratch = new Float64Array(3);
const keyWords = new Uint32Array(keyScratch.buffer);

/**
 * One number per vertex such that vertices at the same rounded position get the same number (the
 * first such vertex's own).
 */
function weld(positions: ArrayLike<number>, first: number, count: number): Uint32Array {
  const canonical = new Uint32Array(count);
  const size = tableSize(count);
  const mask = size - 1;
  // Slot -> vertex + 1 (0: empty).
  const slots = scratch(weldSlots, size);
  if (slots.length <= KEEP_SLOTS) weldSlots = slots;
  const q = new Float64Array(3 * count);
  // The slot each first vertex of a position took, to empty them afterwards (others take none).
  const taken = new Int32Array(count).fill(-1);
  for (let v = 0; v < count; v++) {
    const p = 3 * (first + v);
    for (let a = 0; a < 3; a++) {
      const r = Math.round(positions[p + a]! / WELD);
      // -0 and 0 are one position; NaN stays apart from everything (its own vertex).
      keyScratch[a] = q[3 * v + a] = r === 0 ? 0 : r;
    }
    let h = SEED;
    for (let w = 0; w < 6; w++) h = mix(h ^ keyWords[w]!);
    for (let s = h & mask; ; s = (s + 1) & mask) {
      const o = slots[s]!;
      if (o === 0) {
        slots[s] = v + 1;
        canonical[v] = v;
        taken[v] = s;
        break;
      }
      const u = o - 1;
      if (q[3 * u] === q[3 * v] && q[3 * u + 1] === q[3 * v + 1] && q[3 * u + 2] === q[3 * v + 2]) {
        canonical[v] = u;
        break;
      }
    }
  }
  for (let v = 0; v < count; v++) if (taken[v]! >= 0) slots[taken[v]!] = 0;
  return canonical;
}

/**
 * The crease edges of one mesh as pairs of its vertex numbers (0 is the mesh's first vertex):
 * `positions` holds x, y, z per vertex from vertex `first` on, `count` vertices; `index` holds its
 * triangles as vertex numbers, from `indexFirst` on, `indexCount` of them; vertex `first` is
 * numbered `indexBase` there.
 * An edge is drawn when its two faces meet at more than `angleDegrees`, or when it borders only one
 * face; where more than two faces share an edge, when any of them meets the first at more than the
 * angle. Triangles without area and triangles naming a vertex outside the mesh are left out.
 */
export function creaseEdges(
  positions: ArrayLike<number>,
  first: number,
  count: number,
  index: ArrayLike<number>,
  indexFirst: number,
  indexCount: number,
  indexBase = 0,
  angleDegrees = CREASE_ANGLE_DEGREES,
): Uint32Array {
  const triangles = Math.floor(indexCount / 3);
  if (count === 0 || triangles === 0) return new Uint32Array(0);
  const limit = Math.cos((angleDegrees * Math.PI) / 180);
  const canonical = weld(positions, first, count);
  const normals = new Float64Array(3 * triangles);
  // Per slot, side by side so that a probe reads one cache line: the edge's two welded corners
  // (the first plus one; 0 marks an empty slot), one of its vertex pairs as given, its first face,
  // how many faces it has, and whether it is drawn.
  const STRIDE = 8;
  const size = tableSize(3 * triangles, 1.5);
  const mask = size - 1;
  const slots = scratch(edgeSlots, size * STRIDE);
  if (slots.length <= KEEP_SLOTS) edgeSlots = slots;
  let used = 0;
  const slotList = new Uint32Array(3 * triangles);
  const edgeVertex = new Uint32Array(4);
  for (let t = 0; t < triangles; t++) {
    const k = indexFirst + 3 * t;
    // Numbers below the base wrap round to large ones, outside the mesh.
    const v0 = (index[k]! - indexBase) >>> 0;
    const v1 = (index[k + 1]! - indexBase) >>> 0;
    const v2 = (index[k + 2]! - indexBase) >>> 0;
    if (!(v0 < count && v1 < count && v2 < count)) continue;
    const p0 = 3 * (first + v0);
    const p1 = 3 * (first + v1);
    const p2 = 3 * (first + v2);
    const ux = positions[p1]! - positions[p0]!;
    const uy = positions[p1 + 1]! - positions[p0 + 1]!;
    const uz = positions[p1 + 2]! - positions[p0 + 2]!;
    const wx = positions[p2]! - positions[p0]!;
    const wy = positions[p2 + 1]! - positions[p0 + 1]!;
    const wz = positions[p2 + 2]! - positions[p0 + 2]!;
    const nx = uy * wz - uz * wy;
    const ny = uz * wx - ux * wz;
    const nz = ux * wy - uy * wx;
    const len = Math.sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len > 0) || !Number.isFinite(len)) continue;
    const tx = nx / len;
    const ty = ny / len;
    const tz = nz / len;
    normals[3 * t] = tx;
    normals[3 * t + 1] = ty;
    normals[3 * t + 2] = tz;
    edgeVertex[0] = v0;
    edgeVertex[1] = v1;
    edgeVertex[2] = v2;
    edgeVertex[3] = v0;
    for (let e = 0; e < 3; e++) {
      const a = edgeVertex[e]!;
      const b = edgeVertex[e + 1]!;
      const ca = canonical[a]!;
      const cb = canonical[b]!;
      if (ca === cb) continue;
      const l = ca < cb ? ca : cb;
      const h = ca < cb ? cb : ca;
      for (let s = mix(mix(SEED ^ l) ^ h) & mask; ; s = (s + 1) & mask) {
        const r = s * STRIDE;
        const tag = slots[r]!;
        if (tag === 0) {
          slots[r] = l + 1;
          slots[r + 1] = h;
          slots[r + 2] = a;
          slots[r + 3] = b;
          slots[r + 4] = t;
          slots[r + 5] = 1;
          slotList[used++] = r;
          break;
        }
        if (tag === l + 1 && slots[r + 1] === h) {
          slots[r + 5] = slots[r + 5]! + 1;
          if (slots[r + 6] === 0) {
            const f = 3 * slots[r + 4]!;
            if (normals[f]! * tx + normals[f + 1]! * ty + normals[f + 2]! * tz < limit) slots[r + 6] = 1;
          }
          break;
        }
      }
    }
  }
  let n = 0;
  for (let i = 0; i < used; i++) {
    const r = slotList[i]!;
    if (slots[r + 6] === 1 || slots[r + 5] === 1) n++;
  }
  const out = new Uint32Array(2 * n);
  n = 0;
  for (let i = 0; i < used; i++) {
    const r = slotList[i]!;
    if (slots[r + 6] === 1 || slots[r + 5] === 1) {
      out[n++] = slots[r + 2]!;
      out[n++] = slots[r + 3]!;
    }
    slots.fill(0, r, r + STRIDE);
  }
  return out;
}
