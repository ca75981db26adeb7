// The Scans list of the side panel: per scan its name, its points, a progress bar with Cancel while
// it streams, and a button that removes it.

import type { Scan } from '../scans';
import { strideText } from '../scans';
import { el } from './dom';

export interface ScanListActions {
  cancel(scan: Scan): void;
  remove(scan: Scan): void;
}

interface Row {
  li: HTMLLIElement;
  count: HTMLSpanElement;
  bar: HTMLProgressElement;
  cancel: HTMLButtonElement;
}

export class ScanList {
  private readonly rows = new Map<number, Row>();

  constructor(
    private readonly section: HTMLElement,
    private readonly list: HTMLElement,
    private readonly actions: ScanListActions,
  ) {}

  add(scan: Scan): void {
    const count = el('span', { className: 'scan-count' });
    const bar = el('progress', { className: 'scan-bar' });
    const cancel = el('button', { className: 'scan-cancel', text: 'Cancel', title: 'Stop reading; the points read so far stay' });
    cancel.addEventListener('click', () => this.actions.cancel(scan));
    const close = el('button', { className: 'scan-close', text: '×', title: 'Remove this scan from the view' });
    close.addEventListener('click', () => this.actions.remove(scan));
    const li = el(
      'li',
      { className: 'scan-row', title: scan.path },
      el('div', { className: 'scan-head' }, el('span', { className: 'scan-name', text: scan.name }), close),
      count,
      el('div', { className: 'scan-progress' }, bar, cancel),
    );
    this.rows.set(scan.id, { li, count, bar, cancel });
    this.list.append(li);
    this.section.hidden = false;
    this.update(scan);
  }

  update(scan: Scan): void {
    const row = this.rows.get(scan.id);
    if (!row) return;
    const streaming = scan.state === 'streaming' || scan.state === 'opening';
    let text = `${scan.received.toLocaleString('en')} points`;
    if (streaming && scan.total > 0) text += ` of ${scan.total.toLocaleString('en')}`;
    if (scan.stride > 1) text += ` (${strideText(scan.stride)})`;
    if (scan.state === 'cancelled') text += ' · cancelled';
    if (scan.state === 'failed') text += ' · failed';
    row.count.textContent = text;
    row.bar.max = Math.max(scan.total, 1);
    row.bar.value = Math.min(scan.received, scan.total);
    row.bar.parentElement!.hidden = !streaming;
  }

  remove(scan: Scan): void {
    this.rows.get(scan.id)?.li.remove();
    this.rows.delete(scan.id);
    this.section.hidden = this.rows.size === 0;
  }

  /** The rows' texts (for tests). */
  labels(): string[] {
    return [...this.rows.values()].map((r) => `${r.li.querySelector('.scan-name')?.textContent ?? ''}: ${r.count.textContent ?? ''}`);
  }
}
