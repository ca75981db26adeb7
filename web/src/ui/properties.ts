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
  constructor(private readonly container: HTMLElement) {}

  clear(text = 'Select an element to see its properties.'): void {
    this.container.replaceChildren(el('p', { className: 'hint', text }));
  }

  show(info: ElementInfo): void {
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
