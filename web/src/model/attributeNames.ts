// Attribute names of STEP records by schema version, from the table that the engine's schema
// tables generate (generated/attributeNames.ts).

import { ATTRIBUTE_TABLE } from './generated/attributeNames';

/** The schema versions in the engine's order; a version is its index here. */
export const SCHEMA_VERSIONS = ['IFC2X3', 'IFC4', 'IFC4X1', 'IFC4X2', 'IFC4X3'] as const;

interface Entry {
  parent: string;
  own: string[];
}

let tables: Map<string, Entry>[] | null = null;
const lists = new Map<string, string[] | null>();

function load(): Map<string, Entry>[] {
  if (tables) return tables;
  const out = SCHEMA_VERSIONS.map(() => new Map<string, Entry>());
  for (const line of ATTRIBUTE_TABLE.split('\n')) {
    if (line.length < 2) continue;
    const bits = parseInt(line[0]!, 32);
    const [name, parent, own] = line.slice(1).split(':');
    if (!name || parent === undefined || own === undefined) continue;
    const entry: Entry = { parent, own: own ? own.split(',') : [] };
    for (let v = 0; v < SCHEMA_VERSIONS.length; v++) if (bits & (1 << v)) out[v]!.set(name, entry);
  }
  return (tables = out);
}

function namesIn(version: number, keyword: string): string[] | null {
  const key = `${version}:${keyword}`;
  const known = lists.get(key);
  if (known !== undefined) return known;
  const table = load()[version];
  let names: string[] | null = null;
  if (table?.has(keyword)) {
    const chain: Entry[] = [];
    // Supertype chains are short; the bound only guards against a table that loops.
    for (let at: string | undefined = keyword; at && chain.length < 32; at = table.get(at)?.parent) {
      const e = table.get(at);
      if (!e) break;
      chain.unshift(e);
    }
    names = chain.flatMap((e) => e.own);
  }
  lists.set(key, names);
  return names;
}

/**
 * The version that a FILE_SCHEMA label names ("IFC2X3_TC1", "IFC4X3_ADD2", ...): the base name,
 * optionally followed by "_ADDn", "_TCn" or "_RCn" tokens; null for any other label.
 */
export function schemaVersionOf(label: string): number | null {
  const upper = label.trim().toUpperCase();
  for (let v = SCHEMA_VERSIONS.length - 1; v >= 0; v--) {
    const base = SCHEMA_VERSIONS[v]!;
    if (upper === base || new RegExp(`^${base}(_(ADD|TC|RC)\\d+)+$`).test(upper)) return v;
  }
  return null;
}

/** The version named by the first schema of a STEP header's FILE_SCHEMA; null when it names none. */
export function headerSchemaVersion(headerText: string): number | null {
  const m = /FILE_SCHEMA\s*\(\s*\(\s*'([^']*)'/i.exec(headerText);
  return m ? schemaVersionOf(m[1]!) : null;
}

/**
 * The names of a record's attributes in STEP order, inherited ones first: from the file's schema
 * version when it declares the keyword, else from the newest version that does; null for a
 * keyword that no version declares.
 */
export function attributeNames(version: number | null, keyword: string): string[] | null {
  const upper = keyword.toUpperCase();
  if (version !== null) {
    const names = namesIn(version, upper);
    if (names) return names;
  }
  for (let v = SCHEMA_VERSIONS.length - 1; v >= 0; v--) {
    const names = namesIn(v, upper);
    if (names) return names;
  }
  return null;
}
