// A small reader of single STEP records, for showing an entity's attributes as the file writes
// them (the native side hands over the record text unchanged).

export type StepValue =
  | { k: 'null' }
  | { k: 'derived' }
  | { k: 'ref'; id: number }
  | { k: 'str'; v: string }
  | { k: 'num'; v: number; raw: string }
  | { k: 'enum'; v: string }
  | { k: 'bin'; v: string }
  | { k: 'list'; items: StepValue[] }
  | { k: 'typed'; type: string; value: StepValue };

export interface StepRecord {
  id: number;
  keyword: string;
  attributes: StepValue[];
}

const MAX_DEPTH = 64;

/** Decodes the escapes of a STEP string body (quotes already stripped, '' already one quote). */
export function decodeStepString(s: string): string {
  if (!s.includes('\\')) return s;
  let out = '';
  for (let i = 0; i < s.length; ) {
    if (s.startsWith('\\X2\\', i)) {
      const end = s.indexOf('\\X0\\', i + 4);
      if (end < 0) break;
      const hex = s.slice(i + 4, end);
      for (let k = 0; k + 4 <= hex.length; k += 4) out += String.fromCharCode(parseInt(hex.slice(k, k + 4), 16) || 0xfffd);
      i = end + 4;
    } else if (s.startsWith('\\X4\\', i)) {
      const end = s.indexOf('\\X0\\', i + 4);
      if (end < 0) break;
      const hex = s.slice(i + 4, end);
      for (let k = 0; k + 8 <= hex.length; k += 8) {
        const cp = parseInt(hex.slice(k, k + 8), 16);
        out += Number.isFinite(cp) && cp <= 0x10ffff ? String.fromCodePoint(cp) : '\ufffd';
      }
      i = end + 4;
    } else if (s.startsWith('\\X\\', i) && i + 5 <= s.length) {
      out += String.fromCharCode(parseInt(s.slice(i + 3, i + 5), 16) || 0xfffd);
      i += 5;
    } else if (s.startsWith('\\S\\', i) && i + 4 <= s.length) {
      out += String.fromCharCode(s.charCodeAt(i + 3) + 128);
      i += 4;
    } else if (s.startsWith('\\\\', i)) {
      out += '\\';
      i += 2;
    } else {
      out += s[i];
      i += 1;
    }
  }
  return out;
}

export function parseStepRecord(text: string): StepRecord | null {
  let i = 0;
  const n = text.length;
  const ws = () => {
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 32 || c === 9 || c === 10 || c === 13) i++;
      else if (c === 47 && text.charCodeAt(i + 1) === 42) {
        const end = text.indexOf('*/', i + 2);
        i = end < 0 ? n : end + 2;
      } else break;
    }
  };
  const word = () => {
    const start = i;
    while (i < n && /[A-Za-z0-9_]/.test(text[i]!)) i++;
    return text.slice(start, i);
  };
  const value = (depth: number): StepValue | null => {
    ws();
    if (i >= n || depth > MAX_DEPTH) return null;
    const c = text[i]!;
    if (c === '$') {
      i++;
      return { k: 'null' };
    }
    if (c === '*') {
      i++;
      return { k: 'derived' };
    }
    if (c === '#') {
      i++;
      const digits = word();
      return /^\d+$/.test(digits) ? { k: 'ref', id: Number(digits) } : null;
    }
    if (c === "'") {
      let s = '';
      i++;
      for (;;) {
        const q = text.indexOf("'", i);
        if (q < 0) return null;
        s += text.slice(i, q);
        if (text[q + 1] === "'") {
          s += "'";
          i = q + 2;
        } else {
          i = q + 1;
          break;
        }
      }
      return { k: 'str', v: decodeStepString(s) };
    }
    if (c === '.') {
      const end = text.indexOf('.', i + 1);
      if (end < 0) return null;
      const v = text.slice(i + 1, end);
      i = end + 1;
      return { k: 'enum', v };
    }
    if (c === '"') {
      const end = text.indexOf('"', i + 1);
      if (end < 0) return null;
      const v = text.slice(i + 1, end);
      i = end + 1;
      return { k: 'bin', v };
    }
    if (c === '(') {
      i++;
      const items = list(depth + 1);
      return items ? { k: 'list', items } : null;
    }
    if (/[-+0-9]/.test(c)) {
      const m = /^[-+]?(\d+\.?\d*(E[-+]?\d+)?|\.\d+(E[-+]?\d+)?)/i.exec(text.slice(i, i + 64));
      if (!m) return null;
      i += m[0].length;
      return { k: 'num', v: Number(m[0]), raw: m[0] };
    }
    if (/[A-Za-z]/.test(c)) {
      const type = word();
      ws();
      if (text[i] !== '(') return null;
      i++;
      const inner = list(depth + 1);
      if (!inner) return null;
      return { k: 'typed', type, value: inner.length === 1 ? inner[0]! : { k: 'list', items: inner } };
    }
    return null;
  };
  // After '(' up to and including the matching ')'.
  const list = (depth: number): StepValue[] | null => {
    const items: StepValue[] = [];
    ws();
    if (text[i] === ')') {
      i++;
      return items;
    }
    for (;;) {
      const v = value(depth);
      if (!v) return null;
      items.push(v);
      ws();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === ')') {
        i++;
        return items;
      }
      return null;
    }
  };

  ws();
  if (text[i] !== '#') return null;
  i++;
  const idText = word();
  if (!/^\d+$/.test(idText)) return null;
  ws();
  if (text[i] !== '=') return null;
  i++;
  ws();
  const keyword = word();
  if (!keyword) return null;
  ws();
  if (text[i] !== '(') return null;
  i++;
  const attributes = list(0);
  if (!attributes) return null;
  return { id: Number(idText), keyword: keyword.toUpperCase(), attributes };
}

/** A value as a person reads it. */
export function formatStepValue(v: StepValue, depth = 0): string {
  switch (v.k) {
    case 'null':
      return '';
    case 'derived':
      return '*';
    case 'ref':
      return `#${v.id}`;
    case 'str':
      return v.v;
    case 'num':
      return displayNumber(v.v);
    case 'enum':
      return v.v === 'T' ? 'true' : v.v === 'F' ? 'false' : v.v === 'U' ? 'unknown' : v.v;
    case 'bin':
      return `"${v.v}"`;
    case 'list':
      return depth > 8 ? '(…)' : `(${v.items.map((x) => formatStepValue(x, depth + 1)).join(', ')})`;
    case 'typed':
      return formatStepValue(v.value, depth + 1);
  }
}

/**
 * A number as the panels show it: the shortest text that reads back to the same double, cut to 15
 * significant digits. Every decimal of up to 15 digits survives the trip through a double, so what
 * a file wrote with that many digits shows unchanged, while the binary noise of exporters that
 * print 17 digits (0.4170000000000001 for 0.417) does not show.
 */
export function displayNumber(x: number): string {
  if (!Number.isFinite(x) || Number.isInteger(x)) return String(x);
  return String(Number(x.toPrecision(15)));
}
