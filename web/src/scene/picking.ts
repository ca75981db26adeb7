// Picking without the GPU: every drawn mesh or instance has a box; a ray tests the boxes it enters,
// nearest first, and only then the triangles of those meshes, stopping once no box can hold a
// nearer hit. All in double precision in the model's frame, so that a pick on a railway kilometres
// from the origin is as exact as one on a house.

export interface Ray {
  origin: [number, number, number];
  /** Need not be unit length; hits are measured in multiples of it. */
  direction: [number, number, number];
}

/** Distance along the ray at which it enters the box (0 when it starts inside), or Infinity. */
export function rayBoxEntry(ray: Ray, box: ArrayLike<number>, at = 0): number {
  let tmin = 0;
  let tmax = Infinity;
  for (let a = 0; a < 3; a++) {
    const o = ray.origin[a]!;
    const d = ray.direction[a]!;
    const lo = box[at + a]!;
    const hi = box[at + 3 + a]!;
    if (Math.abs(d) < 1e-300) {
      if (o < lo || o > hi) return Infinity;
      continue;
    }
    let t1 = (lo - o) / d;
    let t2 = (hi - o) / d;
    if (t1 > t2) [t1, t2] = [t2, t1];
    if (t1 > tmin) tmin = t1;
    if (t2 < tmax) tmax = t2;
    if (tmin > tmax) return Infinity;
  }
  return tmin;
}

/**
 * Nearest hit of the ray with triangles given by `indices[indexStart .. indexStart+indexCount)`,
 * whose values name vertices counted from float `positionStart` of `positions`. Both faces count.
 */
export function rayTriangles(
  ray: Ray,
  positions: ArrayLike<number>,
  positionStart: number,
  vertexCount: number,
  indices: ArrayLike<number>,
  indexStart: number,
  indexCount: number,
): number {
  const [ox, oy, oz] = ray.origin;
  const [dx, dy, dz] = ray.direction;
  let best = Infinity;
  const end = indexStart + indexCount - 2;
  for (let k = indexStart; k < end; k += 3) {
    const ia = indices[k]!;
    const ib = indices[k + 1]!;
    const ic = indices[k + 2]!;
    if (ia >= vertexCount || ib >= vertexCount || ic >= vertexCount) continue;
    const a = positionStart + 3 * ia;
    const b = positionStart + 3 * ib;
    const c = positionStart + 3 * ic;
    const ax = positions[a]!, ay = positions[a + 1]!, az = positions[a + 2]!;
    const e1x = positions[b]! - ax, e1y = positions[b + 1]! - ay, e1z = positions[b + 2]! - az;
    const e2x = positions[c]! - ax, e2y = positions[c + 1]! - ay, e2z = positions[c + 2]! - az;
    const px = dy * e2z - dz * e2y, py = dz * e2x - dx * e2z, pz = dx * e2y - dy * e2x;
    const det = e1x * px + e1y * py + e1z * pz;
    if (Math.abs(det) < 1e-300) continue;
    const inv = 1 / det;
    const tx = ox - ax, ty = oy - ay, tz = oz - az;
    const u = (tx * px + ty * py + tz * pz) * inv;
    if (u < 0 || u > 1) continue;
    const qx = ty * e1z - tz * e1y, qy = tz * e1x - tx * e1z, qz = tx * e1y - ty * e1x;
    const v = (dx * qx + dy * qy + dz * qz) * inv;
    if (v < 0 || u + v > 1) continue;
    const t = (e2x * qx + e2y * qy + e2z * qz) * inv;
    if (t > 0 && t < best) best = t;
  }
  return best;
}

/** Box of the vertices of one mesh: [minx, miny, minz, maxx, maxy, maxz]. */
export function meshBox(positions: ArrayLike<number>, start: number, count: number): number[] {
  let x0 = Infinity, y0 = Infinity, z0 = Infinity;
  let x1 = -Infinity, y1 = -Infinity, z1 = -Infinity;
  for (let p = start, end = start + count - 2; p < end; p += 3) {
    const x = positions[p]!, y = positions[p + 1]!, z = positions[p + 2]!;
    if (x < x0) x0 = x;
    if (x > x1) x1 = x;
    if (y < y0) y0 = y;
    if (y > y1) y1 = y;
    if (z < z0) z0 = z;
    if (z > z1) z1 = z;
  }
  return [x0, y0, z0, x1, y1, z1];
}

export interface PickHit {
  expressId: number;
  /** Distance along the ray, in multiples of its direction. */
  t: number;
}

export class PickIndex {
  private boxes = new Float64Array(6 * 256);
  private ids: number[] = [];
  private tests: ((ray: Ray) => number)[] = [];

  get size(): number {
    return this.ids.length;
  }

  add(expressId: number, box: ArrayLike<number>, test: (ray: Ray) => number): void {
    const at = this.ids.length;
    if (6 * (at + 1) > this.boxes.length) {
      const grown = new Float64Array(this.boxes.length * 2);
      grown.set(this.boxes);
      this.boxes = grown;
    }
    for (let a = 0; a < 6; a++) this.boxes[6 * at + a] = box[a]!;
    this.ids.push(expressId);
    this.tests.push(test);
  }

  pick(ray: Ray, visible: (expressId: number) => boolean = () => true): PickHit | null {
    const entries: number[] = [];
    const order: number[] = [];
    for (let i = 0; i < this.ids.length; i++) {
      const t = rayBoxEntry(ray, this.boxes, 6 * i);
      if (t === Infinity || !visible(this.ids[i]!)) continue;
      entries.push(t);
      order.push(i);
    }
    const sorted = order.map((_, k) => k).sort((a, b) => entries[a]! - entries[b]!);
    let best: PickHit | null = null;
    for (const k of sorted) {
      if (best !== null && entries[k]! > best.t) break;
      const i = order[k]!;
      const t = this.tests[i]!(ray);
      if (t < (best?.t ?? Infinity)) best = { expressId: this.ids[i]!, t };
    }
    return best;
  }

  clear(): void {
    this.ids = [];
    this.tests = [];
  }
}
