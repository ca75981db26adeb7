import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { decodeEntityStore, RelKind } from '../src/formats/entityStore';
import { decodeInstancedShard } from '../src/formats/instancedShard';
import { decodePackedShard, packedMesh } from '../src/formats/packedShard';
import {
  decodeAttributeStrings,
  decodeEntityText,
  decodePropertyCatalog,
  decodePropertyRows,
} from '../src/formats/queries';
import { FormatError } from '../src/formats/reader';
import { entityStore, IDENTITY, instancedShard, packedShard, translation, Writer } from './fixtures';

const cut = (b: ArrayBuffer, n: number) => b.slice(0, b.byteLength - n);
const patchU32 = (b: ArrayBuffer, at: number, v: number) => {
  const c = b.slice(0);
  new DataView(c).setUint32(at, v, true);
  return c;
};

describe('packed shard', () => {
  const two = packedShard(
    [
      { expressId: 7, positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], normals: [0, 0, 1, 0, 0, 1, 0, 0, 1], indices: [0, 1, 2], color: [1, 0, 0, 1] },
      { expressId: 9, positions: [5, 5, 5, 6, 5, 5, 5, 6, 5, 6, 6, 5], indices: [0, 1, 2, 2, 1, 3], color: [0, 0.5, 1, 0.25] },
    ],
    3,
    10,
  );

  test('reads the table and the pools as views of the reply', () => {
    const s = decodePackedShard(two);
    assert.equal(s.meshCount, 2);
    assert.equal(s.productsDone, 3);
    assert.equal(s.productsTotal, 10);
    assert.equal(s.positions.buffer, two);
    assert.equal(s.indices.buffer, two);
    assert.deepEqual(packedMesh(s, 1), {
      expressId: 9,
      positionOffset: 9,
      positionCount: 12,
      normalOffset: 9,
      normalCount: 12,
      indexOffset: 3,
      indexCount: 6,
      color: [0, 0.5, 1, 0.25],
    });
    assert.deepEqual([...s.positions.subarray(9, 12)], [5, 5, 5]);
    assert.deepEqual([...s.indices], [0, 1, 2, 0, 1, 2, 2, 1, 3]);
  });

  test('a reply read into a lent buffer is decoded from its view, in place when aligned', () => {
    const reference = decodePackedShard(two);
    for (const at of [0, 8, 2]) {
      // The lent buffer is larger than the reply and holds another reply's bytes after it.
      const lent = new Uint8Array(at + two.byteLength + 64).fill(0xcd);
      lent.set(new Uint8Array(two), at);
      const view = lent.subarray(at, at + two.byteLength);
      const s = decodePackedShard(view);
      assert.deepEqual([...s.table], [...reference.table], `at ${at}`);
      assert.deepEqual([...s.positions], [...reference.positions], `at ${at}`);
      assert.deepEqual([...s.indices], [...reference.indices], `at ${at}`);
      assert.equal(s.positions.buffer === lent.buffer, at % 4 === 0, `at ${at}`);
    }
    // The view's end is the shard's end: a view one word too long is refused like a longer reply.
    const lent = new Uint8Array(two.byteLength + 4);
    lent.set(new Uint8Array(two));
    assert.throws(() => decodePackedShard(lent), FormatError);
  });

  test('an empty shard is its 32-byte header', () => {
    const s = decodePackedShard(packedShard([], 4, 4));
    assert.equal(s.meshCount, 0);
    assert.equal(s.positions.length, 0);
  });

  const bad: [string, ArrayBuffer][] = [
    ['shorter than the header', two.slice(0, 20)],
    ['bad magic', patchU32(two, 0, 0x12345678)],
    ['version 2', patchU32(two, 4, 2)],
    ['one byte short', cut(two, 1)],
    ['one word too many', new Writer().raw(new Uint8Array(two)).u32(0).buffer()],
    ['mesh count beyond the payload', patchU32(two, 8, 0x0fffffff)],
    // Second mesh's position count made to run past the pool.
    ['mesh range outside its pool', patchU32(two, 32 + 44 + 8, 15)],
    ['index range outside its pool', patchU32(two, 32 + 44 + 24, 9)],
  ];
  for (const [what, bytes] of bad) {
    test(`rejects: ${what}`, () => assert.throws(() => decodePackedShard(bytes), FormatError));
  }
});

describe('instanced shard', () => {
  const tri = { positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], normals: [0, 0, 1, 0, 0, 1, 0, 0, 1], indices: [0, 1, 2] };
  const shard = (version = 1, strideWord?: number) =>
    instancedShard(
      [
        { ...tri, origin: [100, 200, 300] },
        { ...tri, origin: [0, 0, 0] },
        { positions: [1, 1, 1, 2, 1, 1, 1, 2, 1], indices: [0, 2, 1], origin: [0, 0, 0] },
      ],
      [
        { template: 0, expressId: 11, color: [1, 0, 0, 1], transform: IDENTITY },
        { template: 0, expressId: 12, color: [1, 0, 0, 1], transform: translation(5, 0, 0), extra: 4 },
        { template: 0, expressId: 13, color: [0, 1, 0, 1], transform: translation(0, 5, 0) },
        { template: 1, expressId: 14, color: [0, 0, 1, 1], transform: IDENTITY },
        { template: 2, expressId: 15, color: [0, 0, 1, 0.5], transform: IDENTITY },
      ],
      version,
      strideWord,
    );

  test('one template of three occurrences and two singles', () => {
    const s = decodeInstancedShard(shard())!;
    assert.equal(s.templates.length, 3);
    assert.equal(s.instanceCount, 5);
    assert.deepEqual([...s.templateIndex], [0, 0, 0, 1, 2]);
    assert.deepEqual([...s.expressIds], [11, 12, 13, 14, 15]);
    assert.deepEqual(s.templates[0]!.origin, [100, 200, 300]);
    assert.deepEqual([...s.templates[2]!.indices], [0, 2, 1]);
    assert.equal(s.templates[2]!.normals.length, 0);
    assert.deepEqual([...s.transforms.subarray(16, 32)], translation(5, 0, 0));
    assert.deepEqual([...s.colors.subarray(16, 20)], [0, 0, 1, 0.5]);
    // Version 1 has no extra word.
    assert.deepEqual([...s.extra], [0, 0, 0, 0, 0]);
  });

  test('stride rules of the versions', () => {
    assert.equal(decodeInstancedShard(instancedShard([], [], 1))!.instanceCount, 0);
    assert.equal(decodeInstancedShard(new ArrayBuffer(0)), null);
    // Version 1 reads 88 whatever the stride word says.
    const v1 = patchU32(shard(1), 28, 200);
    assert.deepEqual([...decodeInstancedShard(v1)!.expressIds], [11, 12, 13, 14, 15]);
    assert.deepEqual([...decodeInstancedShard(shard(2, 0))!.expressIds], [11, 12, 13, 14, 15]);
    const v2 = decodeInstancedShard(shard(2))!;
    assert.deepEqual([...v2.extra], [0, 4, 0, 0, 0]);
    const v3 = decodeInstancedShard(shard(3))!;
    assert.deepEqual([...v3.extra], [...v2.extra]);
    assert.deepEqual([...v3.transforms], [...v2.transforms]);
  });

  const bad: [string, ArrayBuffer][] = [
    ['stride word 90', patchU32(shard(2), 28, 90)],
    ['stride word 84', patchU32(shard(2), 28, 84)],
    ['version 0', patchU32(shard(), 4, 0)],
    ['bad magic', patchU32(shard(), 0, 0x49464342)],
    ['cut one byte short of its last indices', cut(shard(), 1)],
    ['cut inside the record table', shard().slice(0, 32 + 48 * 3 + 88 * 2 + 10)],
    ['template count beyond the payload', patchU32(shard(), 8, 0x7fffffff)],
    ['template range outside the payload', patchU32(shard(), 32 + 48 * 2, 1000)],
  ];
  for (const [what, bytes] of bad) {
    test(`rejects: ${what}`, () => assert.throws(() => decodeInstancedShard(bytes), FormatError));
  }
});

describe('entity store', () => {
  const payload = entityStore({
    projectId: 1,
    entities: [
      { id: 1, type: 'IfcProject', globalId: '0YvctVUKr0kugbFTf53O9L', name: 'Project', offset: 120, length: 60 },
      { id: 20, type: 'IfcBuildingStorey', globalId: '1YvctVUKr0kugbFTf53O9L', name: 'Étage 1' },
      { id: 30, type: 'IfcWall', hasRepresentation: true, name: 'Wall', description: 'outer', objectType: 'Basic', offset: 2 ** 33 + 5, length: 99 },
      { id: 31, type: 'IfcWall', hasRepresentation: true },
    ],
    relationships: [
      { relating: 1, kind: RelKind.Aggregates, relationship: 40, related: [20] },
      { relating: 20, kind: RelKind.ContainedInSpatialStructure, relationship: 41, related: [30, 31] },
    ],
    keywordGroups: [['IFCOWNERHISTORY', [5, 6]]],
    maps: [
      [1, [[30, [50, 51]]]],
      [2, []],
      [3, []],
      [4, [[31, [77]]]],
      [5, [[30, [900001]]]],
    ],
    header: "ISO-10303-21;\nHEADER;\nFILE_NAME('h.ifc');\nENDSEC;",
    scale: 0.001,
  });

  test('records, edges, groups, maps, header and unit', () => {
    const s = decodeEntityStore(payload);
    assert.equal(s.count, 4);
    assert.equal(s.projectId, 1);
    const wall = s.indexOf(30);
    assert.equal(s.typeName(wall), 'IfcWall');
    assert.equal(s.typeName(s.indexOf(31)), 'IfcWall');
    assert.equal(s.typeNames.length, 3);
    assert.equal(s.name(wall), 'Wall');
    assert.equal(s.description(wall), 'outer');
    assert.equal(s.objectType(wall), 'Basic');
    assert.equal(s.globalId(wall), '');
    assert.equal(s.name(s.indexOf(20)), 'Étage 1');
    assert.equal(s.globalId(s.indexOf(1)), '0YvctVUKr0kugbFTf53O9L');
    assert.equal(s.offsets[wall], 2 ** 33 + 5);
    assert.equal(s.hasRepresentation[wall], 1);
    assert.equal(s.indexOf(999), -1);
    assert.deepEqual([...s.relationships[1]!.related], [30, 31]);
    assert.deepEqual([...s.keywordGroups.get('IFCOWNERHISTORY')!], [5, 6]);
    assert.deepEqual([...s.lookups.get(1)!.get(30)!], [50, 51]);
    assert.deepEqual([...s.lookups.get(4)!.get(31)!], [77]);
    assert.match(s.headerText, /FILE_NAME/);
    assert.equal(s.lengthUnitScale, 0.001);
    // The largest id named anywhere: here a document id of a lookup map.
    assert.equal(s.maxExpressId, 900001);
  });

  test('an empty model', () => {
    const s = decodeEntityStore(entityStore({ projectId: 0, entities: [] }));
    assert.equal(s.count, 0);
    assert.equal(s.maxExpressId, 0);
    assert.equal(s.lengthUnitScale, 0);
  });

  const bad: [string, ArrayBuffer][] = [
    ['bad magic', patchU32(payload, 0, 0x41414141)],
    ['version 8', entityStore({ projectId: 0, entities: [] }, 8)],
    ['no length unit', cut(payload, 8)],
    ['trailing bytes', new Writer().raw(new Uint8Array(payload)).u8(0).buffer()],
    ['a record count that the payload cannot hold', patchU32(payload, 8, 0xffffffff)],
  ];
  for (const [what, bytes] of bad) {
    test(`rejects: ${what}`, () => assert.throws(() => decodeEntityStore(bytes), FormatError));
  }
});

describe('query replies', () => {
  test('entity text', () => {
    const rec = "#30=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',#5,'Wall',$,$,#40,#50,$);";
    const bytes = new TextEncoder().encode(rec);
    const w = new Writer().u32(2);
    for (const id of [30, 30]) w.u32(id).u64(4096).u32(bytes.length).text('IFCWALL').raw(bytes);
    const out = decodeEntityText(w.buffer());
    assert.equal(out.length, 2);
    assert.deepEqual(out[0], { id: 30, offset: 4096, keyword: 'IFCWALL', text: rec });
    assert.throws(() => decodeEntityText(cut(w.buffer(), 1)), FormatError);
    assert.deepEqual(decodeEntityText(new Writer().u32(0).buffer()), []);
  });

  test('property rows', () => {
    const w = new Writer().u32(2);
    w.u32(30).u32(50).u8(0).u8(1).f64(1).text('Pset_WallCommon').text('IsExternal').text('true');
    w.u32(8).u32(51).u8(3).u8(2).f64(2.5).text('Qto').text('Width').text('2.5');
    const rows = decodePropertyRows(w.buffer());
    assert.deepEqual(rows[0], {
      elementId: 30, setId: 50, quantity: false, typeAttached: false, kind: 1, number: 1,
      setName: 'Pset_WallCommon', name: 'IsExternal', text: 'true',
    });
    assert.equal(rows[1]!.quantity, true);
    assert.equal(rows[1]!.typeAttached, true);
    assert.equal(rows[1]!.number, 2.5);
    assert.throws(() => decodePropertyRows(cut(w.buffer(), 3)), FormatError);
    assert.throws(() => decodePropertyRows(new Writer().u32(1).u32(1).u32(1).u8(0).u8(9).f64(0).text('').text('').text('').buffer()), FormatError);
  });

  test('property catalogue and attribute strings', () => {
    const cat = new Writer().u32(2).u8(0).text('Pset_WallCommon').text('FireRating').u8(1).text('Qto').text('Area');
    assert.deepEqual(decodePropertyCatalog(cat.buffer()), [
      { quantity: false, setName: 'Pset_WallCommon', name: 'FireRating' },
      { quantity: true, setName: 'Qto', name: 'Area' },
    ]);
    assert.throws(() => decodePropertyCatalog(new Writer().u32(1).u8(2).text('a').text('b').buffer()), FormatError);
    const attrs = decodeAttributeStrings(new Writer().u32(2).u32(30).text('A').u32(31).text('.STANDARD.').buffer());
    assert.deepEqual([...attrs.ids], [30, 31]);
    assert.deepEqual(attrs.texts, ['A', '.STANDARD.']);
    assert.throws(() => decodeAttributeStrings(new Writer().u32(3).u32(30).text('A').buffer()), FormatError);
  });
});
