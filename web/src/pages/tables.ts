// The tables page ("?panel=tables"): the open models' elements by type, name, GlobalId and storey,
// with a filter, sorting by any column, rows drawn only where they are seen, and a click that
// selects (and frames) the element in every view.

import { decodeEntityStore, type EntityStore } from '../formats/entityStore';
import { errorText, type Ipc } from '../ipc';
import { buildStructure } from '../model/structure';
import { emptySelection, readSelection, selectOne, SELECTION_KEY, type Selection } from '../selection';
import { MODELS_KEY, onShared, setShared, sharedValues } from '../sharedState';
import { el } from '../ui/dom';

export interface TableRow {
  /** Page id: the model's offset plus the express id. */
  id: number;
  modelId: string;
  type: string;
  name: string;
  globalId: string;
  storey: string;
}

export type Column = 'type' | 'name' | 'globalId' | 'storey';
export const COLUMNS: { key: Column; label: string }[] = [
  { key: 'type', label: 'Type' },
  { key: 'name', label: 'Name' },
  { key: 'globalId', label: 'GlobalId' },
  { key: 'storey', label: 'Storey' },
];

/** The elements of a model (entities with a representation), each with its storey. */
export function tableRows(store: EntityStore, offset: number, modelId: string): TableRow[] {
  const structure = buildStructure(store);
  const storeyOf = (id: number): string => {
    for (let at: number | undefined = structure.parent.get(id), guard = 0; at !== undefined && guard < 1024; at = structure.parent.get(at), guard++) {
      const i = store.indexOf(at);
      if (i >= 0 && store.typeName(i) === 'IFCBUILDINGSTOREY') return store.name(i) || `#${at}`;
    }
    return '';
  };
  const rows: TableRow[] = [];
  for (let i = 0; i < store.count; i++) {
    if (!store.hasRepresentation[i]) continue;
    const id = store.ids[i]!;
    const type = store.typeName(i);
    if (type === 'IFCPROJECT' || type === 'IFCSITE' || type === 'IFCBUILDING' || type === 'IFCBUILDINGSTOREY') continue;
    rows.push({ id: offset + id, modelId, type, name: store.name(i), globalId: store.globalId(i), storey: storeyOf(id) });
  }
  return rows;
}

/** Rows whose any column holds `filter` (case-insensitive), sorted by `column` (stable; ties by id). */
export function filterAndSort(rows: readonly TableRow[], filter: string, column: Column, ascending: boolean): TableRow[] {
  const f = filter.trim().toLowerCase();
  const kept = f ? rows.filter((r) => COLUMNS.some((c) => r[c.key].toLowerCase().includes(f))) : [...rows];
  const sign = ascending ? 1 : -1;
  kept.sort((a, b) => {
    const x = a[column];
    const y = b[column];
    return (x < y ? -1 : x > y ? 1 : 0) * sign || a.id - b.id;
  });
  return kept;
}

export const ROW_HEIGHT = 24;

/** The rows a window of `height` pixels scrolled to `top` shows, with a few beyond each edge. */
export function visibleRange(count: number, top: number, height: number, spare = 8): { start: number; end: number } {
  const start = Math.max(0, Math.floor(top / ROW_HEIGHT) - spare);
  const end = Math.min(count, Math.ceil((top + height) / ROW_HEIGHT) + spare);
  return { start, end: Math.max(start, end) };
}

interface ModelEntry {
  id: string;
  path: string;
  offset: number;
}

export class TablesPage {
  private rows: TableRow[] = [];
  private shown: TableRow[] = [];
  private column: Column = 'type';
  private ascending = true;
  private filter = '';
  private selection: Selection = emptySelection();
  private loaded = '';
  private readonly head = el('div', { className: 'table-head' });
  private readonly body = el('div', { className: 'table-body' });
  private readonly spacer = el('div', { className: 'table-spacer' });
  private readonly count = el('span', { className: 'table-count' });
  private readonly input = el('input');

  constructor(private readonly ipc: Ipc, host: HTMLElement) {
    this.input.type = 'search';
    this.input.id = 'tables-filter';
    this.input.placeholder = 'Filter';
    this.input.addEventListener('input', () => {
      this.filter = this.input.value;
      this.refresh();
    });
    this.body.append(this.spacer);
    this.body.addEventListener('scroll', () => this.drawRows());
    host.replaceChildren(el('div', { className: 'table-bar' }, this.input, this.count), this.head, this.body);
    host.classList.add('tables-page');
    onShared(ipc, MODELS_KEY, (v) => void this.load(v));
    onShared(ipc, SELECTION_KEY, (v) => {
      this.selection = readSelection(v);
      this.drawRows();
    });
    new ResizeObserver(() => this.drawRows()).observe(this.body);
    void this.start();
  }

  private async start(): Promise<void> {
    try {
      const shared = await sharedValues(this.ipc);
      this.selection = readSelection(shared.get(SELECTION_KEY));
      await this.load(shared.get(MODELS_KEY));
    } catch (e) {
      this.count.textContent = errorText(e);
    }
  }

  private async load(v: unknown): Promise<void> {
    const models: ModelEntry[] = (Array.isArray(v) ? v : []).filter(
      (m): m is ModelEntry => !!m && typeof m.id === 'string' && typeof m.path === 'string' && typeof m.offset === 'number',
    );
    const key = JSON.stringify(models.map((m) => [m.id, m.path]));
    if (key === this.loaded) return;
    this.loaded = key;
    const rows: TableRow[] = [];
    for (const m of models) {
      try {
        const store = decodeEntityStore(await this.ipc.invokeBytes('get_native_store', { path: m.path }));
        rows.push(...tableRows(store, m.offset, m.id));
      } catch (e) {
        this.count.textContent = `${m.path}: ${errorText(e)}`;
      }
    }
    if (key !== this.loaded) return;
    this.rows = rows;
    this.refresh();
  }

  private refresh(): void {
    this.shown = filterAndSort(this.rows, this.filter, this.column, this.ascending);
    this.count.textContent = `${this.shown.length.toLocaleString('en')} of ${this.rows.length.toLocaleString('en')} elements`;
    this.head.replaceChildren(
      ...COLUMNS.map((c) => {
        const h = el('button', { className: `cell col-${c.key}`, text: c.label + (c.key === this.column ? (this.ascending ? ' ▲' : ' ▼') : '') });
        h.addEventListener('click', () => {
          if (this.column === c.key) this.ascending = !this.ascending;
          else {
            this.column = c.key;
            this.ascending = true;
          }
          this.refresh();
        });
        return h;
      }),
    );
    this.spacer.style.height = `${this.shown.length * ROW_HEIGHT}px`;
    this.drawRows();
  }

  private drawRows(): void {
    const { start, end } = visibleRange(this.shown.length, this.body.scrollTop, this.body.clientHeight || 600);
    const selected = new Set([...(this.selection.selectedId !== null ? [this.selection.selectedId] : []), ...this.selection.multi]);
    const nodes: HTMLElement[] = [];
    for (let i = start; i < end; i++) {
      const r = this.shown[i]!;
      const row = el('div', { className: `table-row${selected.has(r.id) ? ' selected' : ''}` }, ...COLUMNS.map((c) => el('span', { className: `cell col-${c.key}`, text: r[c.key] })));
      row.style.top = `${i * ROW_HEIGHT}px`;
      row.dataset.id = String(r.id);
      row.addEventListener('click', () => void this.select(r));
      nodes.push(row);
    }
    this.spacer.replaceChildren(...nodes);
  }

  private async select(r: TableRow): Promise<void> {
    const next = selectOne(this.selection, r.id, r.modelId, true);
    this.selection = next;
    this.drawRows();
    try {
      await setShared(this.ipc, SELECTION_KEY, next);
    } catch (e) {
      this.count.textContent = errorText(e);
    }
  }

  state(): Record<string, unknown> {
    return { rows: this.rows.length, shown: this.shown.length, drawn: this.spacer.childElementCount };
  }
}
