import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { baseName, ModelSession, type LoadOutcome, type OpenModel, type SessionHooks } from '../src/session';
import { deferred, FakeIpc, tick } from './fakeIpc';
import { entityStore, packedShard } from './fixtures';

const store = entityStore({
  projectId: 1,
  entities: [
    { id: 1, type: 'IfcProject', name: 'P' },
    { id: 70, type: 'IfcWall', hasRepresentation: true },
  ],
});
const shard = packedShard([{ expressId: 70, positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], indices: [0, 1, 2], color: [1, 1, 1, 1] }]);

/** A native side whose streams each announce one shard before replying. */
function native(overrides: Record<string, (a: any) => unknown> = {}) {
  let offset = 0;
  const ipc: FakeIpc = new FakeIpc({
    extract_ifczip: ({ path }) => `/cache/ifczip/0123456789abcdef/${path.split('/').pop()!.replace(/zip$/i, '')}`,
    get_native_store: () => store,
    ifc_file_size: () => 2 * 1024 * 1024,
    models_register: (a) => ({ id: 'm0', offset, modelIndex: 0, ...a }),
    models_clear: () => {
      offset = 0;
      return null;
    },
    native_model_close: () => null,
    get_geometry_streaming_from_path: async ({ cacheKey }) => {
      ipc.emit('native-shard-ready', { shardIndex: 0 });
      await tick();
      return { cacheKey, totalMeshes: 1, totalVertices: 3, totalTriangles: 1, parseTimeMs: 1, geometryTimeMs: 1, totalTimeMs: 2 };
    },
    get_native_geometry_cache_stream_status: ({ cacheKey }) => ({ cacheKey, readyShardCount: 1 }),
    get_native_geometry_cache_packed_shard: () => shard,
    get_native_instanced_shard: () => new ArrayBuffer(0),
    // The file's ends: a whole STEP file.
    read_ifc_chunk: ({ offset }) =>
      new TextEncoder().encode(offset === 0 ? 'ISO-10303-21;\nHEADER;' : 'ENDSEC;\nEND-ISO-10303-21;\n').buffer,
    ...overrides,
  });
  return ipc;
}

function recorder() {
  const events: string[] = [];
  const outcomes: LoadOutcome[] = [];
  let clock = 0;
  const hooks: SessionHooks = {
    log: (l) => events.push(l),
    now: () => (clock += 10),
    begin: (m) => events.push(`begin ${m.name} ${m.cacheKey}`),
    shard: (_m, i) => {
      events.push(`shard ${i}`);
      return 1;
    },
    maxGeometryId: () => 70,
    store: (m: OpenModel) => events.push(`store ${m.store?.count}`),
    record: (m) => events.push(`record ${m.record?.id}`),
    complete: (m, o) => {
      outcomes.push(o);
      events.push(`complete ${m.name}`);
    },
    error: (e) => events.push(`error ${e}`),
  };
  return { hooks, events, outcomes };
}

describe('opening models', () => {
  test('one open: store, record, geometry and the log lines', async () => {
    const ipc = native();
    const r = recorder();
    const session = new ModelSession(ipc, r.hooks);
    await session.open('/models/house.ifc');
    assert.equal(r.events[0], '[viewer] open /models/house.ifc');
    assert.ok(r.events.includes('begin house.ifc /models/house.ifc#1'));
    assert.ok(r.events.some((e) => /^\[viewer\] first-shard \d+$/.test(e)));
    assert.ok(r.events.some((e) => /^\[viewer\] complete \d+ meshes 1 triangles 1$/.test(e)));
    assert.ok(r.events.includes('store 2') && r.events.includes('record m0'));
    const reg = ipc.calls.find((c) => c.command === 'models_register')!.args;
    assert.deepEqual(reg, { path: '/models/house.ifc', name: 'house.ifc', maxExpressId: 70, fileSizeMb: 2 });
    assert.equal(ipc.count('models_clear'), 0);
    assert.equal(r.outcomes[0]!.geometryError, null);
    assert.equal(session.current!.storeOpen, true);
    assert.equal(r.outcomes[0]!.unreadable, null);
    assert.equal(r.outcomes[0]!.cutShort, false);
    assert.ok(!r.events.some((e) => e.includes('file ends not read')));
  });

  test('the timing lines wait until the view has drawn what it was given, without holding up the load', async () => {
    const ipc = native();
    const r = recorder();
    const frames: (() => void)[] = [];
    r.hooks.shown = () => new Promise<void>((resolve) => frames.push(resolve));
    const session = new ModelSession(ipc, r.hooks);
    await session.open('/models/house.ifc');
    assert.equal(session.busy, false);
    assert.ok(r.events.includes('complete house.ifc'));
    const timing = () => r.events.filter((e) => /^\[viewer\] (first-shard|complete) /.test(e)).map((e) => e.split(' ')[1]);
    assert.deepEqual(timing(), []);
    frames.shift()!();
    await tick();
    assert.deepEqual(timing(), ['first-shard']);
    frames.shift()!();
    await tick();
    assert.deepEqual(timing(), ['first-shard', 'complete']);
  });

  test('a second file replaces the first: records cleared, native model closed, new cache key', async () => {
    const ipc = native();
    const r = recorder();
    const session = new ModelSession(ipc, r.hooks);
    await session.open('/models/a.ifc');
    await session.open('/models/a.ifc');
    assert.equal(ipc.count('models_clear'), 1);
    assert.deepEqual(ipc.calls.filter((c) => c.command === 'native_model_close').map((c) => c.args), [{ path: '/models/a.ifc' }]);
    const keys = ipc.calls.filter((c) => c.command === 'get_geometry_streaming_from_path').map((c) => c.args.cacheKey);
    assert.deepEqual(keys, ['/models/a.ifc#1', '/models/a.ifc#2']);
  });

  test('an archive is extracted once; every command gets the extracted path', async () => {
    const ipc = native();
    const session = new ModelSession(ipc, recorder().hooks);
    await session.open('/models/site.IFCZIP');
    await session.open('/models/site.IFCZIP');
    assert.equal(ipc.count('extract_ifczip'), 1);
    const extracted = '/cache/ifczip/0123456789abcdef/site.IFC';
    for (const cmd of ['get_native_store', 'ifc_file_size', 'get_geometry_streaming_from_path', 'native_model_close']) {
      assert.ok(ipc.calls.filter((c) => c.command === cmd).every((c) => c.args.path === extracted), cmd);
    }
    // The record names the file the user opened.
    assert.equal(ipc.calls.find((c) => c.command === 'models_register')!.args.path, '/models/site.IFCZIP');
  });

  // Bounded: a load that waited for the first stream would never end here.
  test('a second open stops the running load at once; of several, only the latest runs', { timeout: 10_000 }, async () => {
    // The first model's stream, store and shard are all still on their way when the next opens come.
    const streamA = deferred<void>();
    const storeA = deferred<void>();
    const shardA = deferred<void>();
    const ipc = native();
    const stream = ipc.handlers.get_geometry_streaming_from_path!;
    const getStore = ipc.handlers.get_native_store!;
    const getShard = ipc.handlers.get_native_geometry_cache_packed_shard!;
    const isA = (a: { path?: string; cacheKey?: string }) => (a.path ?? a.cacheKey ?? '').startsWith('/a.ifc');
    ipc.handlers.get_geometry_streaming_from_path = async (a) => {
      if (!isA(a)) return stream(a);
      ipc.emit('native-shard-ready', { shardIndex: 0 });
      await streamA.promise;
      throw 'the stream was stopped: another model was opened';
    };
    ipc.handlers.get_native_store = async (a) => {
      if (isA(a)) await storeA.promise;
      return getStore(a);
    };
    ipc.handlers.get_native_geometry_cache_packed_shard = async (a) => {
      if (isA(a)) await shardA.promise;
      return getShard(a);
    };
    const r = recorder();
    r.hooks.shard = (m, i) => {
      r.events.push(`shard ${m.name} ${i}`);
      return 1;
    };
    const session = new ModelSession(ipc, r.hooks);
    void session.open('/a.ifc');
    for (let i = 0; i < 5; i++) await tick();
    void session.open('/b.ifc');
    // Resolves without anything of the first model coming back.
    await session.open('/c.ifc');
    const opened = r.events.filter((e) => e.startsWith('[viewer] open '));
    assert.deepEqual(opened, ['[viewer] open /a.ifc', '[viewer] open /c.ifc']);
    assert.ok(r.events.includes('[viewer] stopped /a.ifc'));
    assert.deepEqual(r.outcomes.length, 1);
    assert.equal(session.current?.path, '/c.ifc');
    assert.equal(session.busy, false);

    // What the first model still had on its way arrives late and changes nothing.
    storeA.resolve();
    shardA.resolve();
    streamA.resolve();
    for (let i = 0; i < 5; i++) await tick();
    assert.deepEqual(r.events.filter((e) => e.startsWith('shard ')), ['shard c.ifc 0']);
    assert.deepEqual(r.events.filter((e) => e.startsWith('store ')).length, 1);
    assert.deepEqual(ipc.calls.filter((c) => c.command === 'models_register').map((c) => c.args.path), ['/c.ifc']);
    // Its native open is given back once, and the records of the new model are not cleared.
    assert.deepEqual(ipc.calls.filter((c) => c.command === 'native_model_close').map((c) => c.args.path), ['/a.ifc']);
    assert.equal(ipc.count('models_clear'), 1);
    assert.equal(ipc.calls.filter((c) => c.command === 'get_geometry_streaming_from_path' && c.args.path === '/b.ifc').length, 0);
  });

  test('a model is named by its last path component; a backslash belongs to the name', () => {
    const cases: [string, string][] = [
      ['/models/house.ifc', 'house.ifc'],
      ['/models/back\\slash.ifc', 'back\\slash.ifc'],
      ['C:\\models\\a.ifc', 'C:\\models\\a.ifc'],
      ['plain.ifc', 'plain.ifc'],
    ];
    for (const [path, name] of cases) assert.equal(baseName(path), name, path);
  });

  test('failures: an unreadable file, a store that cannot be read, an archive that cannot be unpacked', async () => {
    const unreadable = native({
      get_geometry_streaming_from_path: () => Promise.reject('read error: No such file or directory (os error 2)'),
      get_native_store: () => Promise.reject('read error: No such file or directory (os error 2)'),
    });
    const r1 = recorder();
    await new ModelSession(unreadable, r1.hooks).open('/gone.ifc');
    assert.match(r1.outcomes[0]!.geometryError!, /^read error/);
    assert.match(r1.outcomes[0]!.storeError!, /^read error/);
    // Without a store the record still gets the largest id the geometry named.
    assert.equal(unreadable.calls.find((c) => c.command === 'models_register')?.args.maxExpressId, 70);

    const badStore = native({ get_native_store: () => new ArrayBuffer(3) });
    const r2 = recorder();
    const s2 = new ModelSession(badStore, r2.hooks);
    await s2.open('/odd.ifc');
    assert.match(r2.outcomes[0]!.storeError!, /entity store/);
    assert.equal(r2.outcomes[0]!.geometryError, null);
    // The registry opened the file even though its payload was unusable: it is closed on replace.
    await s2.open('/next.ifc');
    assert.deepEqual(badStore.calls.filter((c) => c.command === 'native_model_close').map((c) => c.args.path), ['/odd.ifc']);

    const badZip = native({ extract_ifczip: () => Promise.reject('ifczip: no IFC file in the archive') });
    const r3 = recorder();
    await new ModelSession(badZip, r3.hooks).open('/x.ifczip');
    assert.ok(r3.events.includes('error Could not unpack x.ifczip: ifczip: no IFC file in the archive'));
    // The view was cleared before the failure, so no earlier model stays on screen under the message.
    assert.ok(r3.events.some((e) => e.startsWith('begin x.ifczip')));
    assert.equal(badZip.count('get_geometry_streaming_from_path'), 0);
  });

  test('a file that is not an IFC file, and one cut short, say so in the outcome', async () => {
    const file = (text: string) => {
      const bytes = new TextEncoder().encode(text);
      return native({
        ifc_file_size: () => bytes.length,
        read_ifc_chunk: ({ offset, len }) => bytes.slice(offset, offset + len).buffer,
        get_geometry_streaming_from_path: ({ cacheKey }) => ({ cacheKey, totalMeshes: 0, totalVertices: 0, totalTriangles: 0 }),
      });
    };
    const r1 = recorder();
    await new ModelSession(file('This is a shopping list, not a building.\n'), r1.hooks).open('/list.ifc');
    assert.match(r1.outcomes[0]!.unreadable!, /does not begin with "ISO-10303-21;"/);
    const r2 = recorder();
    await new ModelSession(file("ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1=IFCWALL('"), r2.hooks).open('/cut.ifc');
    assert.deepEqual([r2.outcomes[0]!.unreadable, r2.outcomes[0]!.cutShort], [null, true]);
    const r3 = recorder();
    await new ModelSession(file(''), r3.hooks).open('/empty.ifc');
    assert.equal(r3.outcomes[0]!.unreadable, 'the file is empty');
  });
});
