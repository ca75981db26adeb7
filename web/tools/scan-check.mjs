// Compares what `korvo-probe points` delivers for scan files with reads of the same files made
// here, independently of the native readers: LAS from the ASPRS header and record layouts, LAZ through
// laz-perf (WASM), E57 through web-e57 (WASM), PLY, PCD and XYZ/PTS from their published layouts.
// Each file gives one JSON line; the exit code is 1 when any file differs.
//
//   node tools/scan-check.mjs PROBE FILE...      (PROBE: build/bin/korvo-probe)
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join } from 'node:path';

const require = createRequire(import.meta.url);
const f32 = Math.fround;

/** Running totals as the probe keeps them. */
class Tally {
  constructor() {
    this.points = 0;
    this.nonfinite = 0;
    this.min = [Infinity, Infinity, Infinity];
    this.max = [-Infinity, -Infinity, -Infinity];
    this.sums = { x: 0, y: 0, z: 0, r: 0, g: 0, b: 0, intensity: 0, classification: 0 };
  }
  /**
   * A point: double-precision coordinates (already relative to the origin), then the rest. ASCII
   * chunks are bounded by their 32-bit positions (`boundF32`), the others by the doubles.
   */
  add(x, y, z, rgb, intensity, cls, boundF32 = false) {
    this.points++;
    if (boundF32) {
      x = f32(x);
      y = f32(y);
      z = f32(z);
    }
    if (Number.isFinite(x) && Number.isFinite(y) && Number.isFinite(z)) {
      const p = [x, y, z];
      for (let a = 0; a < 3; a++) {
        this.min[a] = Math.min(this.min[a], p[a]);
        this.max[a] = Math.max(this.max[a], p[a]);
      }
    }
    const fx = f32(x), fy = f32(y), fz = f32(z);
    if (Number.isFinite(fx) && Number.isFinite(fy) && Number.isFinite(fz)) {
      this.sums.x += fx;
      this.sums.y += fy;
      this.sums.z += fz;
    } else {
      this.nonfinite++;
    }
    if (rgb) {
      this.sums.r += f32(rgb[0]);
      this.sums.g += f32(rgb[1]);
      this.sums.b += f32(rgb[2]);
    }
    this.sums.intensity += intensity ?? 0;
    this.sums.classification += cls ?? 0;
  }
}

// --- LAS and LAZ --------------------------------------------------------------------------------

const RGB_AT = { 2: 20, 3: 28, 5: 28, 7: 30, 8: 30, 10: 30 };

function lasHeader(buf) {
  const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  const h = {
    minor: v.getUint8(25),
    headerSize: v.getUint16(94, true),
    offset: v.getUint32(96, true),
    format: v.getUint8(104) & 0x3f,
    recordLength: v.getUint16(105, true),
    count: v.getUint32(107, true),
    scale: [0, 1, 2].map((a) => v.getFloat64(131 + 8 * a, true)),
    shift: [0, 1, 2].map((a) => v.getFloat64(155 + 8 * a, true)),
  };
  if (h.minor >= 4 && h.headerSize >= 375) {
    const c64 = Number(v.getBigUint64(247, true));
    if (c64 !== 0) h.count = c64;
  }
  return h;
}

/** Records (each a DataView) of a file in the LAS record layout, through the callback. */
function tallyLas(h, records) {
  const t = new Tally();
  const rgbAt = RGB_AT[h.format];
  // 8-bit colours in 16-bit fields: the largest of about 1,024 sampled records decides.
  let colourScale = 1;
  if (rgbAt !== undefined && records.length > 0) {
    const n = Math.min(records.length, 4096);
    const step = Math.max(1, Math.floor(n / Math.min(n, 1024)));
    let top = 0;
    for (let i = 0; i < n; i += step) {
      const r = records[i];
      top = Math.max(top, r.getUint16(rgbAt, true), r.getUint16(rgbAt + 2, true), r.getUint16(rgbAt + 4, true));
    }
    if (top >= 1 && top <= 255) colourScale = 257;
  }
  for (const r of records) {
    const x = r.getInt32(0, true) * h.scale[0] + h.shift[0];
    const y = r.getInt32(4, true) * h.scale[1] + h.shift[1];
    const z = r.getInt32(8, true) * h.scale[2] + h.shift[2];
    const rgb = rgbAt === undefined ? null : [0, 2, 4].map((k) => (r.getUint16(rgbAt + k, true) * colourScale) / 65535);
    const cls = h.format <= 5 ? r.getUint8(15) & 0x1f : r.getUint8(16);
    t.add(x, y, z, rgb, r.getUint16(12, true), cls);
  }
  return t;
}

function readLas(buf) {
  const h = lasHeader(buf);
  const records = [];
  for (let i = 0; i < h.count; i++) {
    const at = h.offset + i * h.recordLength;
    if (at + h.recordLength > buf.byteLength) break;
    records.push(new DataView(buf.buffer, buf.byteOffset + at, h.recordLength));
  }
  return tallyLas(h, records);
}

let lazPerf = null;
async function readLaz(buf) {
  lazPerf ??= await require('laz-perf').createLazPerf();
  const h = lasHeader(buf);
  const filePtr = lazPerf._malloc(buf.byteLength);
  lazPerf.HEAPU8.set(buf, filePtr);
  const laszip = new lazPerf.LASZip();
  laszip.open(filePtr, buf.byteLength);
  const length = laszip.getPointLength();
  const count = laszip.getCount();
  const pointPtr = lazPerf._malloc(length);
  const all = new Uint8Array(count * length);
  for (let i = 0; i < count; i++) {
    laszip.getPoint(pointPtr);
    all.set(lazPerf.HEAPU8.subarray(pointPtr, pointPtr + length), i * length);
  }
  laszip.delete();
  lazPerf._free(pointPtr);
  lazPerf._free(filePtr);
  const records = [];
  for (let i = 0; i < count; i++) records.push(new DataView(all.buffer, i * length, length));
  return tallyLas({ ...h, recordLength: length }, records);
}

// --- E57 -----------------------------------------------------------------------------------------

let e57 = null;
async function readE57(buf) {
  if (!e57) {
    const dir = dirname(require.resolve('web-e57'));
    const bg = await import(join(dir, 'e57_bg.js'));
    const { instance } = await WebAssembly.instantiate(readFileSync(join(dir, 'e57_bg.wasm')), { './e57_bg.js': bg });
    bg.__wbg_set_wasm(instance.exports);
    e57 = bg;
  }
  const text = e57.convertE57(new Uint8Array(buf), 'XYZ');
  const t = new Tally();
  for (const line of text.split('\n')) {
    const v = line.trim().split(/\s+/).filter(Boolean).map(Number);
    if (v.length < 3) continue;
    t.add(v[0], v[1], v[2], v.length >= 6 ? [v[3] / 255, v[4] / 255, v[5] / 255] : null, 0, 0);
  }
  return t;
}

// --- PLY and PCD ---------------------------------------------------------------------------------

const PLY_TYPES = {
  char: [1, 'I'], int8: [1, 'I'], uchar: [1, 'U'], uint8: [1, 'U'], short: [2, 'I'], int16: [2, 'I'],
  ushort: [2, 'U'], uint16: [2, 'U'], int: [4, 'I'], int32: [4, 'I'], uint: [4, 'U'], uint32: [4, 'U'],
  float: [4, 'F'], float32: [4, 'F'], double: [8, 'F'], float64: [8, 'F'],
};

function headerLines(buf) {
  const lines = [];
  let at = 0;
  for (;;) {
    const nl = buf.indexOf(10, at);
    const end = nl < 0 ? buf.length : nl + 1;
    const line = buf.subarray(at, end).toString('latin1');
    at = end;
    const toks = line.trim().split(/\s+/).filter(Boolean);
    lines.push(toks);
    const k = (toks[0] ?? '').toUpperCase();
    if (toks[0] === 'end_header' || k === 'DATA' || nl < 0) return { lines, length: at };
  }
}

function value(view, at, size, kind, little) {
  if (kind === 'F') return size === 4 ? view.getFloat32(at, little) : view.getFloat64(at, little);
  if (kind === 'I') return size === 1 ? view.getInt8(at) : size === 2 ? view.getInt16(at, little) : view.getInt32(at, little);
  return size === 1 ? view.getUint8(at) : size === 2 ? view.getUint16(at, little) : view.getUint32(at, little);
}

function lzf(input, size) {
  const out = new Uint8Array(size);
  let i = 0, o = 0;
  while (i < input.length) {
    const c = input[i++];
    if (c < 32) {
      for (let k = 0; k <= c; k++) out[o++] = input[i++];
    } else {
      let len = c >> 5;
      if (len === 7) len += input[i++];
      let from = o - ((c & 31) << 8) - input[i++] - 1;
      for (let k = 0; k < len + 2; k++) out[o++] = out[from++];
    }
  }
  return out;
}

function tallyFields(fields, count, readField) {
  const names = fields.map((f) => f.name);
  const hasColour = names.some((n) => ['r', 'red', 'rgb', 'rgba'].includes(n));
  const t = new Tally();
  for (let k = 0; k < count; k++) {
    let x = 0, y = 0, z = 0, intensity = 0, cls = 0, anyColour = false;
    const c = [1, 1, 1];
    fields.forEach((f, i) => {
      const { v, bits } = readField(k, i);
      const d = f.kind === 'F' ? 1 : f.size === 2 ? 65535 : 255;
      const chan = { r: 0, red: 0, g: 1, green: 1, b: 2, blue: 2 }[f.name];
      if (f.name === 'x') x = v;
      else if (f.name === 'y') y = v;
      else if (f.name === 'z') z = v;
      else if (chan !== undefined) {
        c[chan] = Math.min(1, Math.max(0, f32(v / d)));
        anyColour = true;
      } else if (f.name === 'rgb' || f.name === 'rgba') {
        c[0] = f32(((bits >>> 16) & 255) / 255);
        c[1] = f32(((bits >>> 8) & 255) / 255);
        c[2] = f32((bits & 255) / 255);
        anyColour = true;
      } else if (f.name === 'intensity') intensity = Math.min(65535, Math.max(0, Math.round(v)));
      else if (f.name === 'class' || f.name === 'classification') cls = Math.min(255, Math.max(0, Math.trunc(v)));
    });
    t.add(x, y, z, hasColour ? (anyColour ? c : [1, 1, 1]) : null, intensity, cls);
  }
  return t;
}

function readPlyPcd(buf, pcd) {
  const { lines, length } = headerLines(buf);
  let fields = [], count = 0, encoding = 'ascii';
  if (pcd) {
    const get = (k) => lines.find((l) => (l[0] ?? '').toUpperCase() === k)?.slice(1) ?? [];
    const names = get('FIELDS').map((s) => s.toLowerCase());
    const sizes = get('SIZE').map(Number), types = get('TYPE').map((s) => s[0].toUpperCase());
    const counts = get('COUNT').length ? get('COUNT').map(Number) : names.map(() => 1);
    fields = names.map((name, i) => ({ name, size: sizes[i], kind: types[i], count: counts[i] }));
    const points = Number(get('POINTS')[0] ?? 0);
    count = points || Number(get('WIDTH')[0] ?? 0) * Number(get('HEIGHT')[0] ?? 1);
    encoding = get('DATA')[0];
  } else {
    let inVertex = false;
    for (const l of lines) {
      if (l[0] === 'format') encoding = l[1];
      if (l[0] === 'element') {
        inVertex = l[1] === 'vertex';
        if (inVertex) count = Number(l[2]);
      }
      if (l[0] === 'property' && inVertex) {
        const [size, kind] = PLY_TYPES[l[1]];
        fields.push({ name: l[2].toLowerCase(), size, kind, count: 1 });
      }
    }
  }
  const offsets = [];
  let rs = 0;
  for (const f of fields) {
    offsets.push(rs);
    rs += f.size * f.count;
  }
  const data = buf.subarray(length);
  if (encoding === 'ascii') {
    const rows = data.toString('latin1').split('\n').map((l) => l.trim().split(/\s+/).filter(Boolean)).filter((t) => t.length);
    const first = [];
    let tk = 0;
    for (const f of fields) {
      first.push(tk);
      tk += f.count;
    }
    return tallyFields(fields, count, (k, i) => {
      const v = Number(rows[k][first[i]]);
      const bits = fields[i].kind === 'F' ? new Uint32Array(new Float32Array([v]).buffer)[0] : v >>> 0;
      return { v, bits };
    });
  }
  let view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  let fieldMajor = false;
  if (encoding === 'binary_compressed') {
    const c = view.getUint32(0, true), u = view.getUint32(4, true);
    const raw = lzf(data.subarray(8, 8 + c), u);
    view = new DataView(raw.buffer);
    fieldMajor = true;
  }
  const little = encoding !== 'binary_big_endian';
  return tallyFields(fields, count, (k, i) => {
    const f = fields[i];
    const at = fieldMajor ? offsets[i] * count + k * f.size * f.count : k * rs + offsets[i];
    const v = value(view, at, f.size, f.kind, little);
    let bits = f.kind === 'F' ? new Uint32Array(new Float32Array([v]).buffer)[0] : Math.max(0, Math.min(4294967295, Math.trunc(v)));
    if ((f.name === 'rgb' || f.name === 'rgba') && f.size === 4) bits = view.getUint32(at, little);
    return { v, bits };
  });
}

// --- XYZ / PTS -------------------------------------------------------------------------------------

function readAscii(buf, pts) {
  const lines = buf.toString('latin1').split('\n').map((l) => l.trim());
  let columns = 0, countLine = -1;
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (!l || l.startsWith('#') || l.startsWith('//')) continue;
    const t = l.split(/\s+/);
    if (t.length === 1 && /^\d+$/.test(t[0]) && countLine < 0) {
      countLine = i;
      continue;
    }
    columns = t.length;
    break;
  }
  const layouts = { 3: [-1, -1], 4: [3, -1], 6: [-1, 3], 7: [3, 4], 9: [-1, 3], 10: [3, 4] };
  const [iAt, cAt] = layouts[columns] ?? (pts ? null : [-1, -1]);
  const rows = [];
  lines.forEach((l, i) => {
    if (i === countLine || !l || l.startsWith('#') || l.startsWith('//')) return;
    const t = l.split(/\s+/).slice(0, 16);
    if (t.length < columns || columns > 16) return;
    const v = t.map(Number);
    if (![0, 1, 2].every((a) => Number.isFinite(v[a]))) return;
    const num = (k) => (Number.isFinite(v[k]) ? v[k] : 0);
    rows.push({ p: v.slice(0, 3), i: iAt >= 0 ? num(iAt) : 0, c: cAt >= 0 ? [num(cAt), num(cAt + 1), num(cAt + 2)] : null });
  });
  const topI = Math.max(0, ...rows.map((r) => r.i));
  const topC = Math.max(0, ...rows.flatMap((r) => r.c ?? []));
  const cs = topC > 1 ? 1 / 255 : 1;
  const is = topI <= 1 ? 65535 : topI <= 255 ? 257 : 65535 / topI;
  const t = new Tally();
  for (const r of rows) {
    const intensity = iAt >= 0 ? Math.min(65535, Math.max(0, Math.round(f32(r.i) * is))) : 0;
    const rgb = r.c ? r.c.map((v) => Math.min(1, Math.max(0, f32(v) * cs))) : null;
    t.add(r.p[0], r.p[1], r.p[2], rgb, intensity, 0, true);
  }
  return t;
}

// --- comparison ------------------------------------------------------------------------------------

function close(a, b) {
  if (a === b) return true;
  return Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a), Math.abs(b));
}

// Files no independent reader takes, with figures obtained otherwise (see the file).
const expected = JSON.parse(readFileSync(new URL('./scan-check-expected.json', import.meta.url), 'utf8'));

const [probe, ...files] = process.argv.slice(2);
let failed = false;
for (const file of files) {
  const ext = extname(file).slice(1).toLowerCase();
  const buf = readFileSync(file);
  let ref;
  try {
    ref =
      ext === 'las' ? readLas(buf)
      : ext === 'laz' ? await readLaz(buf)
      : ext === 'e57' ? await readE57(buf)
      : ext === 'ply' ? readPlyPcd(buf, false)
      : ext === 'pcd' ? readPlyPcd(buf, true)
      : readAscii(buf, ext === 'pts');
  } catch (e) {
    ref = { error: String(e) };
  }
  let got;
  try {
    got = JSON.parse(execFileSync(probe, ['points', file], { stdio: ['ignore', 'pipe', 'ignore'] }).toString());
  } catch (e) {
    got = JSON.parse(e.stdout?.toString() || '{}');
  }
  const diffs = [];
  let note = null;
  const fixed = expected[file.split('/').pop()];
  if (fixed) {
    note = `against the stored expectation: ${fixed.why}`;
    if (fixed.open_error !== undefined || got.open_error !== undefined) {
      if (got.open_error !== fixed.open_error) diffs.push({ open_error: [got.open_error ?? null, fixed.open_error ?? null] });
    } else {
      ref = { points: fixed.points, min: fixed.bbox_min, max: fixed.bbox_max, sums: fixed.sums };
    }
  }
  if (fixed && (fixed.open_error !== undefined || got.open_error !== undefined)) {
    // compared above
  } else if (ref.error && ext === 'laz' && !got.open_error && !got.error) {
    // No independent reader takes this file: it must deliver the header's count within the
    // header's bounds.
    note = `reference failed (${ref.error}); checked against the header`;
    const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
    const h = lasHeader(buf);
    const hmax = [0, 1, 2].map((a) => v.getFloat64(179 + 16 * a, true));
    const hmin = [0, 1, 2].map((a) => v.getFloat64(187 + 16 * a, true));
    if (got.points !== h.count) diffs.push({ points: [got.points, h.count] });
    for (const a of [0, 1, 2]) {
      if (got.bbox_min[a] < hmin[a] - 1e-9 || got.bbox_max[a] > hmax[a] + 1e-9) {
        diffs.push({ bbox: a, probe: [got.bbox_min[a], got.bbox_max[a]], header: [hmin[a], hmax[a]] });
      }
    }
  } else if (ref.error || got.open_error || got.error) {
    diffs.push({ reference: ref.error ?? null, probe: got.open_error ?? got.error ?? null });
  } else {
    if (got.points !== ref.points) diffs.push({ points: [got.points, ref.points] });
    for (const a of [0, 1, 2]) {
      const gm = got.bbox_min[a] ?? Infinity, gx = got.bbox_max[a] ?? -Infinity;
      if (!close(gm, ref.min[a]) || !close(gx, ref.max[a])) diffs.push({ bbox: a, probe: [gm, gx], reference: [ref.min[a], ref.max[a]] });
    }
    for (const k of Object.keys(ref.sums)) {
      if (!close(got.sums[k], ref.sums[k])) diffs.push({ sum: k, probe: got.sums[k], reference: ref.sums[k] });
    }
  }
  failed ||= diffs.length > 0;
  console.log(JSON.stringify({ file, points: got.points ?? null, same: diffs.length === 0, diffs, ...(note ? { note } : {}) }));
}
process.exit(failed ? 1 : 0);
