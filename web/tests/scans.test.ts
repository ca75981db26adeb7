import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { decodeScanChunk } from '../src/formats/scanChunk';
import { FormatError } from '../src/formats/reader';
import { ModelFrame } from '../src/scene/frame';
import { PointCloudLayer, scanMatrix } from '../src/scene/pointCloud';
import { POINT_BUDGET, PULL_POINTS, scanErrorText, scanFormat, ScanSessions, strideText, type Scan, type ScanHooks } from '../src/scans';
import { deferred, FakeIpc, tick } from './fakeIpc';
import { scanChunk } from './fixtures';
import * as THREE from 'three';

describe('scan chunk', () => {
  test('reads every layout, padding included', () => {
    const cases = [
      { positions: [] as number[] },
      { positions: [1, 2, 3, 4, 5, 6, 7, 8, 9], intensity: [1, 2, 3], classification: [4, 5, 6] },
      { positions: [0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3], colors: Array(12).fill(0.5), intensity: [1, 2, 3, 4], classification: [1, 2, 3, 4] },
    ];
    const lengths = [60, 108, 168];
    cases.forEach((c, i) => {
      const b = scanChunk(c);
      assert.equal(b.byteLength, lengths[i]);
      const d = decodeScanChunk(b);
      assert.equal(d.count, c.positions.length / 3);
      assert.deepEqual([...d.positions], c.positions);
      assert.deepEqual(d.intensity ? [...d.intensity] : undefined, c.intensity);
      assert.deepEqual(d.classification ? [...d.classification] : undefined, c.classification);
      assert.equal(d.colors?.length, c.colors?.length);
    });
    const empty = decodeScanChunk(scanChunk({ positions: [] }));
    assert.deepEqual(empty.boundsMin, [Infinity, Infinity, Infinity]);
  });

  test('refuses a reply that does not hold what its header says', () => {
    const good = scanChunk({ positions: [1, 2, 3], intensity: [7] });
    const bad = [
      good.slice(0, good.byteLength - 4),
      (() => {
        const c = good.slice(0);
        new DataView(c).setUint32(4, 1000, true);
        return c;
      })(),
      (() => {
        const c = good.slice(0);
        new DataView(c).setUint32(0, 0, true);
        return c;
      })(),
      (() => {
        const c = good.slice(0);
        new DataView(c).setUint32(8, 9, true);
        return c;
      })(),
    ];
    for (const b of bad) assert.throws(() => decodeScanChunk(b), FormatError);
  });
});

describe('scan formats', () => {
  test('by extension, "asc" read as XYZ', () => {
    assert.equal(scanFormat('/a/b/Scan.LAZ'), 'laz');
    assert.equal(scanFormat('x.asc'), 'xyz');
    assert.equal(scanFormat('x.e57'), 'e57');
    assert.equal(scanFormat('model.ifc'), null);
    assert.equal(scanFormat('las'), null);
    assert.equal(strideText(2), 'every 2nd point shown');
    assert.equal(strideText(3), 'every 3rd point shown');
    assert.equal(strideText(11), 'every 11th point shown');
    assert.equal(strideText(21), 'every 21st point shown');
    assert.match(scanErrorText('a.e57', 'NATIVE_FALLBACK: E57 classification extension is decoded by the JS reader'), /classification in an extension/);
    assert.equal(scanErrorText('a.las', 'LAS: boom'), 'a.las: LAS: boom');
  });
});

/** A native side serving one scan of `total` points in chunks of the given sizes. */
function native(opts: { total?: number; chunks?: number[]; centre?: [number, number, number]; failAt?: number; openError?: string } = {}) {
  let sessions = 0;
  const state = new Map<number, { sent: number; origin: number[]; stride: number }>();
  const ipc: FakeIpc = new FakeIpc({
    scan_open: ({ originOffset, stride }) => {
      if (opts.openError) throw opts.openError;
      const session = ++sessions;
      state.set(session, { sent: 0, origin: originOffset, stride: stride ?? 1 });
      const total = Math.ceil((opts.total ?? 6) / (stride ?? 1));
      return { session, totalPointCount: total, bboxMin: [0, 0, 0], bboxMax: [1, 1, 1], hasColor: false, hasClassification: true, hasIntensity: true };
    },
    scan_next: ({ session }) => {
      const s = state.get(session);
      if (!s) throw `scan: no open session ${session}`;
      const sizes = opts.chunks ?? [4, 2];
      if (opts.failAt !== undefined && s.sent === opts.failAt) throw 'LAS: decode expects 4 records at point 4, got 1 \u2014 file truncated?';
      if (s.sent >= sizes.length) return new ArrayBuffer(0);
      const n = sizes[s.sent++]!;
      const c = opts.centre ?? [0, 0, 0];
      const positions = Array.from({ length: n * 3 }, (_, i) => c[i % 3]! - s.origin[i % 3]! + (i % 3 === 0 ? i : 0));
      return scanChunk({ positions, intensity: Array(n).fill(100), classification: Array(n).fill(2) });
    },
    scan_close: ({ session }) => {
      state.delete(session);
      return null;
    },
  });
  return ipc;
}

function hooks(origin: [number, number, number] | null = null) {
  const events: string[] = [];
  const h: ScanHooks = {
    log: () => {},
    modelOrigin: async () => origin,
    begin: (s) => events.push(`begin ${s.name} ${s.total} origin ${s.origin.join(',')}`),
    chunk: (s, c) => events.push(`chunk ${c.count} ${s.received}/${s.total}`),
    end: (s) => events.push(`end ${s.state} ${s.received}${s.error ? ` ${s.error}` : ''}`),
  };
  return { events, h };
}

describe('scan sessions', () => {
  test('open, stream, close after the end; opened relative to the model', async () => {
    const ipc = native();
    const { events, h } = hooks([100, 200, 0]);
    const scans = new ScanSessions(ipc, h);
    const scan = await scans.open('/data/site.las');
    assert.deepEqual(events, ['begin site.las 6 origin 100,200,0', 'chunk 4 4/6', 'chunk 2 6/6', 'end done 6']);
    assert.deepEqual(ipc.calls[0], { command: 'scan_open', args: { path: '/data/site.las', format: 'las', originOffset: [100, 200, 0] } });
    assert.deepEqual(ipc.calls.filter((c) => c.command === 'scan_next').map((c) => c.args.maxPoints), [PULL_POINTS, PULL_POINTS, PULL_POINTS]);
    assert.equal(ipc.count('scan_close'), 1);
    assert.equal(scan.session, null);
  });

  test('without a model, a scan far from zero is opened again around its first chunk', async () => {
    const ipc = native({ centre: [500000, 4000000, 50] });
    const { events, h } = hooks(null);
    const scan = await new ScanSessions(ipc, h).open('/data/far.xyz');
    assert.equal(ipc.count('scan_open'), 2);
    assert.equal(ipc.count('scan_close'), 2);
    assert.deepEqual(ipc.calls.filter((c) => c.command === 'scan_open')[1]!.args.originOffset, scan.origin);
    assert.ok(Math.abs(scan.origin[0] - 500004.5) < 1e-9);
    assert.deepEqual(events.slice(1), ['chunk 4 4/6', 'chunk 2 6/6', 'end done 6']);
    // Near zero the first chunk is kept and the scan is opened once.
    const near = native({ centre: [10, 20, 0] });
    const n = hooks(null);
    await new ScanSessions(near, n.h).open('/data/near.asc');
    assert.equal(near.count('scan_open'), 1);
    assert.equal(near.calls[0]!.args.format, 'xyz');
    assert.deepEqual(n.events.slice(1), ['chunk 4 4/6', 'chunk 2 6/6', 'end done 6']);
  });

  test('above the budget the scan is opened with a stride', async () => {
    const ipc = native({ total: 2 * POINT_BUDGET + 1 });
    const { h } = hooks([0, 0, 0]);
    const scan = await new ScanSessions(ipc, h).open('/data/huge.laz');
    assert.equal(scan.stride, 3);
    assert.equal(ipc.calls.filter((c) => c.command === 'scan_open')[1]!.args.stride, 3);
    assert.equal(scan.total, Math.ceil((2 * POINT_BUDGET + 1) / 3));
  });

  test('a decoder error keeps what arrived; an open error shows its text', async () => {
    const ipc = native({ failAt: 1 });
    const { events, h } = hooks([0, 0, 0]);
    const scan = await new ScanSessions(ipc, h).open('/data/cut.las');
    assert.equal(scan.state, 'failed');
    assert.equal(scan.received, 4);
    assert.match(events.at(-1)!, /^end failed 4 LAS: decode expects/);
    assert.equal(ipc.count('scan_close'), 1);
    const refused = native({ openError: 'E57: file contains no Data3D scans' });
    const r = hooks([0, 0, 0]);
    const s2 = await new ScanSessions(refused, r.h).open('/data/pinhole.e57');
    assert.deepEqual(r.events, ['end failed 0 E57: file contains no Data3D scans']);
    assert.equal(s2.state, 'failed');
  });

  test('Cancel closes the session and keeps the points', async () => {
    const gate = deferred<void>();
    const ipc = native({ chunks: [3, 3, 3] });
    const slow = ipc.handlers.scan_next!;
    let pulls = 0;
    ipc.handlers.scan_next = async (a) => {
      if (++pulls === 2) await gate.promise;
      return slow(a);
    };
    const { events, h } = hooks([0, 0, 0]);
    const sessions = new ScanSessions(ipc, h);
    const opened = sessions.open('/data/a.ply');
    for (let i = 0; i < 5; i++) await tick();
    const scan: Scan = sessions.scans[0]!;
    await sessions.cancel(scan);
    gate.resolve();
    await opened;
    assert.equal(scan.state, 'cancelled');
    assert.equal(scan.received, 3);
    assert.deepEqual(events, ['begin a.ply 6 origin 0,0,0', 'chunk 3 3/6', 'end cancelled 3']);
    assert.equal(ipc.count('scan_close'), 1);
  });
});

describe('point cloud layer', () => {
  test('grows by doubling, turns Y up and colours by intensity', () => {
    const layer = new PointCloudLayer('intensity');
    assert.equal(layer.capacity, 1024);
    const n = 1500;
    const positions = Array.from({ length: 3 * n }, (_, i) => (i % 3 === 1 ? 2 : i % 3 === 2 ? 3 : 1));
    layer.append(decodeScanChunk(scanChunk({ positions, intensity: Array.from({ length: n }, (_, i) => (i === 0 ? 1000 : 500)) })));
    assert.equal(layer.count, n);
    assert.equal(layer.capacity, 2048);
    const pos = layer.points.geometry.getAttribute('position') as THREE.BufferAttribute;
    assert.deepEqual([pos.getX(0), pos.getY(0), pos.getZ(0)], [1, 3, -2]);
    assert.deepEqual(layer.bounds, { min: [1, 3, -2], max: [1, 3, -2] });
    const col = layer.points.geometry.getAttribute('color') as THREE.BufferAttribute;
    assert.equal((col.array as Uint8Array)[0], 255);
    assert.equal((col.array as Uint8Array)[3], 128);
    assert.equal(layer.points.geometry.drawRange.count, n);
    // A non-finite point is drawn as it is but bounds nothing.
    layer.append(decodeScanChunk(scanChunk({ positions: [NaN, 0, 0], intensity: [1] })));
    assert.deepEqual(layer.bounds.max, [1, 3, -2]);
    layer.dispose();
  });

  test('the scan matrix lands world points where the model frame puts them', () => {
    const shifted = ModelFrame.fromCoordinates({ originShiftIfc: { x: 1000, y: 2000, z: 10 } });
    const origin: [number, number, number] = [1000, 2000, 0];
    const render: [number, number, number] = [5, 0, -5];
    const m = scanMatrix(shifted, origin, render);
    // A point at world (1003, 2004, 12): relative (3, 4, 12), held Y up as (3, 12, -4).
    const p = new THREE.Vector3(3, 12, -4).applyMatrix4(m);
    const v = shifted.worldToView([1003, 2004, 12]);
    assert.deepEqual(p.toArray().map((x) => Math.round(x * 1e9) / 1e9), [v[0] - 5, v[1], v[2] + 5]);
    const plain = scanMatrix(ModelFrame.identity(), [0, 0, 0], [0, 0, 0]);
    assert.deepEqual(new THREE.Vector3(1, 2, 3).applyMatrix4(plain).toArray(), [1, 2, 3]);
  });
});
