// The properties panel of the selected element.

import { el } from './dom';

export interface PropertyGroup {
  title: string;
  rows: [string, string][];
}

export interface ElementInfo {
  expressId: number;
  type: string;
  globalId: string;
  name: string;
  groups: PropertyGroup[];
  note?: string;
}

export class PropertiesPanel {
  /** What the panel shows, for its pop-out. */
  current: ElementInfo | null = null;

  constructor(private readonly container: HTMLElement) {}

  clear(text = 'Select an element to see its properties.'): void {
    this.current = null;
    this.container.replaceChildren(el('p', { className: 'hint', text }));
  }

  show(info: ElementInfo): void {
    this.current = info;
    const head = el(
      'div',
      { className: 'prop-head' },
      el('div', { className: 'prop-type', text: info.type || 'Element' }),
      el('div', { className: 'prop-name', text: info.name || `#${info.expressId}` }),
    );
    const ident = table([
      ['GlobalId', info.globalId],
      ['Express id', `#${info.expressId}`],
    ]);
    ident.classList.add('prop-ident');
    const parts: Node[] = [head, ident];
    if (info.note) parts.push(el('p', { className: 'hint', text: info.note }));
    for (const g of info.groups) {
      const details = el('details', { className: 'prop-group' }, el('summary', { text: g.title }), table(g.rows));
      details.open = true;
      parts.push(details);
    }
    this.container.replaceChildren(...parts);
  }
}

function table(rows: [string, string][]): HTMLTableElement {
  const t = el('table');
  for (const [k, v] of rows) t.append(el('tr', {}, el('th', { text: k }), el('td', { text: v })));
  return t;
}

/** An element's information as a popup document carries it; null when it lacks the shape. */
export function readElementInfo(v: unknown): ElementInfo | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.expressId !== 'number') return null;
  const str = (x: unknown) => (typeof x === 'string' ? x : '');
  const groups: PropertyGroup[] = [];
  for (const g of Array.isArray(o.groups) ? o.groups : []) {
    if (!g || typeof g !== 'object' || !Array.isArray(g.rows)) continue;
    const rows = (g.rows as unknown[])
      .filter((r): r is unknown[] => Array.isArray(r) && r.length === 2)
      .map((r) => [str(r[0]), str(r[1])] as [string, string]);
    groups.push({ title: str(g.title), rows });
  }
  const info: ElementInfo = { expressId: o.expressId, type: str(o.type), globalId: str(o.globalId), name: str(o.name), groups };
  if (typeof o.note === 'string') info.note = o.note;
  return info;
}
