// When to draw a frame for newly streamed geometry.
//
// With a software renderer a frame of millions of triangles takes seconds, and while it is drawn
// the page neither reads nor uploads shards: the renderer takes the uploads in the same queue as
// the draws. A frame after every shard would cost more than the load itself. So while a model
// streams, a frame is drawn once it holds at least four times the triangles of the last frame,
// twice the last frame's time after it: all such frames together cost about a third of one frame
// of the whole model, however many shards it comes in. None is drawn in the last tenth of the load,
// whose end draws the whole model anyway; a load that grows slowly still shows its progress every
// eight frame times.
//
// A model's load also keeps its frames to a tenth of its time so far: once frames of its geometry
// have taken `spentMs`, the next comes no sooner than ten times that after the load began. A load
// whose shards come quickly (from the disk cache) thus shows a few pictures on its way instead of
// one every few shards, each of which held up the shards behind it; a slow one still shows its
// progress, less often as its frames grow. Nor is a frame drawn when the load, going on as it has
// so far, would end within three of that frame's times (a frame's time taken to grow with the
// triangles it draws): the frame would only put off the whole model. The first frame of a load's
// geometry waits for nothing of this: it shows that the model is coming.

export interface FrameHistory {
  /** When the last frame ended and how long it took (ms). */
  lastFrameEnd: number;
  lastFrameMs: number;
  /** Triangles (and scan points) in the scene when the last frame was drawn. */
  drawnTriangles: number;
  /**
   * While a model loads: when its load began, and how long the frames drawn since with some of its
   * geometry took (ms). Null between loads (scans alone are paced by the rules above only).
   */
  load: { start: number; spentMs: number } | null;
}

/** The share of a model's load time its streaming frames may take. */
export const STREAM_FRAME_SHARE = 0.1;

/**
 * Milliseconds from `now` until the next streaming frame (0 or less: draw at the next chance), or
 * null for none until the load ends. `done` of `total` products are meshed so far (total 0: unknown).
 */
export function streamFrameWait(now: number, history: FrameHistory, triangles: number, done: number, total: number): number | null {
  if (total > 0 && done >= 0.9 * total) return null;
  const grown = triangles >= 4 * history.drawnTriangles;
  const wait = history.lastFrameEnd + (grown ? 2 : 8) * history.lastFrameMs - now;
  const load = history.load;
  if (load === null || load.spentMs <= 0) return wait;
  if (total > 0 && done > 0) {
    const remaining = ((now - load.start) * (total - done)) / done;
    const frameMs = history.lastFrameMs * Math.max(1, history.drawnTriangles > 0 ? triangles / history.drawnTriangles : 1);
    if (remaining < 3 * frameMs) return null;
  }
  return Math.max(wait, load.start + load.spentMs / STREAM_FRAME_SHARE - now);
}
