// Streaming a model's geometry from the native side.
//
// `get_geometry_streaming_from_path` runs the whole load and replies only at its end; meanwhile
// the native side announces every shard with "native-shard-ready" {shardIndex}. Events and replies
// travel apart: announcements can arrive after the reply, and a shard that was taken from a run
// whose cache entry was not kept cannot be fetched a second time. So:
//   - every index is fetched at most once (an index that was "not ready" yet may be asked again);
//   - after the reply, every index below the status's "readyShardCount" that was not fetched yet is
//     fetched, and later announcements are ignored.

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
  concurrency = 2,
  signal?: AbortSignal,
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
  // Buffers of received packed shards, lent to the next fetches: a model's shards add up to
  // gigabytes, and memory the page has touched before takes them far faster than fresh memory.
  const spare: ArrayBuffer[] = [];
  const fetchPacked = (args: { cacheKey: string; shardIndex: number }, lent: ArrayBuffer | null) =>
    ipc.invokeInto
      ? ipc.invokeInto('get_native_geometry_cache_packed_shard', args, lent)
      : ipc.invokeBytes('get_native_geometry_cache_packed_shard', args).then((b) => new Uint8Array(b));
  const giveBack = (buffer: ArrayBuffer | null) => {
    if (buffer !== null && buffer.byteLength > 0 && spare.length < concurrency && !spare.includes(buffer)) spare.push(buffer);
  };

  const fetchShard = (index: unknown): void => {
    if (typeof index !== 'number' || !Number.isSafeInteger(index) || index < 0 || requested.has(index)) return;
    requested.add(index);
    fetched.push(index);
    pending.push(
      run(async () => {
        // A stopped stream's shards belong to a model that is gone: none is fetched or handed on.
        if (signal?.aborted) return;
        const args = { cacheKey, shardIndex: index };
        const lent = spare.pop() ?? null;
        const [packedReply, instancedReply] = await Promise.allSettled([
          fetchPacked(args, lent),
          ipc.invokeBytes('get_native_instanced_shard', args),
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
          giveBack(lent);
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
          giveBack(packed.buffer as ArrayBuffer);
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
