// What the properties panel shows for one element, from the entity store, the element's record
// text and the model's property rows.

import type { EntityStore } from '../formats/entityStore';
import { ValueKind, type PropertyRow } from '../formats/queries';
import type { ElementInfo, PropertyGroup } from '../ui/properties';
import { attributeNames, headerSchemaVersion } from './attributeNames';
import { displayNumber, formatStepValue, type StepRecord } from './step';

/** Property rows by the element (or type object) that carries them, in reply order. */
export function rowsByElement(rows: PropertyRow[]): Map<number, PropertyRow[]> {
  const out = new Map<number, PropertyRow[]>();
  for (const r of rows) {
    let list = out.get(r.elementId);
    if (!list) out.set(r.elementId, (list = []));
    list.push(r);
  }
  return out;
}

function groups(rows: PropertyRow[], fromType: boolean): PropertyGroup[] {
  const bySet = new Map<number, PropertyGroup>();
  for (const r of rows) {
    let g = bySet.get(r.setId);
    if (!g) {
      const title = (r.setName || `#${r.setId}`) + (fromType || r.typeAttached ? ' (type)' : '');
      bySet.set(r.setId, (g = { title, rows: [] }));
    }
    g.rows.push([r.name, r.kind === ValueKind.Number ? displayNumber(r.number) : r.text]);
  }
  return [...bySet.values()];
}

export function elementInfo(
  store: EntityStore | null,
  expressId: number,
  record: StepRecord | null,
  properties: Map<number, PropertyRow[]> | null,
  typeId: number | undefined,
): ElementInfo {
  const i = store ? store.indexOf(expressId) : -1;
  const info: ElementInfo = {
    expressId,
    type: store && i >= 0 ? store.typeName(i) : (record?.keyword ?? ''),
    globalId: store && i >= 0 ? store.globalId(i) : '',
    name: store && i >= 0 ? store.name(i) : '',
    groups: [],
  };
  if (record) {
    const rooted = record.attributes[0]?.k === 'str' && (record.attributes[0] as { v: string }).v.length === 22;
    const names = attributeNames(store ? headerSchemaVersion(store.headerText) : null, record.keyword);
    const rows: [string, string][] = [];
    record.attributes.forEach((v, k) => {
      if (v.k === 'null') return;
      rows.push([names?.[k] ?? `Attribute ${k + 1}`, formatStepValue(v)]);
    });
    if (!info.globalId && rooted) info.globalId = (record.attributes[0] as { v: string }).v;
    info.groups.push({ title: 'Attributes', rows });
  }
  if (properties) {
    info.groups.push(...groups(properties.get(expressId) ?? [], false));
    if (typeId !== undefined) info.groups.push(...groups(properties.get(typeId) ?? [], true));
  }
  return info;
}
