// The Clash panel: two groups, a rule, Run, and the list of clashes found. Element names come from
// the model: they reach the page as text only.

import { countsText, DEFAULT_CLASH_SETTINGS, type ClashGroup, type ClashResult, type ClashRow, type ClashSettings } from '../clash';
import { el } from './dom';

export interface ClashPanelHooks {
  run: (settings: ClashSettings) => void;
  pick: (row: ClashRow) => void;
}

const KIND_NAMES = ['Clash', 'Clearance', 'Touch'];

function groupSelect(id: string): HTMLSelectElement {
  const s = el('select');
  s.id = id;
  s.append(el('option', { text: 'All elements' }), el('option', { text: 'The selection' }));
  s.options[0]!.value = 'all';
  s.options[1]!.value = 'selection';
  return s;
}

function numberInput(id: string, value: number, step: string): HTMLInputElement {
  const i = el('input');
  i.id = id;
  i.type = 'number';
  i.min = '0';
  i.step = step;
  i.value = String(value);
  return i;
}

export class ClashPanel {
  private readonly groupA = groupSelect('clash-group-a');
  private readonly groupB = groupSelect('clash-group-b');
  private readonly rule = el('select');
  private readonly tolerance = numberInput('clash-tolerance', DEFAULT_CLASH_SETTINGS.tolerance, '0.001');
  private readonly touching = el('input');
  private readonly clearance = numberInput('clash-clearance', DEFAULT_CLASH_SETTINGS.clearance, '0.01');
  private readonly runButton = el('button', { text: 'Run' });
  private readonly statusLine = el('p', { className: 'hint' });
  private readonly list = el('ol', { className: 'clash-list' });
  private readonly hardRow: HTMLElement;
  private readonly clearanceRow: HTMLElement;

  constructor(
    host: HTMLElement,
    private readonly hooks: ClashPanelHooks,
  ) {
    this.rule.id = 'clash-rule';
    this.rule.append(el('option', { text: 'Hard clashes' }), el('option', { text: 'Clearance' }));
    this.rule.options[0]!.value = 'hard';
    this.rule.options[1]!.value = 'clearance';
    this.touching.type = 'checkbox';
    this.touching.id = 'clash-touching';
    this.runButton.id = 'clash-run';
    this.hardRow = el(
      'div',
      {},
      el('label', { className: 'row' }, el('span', { text: 'Tolerance (m) ' }), this.tolerance),
      el('label', { className: 'row' }, this.touching, el('span', { text: ' also list touching' })),
    );
    this.clearanceRow = el('div', {}, el('label', { className: 'row' }, el('span', { text: 'Distance (m) ' }), this.clearance));
    this.clearanceRow.hidden = true;
    this.rule.addEventListener('change', () => this.showRule());
    this.runButton.addEventListener('click', () => this.hooks.run(this.settings()));
    host.replaceChildren(
      el('h2', { text: 'Clash' }),
      el('label', { className: 'row' }, el('span', { text: 'Group A ' }), this.groupA),
      el('label', { className: 'row' }, el('span', { text: 'Group B ' }), this.groupB),
      el('label', { className: 'row' }, el('span', { text: 'Rule ' }), this.rule),
      this.hardRow,
      this.clearanceRow,
      this.runButton,
      this.statusLine,
      this.list,
    );
  }

  private showRule(): void {
    const hard = this.rule.value !== 'clearance';
    this.hardRow.hidden = !hard;
    this.clearanceRow.hidden = hard;
  }

  settings(): ClashSettings {
    const num = (i: HTMLInputElement, fallback: number) => {
      const v = Number(i.value);
      return Number.isFinite(v) && v >= 0 ? v : fallback;
    };
    return {
      groupA: this.groupA.value as ClashGroup,
      groupB: this.groupB.value as ClashGroup,
      rule: this.rule.value === 'clearance' ? 'clearance' : 'hard',
      tolerance: num(this.tolerance, DEFAULT_CLASH_SETTINGS.tolerance),
      touching: this.touching.checked,
      clearance: num(this.clearance, DEFAULT_CLASH_SETTINGS.clearance),
    };
  }

  busy(text: string): void {
    this.runButton.disabled = true;
    this.statusLine.className = 'hint';
    this.statusLine.textContent = text;
  }

  error(text: string): void {
    this.runButton.disabled = false;
    this.statusLine.className = 'page-error';
    this.statusLine.textContent = text;
  }

  clear(): void {
    this.runButton.disabled = false;
    this.statusLine.className = 'hint';
    this.statusLine.textContent = '';
    this.list.replaceChildren();
  }

  show(result: ClashResult): void {
    this.runButton.disabled = false;
    this.statusLine.className = 'hint';
    this.statusLine.textContent = `${countsText(result.counts)} (${result.elements} elements tested)`;
    this.list.replaceChildren(
      ...result.rows.map((row) => {
        const name = (e: ClashRow['a']) => `${e.type || '#' + e.expressId}${e.name ? ' ' + e.name : ''}`;
        const li = el(
          'li',
          { className: `clash-row clash-kind-${row.kind}`, title: 'Select both elements and frame the contact' },
          el('span', { className: 'clash-kind', text: KIND_NAMES[row.kind] ?? 'Clash' }),
          el('span', { className: 'clash-measure', text: row.measure }),
          el('div', { className: 'clash-elements', text: `${name(row.a)} × ${name(row.b)}` }),
        );
        li.addEventListener('click', () => {
          for (const other of this.list.children) other.classList.remove('current');
          li.classList.add('current');
          this.hooks.pick(row);
        });
        return li;
      }),
    );
  }
}
