// Byte fixtures written from the payload formats, for the decoder tests. Each writer lays its
// fields out exactly as the native side does (little-endian, no padding).

export class Writer {
  private bytes: number[] = [];
  private readonly scratch = new DataView(new ArrayBuffer(8));

  get length(): number {
    return this.bytes.length;
  }
  private push(n: number): this {
    for (let i = 0; i < n; i++) this.bytes.push(this.scratch.getUint8(i));
    return this;
  }
  u8(v: number): this {
    this.bytes.push(v & 0xff);
    return this;
  }
  u32(v: number): this {
    this.scratch.setUint32(0, v >>> 0, true);
    return this.push(4);
  }
  u64(v: number): this {
    this.scratch.setUint32(0, v % 0x100000000, true);
    this.scratch.setUint32(4, Math.floor(v / 0x100000000), true);
    return this.push(8);
  }
  f32(v: number): this {
    this.scratch.setFloat32(0, v, true);
    return this.push(4);
  }
  f64(v: number): this {
    this.scratch.setFloat64(0, v, true);
    return this.push(8);
  }
  ascii(s: string): this {
    for (const c of s) this.bytes.push(c.charCodeAt(0));
    return this;
  }
  text(s: string): this {
    const b = new TextEncoder().encode(s);
    this.u32(b.length);
    for (const x of b) this.bytes.push(x);
    return this;
  }
  raw(b: ArrayLike<number>): this {
    for (let i = 0; i < b.length; i++) this.bytes.push(b[i]!);
    return this;
  }
  buffer(): ArrayBuffer {
    return new Uint8Array(this.bytes).buffer;
  }
}

export interface FixtureMesh {
  expressId: number;
  positions: number[];
  normals?: number[];
  indices: number[];
  color: [number, number, number, number];
}

/** A packed shard of the meshes in order, with the two progress counters. */
export function packedShard(meshes: FixtureMesh[], done = 0, total = 0): ArrayBuffer {
  const w = new Writer();
  const P = meshes.reduce((s, m) => s + m.positions.length, 0);
  const N = meshes.reduce((s, m) => s + (m.normals ?? m.positions).length, 0);
  const I = meshes.reduce((s, m) => s + m.indices.length, 0);
  w.ascii('BCFI').u32(1).u32(meshes.length).u32(P).u32(N).u32(I).u32(done).u32(total);
  let po = 0;
  let no = 0;
  let io = 0;
  for (const m of meshes) {
    const nc = (m.normals ?? m.positions).length;
    w.u32(m.expressId).u32(po).u32(m.positions.length).u32(no).u32(nc).u32(io).u32(m.indices.length);
    m.color.forEach((c) => w.f32(c));
    po += m.positions.length;
    no += nc;
    io += m.indices.length;
  }
  for (const m of meshes) m.positions.forEach((v) => w.f32(v));
  for (const m of meshes) (m.normals ?? m.positions.map(() => 0)).forEach((v) => w.f32(v));
  for (const m of meshes) m.indices.forEach((v) => w.u32(v));
  return w.buffer();
}

export interface FixtureTemplate {
  positions: number[];
  normals?: number[];
  indices: number[];
  origin: [number, number, number];
}

export interface FixtureInstance {
  template: number;
  expressId: number;
  color: [number, number, number, number];
  /** Row-major 4x4. */
  transform: number[];
  extra?: number;
}

export const IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];

export function translation(x: number, y: number, z: number): number[] {
  return [1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1];
}

/** An instanced shard; `stride` is the header's stride word (version 1 ignores it). */
export function instancedShard(
  templates: FixtureTemplate[],
  instances: FixtureInstance[],
  version = 1,
  strideWord = version === 1 ? 0 : version === 2 ? 92 : 100,
): ArrayBuffer {
  const stride = version === 1 ? 88 : strideWord === 0 ? 88 : strideWord;
  const w = new Writer();
  const P = templates.reduce((s, t) => s + t.positions.length, 0);
  const N = templates.reduce((s, t) => s + (t.normals ?? []).length, 0);
  const X = templates.reduce((s, t) => s + t.indices.length, 0);
  w.ascii('SNFI').u32(version).u32(templates.length).u32(instances.length).u32(P).u32(N).u32(X).u32(strideWord);
  let po = 0;
  let no = 0;
  let io = 0;
  for (const t of templates) {
    const nc = (t.normals ?? []).length;
    w.u32(po).u32(t.positions.length).u32(no).u32(nc).u32(io).u32(t.indices.length);
    t.origin.forEach((v) => w.f64(v));
    po += t.positions.length;
    no += nc;
    io += t.indices.length;
  }
  for (const i of instances) {
    const start = w.length;
    w.u32(i.template).u32(i.expressId);
    i.color.forEach((c) => w.f32(c));
    i.transform.forEach((v) => w.f32(v));
    if (stride >= 92) w.u32(i.extra ?? 0);
    while (w.length - start < stride) w.u8(0);
  }
  for (const t of templates) t.positions.forEach((v) => w.f32(v));
  for (const t of templates) (t.normals ?? []).forEach((v) => w.f32(v));
  for (const t of templates) t.indices.forEach((v) => w.u32(v));
  return w.buffer();
}

export interface FixtureEntity {
  id: number;
  hasRepresentation?: boolean;
  offset?: number;
  length?: number;
  type: string;
  globalId?: string;
  name?: string;
  description?: string;
  objectType?: string;
}

export interface FixtureStore {
  projectId: number;
  entities: FixtureEntity[];
  relationships?: { relating: number; kind: number; relationship: number; related: number[] }[];
  keywordGroups?: [string, number[]][];
  maps?: [number, [number, number[]][]][];
  header?: string;
  scale?: number;
}

export function entityStore(s: FixtureStore, version = 9): ArrayBuffer {
  const w = new Writer().ascii('QXVB').u32(version).u32(s.entities.length).u32(s.projectId);
  for (const e of s.entities) {
    w.u32(e.id)
      .u8(e.hasRepresentation ? 1 : 0)
      .u64(e.offset ?? 0)
      .u32(e.length ?? 0)
      .text(e.type)
      .text(e.globalId ?? '')
      .text(e.name ?? '')
      .text(e.description ?? '')
      .text(e.objectType ?? '');
  }
  const rels = s.relationships ?? [];
  w.u32(rels.length);
  for (const g of rels) {
    w.u32(g.relating).u8(g.kind).u32(g.relationship).u32(g.related.length);
    g.related.forEach((id) => w.u32(id));
  }
  const groups = s.keywordGroups ?? [];
  w.u32(groups.length);
  for (const [k, ids] of groups) {
    w.text(k).u32(ids.length);
    ids.forEach((id) => w.u32(id));
  }
  const maps = s.maps ?? [1, 2, 3, 4, 5].map((t) => [t, []] as [number, [number, number[]][]]);
  w.u8(maps.length);
  for (const [tag, entries] of maps) {
    w.u8(tag).u32(entries.length);
    for (const [object, ids] of entries) {
      w.u32(object).u32(ids.length);
      ids.forEach((id) => w.u32(id));
    }
  }
  w.text(s.header ?? 'ISO-10303-21;\nHEADER;\nENDSEC;');
  w.f64(s.scale ?? 0);
  return w.buffer();
}

export interface FixtureScanChunk {
  positions: number[];
  colors?: number[];
  intensity?: number[];
  classification?: number[];
  boundsMin?: [number, number, number];
  boundsMax?: [number, number, number];
}

/** An "SCN1" chunk as `scan_next` replies it; bounds from the points unless given. */
export function scanChunk(c: FixtureScanChunk): ArrayBuffer {
  const n = Math.floor(c.positions.length / 3);
  const min = c.boundsMin ?? [0, 1, 2].map((a) => Math.min(Infinity, ...c.positions.filter((_, i) => i % 3 === a)));
  const max = c.boundsMax ?? [0, 1, 2].map((a) => Math.max(-Infinity, ...c.positions.filter((_, i) => i % 3 === a)));
  const flags = (c.colors ? 1 : 0) | (c.intensity ? 2 : 0) | (c.classification ? 4 : 0);
  const w = new Writer().ascii('SCN1').u32(n).u32(flags);
  for (const v of min) w.f64(v);
  for (const v of max) w.f64(v);
  for (const v of c.positions) w.f32(v);
  for (const v of c.colors ?? []) w.f32(v);
  if (c.intensity) {
    for (const v of c.intensity) w.u8(v & 0xff).u8(v >> 8);
    if (c.intensity.length % 2) w.u8(0).u8(0);
  }
  if (c.classification) {
    for (const v of c.classification) w.u8(v);
    for (let k = c.classification.length; k % 4; k++) w.u8(0);
  }
  return w.buffer();
}
