import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ModelFrame, type Vec3 } from '../src/scene/frame';

function near(a: Vec3, b: Vec3, tol = 1e-9): void {
  for (let i = 0; i < 3; i++) assert.ok(Math.abs(a[i]! - b[i]!) <= tol, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
}

/** The native side's matrix for a site turned by `deg` about Z and placed at `t`: p -> R^T (p - t), row by row. */
function siteBasis(deg: number, t: Vec3): number[] {
  const c = Math.cos((deg * Math.PI) / 180);
  const s = Math.sin((deg * Math.PI) / 180);
  // R = [[c,-s,0],[s,c,0],[0,0,1]]; R^T rows: [c,s,0], [-s,c,0], [0,0,1].
  const rt = [c, s, 0, -s, c, 0, 0, 0, 1];
  const tt = [0, 1, 2].map((i) => -(rt[3 * i]! * t[0] + rt[3 * i + 1]! * t[1] + rt[3 * i + 2]! * t[2]));
  return [rt[0]!, rt[1]!, rt[2]!, tt[0]!, rt[3]!, rt[4]!, rt[5]!, tt[1]!, rt[6]!, rt[7]!, rt[8]!, tt[2]!, 0, 0, 0, 1];
}

describe('model frame', () => {
  test('world metres to the view and back', () => {
    const cases: { name: string; coordinates: unknown; world: Vec3; view: Vec3 }[] = [
      { name: 'raw', coordinates: null, world: [1, 2, 3], view: [1, 3, -2] },
      { name: 'unreadable', coordinates: { originShiftIfc: 'x' }, world: [1, 2, 3], view: [1, 3, -2] },
      { name: 'offset', coordinates: { originShiftIfc: { x: 1000, y: 2000, z: 10 } }, world: [1001, 2002, 13], view: [1, 3, -2] },
      { name: 'offset as array', coordinates: { originShiftIfc: [1000, 2000, 10] }, world: [1001, 2002, 13], view: [1, 3, -2] },
      // A site turned 90° about Z at (100, 200, 0): world (100, 201, 5) lies one metre along the
      // site's x axis, 5 up.
      {
        name: 'rotated site',
        coordinates: { worldToBakedBasis: siteBasis(90, [100, 200, 0]), originShiftIfc: { x: 100, y: 200, z: 0 } },
        world: [100, 201, 5],
        view: [1, 5, 0],
      },
    ];
    for (const c of cases) {
      const f = ModelFrame.fromCoordinates(c.coordinates);
      near(f.worldToView(c.world), c.view);
      near(f.viewToWorld(c.view), c.world);
    }
  });

  test('directions turn without the shift', () => {
    const f = ModelFrame.fromCoordinates({ worldToBakedBasis: siteBasis(90, [100, 200, 0]) });
    near(f.worldDirToView([0, 1, 0]), [1, 0, 0]);
    near(f.viewDirToWorld([1, 0, 0]), [0, 1, 0]);
    near(f.worldDirToView([0, 0, 1]), [0, 1, 0]);
    // A singular basis is not trusted: the shift is used instead.
    const g = ModelFrame.fromCoordinates({ worldToBakedBasis: new Array(16).fill(0), originShiftIfc: [1, 1, 1] });
    near(g.worldToView([2, 2, 2]), [1, 1, -1]);
  });
});
