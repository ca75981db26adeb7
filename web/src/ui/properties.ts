// The properties panel of the selected element.

import type { EditTarget } from '../edits/propertyEdits';
import { el } from './dom';

export interface PropertyGroup {
  title: string;
  rows: [string, string][];
  /** Per row: what editing its value changes (null or absent: not editable). */
  targets?: (EditTarget | null)[];
  /** Per row: the value shown is an edit of the file's. */
  edited?: boolean[];
}

/** Makes an edit; resolves to null when it was applied, else to why not (shown in the field). */
export type Editor = (target: EditTarget, text: string) => Promise<string | null>;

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

  /** Without an editor the panel is read-only. */
  constructor(
    private readonly container: HTMLElement,
    private readonly editor: Editor | null = null,
  ) {}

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
      const details = el('details', { className: 'prop-group' }, el('summary', { text: g.title }), table(g.rows, g, this.editor));
      details.open = true;
      parts.push(details);
    }
    this.container.replaceChildren(...parts);
  }
}

function table(rows: [string, string][], group: PropertyGroup | null = null, editor: Editor | null = null): HTMLTableElement {
  const t = el('table');
  rows.forEach(([k, v], i) => {
    const td = el('td', { text: v });
    const tr = el('tr', {}, el('th', { text: k }), td);
    if (group?.edited?.[i]) {
      tr.classList.add('edited');
      tr.title = 'Edited';
    }
    const target = group?.targets?.[i];
    if (editor && target) editable(td, v, target, editor);
    t.append(tr);
  });
  return t;
}

/** A value cell that turns into a field on a click: Enter makes the edit, Escape leaves it. */
function editable(td: HTMLTableCellElement, value: string, target: EditTarget, editor: Editor): void {
  td.classList.add('editable');
  td.title = 'Click to edit';
  let field: HTMLInputElement | null = null;
  let busy = false;
  const close = () => {
    field = null;
    td.replaceChildren(value);
  };
  td.addEventListener('click', () => {
    if (field) return;
    const input = el('input', { className: 'prop-input' });
    const problem = el('div', { className: 'field-error' });
    problem.hidden = true;
    input.value = value;
    field = input;
    td.replaceChildren(input, problem);
    input.focus();
    input.select();
    input.addEventListener('blur', () => {
      if (!busy && field === input) close();
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close();
      } else if (e.key === 'Enter' && !busy) {
        e.preventDefault();
        busy = true;
        input.disabled = true;
        void editor(target, input.value).then((error) => {
          busy = false;
          if (field !== input) return;
          input.disabled = false;
          if (error === null) {
            close();
            return;
          }
          // The value is refused: it stays in the field, marked, with the reason below it.
          input.classList.add('invalid');
          input.setCustomValidity(error);
          problem.textContent = error;
          problem.hidden = false;
          input.focus();
        });
      }
    });
    input.addEventListener('input', () => {
      input.classList.remove('invalid');
      input.setCustomValidity('');
      problem.hidden = true;
    });
  });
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
