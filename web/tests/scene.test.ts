import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as THREE from 'three';
import { decodeInstancedShard } from '../src/formats/instancedShard';
import { decodePackedShard } from '../src/formats/packedShard';
import { HIGHLIGHT_RGB, ModelScene } from '../src/scene/modelScene';
import { PickIndex, rayBoxEntry, rayTriangles, type Ray } from '../src/scene/picking';
import { boxSphere, clipPlanes, fitDistance, MAX_DEPTH_RATIO } from '../src/scene/view';
import { IDENTITY, instancedShard, packedShard, translation, type FixtureMesh } from './fixtures';

/** An axis-aligned box as 12 triangles. */
function box(expressId: number, min: number[], max: number[], color: [number, number, number, number] = [0.8, 0.8, 0.8, 1]): FixtureMesh {
  const positions: number[] = [];
  for (let c = 0; c < 8; c++) positions.push(c & 1 ? max[0]! : min[0]!, c & 2 ? max[1]! : min[1]!, c & 4 ? max[2]! : min[2]!);
  const quads = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]];
  const indices = quads.flatMap(([a, b, c, d]) => [a!, b!, c!, a!, c!, d!]);
  return { expressId, positions, normals: positions.map(() => 0), indices, color };
}

const down = (x: number, z: number, y = 100): Ray => ({ origin: [x, y, z], direction: [0, -1, 0] });

describe('picking', () => {
  test('ray against boxes and triangles', () => {
    const b = [0, 0, 0, 1, 1, 1];
    const cases: [Ray, number][] = [
      [{ origin: [-1, 0.5, 0.5], direction: [1, 0, 0] }, 1],
      [{ origin: [0.5, 0.5, 0.5], direction: [1, 0, 0] }, 0],
      [{ origin: [-1, 2, 0.5], direction: [1, 0, 0] }, Infinity],
      [{ origin: [2, 0.5, 0.5], direction: [1, 0, 0] }, Infinity],
      [{ origin: [0.5, 0.5, -5], direction: [0, 0, 2] }, 2.5],
    ];
    for (const [ray, t] of cases) assert.equal(rayBoxEntry(ray, b), t);
    const tri = [0, 0, 0, 1, 0, 0, 0, 1, 0];
    assert.equal(rayTriangles({ origin: [0.2, 0.2, 5], direction: [0, 0, -1] }, tri, 0, 3, [0, 1, 2], 0, 3), 5);
    // The back face counts too; a miss beside the triangle does not.
    assert.equal(rayTriangles({ origin: [0.2, 0.2, -5], direction: [0, 0, 1] }, tri, 0, 3, [0, 1, 2], 0, 3), 5);
    assert.equal(rayTriangles({ origin: [0.8, 0.8, 5], direction: [0, 0, -1] }, tri, 0, 3, [0, 1, 2], 0, 3), Infinity);
    // An index beyond the mesh's vertices is skipped, not read.
    assert.equal(rayTriangles({ origin: [0.2, 0.2, 5], direction: [0, 0, -1] }, tri, 0, 3, [0, 1, 7], 0, 3), Infinity);
  });

  test('the nearest visible element wins, far from the origin as near it', () => {
    for (const shift of [0, 4_000_000]) {
      const index = new PickIndex();
      const add = (id: number, y: number) =>
        index.add(id, [shift, y, 0, shift + 1, y + 1, 1], (ray) => rayBoxEntry(ray, [shift, y, 0, shift + 1, y + 1, 1]));
      add(1, 0);
      add(2, 5);
      add(3, 10);
      const ray = down(shift + 0.5, 0.5);
      assert.deepEqual(index.pick(ray), { expressId: 3, t: 89 });
      assert.equal(index.pick(ray, (id) => id !== 3)!.expressId, 2);
      assert.equal(index.pick(down(shift + 3, 0.5)), null);
    }
  });
});

describe('view', () => {
  const cases: [string, number[], number[]][] = [
    ['a 10 m house', [0, 0, 0], [12, 7, 10]],
    ['a 10 km railway', [-5000, -20, -300], [5000, 40, 300]],
  ];
  for (const [what, min, max] of cases) {
    test(`framing and clip planes: ${what}`, () => {
      const s = boxSphere(min, max);
      const d = fitDistance(s.radius, 45, 16 / 9);
      assert.ok(d > s.radius, 'the camera is outside the model');
      // Framed: all of the model between the planes, at a usable depth ratio.
      const framed = clipPlanes(d, s.radius, d);
      assert.ok(framed.near <= d - s.radius && framed.far >= d + s.radius, JSON.stringify(framed));
      assert.ok(framed.far / framed.near <= MAX_DEPTH_RATIO * 1.0001);
      // Zoomed in to a detail 2 m away inside the model: the detail is not clipped.
      const close = clipPlanes(s.radius * 0.3, s.radius, 2);
      assert.ok(close.near < 2 && close.far > 2, JSON.stringify(close));
      assert.ok(close.far >= s.radius * 1.3);
      assert.ok(close.far / close.near <= MAX_DEPTH_RATIO * 1.0001);
    });
  }
});

describe('model scene', () => {
  const shard = () =>
    decodePackedShard(
      packedShard([
        box(7, [0, 0, 0], [1, 1, 1]),
        box(8, [2, 0, 0], [3, 1, 1], [0.2, 0.4, 0.9, 0.3]),
        box(9, [4, 0, 0], [5, 1, 1], [1, 0, 0, 1]),
      ]),
    );

  test('one shard: the reply is not kept, opaque before transparent, indices per mesh', () => {
    const s = shard();
    const scene = new ModelScene();
    assert.equal(scene.addPacked(s), 3);
    const mesh = scene.group.children[0]!.children[0] as THREE.Mesh;
    const g = mesh.geometry;
    const positions = g.getAttribute('position').array as Float32Array;
    assert.notEqual(positions.buffer, s.positions.buffer);
    assert.deepEqual(positions, s.positions);
    // Normals go to WebGL as bytes.
    const normal = g.getAttribute('normal') as THREE.BufferAttribute;
    assert.ok(normal.normalized && normal.array instanceof Int8Array);
    assert.deepEqual([...normal.array], [...s.normals].map((v) => Math.round(v * 127) || 0));
    assert.deepEqual(g.groups, [
      { start: 0, count: 72, materialIndex: 0 },
      { start: 72, count: 36, materialIndex: 1 },
    ]);
    const index = g.getIndex()!.array as Uint32Array;
    // Mesh 9 (opaque, vertices 16..23) comes second; mesh 8 (transparent, 8..15) last.
    assert.deepEqual([Math.min(...index.subarray(36, 72)), Math.max(...index.subarray(36, 72))], [16, 23]);
    assert.deepEqual([Math.min(...index.subarray(72)), Math.max(...index.subarray(72))], [8, 15]);
    const colors = g.getAttribute('color').array as Uint8Array;
    assert.deepEqual([...colors.subarray(4 * 8, 4 * 8 + 4)], [51, 102, 229, 77]);
    assert.equal(scene.triangleCount, 36);
    assert.deepEqual(scene.bounds, { min: [0, 0, 0], max: [5, 1, 1] });
    // Drawn relative to the first geometry's centre.
    assert.deepEqual(scene.origin, [0.5, 0.5, 0.5]);
  });

  test("the shape's count goes up with what changes the faces drawn, not with colours or edges", () => {
    const scene = new ModelScene();
    const steps: [string, () => void, boolean][] = [
      // what, step, the count goes up
      ['a packed shard', () => scene.addPacked(shard()), true],
      ['an empty packed shard', () => scene.addPacked(decodePackedShard(packedShard([]))), false],
      ['an element hidden', () => scene.setHidden([7], true), true],
      ['hidden again', () => scene.setHidden([7], true), false],
      ['shown again', () => scene.setHidden([7], false), true],
      ['highlighted', () => scene.setHighlighted([8]), false],
      ['coloured', () => scene.setColors(new Map([[9, [0, 1, 0]]])), false],
      ['crease edges made', () => scene.makeEdges(Infinity), false],
      [
        'an instanced shard',
        () =>
          scene.addInstanced(
            decodeInstancedShard(
              instancedShard([{ positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], indices: [0, 1, 2], origin: [0, 0, 0] }], [
                { template: 0, expressId: 40, color: [0, 1, 0, 1], transform: IDENTITY },
              ]),
            )!,
          ),
        true,
      ],
      ['an instance hidden', () => scene.setHidden([40], true), true],
    ];
    for (const [what, step, up] of steps) {
      const before = scene.shapeVersion;
      step();
      assert.equal(scene.shapeVersion > before, up, what);
    }
  });

  test('picking, hiding and showing again, highlighting', () => {
    const s = shard();
    const scene = new ModelScene();
    scene.addPacked(s);
    const ray: Ray = { origin: [-10, 0.5, 0.5], direction: [1, 0, 0] };
    assert.equal(scene.pick(ray)!.expressId, 7);
    const g = (scene.group.children[0]!.children[0] as THREE.Mesh).geometry;
    const index = g.getIndex()!.array as Uint32Array;
    const before = index.slice();
    scene.setHidden([7], true);
    assert.ok(index.subarray(0, 36).every((v) => v === 0));
    // The next one along the ray is the transparent box.
    assert.equal(scene.pick(ray)!.expressId, 8);
    scene.setHidden([7], false);
    assert.deepEqual(index, before);
    scene.setHighlighted([9]);
    const colors = g.getAttribute('color').array as Uint8Array;
    assert.notDeepEqual([...colors.subarray(4 * 16, 4 * 16 + 3)], [255, 0, 0]);
    scene.setHighlighted([]);
    assert.deepEqual([...colors.subarray(4 * 16, 4 * 16 + 4)], [255, 0, 0, 255]);
    assert.deepEqual(scene.boundsOf([7, 9, 1234]), { min: [0, 0, 0], max: [5, 1, 1] });
    assert.equal(scene.boundsOf([1234]), null);
  });

  test('a shard past what 16-bit indices number is drawn in groups, and each mesh is found in its own', () => {
    const big = box(2, [2, 0, 0], [3, 1, 1], [0, 0, 1, 1]);
    // Unused vertices take it past 65,536.
    while (big.positions.length < 3 * 65600) big.positions.push(2, 0, 0);
    big.normals = big.positions.map(() => 0);
    const s = decodePackedShard(packedShard([box(1, [0, 0, 0], [1, 1, 1]), big, box(3, [4, 0, 0], [5, 1, 1])]));
    const scene = new ModelScene();
    assert.equal(scene.addPacked(s), 3);
    const geometries = scene.group.children[0]!.children.map((o) => (o as THREE.Mesh).geometry);
    assert.deepEqual(
      geometries.map((g) => g.getIndex()!.array.constructor.name),
      ['Uint16Array', 'Uint32Array', 'Uint16Array'],
    );
    assert.equal(scene.triangleCount, 36);
    const ray: Ray = { origin: [-10, 0.5, 0.5], direction: [1, 0, 0] };
    const order: number[] = [];
    for (let hit = scene.pick(ray); hit !== null; hit = scene.pick(ray)) {
      order.push(hit.expressId);
      scene.setHidden([hit.expressId], true);
    }
    assert.deepEqual(order, [1, 2, 3]);
    scene.setHidden(order, false);
    assert.equal(scene.pick(ray)!.expressId, 1);
    scene.setHighlighted([2]);
    const rgb = (g: THREE.BufferGeometry, v: number) => [...(g.getAttribute('color').array as Uint8Array).subarray(4 * v, 4 * v + 3)];
    const highlight = HIGHLIGHT_RGB.map((c) => Math.round(c * 255));
    assert.deepEqual([rgb(geometries[1]!, 0), rgb(geometries[1]!, 65599)], [highlight, highlight]);
    assert.deepEqual([rgb(geometries[0]!, 0), rgb(geometries[2]!, 7)], [[204, 204, 204], [204, 204, 204]]);
  });

  test('a triangle naming a vertex outside its mesh draws nothing; a mesh without normals gets them from its triangles', () => {
    const odd: FixtureMesh = { expressId: 5, positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], normals: [], indices: [0, 1, 2, 0, 1, 7], color: [1, 1, 1, 1] };
    const empty: FixtureMesh = { expressId: 6, positions: [], indices: [0, 1, 2], color: [1, 1, 1, 1] };
    // Groups are built in arrays kept from the last group: one with every index in use goes first.
    new ModelScene().addPacked(decodePackedShard(packedShard([box(2, [0, 0, 0], [1, 1, 1]), box(3, [2, 0, 0], [3, 1, 1])])));
    const scene = new ModelScene();
    scene.addPacked(decodePackedShard(packedShard([box(4, [5, 5, 5], [6, 6, 6]), odd, empty])));
    const g = (scene.group.children[0]!.children[0] as THREE.Mesh).geometry;
    // Mesh 5's vertices follow the box's eight; mesh 6 has none, and every index stays below 11.
    assert.deepEqual([...g.getIndex()!.array.subarray(36)], [8, 9, 10, 0, 0, 0, 0, 0, 0]);
    const normals = g.getAttribute('normal').array as Int8Array;
    assert.deepEqual([...normals.subarray(24)], [0, 0, 127, 0, 0, 127, 0, 0, 127]);
    // A shard of meshes without vertices draws nothing at all.
    const none = new ModelScene();
    assert.equal(none.addPacked(decodePackedShard(packedShard([empty]))), 1);
    assert.equal(none.group.children[0]!.children.length, 0);
  });

  test('instances: template origin, transform and the Z-up to Y-up turn', () => {
    const template = box(0, [0, 0, 0], [1, 1, 1]);
    const inst = decodeInstancedShard(
      instancedShard(
        [{ positions: template.positions, indices: template.indices, origin: [100, 200, 300] }],
        [
          { template: 0, expressId: 31, color: [0, 1, 0, 1], transform: IDENTITY },
          { template: 0, expressId: 32, color: [0, 1, 0, 1], transform: translation(10, 0, 0) },
          { template: 5, expressId: 33, color: [0, 1, 0, 1], transform: IDENTITY },
        ],
      ),
    )!;
    const scene = new ModelScene();
    assert.equal(scene.addInstanced(inst), 2);
    // Engine frame box (100..101, 200..201, 300..301) becomes x 100..101, y 300..301, z -201..-200.
    assert.deepEqual(scene.boundsOf([31]), { min: [100, 300, -201], max: [101, 301, -200] });
    assert.deepEqual(scene.boundsOf([32]), { min: [110, 300, -201], max: [111, 301, -200] });
    assert.equal(scene.hasElement(33), false);
    const hit = scene.pick({ origin: [110.5, 400, -200.5], direction: [0, -1, 0] });
    assert.deepEqual(hit, { expressId: 32, t: 99 });
    scene.setHidden([32], true);
    assert.equal(scene.pick({ origin: [110.5, 400, -200.5], direction: [0, -1, 0] }), null);
    // The instance matrices are relative to the render origin.
    const mesh = scene.group.children[1]!.children[0] as THREE.InstancedMesh;
    const m = new THREE.Matrix4();
    mesh.getMatrixAt(0, m);
    const p = new THREE.Vector3(0, 0, 0).applyMatrix4(m);
    assert.deepEqual([p.x, p.y, p.z].map((v) => v + 0), [100 - 100.5, 300 - 300.5, -200 + 200.5]);
  });
});
