import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { streamFrameWait, type FrameHistory } from '../src/scene/pacing';

describe('streaming frames', () => {
  // The last frame ended at 1000 ms after taking 100 ms, with 1,000 triangles drawn.
  const last: FrameHistory = { lastFrameEnd: 1000, lastFrameMs: 100, drawnTriangles: 1000 };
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
    const none: FrameHistory = { lastFrameEnd: 0, lastFrameMs: 0, drawnTriangles: 0 };
    assert.equal(streamFrameWait(10, none, 12, 1, 100), -10);
  });
});
