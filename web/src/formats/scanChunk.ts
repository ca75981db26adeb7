// "SCN1": one chunk of decoded scan points from `scan_next`. A 60-byte little-endian header (magic,
// point count, flags, bounds minimum and maximum as unaligned f64), then positions (f32 x, y, z),
// colours (f32 r, g, b, 0 to 1, only with flag 1), intensity (u16, flag 2, padded to 4 bytes) and
// classification (u8, flag 4, padded to 4 bytes). The arrays are views of the reply.

import { ByteReader } from './reader';

export const SCAN_HAS_COLOR = 1;
export const SCAN_HAS_INTENSITY = 2;
export const SCAN_HAS_CLASSIFICATION = 4;
const MAGIC = 0x314e4353; // "SCN1" read as a little-endian word

export type Vec3 = [number, number, number];

export interface ScanChunk {
  count: number;
  flags: number;
  /** Bounds of the points whose coordinates are finite; +Infinity / -Infinity when there is none. */
  boundsMin: Vec3;
  boundsMax: Vec3;
  /** x, y, z per point, relative to the origin the scan was opened with (Z up, as the file has it). */
  positions: Float32Array;
  colors: Float32Array | null;
  intensity: Uint16Array | null;
  classification: Uint8Array | null;
}

const pad4 = (n: number) => (n + 3) & ~3;

export function decodeScanChunk(buffer: ArrayBuffer): ScanChunk {
  const r = new ByteReader('scan chunk', buffer);
  if (r.u32('magic') !== MAGIC) r.fail('not an SCN1 chunk');
  const count = r.u32('point count');
  const flags = r.u32('flags');
  if ((flags & ~7) !== 0) r.fail(`unknown flags ${flags}`);
  const boundsMin: Vec3 = [r.f64('bounds'), r.f64('bounds'), r.f64('bounds')];
  const boundsMax: Vec3 = [r.f64('bounds'), r.f64('bounds'), r.f64('bounds')];
  // Every count is checked against the reply's length before a view is made.
  const floats = (n: number, what: string) => {
    r.need(n * 4, what);
    const out = new Float32Array(buffer, r.pos, n);
    r.pos += n * 4;
    return out;
  };
  const positions = floats(count * 3, 'positions');
  const colors = flags & SCAN_HAS_COLOR ? floats(count * 3, 'colours') : null;
  let intensity: Uint16Array | null = null;
  if (flags & SCAN_HAS_INTENSITY) {
    r.need(pad4(count * 2), 'intensity');
    intensity = new Uint16Array(buffer, r.pos, count);
    r.pos += pad4(count * 2);
  }
  let classification: Uint8Array | null = null;
  if (flags & SCAN_HAS_CLASSIFICATION) {
    r.need(pad4(count), 'classification');
    classification = new Uint8Array(buffer, r.pos, count);
    r.pos += pad4(count);
  }
  if (r.remaining !== 0) r.fail(`${r.remaining} bytes after the last array`);
  return { count, flags, boundsMin, boundsMax, positions, colors, intensity, classification };
}
