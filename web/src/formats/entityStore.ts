// The entity store payload ("QXVB", version 9): the model's main entities with their identity texts
// and record positions, relationship edges, keyword groups, lookup maps from objects to property
// sets and the like, the STEP header text and the project's length unit.
//
// Texts are kept as positions into the payload and decoded on demand (a large model has a million
// records); type names repeat a lot and are interned once each.

import { ByteReader, decodeUtf8, FormatError } from './reader';

export const STORE_MAGIC = 'QXVB';
export const STORE_VERSION = 9;

/** Relationship kinds that the viewer reads. */
export const RelKind = {
  ContainedInSpatialStructure: 1,
  Aggregates: 2,
  Nests: 3,
  VoidsElement: 42,
  FillsElement: 41,
  DefinesByProperties: 10,
  DefinesByType: 11,
  AssociatesMaterial: 20,
} as const;

export interface RelGroup {
  relating: number;
  kind: number;
  relationship: number;
  related: Uint32Array;
}

export const LookupTag = {
  PropertySets: 1,
  QuantitySets: 2,
  Classifications: 3,
  Materials: 4,
  Documents: 5,
} as const;

export interface EntityStore {
  projectId: number;
  count: number;
  ids: Uint32Array;
  hasRepresentation: Uint8Array;
  /** Byte offset of each record in the file. */
  offsets: Float64Array;
  lengths: Uint32Array;
  /** Index into typeNames per entity. */
  typeIndex: Uint32Array;
  typeNames: string[];
  relationships: RelGroup[];
  keywordGroups: Map<string, Uint32Array>;
  /** Lookup maps by tag (1 property sets ... 5 documents): object id to ids. */
  lookups: Map<number, Map<number, Uint32Array>>;
  headerText: string;
  /** Metres per project length unit; 0 when not known. */
  lengthUnitScale: number;
  /** The largest express id that the payload names anywhere. */
  maxExpressId: number;
  indexOf(id: number): number;
  typeName(i: number): string;
  globalId(i: number): string;
  name(i: number): string;
  description(i: number): string;
  objectType(i: number): string;
}

export function decodeEntityStore(buffer: ArrayBuffer): EntityStore {
  const r = new ByteReader('entity store', buffer);
  const magic = decodeUtf8(r.take(4, 'magic'));
  if (magic !== STORE_MAGIC) throw new FormatError('entity store', 'not an entity store payload (bad magic)');
  const version = r.u32('version');
  if (version !== STORE_VERSION) throw new FormatError('entity store', `unsupported version ${version}`);
  // The smallest record: id, flag, offset, length and five empty texts.
  const count = r.count(4 + 1 + 8 + 4 + 5 * 4, 'record count');
  const projectId = r.u32('project id');
  let maxId = projectId;

  const ids = new Uint32Array(count);
  const hasRepresentation = new Uint8Array(count);
  const offsets = new Float64Array(count);
  const lengths = new Uint32Array(count);
  const typeIndex = new Uint32Array(count);
  const textAt = new Uint32Array(count);
  const typeNames: string[] = [];
  const interned = new Map<string, number>();
  const bytes = r.bytes;
  for (let i = 0; i < count; i++) {
    const id = r.u32('id');
    ids[i] = id;
    if (id > maxId) maxId = id;
    hasRepresentation[i] = r.u8('representation flag');
    offsets[i] = r.u64('record offset');
    lengths[i] = r.u32('record length');
    const n = r.u32('type name length');
    const raw = r.take(n, 'type name');
    // Type names are ASCII; a key made of the raw bytes avoids decoding each repeat.
    let key = '';
    for (let k = 0; k < raw.length; k++) key += String.fromCharCode(raw[k]!);
    let t = interned.get(key);
    if (t === undefined) {
      t = typeNames.length;
      typeNames.push(decodeUtf8(raw));
      interned.set(key, t);
    }
    typeIndex[i] = t;
    textAt[i] = r.pos;
    for (let k = 0; k < 4; k++) r.skipText('entity text');
  }

  const groupCount = r.count(13, 'edge group count');
  const relationships: RelGroup[] = new Array(groupCount);
  for (let g = 0; g < groupCount; g++) {
    const relating = r.u32('relating id');
    const kind = r.u8('kind');
    const relationship = r.u32('relationship id');
    const n = r.count(4, 'related count');
    const related = r.u32Array(n, 'related ids');
    relationships[g] = { relating, kind, relationship, related };
    maxId = Math.max(maxId, relating, relationship);
    for (let k = 0; k < n; k++) if (related[k]! > maxId) maxId = related[k]!;
  }

  const keywordCount = r.count(8, 'keyword group count');
  const keywordGroups = new Map<string, Uint32Array>();
  for (let g = 0; g < keywordCount; g++) {
    const keyword = r.text('keyword');
    const n = r.count(4, 'keyword id count');
    const list = r.u32Array(n, 'keyword ids');
    for (let k = 0; k < n; k++) if (list[k]! > maxId) maxId = list[k]!;
    keywordGroups.set(keyword, list);
  }

  const mapCount = r.u8('map count');
  const lookups = new Map<number, Map<number, Uint32Array>>();
  for (let m = 0; m < mapCount; m++) {
    const tag = r.u8('map tag');
    const entries = r.count(8, 'map entry count');
    const map = new Map<number, Uint32Array>();
    for (let e = 0; e < entries; e++) {
      const object = r.u32('object id');
      const n = r.count(4, 'map id count');
      const list = r.u32Array(n, 'map ids');
      if (object > maxId) maxId = object;
      for (let k = 0; k < n; k++) if (list[k]! > maxId) maxId = list[k]!;
      map.set(object, list);
    }
    lookups.set(tag, map);
  }

  const headerText = r.text('header text');
  const lengthUnitScale = r.f64('length unit scale');
  if (r.remaining !== 0) throw new FormatError('entity store', `${r.remaining} bytes after the length unit`);

  let index: Map<number, number> | null = null;
  const indexOf = (id: number): number => {
    if (index === null) {
      index = new Map();
      // The first record of an id wins, like a lookup in file order.
      for (let i = count - 1; i >= 0; i--) index.set(ids[i]!, i);
    }
    return index.get(id) ?? -1;
  };
  const textField = (i: number, field: number): string => {
    if (i < 0 || i >= count) return '';
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = textAt[i]!;
    for (let k = 0; k < field; k++) at += 4 + v.getUint32(at, true);
    const n = v.getUint32(at, true);
    return n === 0 ? '' : decodeUtf8(bytes.subarray(at + 4, at + 4 + n));
  };
  return {
    projectId,
    count,
    ids,
    hasRepresentation,
    offsets,
    lengths,
    typeIndex,
    typeNames,
    relationships,
    keywordGroups,
    lookups,
    headerText,
    lengthUnitScale,
    maxExpressId: maxId,
    indexOf,
    typeName: (i) => (i >= 0 && i < count ? typeNames[typeIndex[i]!]! : ''),
    globalId: (i) => textField(i, 0),
    name: (i) => textField(i, 1),
    description: (i) => textField(i, 2),
    objectType: (i) => textField(i, 3),
  };
}
