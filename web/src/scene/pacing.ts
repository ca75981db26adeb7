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

export interface FrameHistory {
  /** When the last frame ended and how long it took (ms). */
  lastFrameEnd: number;
  lastFrameMs: number;
  /** Triangles (and scan points) in the scene when the last frame was drawn. */
  drawnTriangles: number;
}

/**
 * Milliseconds from `now` until the next streaming frame (0 or less: draw at the next chance), or
 * null for none until the load ends. `done` of `total` products are meshed so far (total 0: unknown).
 */
export function streamFrameWait(now: number, history: FrameHistory, triangles: number, done: number, total: number): number | null {
  if (total > 0 && done >= 0.9 * total) return null;
  const grown = triangles >= 4 * history.drawnTriangles;
  return history.lastFrameEnd + (grown ? 2 : 8) * history.lastFrameMs - now;
}
