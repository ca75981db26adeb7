// Property and attribute edits made in the properties panel: what a typed text means for the
// edited value, the mutation that records it in the model's log inside the edit snapshot, and the
// edits a snapshot holds for one element, so that the panel shows them.
import { decodeEntityText } from '../formats/queries';
import type { Ipc } from '../ipc';
import { displayNumber, parseStepRecord, type StepValue } from '../model/step';

/** The kind byte that travels with a property value ("valueType" of a mutation). */
export const ValueKindCode = { Other: 0, Real: 1, Integer: 2, Boolean: 3, Logical: 4 } as const;

/** What an edit field changes. */
export type EditTarget =
  | { kind: 'property'; setId: number; setName: string; name: string }
  | { kind: 'attribute'; name: string };

/** The attributes the panel lets a person edit. */
export const EDITABLE_ATTRIBUTES: readonly string[] = ['Name'];

/** The kind and IFC type of a single value's nominal value, as the file writes it. */
export function nominalKind(v: StepValue | undefined): { kind: number; valueType: string | null } {
  if (!v) return { kind: ValueKindCode.Other, valueType: null };
  if (v.k === 'num') return { kind: Number.isInteger(v.v) ? ValueKindCode.Integer : ValueKindCode.Real, valueType: null };
  if (v.k === 'enum') {
    const e = v.v.toUpperCase();
    if (e === 'T' || e === 'F') return { kind: ValueKindCode.Boolean, valueType: null };
    if (e === 'U' || e === 'X') return { kind: ValueKindCode.Logical, valueType: null };
    return { kind: ValueKindCode.Other, valueType: null };
  }
  if (v.k !== 'typed') return { kind: ValueKindCode.Other, valueType: null };
  const type = v.type.toUpperCase();
  if (type.includes('BOOLEAN')) return { kind: ValueKindCode.Boolean, valueType: type };
  if (type.includes('LOGICAL')) return { kind: ValueKindCode.Logical, valueType: type };
  if (v.value.k === 'num') {
    let kind: number = Number.isInteger(v.value.v) ? ValueKindCode.Integer : ValueKindCode.Real;
    if (type === 'IFCREAL') kind = ValueKindCode.Real;
    else if (type === 'IFCINTEGER' || type === 'IFCCOUNTMEASURE') kind = ValueKindCode.Integer;
    else if ((type.length >= 7 && type.endsWith('MEASURE')) || (type.length >= 5 && type.endsWith('RATIO'))) kind = ValueKindCode.Real;
    return { kind, valueType: type };
  }
  return { kind: ValueKindCode.Other, valueType: type };
}

/**
 * The kind of a property's value, read from the file: the set's record names its properties, and
 * the one of that name must be a single value. The error says why the property cannot be edited.
 */
export async function propertyKind(ipc: Ipc, path: string, setId: number, name: string): Promise<{ kind: number; valueType: string | null } | { error: string }> {
  const texts = async (ids: number[]) => decodeEntityText(await ipc.invokeBytes('native_entity_text', { path, ids }));
  const set = (await texts([setId]))[0];
  const record = set ? parseStepRecord(set.text) : null;
  const members = record?.keyword === 'IFCPROPERTYSET' ? record.attributes[4] : undefined;
  if (!members || members.k !== 'list') return { error: 'This property set cannot be edited here' };
  const ids = members.items.flatMap((v) => (v.k === 'ref' ? [v.id] : []));
  for (const t of ids.length > 0 ? await texts(ids) : []) {
    const p = parseStepRecord(t.text);
    const own = p?.attributes[0];
    if (!p || own?.k !== 'str' || own.v !== name) continue;
    if (p.keyword !== 'IFCPROPERTYSINGLEVALUE') return { error: 'Only single values can be edited here' };
    return nominalKind(p.attributes[2]);
  }
  return { error: `The property ${name} is no longer in its set` };
}

export type Parsed = { ok: true; value: string | number | boolean | null } | { ok: false; error: string };

const REAL = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
const INTEGER = /^[-+]?\d+$/;

/** The value a typed text gives a property of the given kind, or why it cannot. */
export function parseTyped(text: string, kind: number): Parsed {
  const t = text.trim();
  switch (kind) {
    case ValueKindCode.Real: {
      const x = Number(t);
      return REAL.test(t) && Number.isFinite(x) ? { ok: true, value: x } : { ok: false, error: 'Enter a number' };
    }
    case ValueKindCode.Integer: {
      const x = Number(t);
      return INTEGER.test(t) && Number.isSafeInteger(x) ? { ok: true, value: x } : { ok: false, error: 'Enter a whole number' };
    }
    case ValueKindCode.Boolean: {
      const b = readBool(t);
      return b === undefined || b === null ? { ok: false, error: 'Enter true or false' } : { ok: true, value: b };
    }
    case ValueKindCode.Logical: {
      const b = readBool(t);
      return b === undefined ? { ok: false, error: 'Enter true, false or unknown' } : { ok: true, value: b };
    }
    default:
      return { ok: true, value: text };
  }
}

function readBool(t: string): boolean | null | undefined {
  const l = t.toLowerCase();
  if (l === 'true' || l === '.t.') return true;
  if (l === 'false' || l === '.f.') return false;
  if (l === 'unknown' || l === '.u.') return null;
  return undefined;
}

/** An edited value as the panel shows it (null is the unknown of a logical value). */
export function displayValue(v: unknown): string {
  if (v === null || v === undefined) return 'unknown';
  if (typeof v === 'number') return displayNumber(v);
  return String(v);
}

export interface Mutation {
  id: string;
  type: 'UPDATE_PROPERTY' | 'UPDATE_ATTRIBUTE';
  timestamp: number;
  modelId: string;
  entityId: number;
  psetName?: string;
  propName?: string;
  attributeName?: string;
  oldValue?: unknown;
  newValue: unknown;
  valueType?: number;
}

let sequence = 0;

export function propertyMutation(modelId: string, entityId: number, setName: string, name: string, value: unknown, kind: number, oldValue?: unknown): Mutation {
  const m: Mutation = { id: nextId(), type: 'UPDATE_PROPERTY', timestamp: Date.now(), modelId, entityId, psetName: setName, propName: name, newValue: value, valueType: kind };
  if (oldValue !== undefined) m.oldValue = oldValue;
  return m;
}

export function attributeMutation(modelId: string, entityId: number, name: string, text: string, oldValue?: string): Mutation {
  const m: Mutation = { id: nextId(), type: 'UPDATE_ATTRIBUTE', timestamp: Date.now(), modelId, entityId, attributeName: name, newValue: text };
  if (oldValue !== undefined) m.oldValue = oldValue;
  return m;
}

function nextId(): string {
  sequence += 1;
  return `edit-${Date.now().toString(36)}-${sequence}`;
}

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The snapshot the native side starts from; every mirror key is present. */
export function defaultSnapshot(): Json {
  return {
    overlays: {},
    newEntities: {},
    transforms: {},
    deleted: [],
    reparented: [],
    created: [],
    matAssigned: [],
    matRel: [],
    georefEdits: [],
    siteRefEdits: [],
    docLinks: [],
    approvals: [],
    demeshed: [],
  };
}

/** The mutations of one model's log in a snapshot; a log that does not read gives none. */
export function modelMutations(snapshot: unknown, modelId: string): unknown[] {
  const overlays = isObject(snapshot) ? snapshot.overlays : null;
  const text = isObject(overlays) ? overlays[modelId] : null;
  if (typeof text !== 'string') return [];
  try {
    const log: unknown = JSON.parse(text);
    return isObject(log) && Array.isArray(log.mutations) ? log.mutations : [];
  } catch {
    return [];
  }
}

/**
 * A copy of the snapshot with the mutation appended to its model's log; the error names a log
 * that no longer reads, which an edit must not overwrite.
 */
export function withMutation(snapshot: unknown, mutation: Mutation): { ok: true; snapshot: Json } | { ok: false; error: string } {
  const next: Json = isObject(snapshot) ? structuredClone(snapshot) : defaultSnapshot();
  const overlays: Json = isObject(next.overlays) ? next.overlays : {};
  next.overlays = overlays;
  let log: Json = { modelId: mutation.modelId, mutations: [] };
  const text = overlays[mutation.modelId];
  if (typeof text === 'string') {
    try {
      const parsed: unknown = JSON.parse(text);
      if (!isObject(parsed)) throw new Error('not an object');
      log = parsed;
    } catch {
      return { ok: false, error: 'The model’s edit log cannot be read; the edit was not made' };
    }
  }
  const mutations = Array.isArray(log.mutations) ? log.mutations : [];
  log.mutations = [...mutations, mutation];
  overlays[mutation.modelId] = JSON.stringify(log);
  return { ok: true, snapshot: next };
}

export const propertyKey = (setName: string, name: string) => `${setName}\u0000${name}`;

/** The edits a snapshot's log makes to one element: the last value of each property and attribute. */
export interface ElementEdits {
  properties: Map<string, unknown>;
  attributes: Map<string, string>;
}

export function elementEdits(snapshot: unknown, modelId: string, entityId: number): ElementEdits {
  const out: ElementEdits = { properties: new Map(), attributes: new Map() };
  for (const m of modelMutations(snapshot, modelId)) {
    if (!isObject(m) || m.entityId !== entityId || !('newValue' in m)) continue;
    if ((m.type === 'UPDATE_PROPERTY' || m.type === 'CREATE_PROPERTY') && typeof m.psetName === 'string' && typeof m.propName === 'string') {
      out.properties.set(propertyKey(m.psetName, m.propName), m.newValue);
    } else if (m.type === 'UPDATE_ATTRIBUTE' && typeof m.attributeName === 'string' && m.newValue !== null) {
      out.attributes.set(m.attributeName, jsText(m.newValue));
    }
  }
  return out;
}

/** The Name each element of a model's log was given last (an empty Name shows as none). */
export function nameEdits(snapshot: unknown, modelId: string): Map<number, string> {
  const out = new Map<number, string>();
  for (const m of modelMutations(snapshot, modelId)) {
    if (!isObject(m) || m.type !== 'UPDATE_ATTRIBUTE' || m.attributeName !== 'Name') continue;
    if (!Number.isSafeInteger(m.entityId) || !('newValue' in m) || m.newValue === null) continue;
    out.set(m.entityId as number, jsText(m.newValue));
  }
  return out;
}

/** A JSON value as the script language turns it into text (what an attribute edit records). */
function jsText(v: unknown): string {
  if (Array.isArray(v)) return v.map((x) => (x === null || x === undefined ? '' : jsText(x))).join(',');
  if (isObject(v)) return '[object Object]';
  return String(v);
}
