import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { decodeEntityStore } from '../src/formats/entityStore';
import { RelKind } from '../src/formats/entityStore';
import { ModelFrame, type Vec3 } from '../src/scene/frame';
import { applyCamera, orbitTarget } from '../src/views/apply';
import { captureCamera, captureViewpoint } from '../src/views/capture';
import { forStorage, newViewId, readDocument, readViewpoint, utcNow, withComment, withoutView, withView } from '../src/views/document';
import { ElementIds } from '../src/views/ids';
import { COLUMNS, filterAndSort, tableRows, visibleRange, ROW_HEIGHT, type TableRow } from '../src/pages/tables';
import { entityStore } from './fixtures';

function near(a: readonly number[], b: readonly number[], tol = 1e-9): void {
  assert.equal(a.length, b.length);
  for (let i = 0; i < a.length; i++) assert.ok(Math.abs(a[i]! - b[i]!) <= tol, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
}

/** A site turned `deg` about Z and placed at `t`, as the native side writes its basis (p -> R^T (p - t)). */
function siteBasis(deg: number, t: Vec3): number[] {
  const c = Math.cos((deg * Math.PI) / 180);
  const s = Math.sin((deg * Math.PI) / 180);
  const rt = [c, s, 0, -s, c, 0, 0, 0, 1];
  const tt = [0, 1, 2].map((i) => -(rt[3 * i]! * t[0] + rt[3 * i + 1]! * t[1] + rt[3 * i + 2]! * t[2]));
  return [rt[0]!, rt[1]!, rt[2]!, tt[0]!, rt[3]!, rt[4]!, rt[5]!, tt[1]!, rt[6]!, rt[7]!, rt[8]!, tt[2]!, 0, 0, 0, 1];
}

const FRAMES: { name: string; frame: ModelFrame; origin: Vec3 }[] = [
  { name: 'raw', frame: ModelFrame.identity(), origin: [0, 0, 0] },
  { name: 'offset', frame: ModelFrame.fromCoordinates({ originShiftIfc: { x: 500000, y: 4000000, z: 120 } }), origin: [3, 1.5, -2] },
  {
    name: 'rotated site',
    frame: ModelFrame.fromCoordinates({ worldToBakedBasis: siteBasis(37, [2500, -800, 10]), originShiftIfc: { x: 2500, y: -800, z: 10 } }),
    origin: [10, 2, -4],
  },
];

function twoModels() {
  // Two models whose express ids overlap; page ids are offset.
  const a = decodeEntityStore(
    entityStore({
      projectId: 1,
      entities: [
        { id: 1, type: 'IFCPROJECT', globalId: 'proj-a' },
        { id: 10, type: 'IFCWALL', globalId: 'wall-a', hasRepresentation: true },
        { id: 11, type: 'IFCDOOR', globalId: 'door-a', hasRepresentation: true },
      ],
    }),
  );
  const b = decodeEntityStore(
    entityStore({
      projectId: 1,
      entities: [
        { id: 1, type: 'IFCPROJECT', globalId: 'proj-b' },
        { id: 10, type: 'IFCSLAB', globalId: 'slab-b', hasRepresentation: true },
      ],
    }),
  );
  return new ElementIds([
    { offset: 0, store: a },
    { offset: 100, store: b },
  ]);
}

describe('saved views', () => {
  test('a camera applied and read back gives the saved one, in every frame', () => {
    const saved = { position: [2510, -795, 13.5] as Vec3, direction: [0.6, 0.8, 0] as Vec3, up: [0, 0, 1] as Vec3, fieldOfView: 45 };
    const down = { position: [2490, -790, 40] as Vec3, direction: [0, 0.6, -0.8] as Vec3, up: [0, 0.8, 0.6] as Vec3, fieldOfView: 30 };
    for (const { name, frame, origin } of FRAMES) {
      for (const c of [saved, down]) {
        const back = captureCamera(frame, origin, applyCamera(frame, origin, c));
        near(back.position, c.position, 1e-6);
        near(back.direction, c.direction, 1e-9);
        near(back.up, c.up, 1e-9);
        assert.equal(back.fieldOfView, c.fieldOfView, name);
      }
    }
  });

  test('a viewpoint captured after applying it is the same viewpoint', () => {
    const ids = twoModels();
    const vp = {
      camera: { position: [1, 2, 3] as Vec3, direction: [1, 0, 0] as Vec3, up: [0, 0, 1] as Vec3, fieldOfView: 50 },
      selected: ['door-a', 'slab-b'],
      hidden: ['wall-a'],
    };
    for (const { frame, origin } of FRAMES) {
      const cam = applyCamera(frame, origin, vp.camera);
      const back = captureViewpoint(frame, origin, cam, ids, ids.resolve(vp.selected).ids, ids.resolve(vp.hidden).ids);
      assert.deepEqual(back.selected, vp.selected);
      assert.deepEqual(back.hidden, vp.hidden);
      near(back.camera!.position, vp.camera.position, 1e-6);
    }
  });

  test('GlobalIds resolve over two models; unknown ones are counted, not errors', () => {
    const ids = twoModels();
    assert.deepEqual(ids.resolve(['wall-a', 'slab-b', 'nobody', 'door-a']), { ids: [10, 110, 11], listed: 4 });
    assert.deepEqual(ids.resolve(undefined), { ids: [], listed: 0 });
    assert.deepEqual(ids.globalIdsOf([110, 11, 5, 999]), ['slab-b', 'door-a']);
  });

  test('the orbit target lies on the line of sight at the centre depth', () => {
    near(orbitTarget([0, 0, 0], [1, 0, 0], [10, 5, 0]), [10, 0, 0]);
    // A centre behind the camera: the fallback distance ahead.
    near(orbitTarget([0, 0, 0], [1, 0, 0], [-10, 0, 0], 3), [3, 0, 0]);
  });

  test('documents: tolerant reads, unknown members kept, edits make new documents', () => {
    const doc = readDocument({
      version: 1,
      author: 'Ana',
      extra: { kept: true },
      views: [
        { id: 'a', title: 'A', viewpoint: {}, comments: [{ author: 'Ana', date: '2026-01-01T00:00:00Z', text: 'hi' }, { text: 5 }], mine: 1 },
        { id: 7, title: 'bad id' },
      ],
    });
    assert.equal(doc.views.length, 1);
    assert.equal(doc.views[0]!.comments.length, 1);
    assert.deepEqual((doc as unknown as { extra: unknown }).extra, { kept: true });
    assert.equal((doc.views[0] as unknown as { mine: number }).mine, 1);
    assert.deepEqual(readDocument(null), { version: 1, author: '', views: [] });

    const added = withView(doc, { id: 'b', title: 'B', viewpoint: {}, comments: [] });
    assert.equal(doc.views.length, 1);
    const commented = withComment(added, 'b', { author: 'Ana', date: utcNow(new Date(Date.UTC(2026, 11, 15, 5, 0, 0, 123))), text: 'look' });
    assert.deepEqual(commented.views[1]!.comments, [{ author: 'Ana', date: '2026-12-15T05:00:00Z', text: 'look' }]);
    assert.deepEqual(withoutView(commented, 'a').views.map((v) => v.id), ['b']);
    assert.equal(newViewId(() => 'ABCDEF01-2345-4678-9ABC-DEF012345678'), 'abcdef01-2345-4678-9abc-def012345678');
  });

  test('documents are sent with every object\'s members in ascending key order', () => {
    const doc = { views: [{ title: 't', id: 'a', viewpoint: { selected: ['x'], camera: { up: [0, 0, 1], fieldOfView: 45 } } }], version: 1, author: 'a' };
    assert.equal(
      JSON.stringify(forStorage(doc)),
      '{"author":"a","version":1,"views":[{"id":"a","title":"t","viewpoint":{"camera":{"fieldOfView":45,"up":[0,0,1]},"selected":["x"]}}]}',
    );
  });

  test('viewpoints: members without their shape are left out', () => {
    assert.deepEqual(
      readViewpoint({
        camera: { position: [0, 0, 0], direction: [1, 0, 0], up: [0, 0, 1], fieldOfView: 400 },
        selected: ['a', 3],
        colors: [{ color: '#FF0000', ids: ['a'] }, { color: 'red', ids: ['b'] }],
        clipping: [{ location: [0, 0, 1], direction: [0, 0, 1] }, { location: [0, 0], direction: [0, 0, 1] }],
      }),
      { selected: ['a'], colors: [{ color: '#ff0000', ids: ['a'] }], clipping: [{ location: [0, 0, 1], direction: [0, 0, 1] }] },
    );
  });
});

describe('tables page', () => {
  const store = decodeEntityStore(
    entityStore({
      projectId: 1,
      entities: [
        { id: 1, type: 'IFCPROJECT', globalId: 'p' },
        { id: 2, type: 'IFCBUILDINGSTOREY', globalId: 's', name: 'Level 1' },
        { id: 3, type: 'IFCWALL', globalId: 'w1', name: 'Wall B', hasRepresentation: true },
        { id: 4, type: 'IFCWALL', globalId: 'w2', name: 'Wall A', hasRepresentation: true },
        { id: 5, type: 'IFCDOOR', globalId: 'd1', name: 'Door', hasRepresentation: true },
        { id: 6, type: 'IFCPROPERTYSET', globalId: 'ps' },
      ],
      relationships: [
        { relating: 1, kind: RelKind.Aggregates, relationship: 20, related: [2] },
        { relating: 2, kind: RelKind.ContainedInSpatialStructure, relationship: 21, related: [3, 5] },
      ],
    }),
  );

  test('elements with their storey, filtered and sorted', () => {
    const rows = tableRows(store, 1000, 'm1');
    assert.deepEqual(
      rows.map((r) => [r.id, r.type, r.storey]),
      [
        [1003, 'IFCWALL', 'Level 1'],
        [1004, 'IFCWALL', ''],
        [1005, 'IFCDOOR', 'Level 1'],
      ],
    );
    const names = (list: TableRow[]) => list.map((r) => r.name);
    assert.deepEqual(names(filterAndSort(rows, '', 'name', true)), ['Door', 'Wall A', 'Wall B']);
    assert.deepEqual(names(filterAndSort(rows, '', 'name', false)), ['Wall B', 'Wall A', 'Door']);
    assert.deepEqual(names(filterAndSort(rows, 'WALL', 'type', true)), ['Wall B', 'Wall A']);
    assert.deepEqual(names(filterAndSort(rows, 'level', 'storey', true)), ['Wall B', 'Door']);
    assert.equal(COLUMNS.length, 4);
  });

  test('only the rows in sight are drawn', () => {
    assert.deepEqual(visibleRange(100000, 0, 600, 0), { start: 0, end: 25 });
    assert.deepEqual(visibleRange(100000, 50000 * ROW_HEIGHT, 240, 2), { start: 49998, end: 50012 });
    assert.deepEqual(visibleRange(5, 0, 600), { start: 0, end: 5 });
    assert.deepEqual(visibleRange(0, 100, 600), { start: 0, end: 0 });
  });
});
