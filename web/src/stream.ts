// Streaming a model's geometry from the native side.
//
// `get_geometry_streaming_from_path` runs the whole load and replies only at its end; meanwhile
// the native side announces every shard with "native-shard-ready" {shardIndex}. Events and replies
// travel apart: announcements can arrive after the reply, and a shard that was taken from a run
// whose cache entry was not kept cannot be fetched a second time. So:
//   - every index is fetched at most once (an index that was "not ready" yet may be asked again);
//   - after the reply, every index below the status's "readyShardCount" that was not fetched yet is
//     fetched, and later announcements are ignored.
// A stream served from the disk cache has no instanced shards (a run that made some is not kept),
// and its reply, which says so with "parseTimeMs" 0, comes before its shards are fetched: from then
// on a shard's instanced part is taken as empty without asking.

import { errorText, type Ipc } from './ipc';

export interface StreamStats {
  totalMeshes: number;
  totalVertices: number;
  totalTriangles: number;
  parseTimeMs: number;
  geometryTimeMs: number;
  totalTimeMs: number;
  geometryDiagnostics?: unknown;
}

export interface StreamStatus {
  cacheKey: string;
  totalMeshes: number;
  readyShardCount: number;
  readyMeshes: number;
  done: boolean;
  failed: boolean;
  errorMessage?: string;
}

export interface ShardFailure {
  index: number;
  error: string;
}

export interface StreamResult {
  stats: StreamStats;
  /** Indices fetched, in the order their fetches were started. */
  fetched: number[];
  failures: ShardFailure[];
}

/**
 * Receives each shard once: the packed shard and the batch's instanced shard (possibly empty). The
 * packed shard's memory is lent to later fetches once the receiver returns, so the receiver keeps
 * nothing of it.
 */
export type ShardReceiver = (index: number, packed: Uint8Array, instanced: ArrayBuffer) => void;

export const SHARD_READY_EVENT = 'native-shard-ready';

/** Runs at most `limit` tasks at a time (read as each task starts or ends), in the order they were queued. */
export function limiter(limit: number | (() => number)): <T>(task: () => Promise<T>) => Promise<T> {
  const max = typeof limit === 'number' ? () => limit : limit;
  let running = 0;
  let admitted = 0;
  const waiting: (() => void)[] = [];
  return async <T>(task: () => Promise<T>) => {
    if (running + admitted >= max() || waiting.length > 0) {
      await new Promise<void>((resolve) => waiting.push(resolve));
      admitted--;
    }
    running++;
    try {
      return await task();
    } finally {
      running--;
      // The limit may have grown meanwhile: admit as many as it allows now.
      while (waiting.length > 0 && running + admitted < max()) {
        admitted++;
        waiting.shift()!();
      }
    }
  };
}

/**
 * Buffers that byte replies are read into, kept from one reply to the next and from one load to the
 * next: a large model's shards add up to gigabytes, and memory the page touches for the first time
 * costs far more than the copy into it (about 0.3 s for a 16 MB shard on a loaded machine, against
 * a few milliseconds into a buffer used before). The channel makes a buffer with room to spare when
 * the one lent is too small, so that the shards after it, of about the same size, fit.
 */
export class ReplyBuffers {
  private readonly spare: ArrayBuffer[] = [];

  /** Keeps at most `keep` buffers, the largest ones. */
  constructor(private readonly keep: number) {}

  /** The largest spare buffer, or an empty one when there is none (lent, it still asks for room to spare). */
  take(): ArrayBuffer {
    if (this.spare.length === 0) return new ArrayBuffer(0);
    let best = 0;
    for (let i = 1; i < this.spare.length; i++) if (this.spare[i]!.byteLength > this.spare[best]!.byteLength) best = i;
    return this.spare.splice(best, 1)[0]!;
  }

  /** Takes a buffer back once nothing reads it any more; the smallest is let go when too many are kept. */
  give(buffer: ArrayBuffer | null): void {
    if (buffer === null || buffer.byteLength === 0 || this.spare.includes(buffer)) return;
    this.spare.push(buffer);
    if (this.spare.length <= this.keep) return;
    let smallest = 0;
    for (let i = 1; i < this.spare.length; i++) if (this.spare[i]!.byteLength < this.spare[smallest]!.byteLength) smallest = i;
    this.spare.splice(smallest, 1);
  }

  /** Sizes of the kept buffers, largest first (tests). */
  sizes(): number[] {
    return this.spare.map((b) => b.byteLength).sort((a, b) => b - a);
  }
}

// Shards fetched at a time once the first is in. The native side reads and copies a shard in the
// tens of milliseconds, about as long as the page takes to build and upload one; with three in
// flight, two are on their way while the page works on one, so the page seldom waits for bytes.
const SHARD_FETCHES = 3;

/** The buffers of every model's packed shards, one per fetch in flight. */
const shardBuffers = new ReplyBuffers(SHARD_FETCHES);

/** Thrown by streamGeometry when its signal stops it. */
export class StreamStopped extends Error {
  constructor() {
    super('the stream was stopped');
  }
}

export async function streamGeometry(
  ipc: Ipc,
  path: string,
  cacheKey: string,
  receive: ShardReceiver,
  concurrency = SHARD_FETCHES,
  signal?: AbortSignal,
  buffers: ReplyBuffers = shardBuffers,
): Promise<StreamResult> {
  if (signal?.aborted) throw new StreamStopped();
  const requested = new Set<number>();
  const fetched: number[] = [];
  const failures: ShardFailure[] = [];
  const pending: Promise<void>[] = [];
  // The first shard is fetched alone: the native side answers one request at a time on its main
  // loop, so a large second shard fetched beside it would hold up the first picture.
  let firstLanded = false;
  const run = limiter(() => (firstLanded ? concurrency : 1));
  let listening = true;
  let fromCache = false;
  // Buffers of received packed shards are lent to the next fetches (see ReplyBuffers).
  const fetchPacked = (args: { cacheKey: string; shardIndex: number }, lent: ArrayBuffer) =>
    ipc.invokeInto
      ? ipc.invokeInto('get_native_geometry_cache_packed_shard', args, lent)
      : ipc.invokeBytes('get_native_geometry_cache_packed_shard', args).then((b) => new Uint8Array(b));

  const fetchShard = (index: unknown): void => {
    if (typeof index !== 'number' || !Number.isSafeInteger(index) || index < 0 || requested.has(index)) return;
    requested.add(index);
    fetched.push(index);
    pending.push(
      run(async () => {
        // A stopped stream's shards belong to a model that is gone: none is fetched or handed on.
        if (signal?.aborted) return;
        const args = { cacheKey, shardIndex: index };
        const lent = buffers.take();
        const [packedReply, instancedReply] = await Promise.allSettled([
          fetchPacked(args, lent),
          fromCache ? new ArrayBuffer(0) : ipc.invokeBytes('get_native_instanced_shard', args),
        ]);
        firstLanded = true;
        if (signal?.aborted) return;
        // A taken packed shard cannot be asked for again, so it is drawn even when its instanced
        // part could not be had.
        let instanced = new ArrayBuffer(0);
        if (instancedReply.status === 'fulfilled') instanced = instancedReply.value;
        else if (packedReply.status === 'fulfilled') failures.push({ index, error: errorText(instancedReply.reason) });
        let packed: Uint8Array;
        if (packedReply.status === 'fulfilled') {
          packed = packedReply.value;
        } else {
          buffers.give(lent);
          const error = errorText(packedReply.reason);
          // Nothing was taken: a later announcement or the final sweep asks again.
          if (error.includes(' not ready for ')) {
            requested.delete(index);
            fetched.splice(fetched.indexOf(index), 1);
          } else {
            failures.push({ index, error });
          }
          return;
        }
        try {
          receive(index, packed, instanced);
        } catch (e) {
          failures.push({ index, error: errorText(e) });
        } finally {
          // The lent buffer comes back also when the reply did not fit in it.
          buffers.give(packed.buffer as ArrayBuffer);
          if (packed.buffer !== lent) buffers.give(lent);
        }
      }),
    );
  };

  const stop = ipc.listen(SHARD_READY_EVENT, (payload) => {
    if (listening) fetchShard(payload?.shardIndex);
  });
  // Stopped, the stream ends at once: its reply is not waited for (the native side stops the run
  // when this view starts its next stream), and no further shard is fetched.
  const stopped = new Promise<never>((_, reject) => {
    if (signal?.aborted) reject(new StreamStopped());
    signal?.addEventListener('abort', () => reject(new StreamStopped()), { once: true });
  });
  stopped.catch(() => {});
  const unlessStopped = <T>(p: Promise<T>): Promise<T> => (signal ? Promise.race([p, stopped]) : p);
  let stats: StreamStats;
  let ready = 0;
  try {
    stats = await unlessStopped(ipc.invoke<StreamStats>('get_geometry_streaming_from_path', { path, cacheKey }));
    fromCache = stats?.parseTimeMs === 0;
    const status = await unlessStopped(
      ipc.invoke<StreamStatus | null>('get_native_geometry_cache_stream_status', { cacheKey }),
    );
    ready = status?.readyShardCount ?? 0;
    for (let i = 0; i < ready; i++) fetchShard(i);
  } catch (e) {
    listening = false;
    stop();
    if (!(e instanceof StreamStopped)) await Promise.all(pending);
    throw e;
  }
  listening = false;
  stop();
  // A fetch started before the reply may still come back "not ready" (it was answered before its
  // shard existed); once the reply is in, every index below `ready` exists, so one more round
  // fetches what such a fetch left out.
  const drain = async () => {
    for (let done = 0; done < pending.length; ) {
      const batch = pending.slice(done);
      done = pending.length;
      await Promise.all(batch);
    }
  };
  await drain();
  for (let i = 0; i < ready; i++) fetchShard(i);
  await drain();
  for (let i = 0; i < ready; i++) {
    if (!requested.has(i)) failures.push({ index: i, error: `shard ${i} was announced but never became ready` });
  }
  return { stats, fetched, failures };
}
