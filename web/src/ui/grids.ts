// The grids popover: one checkbox per grid of the open model (all shown at first).

import type { Grid } from '../scene/grids';
import { el } from './dom';

export class GridsPopover {
  private readonly hidden = new Set<string>();

  constructor(private readonly host: HTMLElement, private readonly changed: () => void) {}

  isShown(key: string): boolean {
    return !this.hidden.has(key);
  }

  set(grids: readonly Grid[], message: string | null = null): void {
    this.hidden.clear();
    const rows: HTMLElement[] = [el('h2', { text: 'Grids' })];
    if (message) rows.push(el('p', { className: 'page-error', text: message }));
    if (grids.length === 0 && !message) rows.push(el('p', { className: 'hint', text: 'The model has no grids.' }));
    for (const g of grids) {
      const box = el('input');
      box.type = 'checkbox';
      box.checked = true;
      box.dataset.key = g.key;
      box.addEventListener('change', () => {
        if (box.checked) this.hidden.delete(g.key);
        else this.hidden.add(g.key);
        this.changed();
      });
      rows.push(el('label', { className: 'row' }, box, el('span', { text: `${g.label || 'Grid'} (${g.axes.length} axes)` })));
    }
    this.host.replaceChildren(...rows);
  }

  message(text: string): void {
    const p = this.host.querySelector('.page-error') ?? this.host.appendChild(el('p', { className: 'page-error' }));
    p.textContent = text;
  }
}
