import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as THREE from 'three';
import { creaseEdges } from '../src/scene/edges';
import { decodeInstancedShard } from '../src/formats/instancedShard';
import { decodePackedShard } from '../src/formats/packedShard';
import { ModelScene } from '../src/scene/modelScene';
import { IDENTITY, instancedShard, packedShard, translation, type FixtureMesh } from './fixtures';

interface Mesh {
  positions: number[];
  index: number[];
}

/** A unit box: each face with its own four corners (as meshes come), or all faces on eight shared ones. */
function box(splitFaces: boolean): Mesh {
  const corner = (c: number) => [c & 1, (c >> 1) & 1, (c >> 2) & 1];
  const quads = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]];
  if (!splitFaces) {
    return {
      positions: [0, 1, 2, 3, 4, 5, 6, 7].flatMap(corner),
      index: quads.flatMap(([a, b, c, d]) => [a!, b!, c!, a!, c!, d!]),
    };
  }
  const positions: number[] = [];
  const index: number[] = [];
  quads.forEach((q, f) => {
    for (const c of q) positions.push(...corner(c));
    index.push(4 * f, 4 * f + 1, 4 * f + 2, 4 * f, 4 * f + 2, 4 * f + 3);
  });
  return { positions, index };
}

/** Two unit squares sharing the edge x = 0, the second turned up about it by `degrees`. */
function fold(degrees: number, gap = 0): Mesh {
  const a = (degrees * Math.PI) / 180;
  const positions = [
    ...[0, 0, 0, 0, 1, 0, -1, 1, 0, -1, 0, 0],
    ...[gap, 0, 0, gap, 1, 0, Math.cos(a), 1, Math.sin(a), Math.cos(a), 0, Math.sin(a)],
  ];
  return { positions, index: [0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6] };
}

const edgesOf = (m: Mesh, first = 0) => creaseEdges(m.positions, first, m.positions.length / 3 - first, m.index, 0, m.index.length);

/** The edges as sorted position pairs, so that tests need not know which copy of a corner was taken. */
function segments(m: Mesh, e: Uint32Array): string[] {
  const out: string[] = [];
  for (let k = 0; k < e.length; k += 2) {
    const p = [e[k]!, e[k + 1]!].map((v) => m.positions.slice(3 * v, 3 * v + 3).map((x) => +x.toFixed(3)).join(',')).sort();
    out.push(p.join(' '));
  }
  return out.sort();
}

describe('crease edges', () => {
  test('a box shows its twelve edges and none of its face diagonals, however its corners are shared', () => {
    for (const split of [true, false]) {
      const m = box(split);
      const s = segments(m, edgesOf(m));
      assert.equal(s.length, 12, `split ${split}`);
      assert.equal(new Set(s).size, 12);
      // Every edge runs along one axis: a diagonal would change two coordinates.
      for (const seg of s) {
        const [p, q] = seg.split(' ').map((x) => x.split(',').map(Number));
        assert.equal(p!.filter((v, a) => v !== q![a]).length, 1, seg);
      }
    }
  });

  test('a fold shows its line only past the threshold; open borders always show', () => {
    const cases: { name: string; mesh: Mesh; edges: number }[] = [
      { name: 'flat', mesh: fold(0), edges: 6 },
      { name: '20 degrees', mesh: fold(20), edges: 6 },
      { name: '40 degrees', mesh: fold(40), edges: 7 },
      { name: '90 degrees', mesh: fold(90), edges: 7 },
      // Corners 0.03 mm apart are one; 2 mm apart the squares are separate, each with four borders.
      { name: 'welded within a tenth of a millimetre', mesh: fold(40, 0.00003), edges: 7 },
      { name: 'apart by more', mesh: fold(0, 0.002), edges: 8 },
    ];
    for (const c of cases) assert.equal(edgesOf(c.mesh).length / 2, c.edges, c.name);
  });

  test('triangles without area, outside the mesh or past its end are left out', () => {
    const m = fold(90);
    const cases: { name: string; index: number[]; edges: number }[] = [
      { name: 'a sliver whose corners coincide', index: [...m.index, 0, 0, 1], edges: 7 },
      { name: 'a triangle on a line', index: [...m.index, 0, 1, 1], edges: 7 },
      { name: 'a vertex past the mesh', index: [...m.index, 0, 1, 99], edges: 7 },
      { name: 'a cut-off triangle', index: [...m.index, 0, 1], edges: 7 },
      { name: 'nothing', index: [], edges: 0 },
    ];
    for (const c of cases) assert.equal(creaseEdges(m.positions, 0, 8, c.index, 0, c.index.length).length / 2, c.edges, c.name);
  });

  test('a mesh inside shared arrays: vertex numbers are its own', () => {
    const m = box(true);
    const pad = [9, 9, 9, 8, 8, 8];
    const positions = [...pad, ...m.positions];
    // Numbered as in the shared arrays (the mesh's first vertex is 2), with a triangle of another mesh.
    const index = [7, 7, 7, ...m.index.map((v) => v + 2), 0, 1, 2];
    const e = creaseEdges(positions, 2, 24, index, 3, m.index.length + 3, 2);
    assert.equal(e.length, 24);
    assert.ok(e.every((v) => v < 24));
    assert.deepEqual(segments(m, e), segments(m, edgesOf(m)));
  });
});

/** A box as a packed mesh of split faces. */
function packedBox(expressId: number, at: number): FixtureMesh {
  const m = box(true);
  return { expressId, positions: m.positions.map((v, k) => (k % 3 === 0 ? v + at : v)), indices: m.index, color: [0.8, 0.8, 0.8, 1] };
}

/** The drawn edge pairs of a scene's packed batches (a zero pair draws nothing). */
function drawnPairs(scene: ModelScene): number {
  let n = 0;
  scene.edgeGroup.traverse((o) => {
    if (!(o instanceof THREE.LineSegments) || o.geometry instanceof THREE.InstancedBufferGeometry) return;
    const a = o.geometry.getIndex()!.array;
    for (let k = 0; k < a.length; k += 2) if (a[k] !== a[k + 1]) n++;
  });
  return n;
}

describe('crease edges of a model', () => {
  test('made after the load, a batch at a time; hidden elements lose their edges until shown', () => {
    for (const hideFirst of [false, true]) {
      const scene = new ModelScene();
      scene.addPacked(decodePackedShard(packedShard([packedBox(1, 0), packedBox(2, 2)])));
      if (hideFirst) scene.setHidden([2], true);
      assert.equal(scene.edgesPending, true);
      // Past its deadline nothing is made.
      assert.equal(scene.makeEdges(0, () => 1), false);
      assert.equal(scene.edgeCount, 0);
      assert.equal(scene.makeEdges(Infinity), true);
      assert.equal(scene.edgesPending, false);
      assert.equal(scene.edgeCount, 24);
      assert.equal(drawnPairs(scene), hideFirst ? 12 : 24, `hidden first ${hideFirst}`);
      scene.setHidden([2], true);
      assert.equal(drawnPairs(scene), 12);
      scene.setHidden([2], false);
      assert.equal(drawnPairs(scene), 24);
      // A later shard's batch waits for the next round.
      scene.addPacked(decodePackedShard(packedShard([packedBox(3, 4)])));
      assert.equal(scene.edgesPending, true);
      scene.makeEdges(Infinity);
      assert.equal(drawnPairs(scene), 36);
    }
  });

  test('an instanced template draws its edges with the instances\' own matrices', () => {
    const m = box(true);
    const inst = decodeInstancedShard(
      instancedShard(
        [{ positions: m.positions, indices: m.index, origin: [0, 0, 0] }],
        [
          { template: 0, expressId: 31, color: [0, 1, 0, 1], transform: IDENTITY },
          { template: 0, expressId: 32, color: [0, 1, 0, 1], transform: translation(10, 0, 0) },
        ],
      ),
    )!;
    const scene = new ModelScene();
    scene.addInstanced(inst);
    scene.makeEdges(Infinity);
    assert.equal(scene.edgeCount, 24);
    const lines = scene.edgeGroup.children[1]!.children[0] as THREE.LineSegments;
    const mesh = scene.group.children[1]!.children[0] as THREE.InstancedMesh;
    assert.equal(lines.geometry.getAttribute('edgeInstance'), mesh.instanceMatrix);
    assert.equal((lines.geometry as THREE.InstancedBufferGeometry).instanceCount, 2);
  });
});
