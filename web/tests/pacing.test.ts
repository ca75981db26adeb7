import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { streamFrameWait, type FrameHistory } from '../src/scene/pacing';

describe('streaming frames', () => {
  // The last frame ended at 1000 ms after taking 100 ms, with 1,000 triangles drawn.
  const last: FrameHistory = { lastFrameEnd: 1000, lastFrameMs: 100, drawnTriangles: 1000, load: null };
  const cases: [string, number, number, number, number, number | null][] = [
    // what, now, triangles, products done, of total, wait
    ['four times the triangles: two frame times after the last', 1050, 4000, 10, 100, 150],
    ['four times, and long since: at once', 5000, 4000, 10, 100, -3800],
    ['less than four times: eight frame times after the last', 1050, 3999, 10, 100, 750],
    ['progress unknown', 1050, 4000, 0, 0, 150],
    ['in the last tenth of the load: none', 1050, 1_000_000, 90, 100, null],
    ['just before the last tenth', 1050, 1_000_000, 89, 100, 150],
  ];
  for (const [what, now, triangles, done, total, wait] of cases) {
    test(what, () => assert.equal(streamFrameWait(now, last, triangles, done, total), wait));
  }

  test('an empty scene is outgrown by the first shard', () => {
    const none: FrameHistory = { lastFrameEnd: 0, lastFrameMs: 0, drawnTriangles: 0, load: null };
    assert.equal(streamFrameWait(10, none, 12, 1, 100), -10);
  });

  describe("a model's frames take at most a tenth of its load", () => {
    // Four times the triangles at 1050 ms: the rules above say 150 ms from now.
    const cases: [string, FrameHistory['load'], number | null][] = [
      // what, the load so far, wait
      ['between loads: the rules above', null, 150],
      ['no frame of its geometry yet: the rules above (the first shows at once)', { start: 900, spentMs: 0 }, 150],
      ['frames within the share: the rules above', { start: 0, spentMs: 100 }, 150],
      ['frames beyond the share: once the load has taken ten times as long', { start: 0, spentMs: 300 }, 1950],
      ['a load that began later waits as much longer', { start: 500, spentMs: 300 }, 2450],
    ];
    for (const [what, load, wait] of cases) {
      test(what, () => assert.equal(streamFrameWait(1050, { ...last, load }, 4000, 10, 100), wait));
    }

    // At 1050 ms, 10 of 100 products done since the load began at 0: 9,450 ms to go, going on so.
    const ends: [string, number, number, number, number | null][] = [
      // what, last frame's ms, triangles now, products done, wait
      ['the load ends long after the frame would: the rules above', 100, 4000, 10, 1950],
      ['the load would end within three times the frame grown with its triangles: none', 800, 4000, 10, null],
      ['the same frame with no more triangles to draw: the rules above', 800, 1000, 10, 6350],
      ['half done, the end nearer than three frames: none', 100, 4000, 50, null],
      ['half done, with a quicker frame: the rules above', 50, 4000, 50, 1950],
      ['progress unknown: the share alone', 800, 4000, 0, 1950],
    ];
    for (const [what, frameMs, triangles, done, wait] of ends) {
      test(what, () => {
        const history: FrameHistory = { lastFrameEnd: 1000, lastFrameMs: frameMs, drawnTriangles: 1000, load: { start: 0, spentMs: 300 } };
        assert.equal(streamFrameWait(1050, history, triangles, done, done > 0 ? 100 : 0), wait);
      });
    }

    test('the last tenth of the load still draws none', () => {
      assert.equal(streamFrameWait(1050, { ...last, load: { start: 0, spentMs: 300 } }, 4000, 95, 100), null);
    });
  });
});
