// The packed geometry shard ("BCFI"): one batch of meshes as flat 32-bit arrays, already in the
// page's Y-up frame. Every field is 4 bytes wide, so the pools are read as typed-array views of the
// reply itself, without copying.

import { ByteReader, FormatError } from './reader';

export const PACKED_MAGIC = 0x49464342; // "BCFI"
const HEADER_BYTES = 32;
const RECORD_WORDS = 11;

export interface PackedShard {
  meshCount: number;
  productsDone: number;
  productsTotal: number;
  /** The mesh table: RECORD_WORDS words per mesh, read as integers... */
  table: Uint32Array;
  /** ...and the same words read as floats (for the colours). */
  tableFloats: Float32Array;
  positions: Float32Array;
  normals: Float32Array;
  indices: Uint32Array;
}

export interface PackedMesh {
  expressId: number;
  positionOffset: number;
  positionCount: number;
  normalOffset: number;
  normalCount: number;
  indexOffset: number;
  indexCount: number;
  color: [number, number, number, number];
}

function fail(message: string): never {
  throw new FormatError('packed shard', message);
}

/** Decodes a packed shard: an ArrayBuffer, or a view of one (whose pools are then read in place). */
export function decodePackedShard(data: ArrayBuffer | Uint8Array): PackedShard {
  // The pools are read as 32-bit views, which need a 4-byte aligned start.
  const bytes = data instanceof Uint8Array ? (data.byteOffset % 4 === 0 ? data : data.slice()) : new Uint8Array(data);
  const buffer = bytes.buffer as ArrayBuffer;
  const base = bytes.byteOffset;
  const r = new ByteReader('packed shard', bytes);
  if (r.length < HEADER_BYTES) fail(`${r.length} bytes is shorter than the header`);
  if (r.u32() !== PACKED_MAGIC) fail('not a packed shard (bad magic)');
  const version = r.u32();
  if (version !== 1) fail(`unsupported version ${version}`);
  const n = r.u32();
  const P = r.u32();
  const N = r.u32();
  const I = r.u32();
  const productsDone = r.u32();
  const productsTotal = r.u32();
  const expected = HEADER_BYTES + 4 * (RECORD_WORDS * n + P + N + I);
  if (expected !== r.length) fail(`size ${r.length} does not match its counts (${expected})`);
  if (P % 3 !== 0 || N % 3 !== 0 || I % 3 !== 0) fail('pool sizes are not whole vertices and triangles');

  const table = new Uint32Array(buffer, base + HEADER_BYTES, RECORD_WORDS * n);
  const tableFloats = new Float32Array(buffer, base + HEADER_BYTES, RECORD_WORDS * n);
  let at = base + HEADER_BYTES + 4 * RECORD_WORDS * n;
  const positions = new Float32Array(buffer, at, P);
  at += 4 * P;
  const normals = new Float32Array(buffer, at, N);
  at += 4 * N;
  const indices = new Uint32Array(buffer, at, I);

  for (let m = 0; m < n; m++) {
    const w = m * RECORD_WORDS;
    const [po, pc, no, nc, io, ic] = [table[w + 1]!, table[w + 2]!, table[w + 3]!, table[w + 4]!, table[w + 5]!, table[w + 6]!];
    if (po + pc > P || pc % 3 !== 0 || po % 3 !== 0) fail(`mesh ${m} has positions outside the pool`);
    if (no + nc > N) fail(`mesh ${m} has normals outside the pool`);
    if (io + ic > I || ic % 3 !== 0) fail(`mesh ${m} has indices outside the pool`);
  }
  return { meshCount: n, productsDone, productsTotal, table, tableFloats, positions, normals, indices };
}

export function packedMesh(shard: PackedShard, m: number): PackedMesh {
  const t = shard.table;
  const f = shard.tableFloats;
  const w = m * RECORD_WORDS;
  return {
    expressId: t[w]!,
    positionOffset: t[w + 1]!,
    positionCount: t[w + 2]!,
    normalOffset: t[w + 3]!,
    normalCount: t[w + 4]!,
    indexOffset: t[w + 5]!,
    indexCount: t[w + 6]!,
    color: [f[w + 7]!, f[w + 8]!, f[w + 9]!, f[w + 10]!],
  };
}

export function packedExpressId(shard: PackedShard, m: number): number {
  return shard.table[m * RECORD_WORDS]!;
}

/** The colour and opacity of mesh m, for batching. */
export function packedColor(shard: PackedShard, m: number, out: Float32Array | number[]): void {
  const w = m * RECORD_WORDS + 7;
  out[0] = shard.tableFloats[w]!;
  out[1] = shard.tableFloats[w + 1]!;
  out[2] = shard.tableFloats[w + 2]!;
  out[3] = shard.tableFloats[w + 3]!;
}

export const PACKED_RECORD_WORDS = RECORD_WORDS;
