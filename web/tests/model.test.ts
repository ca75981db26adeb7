import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { summarizeDiagnostics } from '../src/diagnostics';
import { decodeEntityStore, RelKind } from '../src/formats/entityStore';
import type { PropertyRow } from '../src/formats/queries';
import { elementInfo, rowsByElement } from '../src/model/elementInfo';
import { attributeNames, headerSchemaVersion, schemaVersionOf } from '../src/model/attributeNames';
import { decodeStepString, displayNumber, formatStepValue, parseStepRecord } from '../src/model/step';
import { buildStructure, hiddenAtStart, pathTo, subtreeIds, type StructureNode } from '../src/model/structure';
import { emptySelection, readSelection, selectOne } from '../src/selection';
import { entityStore } from './fixtures';

// A small house: project, site, building, two storeys with walls and a slab; a window nested in
// a wall; one element outside the structure; a wall typed by a wall type.
const house = decodeEntityStore(
  entityStore({
    projectId: 1,
    entities: [
      { id: 1, type: 'IfcProject', name: 'House' },
      { id: 2, type: 'IfcSite', name: 'Site' },
      { id: 3, type: 'IfcBuilding', name: 'Building' },
      { id: 10, type: 'IfcBuildingStorey', name: 'Ground floor' },
      { id: 11, type: 'IfcBuildingStorey', name: 'First floor' },
      { id: 20, type: 'IfcWall', hasRepresentation: true, name: 'W1', globalId: '2O2Fr$t4X7Zf8NOew3FLOH' },
      { id: 21, type: 'IfcSlab', hasRepresentation: true },
      { id: 22, type: 'IfcWall', hasRepresentation: true, name: 'W2' },
      { id: 23, type: 'IfcWindow', hasRepresentation: true },
      { id: 30, type: 'IfcProxy', hasRepresentation: true, name: 'Loose' },
      { id: 40, type: 'IfcWallType', name: 'Basic wall' },
    ],
    relationships: [
      { relating: 1, kind: RelKind.Aggregates, relationship: 100, related: [2] },
      { relating: 2, kind: RelKind.Aggregates, relationship: 101, related: [3] },
      { relating: 3, kind: RelKind.Aggregates, relationship: 102, related: [10, 11] },
      { relating: 10, kind: RelKind.ContainedInSpatialStructure, relationship: 103, related: [20, 21] },
      { relating: 11, kind: RelKind.ContainedInSpatialStructure, relationship: 104, related: [22] },
      // Nesting gives kind 2 and kind 3 for the same edge.
      { relating: 22, kind: RelKind.Aggregates, relationship: 105, related: [23] },
      { relating: 22, kind: RelKind.Nests, relationship: 105, related: [23] },
      { relating: 40, kind: RelKind.DefinesByType, relationship: 106, related: [20] },
    ],
  }),
);

const names = (n: StructureNode): unknown => (n.children.length ? [n.name || n.type, n.children.map(names)] : n.name || n.type);

describe('structure', () => {
  test('the spatial tree, elements, parts, and what lies outside it', () => {
    const s = buildStructure(house);
    assert.deepEqual(s.roots.map(names), [
      ['House', [['Site', [['Building', [['Ground floor', ['W1', 'IfcSlab']], ['First floor', [['W2', ['IfcWindow']]]]]]]]]],
      ['Elements outside the structure', ['Loose']],
    ]);
    assert.deepEqual(pathTo(s, 23), [1, 2, 3, 11, 22, 23]);
    assert.equal(s.typeOf.get(20), 40);
    assert.deepEqual(subtreeIds(s.roots[0]!.children[0]!.children[0]!.children[1]!).sort(), [11, 22, 23]);
  });

  test('spaces and openings open hidden, whatever the case of their type names', () => {
    const store = decodeEntityStore(
      entityStore({
        projectId: 1,
        entities: [
          { id: 1, type: 'IfcProject' },
          { id: 5, type: 'IfcSpace', hasRepresentation: true },
          { id: 6, type: 'IfcWall', hasRepresentation: true },
          { id: 7, type: 'IFCOPENINGELEMENT', hasRepresentation: true },
          { id: 8, type: 'IfcOpeningStandardCase', hasRepresentation: true },
          { id: 9, type: 'IfcWindow', hasRepresentation: true },
          { id: 10, type: 'IfcSpaceType' },
          { id: 11, type: 'IfcSpace' },
        ],
      }),
    );
    assert.deepEqual(hiddenAtStart(store), [5, 7, 8, 11]);
    assert.deepEqual(hiddenAtStart(house), []);
  });

  test('a cycle of aggregation ends', () => {
    const cyclic = decodeEntityStore(
      entityStore({
        projectId: 1,
        entities: [
          { id: 1, type: 'IfcProject' },
          { id: 2, type: 'IfcSite' },
          { id: 3, type: 'IfcBuilding' },
        ],
        relationships: [
          { relating: 1, kind: RelKind.Aggregates, relationship: 9, related: [2] },
          { relating: 2, kind: RelKind.Aggregates, relationship: 10, related: [3] },
          { relating: 3, kind: RelKind.Aggregates, relationship: 11, related: [2, 1] },
        ],
      }),
    );
    const s = buildStructure(cyclic);
    assert.equal(subtreeIds(s.roots[0]!).length, 3);
  });
});

describe('STEP records', () => {
  test('values of every kind', () => {
    const r = parseStepRecord(
      "#42= IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',#5,'It''s \\X2\\00E9\\X0\\',$,*,(#6,#7),-1.5E2,.NOTDEFINED.,IFCLABEL('x'),\"0F\",());",
    )!;
    assert.equal(r.id, 42);
    assert.equal(r.keyword, 'IFCWALL');
    assert.deepEqual(r.attributes.map((v) => formatStepValue(v)), [
      '2O2Fr$t4X7Zf8NOew3FLOH', '#5', "It's é", '', '*', '(#6, #7)', '-150', 'NOTDEFINED', 'x', '"0F"', '()',
    ]);
    assert.deepEqual(r.attributes[1], { k: 'ref', id: 5 });
  });

  test('malformed records give null', () => {
    for (const text of ['', 'IFCWALL();', '#1=IFCWALL(', "#1=IFCWALL('open);", '#1=(', '#x=IFCWALL();', '#1=IFCWALL(#);']) {
      assert.equal(parseStepRecord(text), null, text);
    }
    // Deep nesting is cut, not a stack overflow.
    assert.equal(parseStepRecord(`#1=IFCX(${'('.repeat(5000)}${')'.repeat(5000)});`), null);
  });

  test('string escapes', () => {
    const cases: [string, string][] = [
      ['plain', 'plain'],
      ['\\X\\E9', 'é'],
      ['\\X2\\00C400D6\\X0\\', 'ÄÖ'],
      ['\\X4\\0001F600\\X0\\', '😀'],
      ['\\S\\D', 'Ä'],
      ['a\\\\b', 'a\\b'],
    ];
    for (const [raw, want] of cases) assert.equal(decodeStepString(raw), want, raw);
  });
});

describe('properties panel content', () => {
  const row = (elementId: number, setId: number, setName: string, name: string, text: string, typeAttached = false): PropertyRow => ({
    elementId, setId, quantity: false, typeAttached, kind: 3, number: 0, setName, name, text,
  });
  const rows = rowsByElement([
    row(20, 50, 'Pset_WallCommon', 'IsExternal', 'true'),
    row(20, 50, 'Pset_WallCommon', 'FireRating', 'EI 60'),
    row(40, 51, 'Pset_WallTypeCommon', 'Thickness', '0.3', true),
    row(22, 52, 'Other', 'X', '1'),
  ]);

  test('identity, attributes, own and type property sets', () => {
    const record = parseStepRecord("#20=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',#5,'W1',$,'Basic',#60,#61,'T-1');");
    const info = elementInfo(house, 20, record, rows, 40);
    assert.equal(info.type, 'IfcWall');
    assert.equal(info.globalId, '2O2Fr$t4X7Zf8NOew3FLOH');
    assert.equal(info.name, 'W1');
    assert.deepEqual(info.groups, [
      {
        title: 'Attributes',
        rows: [
          ['GlobalId', '2O2Fr$t4X7Zf8NOew3FLOH'],
          ['OwnerHistory', '#5'],
          ['Name', 'W1'],
          ['ObjectType', 'Basic'],
          ['ObjectPlacement', '#60'],
          ['Representation', '#61'],
          ['Tag', 'T-1'],
        ],
        // Name is edited here; the other attributes are not.
        targets: [null, null, { kind: 'attribute', name: 'Name' }, null, null, null, null],
      },
      {
        title: 'Pset_WallCommon',
        rows: [['IsExternal', 'true'], ['FireRating', 'EI 60']],
        targets: [
          { kind: 'property', setId: 50, setName: 'Pset_WallCommon', name: 'IsExternal' },
          { kind: 'property', setId: 50, setName: 'Pset_WallCommon', name: 'FireRating' },
        ],
      },
      // A type object's properties belong to every element of the type: not edited from one of them.
      { title: 'Pset_WallTypeCommon (type)', rows: [['Thickness', '0.3']], targets: [null] },
    ]);
  });

  test('without a store or rows: what the record says', () => {
    const record = parseStepRecord("#9=IFCCARTESIANPOINT((0.,1.,2.));");
    const info = elementInfo(null, 9, record, null, undefined);
    assert.equal(info.type, 'IFCCARTESIANPOINT');
    assert.deepEqual(info.groups, [{ title: 'Attributes', rows: [['Coordinates', '(0, 1, 2)']], targets: [null] }]);
    const unknown = elementInfo(null, 9, parseStepRecord("#9=IFCNOSUCHTHING('a',$,1.5);"), null, undefined);
    assert.deepEqual(unknown.groups[0]!.rows, [['Attribute 1', 'a'], ['Attribute 3', '1.5']]);
  });

  test("attributes are named by the file's schema version", () => {
    const storeOf = (schema: string) =>
      decodeEntityStore(
        entityStore({
          projectId: 0,
          entities: [{ id: 20, type: 'IfcWall', hasRepresentation: true }],
          header: `ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('${schema}'));\nENDSEC;`,
        }),
      );
    const labels = (schema: string, text: string) =>
      elementInfo(storeOf(schema), 20, parseStepRecord(text), null, undefined).groups[0]!.rows.map(([k]) => k);
    // IFC4 adds PredefinedType to walls; a type object's attributes are its own, not an element's.
    assert.deepEqual(labels('IFC4', "#20=IFCWALL('g',#2,'W',$,$,#6,#7,'T',.NOTDEFINED.);"), [
      'GlobalId', 'OwnerHistory', 'Name', 'ObjectPlacement', 'Representation', 'Tag', 'PredefinedType',
    ]);
    assert.deepEqual(labels('IFC2X3', "#20=IFCWALLTYPE('g',#2,'T',$,$,(#8),$,$,$,.STANDARD.);"), [
      'GlobalId', 'OwnerHistory', 'Name', 'HasPropertySets', 'PredefinedType',
    ]);
    assert.deepEqual(labels('IFC2X3', "#20=IFCSTAIRFLIGHT('g',$,$,$,$,$,$,$,3);").at(-1), 'NumberOfRiser');
    assert.deepEqual(labels('IFC4', "#20=IFCSTAIRFLIGHT('g',$,$,$,$,$,$,$,3);").at(-1), 'NumberOfRisers');
    // A keyword the file's version lacks takes the newest version's names.
    assert.deepEqual(labels('IFC2X3', "#20=IFCALIGNMENT('g',$,'A');"), ['GlobalId', 'Name']);
    assert.equal(attributeNames(null, 'IfcNoSuchThing'), null);
  });

  test('schema labels', () => {
    const cases: [string, number | null][] = [
      ['IFC2X3', 0], ['IFC2X3_TC1', 0], ['IFC4', 1], ['IFC4_ADD2_TC1', 1], ['IFC4X1', 2], ['IFC4X2', 3],
      [' ifc4x3_add2 ', 4], ['IFC4X3_ADD', null], ['IFC4X3-ADD2', null], ['IFC5', null], ['', null],
    ];
    for (const [label, want] of cases) assert.equal(schemaVersionOf(label), want, label);
    assert.equal(headerSchemaVersion("FILE_NAME('a');\nFILE_SCHEMA (( 'IFC4X3_ADD2' ));"), 4);
    assert.equal(headerSchemaVersion('HEADER;ENDSEC;'), null);
  });

  test('numbers show without binary noise, as the file wrote them otherwise', () => {
    const cases: [number, string][] = [
      [0.4170000000000001, '0.417'], [0.1 + 0.2, '0.3'], [0.417, '0.417'], [2.5, '2.5'], [-0, '0'], [300, '300'],
      [1 / 3, '0.333333333333333'], [123456.789012345, '123456.789012345'], [1e-7, '1e-7'], [1.5e-10, '1.5e-10'],
      [1e21, '1e+21'], [2 ** 53 + 2, '9007199254740994'], [NaN, 'NaN'], [-Infinity, '-Infinity'],
    ];
    for (const [x, want] of cases) assert.equal(displayNumber(x), want, String(x));
    assert.equal(formatStepValue(parseStepRecord('#1=IFCX(0.4170000000000001);')!.attributes[0]!), '0.417');
    const number = (text: string, value: number, kind = 2): PropertyRow => ({
      elementId: 20, setId: 60, quantity: false, typeAttached: false, kind, number: value, setName: 'S', name: text, text,
    });
    const info = elementInfo(house, 20, null, rowsByElement([
      number('0.4170000000000001', 0.4170000000000001),
      number('1.2000000000000002 [1 – 2]', 0, 3),
    ]), undefined);
    assert.deepEqual(info.groups[0]!.rows, [['0.4170000000000001', '0.417'], ['1.2000000000000002 [1 – 2]', '1.2000000000000002 [1 – 2]']]);
  });
});

describe('selection value', () => {
  test('select, frame, clear', () => {
    const a = selectOne(emptySelection(), 1000020, 'm0', false);
    assert.deepEqual(a, { frameSeq: 0, groupIds: [], multi: [], selectedFileModelId: 'm0', selectedId: 1000020 });
    const b = selectOne(a, 22, 'm0', true);
    assert.equal(b.frameSeq, 1);
    assert.deepEqual(selectOne(b, null, null, false), emptySelection(1));
  });

  test('values from other views are read defensively', () => {
    const cases: [unknown, unknown][] = [
      [null, emptySelection()],
      ['x', emptySelection()],
      [{ selectedId: 12, frameSeq: 3, multi: [1, 'a', 2.5, 4] }, { frameSeq: 3, groupIds: [], multi: [1, 4], selectedFileModelId: null, selectedId: 12 }],
      [{ selectedId: '12', frameSeq: 1.5, selectedFileModelId: 7 }, emptySelection()],
    ];
    for (const [input, want] of cases) assert.deepEqual(readSelection(input), want);
  });
});

describe('geometry diagnostics', () => {
  test('a count and a readable list', () => {
    const d = summarizeDiagnostics({
      schemaVersion: 5,
      totalCsgFailures: 3,
      totalUnsupportedItems: 2,
      totalBudgetRefusals: 1,
      failuresByReason: [{ reason: 'KernelError', count: 3 }],
      unsupportedItemsByType: [{ reason: 'IfcBSplineSurfaceWithKnots', count: 2 }],
      budgetRefusals: [{ productId: 77, productType: 'IfcWall', budget: 'work' }],
      worstHosts: [
        { productId: 88, ifcType: 'IfcWall', csgFailures: 2, openings: 3, firstFailureLabel: 'KernelError' },
        { productId: 89, ifcType: 'IfcSlab', csgFailures: 0, openings: 1 },
      ],
    });
    assert.equal(d.count, 6);
    assert.deepEqual(d.items.map((i) => [i.label, i.count, i.productId]), [
      ['Boolean failure: KernelError', 3, undefined],
      ['Unsupported item: IfcBSplineSurfaceWithKnots', 2, undefined],
      ['Work budget reached (IfcWall, work)', 1, 77],
      ['IfcWall #88: openings not cut (KernelError)', 2, 88],
    ]);
  });

  test('items left out for a missing record name the record, not an unsupported kind', () => {
    const d = summarizeDiagnostics({
      totalUnsupportedItems: 108,
      unsupportedItemsByType: [
        { reason: 'Entity #9 not found', count: 105 },
        { reason: 'IfcBooleanClippingResult', count: 3 },
      ],
    });
    assert.equal(d.count, 108);
    assert.deepEqual(d.items.map((i) => [i.label, i.count]), [
      ['Missing record: Entity #9 not found', 105],
      ['Unsupported item: IfcBooleanClippingResult', 3],
    ]);
  });

  test('no record, or a record of the wrong shape, counts nothing', () => {
    for (const record of [undefined, null, 5, 'x', { totalCsgFailures: -4, failuresByReason: 'no' }]) {
      assert.deepEqual(summarizeDiagnostics(record), { count: 0, items: [] });
    }
  });
});
