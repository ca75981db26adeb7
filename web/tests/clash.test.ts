import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ClashRunner, countsText, DEFAULT_CLASH_SETTINGS, measureText, orderRecords, ruleGroups } from '../src/clash';
import { decodePrepared, decodeRule, PREPARE_MAGIC, RULE_MAGIC, type ClashRecord } from '../src/formats/clash';
import { FormatError } from '../src/formats/reader';
import { FakeIpc } from './fakeIpc';

function words(parts: { u32?: number[]; f32?: number[] }[]): ArrayBuffer {
  const size = parts.reduce((n, p) => n + 4 * ((p.u32?.length ?? 0) + (p.f32?.length ?? 0)), 0);
  const buf = new ArrayBuffer(size);
  const v = new DataView(buf);
  let at = 0;
  for (const p of parts) {
    for (const x of p.u32 ?? []) (v.setUint32(at, x, true), (at += 4));
    for (const x of p.f32 ?? []) (v.setFloat32(at, x, true), (at += 4));
  }
  return buf;
}

function plca(session: number, elements: [number, number][]): ArrayBuffer {
  return words([
    { u32: [PREPARE_MAGIC, 2, session, elements.length] },
    ...elements.flatMap(([model, id]) => [{ u32: [model, id] }, { f32: [0, 0, 0, 1, 1, 1] }]),
  ]);
}

function rlca(records: { a: number; b: number; kind: number; distance: number; estimated?: boolean }[]): ArrayBuffer {
  return words([
    { u32: [RULE_MAGIC, 2, records.length, 0] },
    ...records.flatMap((r) => [
      { u32: [r.a, r.b, r.kind] },
      { f32: [r.distance, 0.5, 0.5, 0.5, 0, 0, 0, 1, 1, 1] },
      { u32: [r.estimated ? 1 : 0] },
    ]),
  ]);
}

const record = (kind: number, distance: number, estimated = false): ClashRecord => ({
  a: 0,
  b: 1,
  kind,
  distance,
  point: [0, 0, 0],
  min: [0, 0, 0],
  max: [0, 0, 0],
  estimated,
});

describe('clash replies', () => {
  test('decode the prepared elements and the records', () => {
    const p = decodePrepared(plca(7, [[0, 110], [0, 130]]));
    assert.equal(p.session, 7);
    assert.deepEqual(
      p.elements.map((e) => e.expressId),
      [110, 130],
    );
    assert.deepEqual(p.elements[1]!.max, [1, 1, 1]);
    const r = decodeRule(rlca([{ a: 1, b: 0, kind: 0, distance: -0.25, estimated: true }]), 2);
    assert.equal(r.length, 1);
    assert.deepEqual([r[0]!.a, r[0]!.b, r[0]!.kind, r[0]!.distance, r[0]!.estimated], [1, 0, 0, -0.25, true]);
  });

  test('refuse short, foreign and inconsistent replies', () => {
    const bad: [string, () => unknown][] = [
      ['empty', () => decodePrepared(new ArrayBuffer(0))],
      ['wrong magic', () => decodePrepared(rlca([]))],
      ['count past the end', () => decodePrepared(words([{ u32: [PREPARE_MAGIC, 2, 1, 3] }]))],
      ['wrong version', () => decodeRule(words([{ u32: [RULE_MAGIC, 3, 0, 0] }]), 0)],
      ['element past the session', () => decodeRule(rlca([{ a: 0, b: 5, kind: 0, distance: -1 }]), 2)],
    ];
    for (const [name, f] of bad) assert.throws(f, FormatError, name);
  });
});

describe('clash list', () => {
  test('clashes first and deepest first, then clearances, then touches', () => {
    const input = [record(2, 0), record(0, -0.01), record(1, 0.02), record(0, -0.3, true), record(1, 0.005), record(2, 0.001)];
    const out = orderRecords(input);
    assert.deepEqual(
      out.map((r) => [r.kind, r.distance]),
      [
        [0, input[3]!.distance],
        [0, input[1]!.distance],
        [1, input[4]!.distance],
        [1, input[2]!.distance],
        [2, 0],
        [2, input[5]!.distance],
      ],
    );
  });

  test('measures and counts in the panel words', () => {
    assert.equal(measureText(record(0, -0.2)), '200.0 mm');
    assert.equal(measureText(record(0, -0.0125, true)), '≈ 12.5 mm');
    assert.equal(measureText(record(1, 0.005)), 'gap 5.0 mm');
    assert.equal(measureText(record(2, 0)), 'touching');
    assert.equal(countsText({ clash: 0, clearance: 0, touch: 0 }), 'No clashes');
    assert.equal(countsText({ clash: 1, clearance: 2, touch: 3 }), '1 clash, 2 clearances, 3 touching');
  });

  test('groups become indexes of the prepared session', () => {
    const s = decodePrepared(plca(1, [[0, 10], [0, 20], [0, 30]]));
    const cases: [typeof DEFAULT_CLASH_SETTINGS.groupA, typeof DEFAULT_CLASH_SETTINGS.groupB, number[], number[]][] = [
      ['all', 'all', [0, 1, 2], []],
      ['selection', 'selection', [1], []],
      ['selection', 'all', [1], [0, 1, 2]],
      ['all', 'selection', [0, 1, 2], [1]],
    ];
    for (const [groupA, groupB, a, b] of cases) {
      assert.deepEqual(ruleGroups(s, { groupA, groupB }, [20, 99]), { groupA: a, groupB: b }, `${groupA} ${groupB}`);
    }
  });
});

describe('clash runs', () => {
  const labels = (id: number) => ({ expressId: id, type: 'IFCWALL', name: `W${id}` });

  test('prepare, rule, rows; the previous session is released first', async () => {
    let next = 4;
    const ipc = new FakeIpc({
      native_clash_prepare: () => plca(next++, [[0, 110], [0, 130]]),
      native_clash_run_rule: () => rlca([{ a: 0, b: 1, kind: 2, distance: 0 }, { a: 1, b: 0, kind: 0, distance: -0.2 }]),
      native_clash_release: () => null,
    });
    const statuses: string[] = [];
    const runner = new ClashRunner(ipc, { status: (t) => statuses.push(t), log: () => {} });
    const model = { path: '/m.ifc', originShift: [10, 0, 0] as [number, number, number], selection: [] };
    const first = await runner.run(model, { ...DEFAULT_CLASH_SETTINGS, touching: true }, labels);
    assert.deepEqual(
      first.rows.map((r) => [r.kind, r.a.name, r.b.name, r.measure]),
      [
        [0, 'W130', 'W110', '200.0 mm'],
        [2, 'W110', 'W130', 'touching'],
      ],
    );
    assert.deepEqual(first.counts, { clash: 1, clearance: 0, touch: 1 });
    assert.equal(statuses[0], 'Preparing…');
    const prepare = ipc.calls.find((c) => c.command === 'native_clash_prepare')!.args;
    assert.deepEqual(prepare, { models: [{ path: '/m.ifc', originShift: [10, 0, 0] }] });
    const rule = ipc.calls.find((c) => c.command === 'native_clash_run_rule')!.args;
    assert.deepEqual(rule, { sessionId: 4, groupA: [0, 1], groupB: [], mode: 0, tolerance: 0.001, clearance: 0, reportTouch: true });

    await runner.run(model, { ...DEFAULT_CLASH_SETTINGS, rule: 'clearance', clearance: 0.05, touching: true }, labels);
    assert.deepEqual(
      ipc.calls.filter((c) => c.command === 'native_clash_release').map((c) => c.args),
      [{ sessionId: 4 }],
    );
    const second = ipc.calls.filter((c) => c.command === 'native_clash_run_rule')[1]!.args;
    assert.deepEqual([second.mode, second.clearance, second.reportTouch], [1, 0.05, false]);
    await runner.release();
    await runner.release();
    assert.equal(ipc.count('native_clash_release'), 2);
  });

  test('both groups from the selection prepare only those elements; an empty selection is refused', async () => {
    const ipc = new FakeIpc({
      native_clash_prepare: () => plca(1, [[0, 110]]),
      native_clash_run_rule: () => rlca([]),
    });
    const runner = new ClashRunner(ipc, { status: () => {}, log: () => {} });
    const settings = { ...DEFAULT_CLASH_SETTINGS, groupA: 'selection' as const, groupB: 'selection' as const };
    await assert.rejects(runner.run({ path: '/m.ifc', originShift: [0, 0, 0], selection: [] }, settings, labels), /Select/);
    assert.equal(ipc.count('native_clash_prepare'), 0);
    const result = await runner.run({ path: '/m.ifc', originShift: [0, 0, 0], selection: [110, 111] }, settings, labels);
    assert.deepEqual(ipc.calls[0]!.args.models[0].include, [110, 111]);
    assert.equal(countsText(result.counts), 'No clashes');
  });

  test('a failing prepare leaves no session to release', async () => {
    const ipc = new FakeIpc({
      native_clash_prepare: () => {
        throw 'read error: No such file or directory';
      },
    });
    const runner = new ClashRunner(ipc, { status: () => {}, log: () => {} });
    await assert.rejects(runner.run({ path: '/gone.ifc', originShift: [0, 0, 0], selection: [] }, DEFAULT_CLASH_SETTINGS, labels));
    assert.equal(runner.busy, false);
    await runner.release();
    assert.equal(ipc.count('native_clash_release'), 0);
  });
});
