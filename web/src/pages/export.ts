// The export page ("?panel=export"): the open model saved as IFC (with the header texts a person
// gives) or exported as GLB. While an export runs, "export.window.status" says busy, which keeps
// the window from being closed in the middle of it.

import { exportFileName, savedText, type ExportReply } from '../exportFlow';
import { errorText, type Ipc } from '../ipc';
import { HIDDEN_KEY } from '../selection';
import { EXPORT_REQUEST_KEY, EXPORT_STATUS_KEY, MODELS_KEY, onShared, setShared, sharedValues } from '../sharedState';
import { el } from '../ui/dom';

interface ModelEntry {
  id: string;
  name: string;
  path: string;
  offset: number;
  maxExpressId: number;
}

function readModels(v: unknown): ModelEntry[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (m): m is ModelEntry =>
      !!m && typeof m === 'object' && typeof m.id === 'string' && typeof m.path === 'string' && typeof m.offset === 'number' && typeof m.maxExpressId === 'number',
  ).map((m) => ({ id: m.id, name: typeof m.name === 'string' ? m.name : m.path, path: m.path, offset: m.offset, maxExpressId: m.maxExpressId }));
}

/** Express ids of a model among the page's hidden element ids. */
export function hiddenOf(model: ModelEntry, hidden: readonly number[]): number[] {
  return hidden.filter((g) => g >= model.offset && g <= model.offset + model.maxExpressId).map((g) => g - model.offset);
}

export class ExportPage {
  private models: ModelEntry[] = [];
  private hidden: number[] = [];
  private busy = false;
  private readonly list = el('div', { className: 'export-models' });
  private readonly status = el('p', { className: 'export-status' });
  private readonly fields = new Map<string, HTMLInputElement>();
  requests = 0;
  ended = 0;

  constructor(private readonly ipc: Ipc, host: HTMLElement) {
    const header = el('section', {}, el('h2', { text: 'IFC header' }));
    for (const [key, label] of [
      ['description', 'Description'],
      ['author', 'Author'],
      ['organization', 'Organization'],
      ['application', 'Application'],
    ] as const) {
      const input = el('input');
      input.id = `export-${key}`;
      this.fields.set(key, input);
      header.append(el('label', { className: 'row' }, el('span', { text: label }), input));
    }
    host.replaceChildren(el('h1', { text: 'Export' }), this.list, header, this.status);
    onShared(ipc, MODELS_KEY, (v) => {
      this.models = readModels(v);
      this.draw();
    });
    onShared(ipc, EXPORT_REQUEST_KEY, (v) => {
      if (typeof v === 'number') this.requests = v;
    });
    ipc.listen('shared-state://changed', (c) => {
      if (c?.key !== HIDDEN_KEY) return;
      const add = Array.isArray(c.add) ? (c.add as number[]) : [];
      const remove = new Set(Array.isArray(c.remove) ? (c.remove as number[]) : []);
      this.hidden = [...new Set([...this.hidden.filter((g) => !remove.has(g)), ...add])];
    });
    void this.start();
  }

  private async start(): Promise<void> {
    try {
      const shared = await sharedValues(this.ipc);
      this.models = readModels(shared.get(MODELS_KEY));
      const hidden = shared.get(HIDDEN_KEY);
      this.hidden = Array.isArray(hidden) ? hidden.filter((x): x is number => typeof x === 'number') : [];
      const req = shared.get(EXPORT_REQUEST_KEY);
      if (typeof req === 'number') this.requests = req;
    } catch (e) {
      this.status.textContent = errorText(e);
    }
    this.draw();
  }

  private draw(): void {
    if (this.models.length === 0) {
      this.list.replaceChildren(el('p', { className: 'hint', text: 'No model open.' }));
      return;
    }
    this.list.replaceChildren(
      ...this.models.map((m) => {
        const ifc = el('button', { text: 'Save as IFC…' });
        const glb = el('button', { text: 'Export GLB…' });
        ifc.className = 'export-ifc';
        glb.className = 'export-glb';
        ifc.disabled = glb.disabled = this.busy;
        ifc.addEventListener('click', () => void this.run('ifc', m));
        glb.addEventListener('click', () => void this.run('glb', m));
        return el('div', { className: 'row' }, el('span', { text: m.name, title: m.path }), ifc, glb);
      }),
    );
  }

  private async setBusy(busy: boolean): Promise<void> {
    this.busy = busy;
    this.draw();
    try {
      await setShared(this.ipc, EXPORT_STATUS_KEY, { busy });
    } catch {
      // The guard then keeps its last value; nothing else depends on it.
    }
  }

  private async run(kind: 'ifc' | 'glb', m: ModelEntry): Promise<void> {
    if (this.busy) return;
    await this.setBusy(true);
    this.status.textContent = kind === 'ifc' ? `Saving ${m.name}…` : `Exporting ${m.name}…`;
    const text = (k: string) => this.fields.get(k)?.value ?? '';
    const args =
      kind === 'ifc'
        ? {
            path: m.path,
            filename: exportFileName(m.name, 'ifc'),
            included: [],
            modelId: m.id,
            applyNativeEdits: true,
            description: text('description'),
            author: text('author'),
            organization: text('organization'),
            application: text('application'),
          }
        : { path: m.path, filename: exportFileName(m.name, 'glb'), hidden: hiddenOf(m, this.hidden), modelId: m.id, applyNativeEdits: true, lit: true, emissive: false };
    try {
      const reply = await this.ipc.invoke<ExportReply>(kind === 'ifc' ? 'export_ifc_native' : 'export_glb_native', args);
      this.status.textContent = savedText(reply);
    } catch (e) {
      const t = errorText(e);
      this.status.textContent = t === 'SAVE_CANCELLED' ? '' : t;
    } finally {
      this.ended++;
      await this.setBusy(false);
    }
  }

  state(): Record<string, unknown> {
    return { models: this.models.length, busy: this.busy, status: this.status.textContent, requests: this.requests, ended: this.ended };
  }
}
