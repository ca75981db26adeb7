// The instanced geometry shard ("SNFI"): shared meshes (templates) once each, and one record per
// placed occurrence with its element id, colour and a row-major 4x4 transform. Template vertices are
// relative to the template's origin and, unlike the packed shard, in the engine's Z-up frame.
//
// The reading rules follow the native decoder: versions from 1 upwards; the record stride is 88 in
// version 1 and the header's stride word (0 meaning 88) otherwise, at least 88 and a multiple of 4;
// a template's range may run past its own pool but never past the payload.

import { ByteReader, FormatError } from './reader';

export const INSTANCED_MAGIC = 0x49464e53; // "SNFI"
const HEADER_BYTES = 32;
const TEMPLATE_BYTES = 48;
const BASE_STRIDE = 88;

export interface InstanceTemplate {
  positions: Float32Array;
  normals: Float32Array;
  indices: Uint32Array;
  origin: [number, number, number];
}

export interface InstancedShard {
  version: number;
  templates: InstanceTemplate[];
  instanceCount: number;
  templateIndex: Uint32Array;
  expressIds: Uint32Array;
  /** RGBA per instance. */
  colors: Float32Array;
  /** 16 floats per instance, row-major (translation at 3, 7, 11). */
  transforms: Float32Array;
  /** The extra word of versions 2 and up; 0 means none. */
  extra: Uint32Array;
}

function fail(message: string): never {
  throw new FormatError('instanced shard', message);
}

/** Decodes an instanced shard; an empty reply (no instanced shard for the batch) gives null. */
export function decodeInstancedShard(buffer: ArrayBuffer): InstancedShard | null {
  if (buffer.byteLength === 0) return null;
  const r = new ByteReader('instanced shard', buffer);
  if (r.length < 8) fail('shorter than its header');
  if (r.u32() !== INSTANCED_MAGIC) fail('not an instanced shard (bad magic)');
  const version = r.u32();
  if (version === 0) fail('version 0');
  if (r.length < 28) fail('shorter than its header');
  const T = r.u32();
  const I = r.u32();
  const P = r.u32();
  const N = r.u32();
  r.u32(); // the index count; each template carries its own
  let stride = BASE_STRIDE;
  if (version !== 1) {
    if (r.length < HEADER_BYTES) fail('shorter than its header');
    const word = r.u32();
    stride = word === 0 ? BASE_STRIDE : word;
  }
  if (stride < BASE_STRIDE || stride % 4 !== 0) fail(`record stride ${stride}`);
  const recordsAt = HEADER_BYTES + TEMPLATE_BYTES * T;
  const recordEnd = recordsAt + stride * I;
  if (!Number.isSafeInteger(recordEnd) || recordEnd > r.length) fail('truncated template or record table');
  const normalPool = recordEnd + 4 * P;
  const indexPool = normalPool + 4 * N;

  const view = r.view;
  const range = (poolStart: number, offset: number, count: number, what: string): number => {
    const start = poolStart + 4 * offset;
    if (start + 4 * count > r.length) fail(`template ${what} outside the payload`);
    return start;
  };
  const templates: InstanceTemplate[] = new Array(T);
  for (let t = 0; t < T; t++) {
    const e = HEADER_BYTES + TEMPLATE_BYTES * t;
    const w = (k: number) => view.getUint32(e + 4 * k, true);
    const pc = w(1);
    const nc = w(3);
    const ic = w(5);
    templates[t] = {
      positions: pc === 0 ? new Float32Array(0) : new Float32Array(buffer, range(recordEnd, w(0), pc, 'positions'), pc),
      normals: nc === 0 ? new Float32Array(0) : new Float32Array(buffer, range(normalPool, w(2), nc, 'normals'), nc),
      indices: ic === 0 ? new Uint32Array(0) : new Uint32Array(buffer, range(indexPool, w(4), ic, 'indices'), ic),
      origin: [view.getFloat64(e + 24, true), view.getFloat64(e + 32, true), view.getFloat64(e + 40, true)],
    };
  }

  const templateIndex = new Uint32Array(I);
  const expressIds = new Uint32Array(I);
  const colors = new Float32Array(4 * I);
  const transforms = new Float32Array(16 * I);
  const extra = new Uint32Array(I);
  for (let k = 0; k < I; k++) {
    const at = recordsAt + k * stride;
    templateIndex[k] = view.getUint32(at, true);
    expressIds[k] = view.getUint32(at + 4, true);
    for (let c = 0; c < 4; c++) colors[4 * k + c] = view.getFloat32(at + 8 + 4 * c, true);
    for (let c = 0; c < 16; c++) transforms[16 * k + c] = view.getFloat32(at + 24 + 4 * c, true);
    if (stride >= 92) extra[k] = view.getUint32(at + 88, true);
  }
  return { version, templates, instanceCount: I, templateIndex, expressIds, colors, transforms, extra };
}
