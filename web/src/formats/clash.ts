// The clash commands' binary replies: "PLCA" (a prepared session's elements) and "RLCA" (the
// records of one rule). Little-endian 32-bit words after a 16-byte header.

import { ByteReader } from './reader';

export const PREPARE_MAGIC = 0x41434c50; // "PLCA"
export const RULE_MAGIC = 0x41434c52; // "RLCA"
export const CLASH_VERSION = 2;

export interface ClashElement {
  model: number;
  expressId: number;
  min: [number, number, number];
  max: [number, number, number];
}

export interface PreparedSession {
  session: number;
  elements: ClashElement[];
}

export const ClashKind = { Hard: 0, Clearance: 1, Touch: 2 } as const;

export interface ClashRecord {
  /** Element indexes in the prepared session. */
  a: number;
  b: number;
  kind: number;
  /** Minus the depth for a hard clash; the gap for a clearance or touch. */
  distance: number;
  point: [number, number, number];
  min: [number, number, number];
  max: [number, number, number];
  estimated: boolean;
}

function header(r: ByteReader, magic: number): [number, number] {
  if (r.u32('magic') !== magic) r.fail('not a clash reply of this kind');
  const version = r.u32('version');
  if (version !== CLASH_VERSION) r.fail(`version ${version}`);
  return [r.u32('word 2'), r.u32('word 3')];
}

const vec3 = (r: ByteReader, what: string): [number, number, number] => [r.f32(what), r.f32(what), r.f32(what)];

export function decodePrepared(buffer: ArrayBuffer): PreparedSession {
  const r = new ByteReader('PLCA', buffer);
  const [session, count] = header(r, PREPARE_MAGIC);
  r.need(32 * count, 'element records');
  const elements: ClashElement[] = [];
  for (let i = 0; i < count; i++) {
    elements.push({ model: r.u32('model'), expressId: r.u32('express id'), min: vec3(r, 'min'), max: vec3(r, 'max') });
  }
  return { session, elements };
}

export function decodeRule(buffer: ArrayBuffer, elementCount: number): ClashRecord[] {
  const r = new ByteReader('RLCA', buffer);
  const [count] = header(r, RULE_MAGIC);
  r.need(56 * count, 'clash records');
  const out: ClashRecord[] = [];
  for (let i = 0; i < count; i++) {
    const a = r.u32('a');
    const b = r.u32('b');
    if (a >= elementCount || b >= elementCount) r.fail(`record ${i} names an element past the session's ${elementCount}`);
    out.push({
      a,
      b,
      kind: r.u32('kind'),
      distance: r.f32('distance'),
      point: vec3(r, 'point'),
      min: vec3(r, 'box min'),
      max: vec3(r, 'box max'),
      estimated: r.u32('estimated') !== 0,
    });
  }
  return out;
}
