import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { CALM_DESATURATION, DEFAULT_SETTINGS, lookFrom, readSettings, sunDirection } from '../src/scene/look';
import { axisCount, gridBuckets, readGrids } from '../src/scene/grids';
import { primaryLanguage } from '../src/sharedState';
import { hiddenOf } from '../src/pages/export';
import { formatBytes } from '../src/pages/settings';

describe('settings to look', () => {
  test('the built-in record keeps the view as it was drawn before settings', () => {
    const l = lookFrom(DEFAULT_SETTINGS);
    assert.ok(Math.abs(l.ambient - 2.2) < 1e-9 && Math.abs(l.direct - 1.6) < 1e-9);
    assert.equal(l.shadows, true);
    assert.equal(l.sunDirection, null);
    assert.equal(l.frameCap, 60);
    assert.equal(l.desaturate, 0);
    assert.equal(l.zoomToCursor, true);
    assert.equal(l.ambientOcclusion, true);
    assert.equal(l.creaseEdges, true);
    assert.equal(l.samples, 4);
  });

  test('each setting reaches the look', () => {
    const base = lookFrom(DEFAULT_SETTINGS);
    const cases: { name: string; patch: Record<string, unknown>; check: (l: ReturnType<typeof lookFrom>) => boolean }[] = [
      { name: 'exposure scales both lights', patch: { exposure: 1.5 }, check: (l) => Math.abs(l.direct - base.direct * 1.5) < 1e-9 && Math.abs(l.ambient - base.ambient * 1.5) < 1e-9 },
      { name: 'unlit: no direct light, no shadows', patch: { unlit: true }, check: (l) => l.unlit && l.direct === 0 && !l.shadows },
      { name: 'shadows off', patch: { shadows: 'off' }, check: (l) => !l.shadows },
      { name: 'shadow map size', patch: { shadowResolution: 4096 }, check: (l) => l.shadowMapSize === 4096 },
      { name: 'sun by the hour', patch: { sun: { ...DEFAULT_SETTINGS.sun, enabled: true, hour: 9 } }, check: (l) => l.sunDirection !== null && l.sunDirection[0] > 0 },
      { name: 'sun strength', patch: { sun: { ...DEFAULT_SETTINGS.sun, intensity: 0.33 } }, check: (l) => Math.abs(l.direct - base.direct / 2) < 1e-9 },
      { name: 'no frame cap', patch: { motionFps: 0 }, check: (l) => l.frameCap === 0 },
      { name: 'calm colours', patch: { colorPresentation: 'calm' }, check: (l) => l.desaturate === CALM_DESATURATION },
      { name: 'zoom to the centre', patch: { surfaceZoom: false }, check: (l) => !l.zoomToCursor },
      { name: 'no ambient occlusion', patch: { ambientOcclusion: 'off' }, check: (l) => !l.ambientOcclusion && l.creaseEdges },
      { name: 'flat colours have no occlusion', patch: { unlit: true }, check: (l) => !l.ambientOcclusion && l.creaseEdges },
      { name: 'no edges', patch: { edgeEnhancement: 'off' }, check: (l) => !l.creaseEdges && l.ambientOcclusion },
      { name: 'no anti-aliasing', patch: { antialiasing: 'off' }, check: (l) => l.samples === 0 },
      { name: '8 samples', patch: { antialiasing: 'msaa8' }, check: (l) => l.samples === 8 },
      { name: 'the power-saving preset', patch: { antialiasing: 'off', ambientOcclusion: 'off', edgeEnhancement: 'off', unlit: true }, check: (l) => l.samples === 0 && !l.ambientOcclusion && !l.creaseEdges },
      // What the native side would never send still gives a usable look.
      { name: 'exposure out of range', patch: { exposure: 40 }, check: (l) => Math.abs(l.direct - base.direct * 1.5) < 1e-9 },
      { name: 'mistyped values', patch: { exposure: 'x', shadowResolution: 3, sun: 5 }, check: (l) => l.direct === base.direct && l.shadowMapSize === 2048 },
      { name: 'unknown texts take the built-in choice', patch: { antialiasing: 'fxaa', ambientOcclusion: 7, edgeEnhancement: null }, check: (l) => l.samples === 4 && l.ambientOcclusion && l.creaseEdges },
    ];
    for (const c of cases) assert.ok(c.check(lookFrom(readSettings({ ...DEFAULT_SETTINGS, ...c.patch }))), c.name);
  });

  test('the sun rises in the east, is highest at noon, sets in the west', () => {
    const [m, n, e] = [sunDirection(6), sunDirection(12), sunDirection(18)];
    assert.ok(m[0] > 0.9 && e[0] < -0.9);
    assert.ok(n[1] > m[1] && n[1] > e[1]);
    for (const d of [m, n, e]) assert.ok(Math.abs(Math.hypot(...d) - 1) < 1e-12);
  });
});

describe('grid overlays', () => {
  test('axes become segments with a tag at each end; malformed ones are left out', () => {
    const grids = readGrids([
      {
        key: 'g1',
        label: 'Grid',
        axes: [
          { tag: 'A', points: [[0, 0, 0], [10, 0, 0]] },
          { tag: 'B', points: [[0, 5, 0], [5, 5, 0], [10, 6, 0]] },
          { tag: 'C', points: [[0, 0, 0]] },
          { tag: 'D', points: [[0, 0, 'x'], [1, 1, 1]] },
        ],
      },
      { label: 'no key' },
      'x',
    ]);
    assert.equal(grids.length, 1);
    assert.equal(axisCount(grids), 2);
    const [b] = gridBuckets(grids);
    assert.equal(b!.lines.length, 6);
    assert.deepEqual(b!.labels.map((l) => [l.content, l.pos]), [
      ['A', [0, 0, 0]],
      ['A', [10, 0, 0]],
      ['B', [0, 5, 0]],
      ['B', [10, 6, 0]],
    ]);
  });
});

describe('small page helpers', () => {
  test('locale is the primary subtag', () => {
    for (const [tag, want] of [
      ['de-DE', 'de'],
      ['zh_CN', 'zh'],
      ['PT', 'pt'],
      ['', 'en'],
      [undefined, 'en'],
      ['1234', 'en'],
    ] as const) {
      assert.equal(primaryLanguage(tag), want);
    }
  });

  test('export takes the hidden ids of its model only', () => {
    assert.deepEqual(hiddenOf({ id: 'm', name: 'm', path: '/m', offset: 100, maxExpressId: 50 }, [5, 100, 120, 150, 151]), [0, 20, 50]);
  });

  test('byte counts', () => {
    assert.equal(formatBytes(0), '0 B');
    assert.equal(formatBytes(512), '512 B');
    assert.equal(formatBytes(1536), '1.5 KiB');
    assert.equal(formatBytes(3 * 1024 ** 3), '3.0 GiB');
  });
});
