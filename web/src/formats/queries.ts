// Replies of the model-data queries: entity text, property rows, the property catalogue and
// attribute strings. All little-endian, texts as a u32 byte length and UTF-8 bytes.

import { ByteReader, decodeUtf8, FormatError } from './reader';

export interface EntityText {
  id: number;
  /** Byte offset of the record in the file. */
  offset: number;
  keyword: string;
  /** The record as written, from '#' through ';'. */
  text: string;
}

export function decodeEntityText(buffer: ArrayBuffer): EntityText[] {
  const r = new ByteReader('entity text', buffer);
  const n = r.count(20, 'entity count');
  const out: EntityText[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const id = r.u32('id');
    const offset = r.u64('offset');
    const length = r.u32('length');
    const keyword = r.text('keyword');
    const text = decodeUtf8(r.take(length, 'record text'));
    out[i] = { id, offset, keyword, text };
  }
  if (r.remaining !== 0) throw new FormatError('entity text', `${r.remaining} bytes after the last entity`);
  return out;
}

export const ValueKind = { Null: 0, Boolean: 1, Number: 2, Other: 3 } as const;

export interface PropertyRow {
  elementId: number;
  setId: number;
  /** The member is a quantity (it always carries a number). */
  quantity: boolean;
  /** The set reaches this id through the type object's property sets. */
  typeAttached: boolean;
  kind: number;
  number: number;
  setName: string;
  name: string;
  text: string;
}

export function decodePropertyRows(buffer: ArrayBuffer): PropertyRow[] {
  const r = new ByteReader('property rows', buffer);
  const n = r.count(4 + 4 + 1 + 1 + 8 + 12, 'row count');
  const rows: PropertyRow[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const elementId = r.u32('element id');
    const setId = r.u32('set id');
    const flags = r.u8('flags');
    const kind = r.u8('kind');
    const number = r.f64('number');
    const setName = r.text('set name');
    const name = r.text('property name');
    const text = r.text('value text');
    if (kind > 3) r.fail(`row ${i} has value kind ${kind}`);
    rows[i] = { elementId, setId, quantity: (flags & 1) !== 0, typeAttached: (flags & 2) !== 0, kind, number, setName, name, text };
  }
  if (r.remaining !== 0) r.fail(`${r.remaining} bytes after the last row`);
  return rows;
}

export interface CatalogEntry {
  quantity: boolean;
  setName: string;
  name: string;
}

export function decodePropertyCatalog(buffer: ArrayBuffer): CatalogEntry[] {
  const r = new ByteReader('property catalogue', buffer);
  const n = r.count(9, 'entry count');
  const out: CatalogEntry[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const kind = r.u8('kind');
    if (kind > 1) r.fail(`entry ${i} has kind ${kind}`);
    out[i] = { quantity: kind === 1, setName: r.text('set name'), name: r.text('property name') };
  }
  if (r.remaining !== 0) r.fail(`${r.remaining} bytes after the last entry`);
  return out;
}

export interface AttributeStrings {
  ids: Uint32Array;
  texts: string[];
}

export function decodeAttributeStrings(buffer: ArrayBuffer): AttributeStrings {
  const r = new ByteReader('attribute strings', buffer);
  const n = r.count(8, 'row count');
  const ids = new Uint32Array(n);
  const texts: string[] = new Array(n);
  for (let i = 0; i < n; i++) {
    ids[i] = r.u32('entity id');
    texts[i] = r.text('attribute text');
  }
  if (r.remaining !== 0) r.fail(`${r.remaining} bytes after the last row`);
  return { ids, texts };
}
