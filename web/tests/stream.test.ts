import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ReplyBuffers, streamGeometry, type StreamStats } from '../src/stream';
import { deferred, FakeIpc, tick } from './fakeIpc';

const stats = (meshes: number): StreamStats => ({
  totalMeshes: meshes, totalVertices: 0, totalTriangles: 0, parseTimeMs: 5, geometryTimeMs: 5, totalTimeMs: 6,
});

/**
 * A native stream of `shards` shards under one key: the test decides when events and the reply
 * arrive. Packed shards can be taken once, like a run whose cache entry was not kept.
 */
function nativeStream(shards: number) {
  const reply = deferred<StreamStats>();
  const taken = new Set<number>();
  let ready = 0;
  const ipc = new FakeIpc({
    get_geometry_streaming_from_path: () => reply.promise,
    get_native_geometry_cache_stream_status: ({ cacheKey }) => ({
      cacheKey, totalMeshes: shards, readyShardCount: ready, readyMeshes: 0, done: true, failed: false,
    }),
    get_native_geometry_cache_packed_shard: ({ cacheKey, shardIndex }) => {
      if (shardIndex >= ready) throw `shard ${shardIndex} not ready for ${cacheKey}`;
      if (taken.has(shardIndex)) throw `shard ${shardIndex} already taken for ${cacheKey}`;
      taken.add(shardIndex);
      return new Uint8Array([shardIndex]).buffer;
    },
    get_native_instanced_shard: () => new ArrayBuffer(0),
  });
  return {
    ipc,
    reply,
    announce(i: number) {
      ready = Math.max(ready, i + 1);
      ipc.emit('native-shard-ready', { shardIndex: i });
    },
    makeReady(n: number) {
      ready = n;
    },
  };
}

describe('streaming', () => {
  test('each announced shard is fetched once, also when announced twice', async () => {
    const s = nativeStream(3);
    const got: number[] = [];
    const run = streamGeometry(s.ipc, '/m.ifc', 'k#1', (i, packed) => got.push(i * 10 + new Uint8Array(packed)[0]!));
    await tick();
    s.announce(0);
    s.announce(1);
    s.announce(1);
    s.announce(2);
    s.reply.resolve(stats(3));
    const result = await run;
    assert.deepEqual(got.sort(), [0, 11, 22]);
    assert.deepEqual(result.failures, []);
    assert.equal(s.ipc.count('get_native_geometry_cache_packed_shard'), 3);
    assert.equal(s.ipc.listenerCount('native-shard-ready'), 0);
  });

  test('announcements that come after the reply: the status fills in, late events are ignored', async () => {
    const s = nativeStream(4);
    const got: number[] = [];
    const run = streamGeometry(s.ipc, '/m.ifc', 'k#1', (i) => got.push(i));
    await tick();
    s.announce(0);
    s.makeReady(4);
    s.reply.resolve(stats(4));
    const result = await run;
    s.ipc.emit('native-shard-ready', { shardIndex: 2 });
    s.ipc.emit('native-shard-ready', { shardIndex: 3 });
    await tick();
    assert.deepEqual(got.sort(), [0, 1, 2, 3]);
    assert.deepEqual(result.failures, []);
    assert.equal(s.ipc.count('get_native_geometry_cache_packed_shard'), 4);
  });

  test('a shard asked before it was ready is asked again, once', async () => {
    const s = nativeStream(2);
    const got: number[] = [];
    const run = streamGeometry(s.ipc, '/m.ifc', 'k#2', (i) => got.push(i));
    await tick();
    // A stray announcement (say, of a stream that has ended) names an index this one lacks yet.
    s.ipc.emit('native-shard-ready', { shardIndex: 1 });
    await tick();
    s.announce(0);
    s.announce(1);
    s.reply.resolve(stats(2));
    const result = await run;
    assert.deepEqual(got.sort(), [0, 1]);
    assert.deepEqual(result.failures, []);
  });

  test('malformed announcements are ignored', async () => {
    const s = nativeStream(1);
    const run = streamGeometry(s.ipc, '/m.ifc', 'k', () => {});
    await tick();
    for (const p of [null, {}, { shardIndex: -1 }, { shardIndex: 1.5 }, { shardIndex: '0' }]) s.ipc.emit('native-shard-ready', p);
    s.makeReady(1);
    s.reply.resolve(stats(1));
    await run;
    assert.deepEqual(
      s.ipc.calls.filter((c) => c.command === 'get_native_geometry_cache_packed_shard').map((c) => c.args.shardIndex),
      [0],
    );
  });

  test('a receiver failure and an instanced fetch failure are reported per shard; the others load', async () => {
    const s = nativeStream(3);
    s.ipc.handlers.get_native_instanced_shard = ({ shardIndex }) => {
      if (shardIndex === 2) throw 'no cache entry for k';
      return new ArrayBuffer(0);
    };
    const got: number[] = [];
    const run = streamGeometry(s.ipc, '/m.ifc', 'k', (i) => {
      if (i === 1) throw new Error('bad shard');
      got.push(i);
    });
    await tick();
    [0, 1, 2].forEach((i) => s.announce(i));
    s.reply.resolve(stats(3));
    const result = await run;
    // Shard 2's packed part was taken: it is drawn without its instanced part.
    assert.deepEqual(got, [0, 2]);
    assert.deepEqual(
      result.failures.sort((a, b) => a.index - b.index),
      [
        { index: 1, error: 'bad shard' },
        { index: 2, error: 'no cache entry for k' },
      ],
    );
  });

  test('a failed load rejects with its text after the shards in flight have landed', async () => {
    const s = nativeStream(1);
    const got: number[] = [];
    const run = streamGeometry(s.ipc, '/missing.ifc', 'k', (i) => got.push(i));
    await tick();
    s.announce(0);
    s.reply.reject('read error: No such file or directory');
    await assert.rejects(run, (e) => e === 'read error: No such file or directory');
    assert.deepEqual(got, [0]);
    assert.equal(s.ipc.listenerCount('native-shard-ready'), 0);
  });

  test('the first shard is fetched alone; then up to the given number at once', async () => {
    const gates = [deferred<void>(), deferred<void>()];
    let running = 0;
    const seen: number[] = [];
    const s = nativeStream(6);
    const inner = s.ipc.handlers.get_native_geometry_cache_packed_shard!;
    s.ipc.handlers.get_native_geometry_cache_packed_shard = async (args) => {
      running++;
      seen.push(running);
      await gates[args.shardIndex === 0 ? 0 : 1]!.promise;
      running--;
      return inner(args);
    };
    const run = streamGeometry(s.ipc, '/m.ifc', 'k', () => {}, 2);
    await tick();
    for (let i = 0; i < 6; i++) s.announce(i);
    await tick();
    assert.deepEqual(seen, [1]);
    gates[0]!.resolve();
    await tick();
    await tick();
    assert.equal(running, 2);
    gates[1]!.resolve();
    s.reply.resolve(stats(6));
    const result = await run;
    assert.deepEqual(result.fetched, [0, 1, 2, 3, 4, 5]);
    assert.ok(Math.max(...seen) <= 2);
  });

  test('no more than the given number of fetches run at once', async () => {
    const gate = deferred<void>();
    let running = 0;
    let peak = 0;
    const s = nativeStream(10);
    const inner = s.ipc.handlers.get_native_geometry_cache_packed_shard!;
    s.ipc.handlers.get_native_geometry_cache_packed_shard = async (args) => {
      running++;
      peak = Math.max(peak, running);
      await gate.promise;
      running--;
      return inner(args);
    };
    const run = streamGeometry(s.ipc, '/m.ifc', 'k', () => {}, 3);
    await tick();
    for (let i = 0; i < 10; i++) s.announce(i);
    s.reply.resolve(stats(10));
    await tick();
    gate.resolve();
    const result = await run;
    assert.equal(peak, 3);
    assert.equal(result.fetched.length, 10);
  });
});

describe('streaming into lent buffers', () => {
  describe('instanced parts are asked for unless the stream came from the disk cache', () => {
    // Shard 0 is fetched before the reply, shards 1 and 2 after it.
    const cases: [string, number, number][] = [
      // what, the reply's parse time, instanced fetches
      ['a run that meshed the model: every shard', 5, 3],
      ['a run that took next to no time: every shard', 0.001, 3],
      ['from the disk cache: only the one asked before the reply', 0, 1],
    ];
    for (const [what, parseTimeMs, fetches] of cases) {
      test(what, async () => {
        const s = nativeStream(3);
        const got: [number, number][] = [];
        const run = streamGeometry(s.ipc, '/m.ifc', 'k#1', (i, _packed, instanced) => got.push([i, instanced.byteLength]));
        await tick();
        s.announce(0);
        await tick();
        s.makeReady(3);
        s.reply.resolve({ ...stats(3), parseTimeMs });
        const result = await run;
        assert.deepEqual(got.sort(), [[0, 0], [1, 0], [2, 0]]);
        assert.deepEqual(result.failures, []);
        assert.equal(s.ipc.count('get_native_instanced_shard'), fetches);
      });
    }
  });

  test('a received shard lends its buffer to a later fetch, also when the receiver throws', async () => {
    const s = nativeStream(4);
    const lent: (ArrayBuffer | null)[] = [];
    const replied: ArrayBuffer[] = [];
    // The byte channel: a reply goes into the lent buffer when it fits, else into a new one.
    s.ipc.invokeInto = async (command, args, buffer) => {
      const bytes = new Uint8Array(await s.ipc.invokeBytes(command, args));
      lent.push(buffer);
      const target = buffer !== null && buffer.byteLength >= bytes.length ? buffer : new ArrayBuffer(bytes.length + 16);
      new Uint8Array(target).set(bytes);
      replied.push(target);
      return new Uint8Array(target, 0, bytes.length);
    };
    const got: number[] = [];
    const run = streamGeometry(s.ipc, '/m.ifc', 'k', (i, packed) => {
      got.push(i * 10 + packed[0]!);
      assert.equal(packed.length, 1);
      if (i === 1) throw new Error('not drawn');
    }, 1, undefined, new ReplyBuffers(1));
    await tick();
    for (let i = 0; i < 4; i++) {
      s.announce(i);
      await tick();
    }
    s.reply.resolve(stats(4));
    const result = await run;
    assert.deepEqual(got, [0, 11, 22, 33]);
    assert.deepEqual(result.failures.map((f) => f.index), [1]);
    // The first fetch had nothing to borrow (an empty buffer asks for one with room to spare); each
    // later one got the buffer the one before it filled.
    assert.equal(lent[0]?.byteLength, 0);
    for (let i = 1; i < 4; i++) assert.equal(lent[i], replied[i - 1]);
    assert.equal(new Set(replied.slice(1)).size, 1);
  });

  test('buffers outlive a load: the next one borrows the largest, and a buffer too small is let go', async () => {
    const buffers = new ReplyBuffers(1);
    const sizes = [8, 24, 16];
    const lent: number[] = [];
    const load = async (key: string) => {
      const s = nativeStream(sizes.length);
      s.ipc.invokeInto = async (_command, args, buffer) => {
        const size = sizes[(args as { shardIndex: number }).shardIndex]!;
        lent.push(buffer?.byteLength ?? -1);
        // The byte channel's rule: into the lent buffer when it fits, else into a new one with room.
        const target = buffer !== null && buffer.byteLength >= size ? buffer : new ArrayBuffer(size + 4);
        return new Uint8Array(target, 0, size);
      };
      const run = streamGeometry(s.ipc, '/m.ifc', key, () => {}, 1, undefined, buffers);
      s.makeReady(sizes.length);
      s.reply.resolve(stats(sizes.length));
      await run;
    };
    await load('k#1');
    // 8 fits nothing lent; 24 does not fit the 12 bytes made for 8; 16 fits the 28 made for 24.
    assert.deepEqual(lent, [0, 12, 28]);
    assert.deepEqual(buffers.sizes(), [28]);
    await load('k#2');
    assert.deepEqual(lent.slice(3), [28, 28, 28]);
    assert.deepEqual(buffers.sizes(), [28]);
  });
});

describe('reply buffers', () => {
  // Each case: buffers given back in turn (by size), then how many are taken; the sizes taken, and
  // those still kept.
  const cases: { name: string; keep: number; give: number[]; take: number; taken: number[]; kept: number[] }[] = [
    { name: 'nothing kept lends an empty buffer', keep: 2, give: [], take: 1, taken: [0], kept: [] },
    { name: 'the largest is lent first', keep: 3, give: [5, 9, 7], take: 2, taken: [9, 7], kept: [5] },
    { name: 'the smallest is let go beyond the limit', keep: 2, give: [5, 9, 7], take: 0, taken: [], kept: [9, 7] },
    { name: 'a new buffer smaller than all kept is let go itself', keep: 2, give: [9, 7, 3], take: 0, taken: [], kept: [9, 7] },
    { name: 'empty buffers are not kept', keep: 2, give: [0, 4], take: 2, taken: [4, 0], kept: [] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const buffers = new ReplyBuffers(c.keep);
      for (const size of c.give) buffers.give(new ArrayBuffer(size));
      const taken: number[] = [];
      for (let i = 0; i < c.take; i++) taken.push(buffers.take().byteLength);
      assert.deepEqual(taken, c.taken);
      assert.deepEqual(buffers.sizes(), c.kept);
    });
  }

  test('a buffer given back twice is kept once, and null is ignored', () => {
    const buffers = new ReplyBuffers(3);
    const b = new ArrayBuffer(4);
    buffers.give(b);
    buffers.give(b);
    buffers.give(null);
    assert.deepEqual(buffers.sizes(), [4]);
    assert.equal(buffers.take(), b);
    assert.equal(buffers.take().byteLength, 0);
  });
});
