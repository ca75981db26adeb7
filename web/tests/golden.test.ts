// The decoders against replies that the native side wrote for its fixture model (the files beside
// the native golden-payload test, whose manifest names the command and arguments of each).

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { decodeEntityStore } from '../src/formats/entityStore';
import { decodeAttributeStrings, decodeEntityText, decodePropertyCatalog, decodePropertyRows } from '../src/formats/queries';
import { elementInfo, rowsByElement } from '../src/model/elementInfo';
import { parseStepRecord } from '../src/model/step';
import { buildStructure } from '../src/model/structure';

const dir = join(process.env.OSTREL_SOURCE_ROOT ?? join(process.cwd(), '..'), 'src/tests/fixtures/model_data');
const payload = (name: string): ArrayBuffer => {
  const b = readFileSync(join(dir, name));
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer;
};

describe('payloads written by the native side', () => {
  const store = decodeEntityStore(payload('store.bin'));

  test('entity store: project, structure, names, unit', () => {
    assert.equal(store.projectId, 1);
    assert.equal(store.lengthUnitScale, 0.001);
    const wall = store.indexOf(24);
    assert.equal(store.typeName(wall).toUpperCase(), 'IFCWALL');
    assert.equal(store.name(wall), 'Wall Ä');
    assert.equal(store.globalId(wall), '1wqIFTRjfV6AWq_bMtnZwI');
    assert.equal(store.hasRepresentation[wall], 1);
    // The largest id named anywhere in the payload is at least the largest product's.
    assert.ok(store.maxExpressId >= 57, String(store.maxExpressId));
    const s = buildStructure(store);
    const labels: string[] = [];
    const walk = (n: { name: string; children: any[] }, depth: number) => {
      labels.push(`${'  '.repeat(depth)}${n.name}`);
      n.children.forEach((c) => walk(c, depth + 1));
    };
    s.roots.forEach((r) => walk(r, 0));
    const at = (name: string) => labels.findIndex((l) => l.trim() === name);
    // Project > Site > Building > Ground floor > the walls, wall B nested in the first wall.
    assert.ok(at('Fixture project') >= 0, labels.join('\n'));
    assert.ok(at('Site') > at('Fixture project') && at('Building') > at('Site') && at('Ground floor') > at('Building'));
    assert.ok(at('Wall Ä') > at('Ground floor'), labels.join('\n'));
    assert.equal(s.parent.get(24), 13);
    assert.equal(s.typeOf.get(24), 26);
  });

  test('entity text: records in the order asked, unknown ids left out or marked', () => {
    const texts = decodeEntityText(payload('entity_text.bin'));
    const wall = texts.find((t) => t.id === 24)!;
    assert.match(wall.text, /^#24=IFCWALL\('1wqIFTRjfV6AWq_bMtnZwI'/);
    const rec = parseStepRecord(wall.text)!;
    assert.equal(rec.keyword, 'IFCWALL');
    assert.ok(texts.every((t) => t.id !== 999 || t.text === ''));
    for (const name of ['closure.bin', 'closure_geometry.bin']) {
      const closure = decodeEntityText(payload(name));
      assert.ok(closure.some((t) => t.id === 24), name);
    }
  });

  test('property rows and catalogue make the panel of the first wall', () => {
    const rows = decodePropertyRows(payload('rows_all.bin'));
    const byElement = rowsByElement(rows);
    const wallRows = byElement.get(24) ?? [];
    const fire = wallRows.find((r) => r.name === 'FireRating');
    assert.equal(fire?.setName, 'Pset_WallCommon');
    assert.equal(fire?.text, 'F90');
    assert.ok(wallRows.some((r) => r.quantity && r.name === 'Length'));
    const filtered = decodePropertyRows(payload('rows_firerating.bin'));
    assert.ok(filtered.length > 0 && filtered.every((r) => r.name === 'FireRating'));
    const setOnly = decodePropertyRows(payload('rows_set_filter.bin'));
    assert.ok(setOnly.length > 0 && setOnly.every((r) => r.setName === 'Pset_WallCommon'));

    const text = decodeEntityText(payload('entity_text.bin')).find((t) => t.id === 24)!;
    const info = elementInfo(store, 24, parseStepRecord(text.text), byElement, buildStructure(store).typeOf.get(24));
    assert.equal(info.globalId, '1wqIFTRjfV6AWq_bMtnZwI');
    assert.equal(info.name, 'Wall Ä');
    const titles = info.groups.map((g) => g.title);
    assert.ok(titles.includes('Attributes') && titles.includes('Pset_WallCommon'), titles.join(', '));
    assert.ok(titles.includes('Pset_TypeCommon (type)'), titles.join(', '));

    const catalog = decodePropertyCatalog(payload('catalog.bin'));
    assert.ok(catalog.some((c) => !c.quantity && c.setName === 'Pset_WallCommon' && c.name === 'FireRating'));
    assert.ok(catalog.some((c) => c.quantity && c.name === 'NetSideArea'));
  });

  test('attribute strings', () => {
    const a = decodeAttributeStrings(payload('attribute_strings.bin'));
    const of = (id: number) => a.texts.filter((_, k) => a.ids[k] === id);
    assert.deepEqual(of(24), ['.STANDARD.']);
    assert.deepEqual(of(25), ['.NOTDEFINED.']);
    assert.deepEqual(of(11), ['Site']);
  });
});
