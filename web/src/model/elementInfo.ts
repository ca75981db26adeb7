// What the properties panel shows for one element, from the entity store, the element's record
// text and the model's property rows.

import type { EntityStore } from '../formats/entityStore';
import { ValueKind, type PropertyRow } from '../formats/queries';
import type { ElementInfo, PropertyGroup } from '../ui/properties';
import { displayValue, EDITABLE_ATTRIBUTES, propertyKey, type EditTarget, type ElementEdits } from '../edits/propertyEdits';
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
      bySet.set(r.setId, (g = { title, rows: [], targets: [] }));
    }
    g.rows.push([r.name, r.kind === ValueKind.Number ? displayNumber(r.number) : r.text]);
    // The element's own properties are edited; those of its type object belong to every element
    // of that type, and quantities are measured, not typed in.
    const editable = !fromType && !r.typeAttached && !r.quantity;
    g.targets!.push(editable ? { kind: 'property', setId: r.setId, setName: r.setName, name: r.name } : null);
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
    const targets: (EditTarget | null)[] = [];
    record.attributes.forEach((v, k) => {
      const name = names?.[k];
      const editable = name !== undefined && EDITABLE_ATTRIBUTES.includes(name) && (v.k === 'str' || v.k === 'null');
      // An omitted attribute is not listed, unless it can be filled in here.
      if (v.k === 'null' && !editable) return;
      rows.push([name ?? `Attribute ${k + 1}`, formatStepValue(v)]);
      targets.push(editable ? { kind: 'attribute', name } : null);
    });
    if (!info.globalId && rooted) info.globalId = (record.attributes[0] as { v: string }).v;
    info.groups.push({ title: 'Attributes', rows, targets });
  }
  if (properties) {
    info.groups.push(...groups(properties.get(expressId) ?? [], false));
    if (typeId !== undefined) info.groups.push(...groups(properties.get(typeId) ?? [], true));
  }
  return info;
}

/** The information with an element's edits in place of the file's values, each marked. */
export function withEdits(info: ElementInfo, edits: ElementEdits): ElementInfo {
  if (edits.properties.size === 0 && edits.attributes.size === 0) return info;
  const name = edits.attributes.get('Name');
  const groups = info.groups.map((g) => {
    const rows = g.rows.map((r) => [...r] as [string, string]);
    const edited = rows.map(() => false);
    rows.forEach((r, i) => {
      const t = g.targets?.[i];
      if (!t) return;
      if (t.kind === 'attribute' && edits.attributes.has(t.name)) {
        r[1] = edits.attributes.get(t.name)!;
        edited[i] = true;
      } else if (t.kind === 'property' && edits.properties.has(propertyKey(t.setName, t.name))) {
        r[1] = displayValue(edits.properties.get(propertyKey(t.setName, t.name)));
        edited[i] = true;
      }
    });
    return { ...g, rows, edited };
  });
  return { ...info, name: name ?? info.name, groups };
}
