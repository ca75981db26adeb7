// Payloads come from outside the page: damaged bytes must end in a FormatError (or a valid
// result), never in another exception, a hang or a read outside the reply.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { decodeEntityStore } from '../src/formats/entityStore';
import { decodeInstancedShard } from '../src/formats/instancedShard';
import { decodePackedShard } from '../src/formats/packedShard';
import { decodeAttributeStrings, decodeEntityText, decodePropertyCatalog, decodePropertyRows } from '../src/formats/queries';
import { FormatError } from '../src/formats/reader';
import { entityStore, IDENTITY, instancedShard, packedShard, translation, Writer } from './fixtures';

function rng(seed: number) {
  return () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed / 0x100000000;
  };
}

const seeds: [string, (b: ArrayBuffer) => unknown, ArrayBuffer][] = [
  [
    'packed shard',
    decodePackedShard,
    packedShard([
      { expressId: 1, positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], indices: [0, 1, 2], color: [1, 0, 0, 1] },
      { expressId: 2, positions: [0, 0, 1, 1, 0, 1, 0, 1, 1], indices: [0, 2, 1], color: [0, 1, 0, 0.5] },
    ]),
  ],
  [
    'instanced shard',
    decodeInstancedShard,
    instancedShard(
      [{ positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], normals: [0, 0, 1, 0, 0, 1, 0, 0, 1], indices: [0, 1, 2], origin: [1, 2, 3] }],
      [
        { template: 0, expressId: 5, color: [1, 1, 1, 1], transform: IDENTITY },
        { template: 0, expressId: 6, color: [1, 1, 1, 1], transform: translation(1, 2, 3), extra: 9 },
      ],
      2,
    ),
  ],
  [
    'entity store',
    decodeEntityStore,
    entityStore({
      projectId: 1,
      entities: [
        { id: 1, type: 'IfcProject', name: 'P', globalId: '0YvctVUKr0kugbFTf53O9L' },
        { id: 2, type: 'IfcWall', hasRepresentation: true, name: 'W' },
      ],
      relationships: [{ relating: 1, kind: 2, relationship: 3, related: [2] }],
      keywordGroups: [['IFCOWNERHISTORY', [4]]],
    }),
  ],
  ['entity text', decodeEntityText, new Writer().u32(1).u32(7).u64(10).u32(5).text('IFCX').ascii('#7=X;').buffer()],
  ['property rows', decodePropertyRows, new Writer().u32(1).u32(1).u32(2).u8(1).u8(2).f64(3).text('S').text('N').text('3').buffer()],
  ['property catalogue', decodePropertyCatalog, new Writer().u32(1).u8(1).text('S').text('N').buffer()],
  ['attribute strings', decodeAttributeStrings, new Writer().u32(1).u32(9).text('abc').buffer()],
];

for (const [name, decode, valid] of seeds) {
  test(`damaged ${name} payloads`, () => {
    decode(valid);
    const random = rng(name.length * 7919);
    const source = new Uint8Array(valid);
    for (let round = 0; round < 3000; round++) {
      let bytes = source.slice();
      const edits = 1 + Math.floor(random() * 4);
      for (let e = 0; e < edits; e++) {
        const at = Math.floor(random() * bytes.length);
        const kind = random();
        if (kind < 0.5) bytes[at] = Math.floor(random() * 256);
        else if (kind < 0.7) bytes[at] = random() < 0.5 ? 0xff : 0;
        else if (kind < 0.85) bytes = bytes.slice(0, at);
        else bytes = Uint8Array.from([...bytes.slice(0, at), ...bytes.slice(at, at + 8), ...bytes.slice(at)]);
      }
      try {
        decode(bytes.slice().buffer);
      } catch (e) {
        assert.ok(e instanceof FormatError, `${name} round ${round}: ${String(e)}`);
      }
    }
  });
}
