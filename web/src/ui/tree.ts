// The structure tree: project, sites, buildings, storeys and their elements. Rows are made when
// their parent is opened, so a storey of ten thousand elements costs nothing until it is looked at.

import { subtreeIds, type Structure, type StructureNode } from '../model/structure';
import { el } from './dom';

const MAX_ROWS = 2000;

export interface TreeHandlers {
  select(node: StructureNode): void;
  setVisible(node: StructureNode, visible: boolean): void;
  /** Whether the element of an id is hidden in the view (a row's checkbox shows it). */
  isHidden(id: number): boolean;
}

interface Row {
  node: StructureNode;
  li: HTMLLIElement;
  check: HTMLInputElement;
  toggle: HTMLButtonElement;
  list: HTMLUListElement | null;
  parent: Row | null;
}

export class StructureTree {
  private rows = new Map<number, Row>();
  private selected: Row | null = null;
  private byId = new Map<number, StructureNode>();
  /** Elements deleted by an edit: their rows stay out of the tree until the edit is undone. */
  private removed = new Set<number>();
  /** Names given by edits, shown in place of the model's. */
  private renamed = new Map<number, string>();

  constructor(
    private readonly container: HTMLElement,
    private readonly handlers: TreeHandlers,
  ) {}

  set(structure: Structure | null): void {
    this.container.replaceChildren();
    this.rows.clear();
    this.byId.clear();
    this.renamed.clear();
    this.selected = null;
    if (!structure) return;
    const index = (n: StructureNode) => {
      if (n.id !== 0 && !this.byId.has(n.id)) this.byId.set(n.id, n);
      n.children.forEach(index);
    };
    structure.roots.forEach(index);
    const ul = el('ul', { className: 'tree-root' });
    for (const root of structure.roots) {
      const r = this.row(root, null);
      r.check.checked = root.id === 0 || !this.handlers.isHidden(root.id);
      ul.append(r.li);
    }
    this.container.append(ul);
    // Open the skeleton down to the storeys.
    for (const root of structure.roots) if (root.id !== 0) this.openDown(this.rows.get(root.id)!, 3);
  }

  node(id: number): StructureNode | undefined {
    return this.byId.get(id);
  }

  /** The names of the nodes drawn so far (for tests and the status line). */
  labels(): string[] {
    return [...this.container.querySelectorAll('.tree-label')].map((e) => e.textContent ?? '');
  }

  private openDown(row: Row, depth: number): void {
    if (depth <= 0 || row.node.children.length === 0) return;
    this.open(row, true);
    for (const c of row.node.children) {
      const r = this.rows.get(c.id);
      if (r && c.children.length > 0 && isSpatial(c.type)) this.openDown(r, depth - 1);
    }
  }

  private row(node: StructureNode, parent: Row | null): Row {
    const check = el('input');
    check.type = 'checkbox';
    check.checked = true;
    check.title = 'Show or hide';
    const toggle = el('button', { className: 'tree-toggle', text: node.children.length ? '▸' : '' });
    toggle.disabled = node.children.length === 0;
    toggle.tabIndex = -1;
    const label = el('span', { className: 'tree-label', text: this.labelOf(node) });
    const type = el('span', { className: 'tree-type', text: node.name && node.type ? node.type : '' });
    const line = el('div', { className: 'tree-line' }, toggle, check, label, type);
    const li = el('li', {}, line);
    const row: Row = { node, li, check, toggle, list: null, parent };
    li.hidden = this.removed.has(node.id);
    if (node.id !== 0) this.rows.set(node.id, row);
    toggle.addEventListener('click', () => this.open(row, row.list === null || row.list.hidden));
    check.addEventListener('change', () => {
      this.cascade(row, check.checked);
      this.handlers.setVisible(node, check.checked);
    });
    label.addEventListener('click', () => this.handlers.select(node));
    label.addEventListener('dblclick', () => this.open(row, row.list === null || row.list.hidden));
    return row;
  }

  private cascade(row: Row, visible: boolean): void {
    if (!row.list) return;
    for (const li of row.list.children) {
      const c = li.querySelector('input');
      if (c) c.checked = visible;
    }
  }

  private open(row: Row, open: boolean): void {
    if (row.node.children.length === 0) return;
    if (open && row.list === null) {
      const ul = el('ul');
      const kids = row.node.children;
      for (const c of kids.slice(0, MAX_ROWS)) {
        const r = this.row(c, row);
        r.check.checked = row.check.checked && !this.handlers.isHidden(c.id);
        ul.append(r.li);
      }
      if (kids.length > MAX_ROWS) ul.append(el('li', { className: 'tree-more', text: `… ${kids.length - MAX_ROWS} more` }));
      row.li.append(ul);
      row.list = ul;
    }
    if (row.list) row.list.hidden = !open;
    row.toggle.textContent = open ? '▾' : '▸';
  }

  /** Marks the node of the id (opening its branch) and scrolls it into view. */
  select(id: number | null, path: number[] = []): void {
    this.selected?.li.firstElementChild?.classList.remove('selected');
    this.selected = null;
    if (id === null) return;
    for (const p of path) {
      const r = this.rows.get(p);
      if (r && p !== id) this.open(r, true);
    }
    const row = this.rows.get(id);
    if (!row) return;
    this.selected = row;
    const line = row.li.firstElementChild as HTMLElement;
    line.classList.add('selected');
    line.scrollIntoView?.({ block: 'nearest' });
  }

  /** Shows the hidden state of these ids in the rows drawn so far (rows drawn later ask for it). */
  showHidden(ids: Iterable<number>, hidden: boolean): void {
    for (const id of ids) {
      const row = this.rows.get(id);
      if (row) row.check.checked = !hidden;
    }
  }

  /** Shows the names edits gave (elements not listed show their model's name again). */
  setNames(names: ReadonlyMap<number, string>): void {
    const touched = new Set([...this.renamed.keys(), ...names.keys()]);
    this.renamed = new Map(names);
    for (const id of touched) {
      const row = this.rows.get(id);
      const label = row?.li.querySelector('.tree-label');
      if (row && label) label.textContent = this.labelOf(row.node);
    }
  }

  private labelOf(node: StructureNode): string {
    return this.renamed.get(node.id) ?? (node.name || node.type || `#${node.id}`);
  }

  /** Takes the rows of deleted elements out of the tree, or brings them back. */
  setRemoved(ids: Iterable<number>, removed: boolean): void {
    for (const id of ids) {
      if (removed) this.removed.add(id);
      else this.removed.delete(id);
      const row = this.rows.get(id);
      if (row) row.li.hidden = removed;
    }
  }

  subtree(node: StructureNode): number[] {
    return subtreeIds(node);
  }
}

function isSpatial(type: string): boolean {
  return /^Ifc(Site|Building|BuildingStorey|Facility|FacilityPart|Bridge|BridgePart|Road|RoadPart|Railway|RailwayPart|MarineFacility)$/.test(
    type,
  );
}
