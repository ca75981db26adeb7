// The settings page ("?panel=settings"): presets and every setting the view uses, and the geometry
// cache's usage with Clear. Each control calls its setter; the six setters that do not publish the
// settings themselves are followed by a bump of "renderer.settings.rev", on which views re-read
// "renderer_settings_get".

import { errorText, type Ipc } from '../ipc';
import { readSettings, type ViewerSettings } from '../scene/look';
import { onShared, SETTINGS_KEY, SETTINGS_REV_KEY, SETTINGS_SECTION_KEY, setShared, sharedValues } from '../sharedState';
import { el } from '../ui/dom';

interface Choice {
  value: string;
  label: string;
}

const PRESETS: Choice[] = [
  { value: 'light', label: 'Light' },
  { value: 'quality', label: 'Quality' },
  { value: 'maximum', label: 'Maximum' },
  { value: 'saving', label: 'Power saving' },
];

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

export class SettingsPage {
  private settings: ViewerSettings = readSettings(null);
  private usage = { bytes: 0, entries: 0 };
  private rev = 0;
  private readonly root: HTMLElement;
  private readonly error = el('p', { className: 'page-error' });
  private busy = 0;
  /** Setters answered (tests wait for them). */
  changes = 0;

  constructor(private readonly ipc: Ipc, host: HTMLElement) {
    this.root = el('div', { className: 'settings-page' });
    host.replaceChildren(el('h1', { text: 'Settings' }), this.error, this.root);
    this.error.hidden = true;
    onShared(ipc, SETTINGS_KEY, (v) => this.take(v));
    onShared(ipc, SETTINGS_REV_KEY, (v) => {
      if (typeof v === 'number') this.rev = Math.max(this.rev, v);
      void this.reload();
    });
    onShared(ipc, SETTINGS_SECTION_KEY, (v) => this.showSection(v));
    void this.start();
  }

  private async start(): Promise<void> {
    try {
      const shared = await sharedValues(this.ipc);
      const rev = shared.get(SETTINGS_REV_KEY);
      if (typeof rev === 'number') this.rev = rev;
      await this.reload();
      this.showSection(shared.get(SETTINGS_SECTION_KEY));
    } catch (e) {
      this.fail(errorText(e));
    }
  }

  private async reload(): Promise<void> {
    try {
      this.take(await this.ipc.invoke('renderer_settings_get', {}));
    } catch (e) {
      this.fail(errorText(e));
    }
  }

  private take(v: unknown): void {
    if (!v || typeof v !== 'object') return;
    this.settings = readSettings(v);
    const u = (v as { geometryCacheUsage?: { usedBytes?: unknown; webviewEntries?: unknown } }).geometryCacheUsage;
    this.usage = {
      bytes: typeof u?.usedBytes === 'number' ? u.usedBytes : 0,
      entries: typeof u?.webviewEntries === 'number' ? u.webviewEntries : 0,
    };
    this.draw();
  }

  private fail(text: string): void {
    this.error.textContent = text;
    this.error.hidden = false;
  }

  /** Runs a setter; `publishes` false bumps the revision key so that the views re-read the settings. */
  private async set(command: string, args: Record<string, unknown>, publishes: boolean): Promise<void> {
    this.busy++;
    try {
      await this.ipc.invoke(command, args);
      this.error.hidden = true;
      if (!publishes) {
        this.rev += 1;
        await setShared(this.ipc, SETTINGS_REV_KEY, this.rev);
      }
    } catch (e) {
      this.fail(errorText(e));
    } finally {
      this.busy--;
      this.changes++;
      await this.reload();
    }
  }

  private showSection(v: unknown): void {
    const section = v && typeof v === 'object' ? (v as { section?: unknown }).section : null;
    if (typeof section !== 'string' || !section) return;
    const target = this.root.querySelector<HTMLElement>(`section[data-section="${CSS.escape(section)}"]`);
    if (!target) return;
    for (const s of this.root.querySelectorAll('section.current')) s.classList.remove('current');
    target.classList.add('current');
    target.scrollIntoView({ block: 'start' });
  }

  private select(id: string, label: string, value: string, choices: Choice[], change: (v: string) => void): HTMLElement {
    const s = el('select');
    s.id = id;
    for (const c of choices) {
      const o = el('option', { text: c.label });
      o.value = c.value;
      s.append(o);
    }
    s.value = value;
    s.addEventListener('change', () => change(s.value));
    return el('label', { className: 'row' }, el('span', { text: label }), s);
  }

  private range(id: string, label: string, value: number, min: number, max: number, step: number, change: (v: number) => void): HTMLElement {
    const r = el('input');
    r.id = id;
    r.type = 'range';
    r.min = String(min);
    r.max = String(max);
    r.step = String(step);
    r.value = String(value);
    const shown = el('output', { text: value.toFixed(2) });
    r.addEventListener('input', () => (shown.textContent = Number(r.value).toFixed(2)));
    r.addEventListener('change', () => change(Number(r.value)));
    return el('label', { className: 'row' }, el('span', { text: label }), r, shown);
  }

  private check(id: string, label: string, value: boolean, change: (v: boolean) => void): HTMLElement {
    const c = el('input');
    c.id = id;
    c.type = 'checkbox';
    c.checked = value;
    c.addEventListener('change', () => change(c.checked));
    return el('label', { className: 'row' }, el('span', { text: label }), c);
  }

  private section(key: string, title: string, ...rows: HTMLElement[]): HTMLElement {
    const s = el('section', {}, el('h2', { text: title }), ...rows);
    s.dataset.section = key;
    return s;
  }

  private draw(): void {
    const s = this.settings;
    const current = this.root.querySelector('section.current') as HTMLElement | null;
    const keep = current?.dataset.section;
    const visual = (patch: Partial<{ lighting: string; exposure: number; unlit: boolean }>) =>
      void this.set('renderer_visual_settings_set', { lighting: s.lighting, exposure: s.exposure, unlit: s.unlit, ...patch }, false);
    const sun = (patch: Record<string, unknown>) => void this.set('renderer_sun_controls_set', patch, true);
    const presetChoices = [...PRESETS, ...(PRESETS.some((p) => p.value === s.graphicsPreset) ? [] : [{ value: s.graphicsPreset, label: 'Custom' }])];
    const profile = el('button', { text: 'Architectural look' });
    profile.id = 'settings-architectural';
    profile.addEventListener('click', () => void this.set('renderer_architectural_profile_set', {}, true));
    const clear = el('button', { text: 'Clear' });
    clear.id = 'settings-cache-clear';
    clear.addEventListener('click', () => void this.set('renderer_geometry_cache_clear', {}, true));
    this.root.replaceChildren(
      this.section(
        'presets',
        'Presets',
        this.select('settings-preset', 'Graphics', s.graphicsPreset, presetChoices, (v) => void this.set('renderer_graphics_preset_set', { preset: v }, true)),
        el('div', { className: 'row' }, profile),
      ),
      this.section(
        'lighting',
        'Lighting',
        this.select(
          'settings-lighting',
          'Lighting',
          s.lighting,
          [
            { value: 'neutral', label: 'Neutral' },
            { value: 'soft', label: 'Soft' },
            { value: 'crisp', label: 'Crisp' },
          ],
          (v) => visual({ lighting: v }),
        ),
        this.range('settings-exposure', 'Exposure', s.exposure, 0.5, 1.5, 0.05, (v) => visual({ exposure: v })),
        this.check('settings-unlit', 'Flat colours (no shading)', s.unlit, (v) => visual({ unlit: v })),
        this.select(
          'settings-colors',
          'Colours',
          s.colorPresentation,
          [
            { value: 'original', label: 'As in the model' },
            { value: 'calm', label: 'Calm' },
          ],
          (v) => void this.set('renderer_color_presentation_set', { presentation: v }, true),
        ),
      ),
      this.section(
        'sun',
        'Sun',
        this.check('settings-sun', 'Sun by time of day', s.sun.enabled, (v) => sun({ enabled: v })),
        this.range('settings-sun-hour', 'Hour', s.sun.hour, 6, 18, 0.25, (v) => sun({ hour: v })),
        this.range('settings-sun-intensity', 'Sun', s.sun.intensity, 0, 1.5, 0.01, (v) => sun({ intensity: v })),
        this.range('settings-sun-ambient', 'Sky', s.sun.ambient, 0, 1, 0.01, (v) => sun({ ambient: v })),
        this.range('settings-sun-softness', 'Softness', s.sun.softness, 0, 1, 0.01, (v) => sun({ softness: v })),
      ),
      this.section(
        'quality',
        'Quality',
        this.select(
          'settings-antialiasing',
          'Anti-aliasing',
          s.antialiasing,
          [
            { value: 'off', label: 'Off' },
            { value: 'msaa4', label: '4× MSAA' },
            { value: 'msaa8', label: '8× MSAA' },
          ],
          (v) => void this.set('renderer_quality_settings_set', { antialiasing: v }, false),
        ),
        this.select(
          'settings-edges',
          'Edges',
          s.edgeEnhancement,
          [
            { value: 'off', label: 'Off' },
            { value: 'crease', label: 'Crease edges' },
          ],
          (v) => void this.set('renderer_edge_settings_set', { edgeEnhancement: v }, false),
        ),
        this.select(
          'settings-ao',
          'Ambient occlusion',
          s.ambientOcclusion,
          [
            { value: 'off', label: 'Off' },
            { value: 'ssao', label: 'SSAO' },
          ],
          (v) => void this.set('renderer_ao_settings_set', { ambientOcclusion: v }, false),
        ),
        this.select(
          'settings-shadows',
          'Shadows',
          s.shadows,
          [
            { value: 'off', label: 'Off' },
            { value: 'directional', label: 'Directional' },
          ],
          (v) => void this.set('renderer_shadow_settings_set', { shadows: v }, true),
        ),
        this.select(
          'settings-shadow-resolution',
          'Shadow resolution',
          String(s.shadowResolution),
          ['1024', '2048', '4096'].map((v) => ({ value: v, label: v })),
          (v) => void this.set('renderer_shadow_settings_set', { shadows: s.shadows, resolution: Number(v) }, true),
        ),
        this.range('settings-shadow-softness', 'Shadow softness', s.shadowSoftness, 0.1, 5, 0.01, (v) =>
          void this.set('renderer_shadow_settings_set', { shadows: s.shadows, softness: v }, true),
        ),
        this.select(
          'settings-fps',
          'Frames while moving',
          String(s.motionFps),
          [
            { value: '30', label: '30 per second' },
            { value: '60', label: '60 per second' },
            { value: '0', label: 'No limit' },
          ],
          (v) => void this.set('renderer_frame_limit_set', { fps: Number(v) }, true),
        ),
      ),
      this.section(
        'navigation',
        'Navigation',
        this.check('settings-zoom', 'Zoom towards the cursor', s.surfaceZoom, (v) => void this.set('renderer_navigation_settings_set', { surfaceZoom: v }, false)),
      ),
      this.section(
        'cache',
        'Geometry cache',
        el('p', { className: 'row', text: `${formatBytes(this.usage.bytes)} in ${this.usage.entries} model${this.usage.entries === 1 ? '' : 's'}` }),
        el('div', { className: 'row' }, clear),
      ),
    );
    if (keep) this.root.querySelector(`section[data-section="${CSS.escape(keep)}"]`)?.classList.add('current');
  }

  state(): Record<string, unknown> {
    return { settings: this.settings, usage: this.usage, busy: this.busy, changes: this.changes, error: this.error.hidden ? null : this.error.textContent };
  }
}
