// The spatial structure of a model from its entity store: project, sites, buildings, storeys and
// spaces by aggregation, the elements they contain, and elements' own parts.

import { RelKind, type EntityStore } from '../formats/entityStore';

export interface StructureNode {
  id: number;
  type: string;
  name: string;
  children: StructureNode[];
}

export interface Structure {
  roots: StructureNode[];
  /** Parent of every id placed in the tree. */
  parent: Map<number, number>;
  /** Relating type object of each object (defined by type). */
  typeOf: Map<number, number>;
}

/** Label of an entity: its name, else its type. */
export function entityLabel(store: EntityStore, id: number): { type: string; name: string } {
  const i = store.indexOf(id);
  if (i < 0) return { type: '', name: `#${id}` };
  return { type: store.typeName(i), name: store.name(i) };
}

export function buildStructure(store: EntityStore, geometryIds?: Iterable<number>): Structure {
  const children = new Map<number, number[]>();
  const parent = new Map<number, number>();
  const typeOf = new Map<number, number>();
  const link = (from: number, to: number) => {
    // A child keeps its first parent, and a link that would close a cycle (a malformed file) is
    // left out.
    if (from === to || parent.has(to)) return;
    for (let at = from, guard = 0; parent.has(at) && guard < 256; guard++) {
      at = parent.get(at)!;
      if (at === to) return;
    }
    parent.set(to, from);
    let list = children.get(from);
    if (!list) children.set(from, (list = []));
    list.push(to);
  };
  // Aggregation first (the spatial skeleton), then containment, then nesting of parts.
  for (const kinds of [[RelKind.Aggregates], [RelKind.ContainedInSpatialStructure], [RelKind.Nests]]) {
    for (const g of store.relationships) {
      if (!kinds.includes(g.kind as never)) continue;
      for (const to of g.related) link(g.relating, to);
    }
  }
  for (const g of store.relationships) {
    if (g.kind !== RelKind.DefinesByType) continue;
    for (const o of g.related) if (!typeOf.has(o)) typeOf.set(o, g.relating);
  }

  const made = new Set<number>();
  const make = (id: number, depth: number): StructureNode => {
    const { type, name } = entityLabel(store, id);
    // A malformed file can relate objects in a cycle: each id is expanded once.
    const expand = depth <= 64 && !made.has(id);
    made.add(id);
    const kids = expand ? (children.get(id) ?? []).map((c) => make(c, depth + 1)) : [];
    return { id, type, name, children: kids };
  };
  const roots: StructureNode[] = [];
  const placed = new Set<number>();
  const visit = (n: StructureNode) => {
    placed.add(n.id);
    n.children.forEach(visit);
  };
  if (store.projectId !== 0) {
    const project = make(store.projectId, 0);
    visit(project);
    roots.push(project);
  }
  // Elements with geometry that no structure reaches still get a place in the tree.
  const loose: StructureNode[] = [];
  const candidates = geometryIds ?? representedIds(store);
  for (const id of candidates) {
    if (placed.has(id)) continue;
    let top = id;
    for (let guard = 0; parent.has(top) && guard < 64; guard++) top = parent.get(top)!;
    if (placed.has(top)) continue;
    const node = make(top, 0);
    visit(node);
    loose.push(node);
  }
  if (loose.length > 0) roots.push({ id: 0, type: '', name: 'Elements outside the structure', children: loose });
  return { roots, parent, typeOf };
}

/**
 * Types a model opens with hidden: spaces (volumes that rise through roofs and cover what is in
 * them) and openings (boxes in front of the windows and doors that fill them). They stay in the
 * tree, where their checkboxes show them.
 */
const HIDDEN_AT_START = new Set(['ifcspace', 'ifcopeningelement', 'ifcopeningstandardcase']);

/** The ids of the entities a model opens with hidden. */
export function hiddenAtStart(store: EntityStore): number[] {
  const hiddenType = store.typeNames.map((t) => HIDDEN_AT_START.has(t.toLowerCase()));
  const out: number[] = [];
  for (let i = 0; i < store.count; i++) if (hiddenType[store.typeIndex[i]!]) out.push(store.ids[i]!);
  return out;
}

function* representedIds(store: EntityStore): Iterable<number> {
  for (let i = 0; i < store.count; i++) if (store.hasRepresentation[i]) yield store.ids[i]!;
}

/** Every id in a node's subtree, the node included. */
export function subtreeIds(node: StructureNode, out: number[] = []): number[] {
  const stack = [node];
  while (stack.length > 0) {
    const n = stack.pop()!;
    if (n.id !== 0) out.push(n.id);
    for (const c of n.children) stack.push(c);
  }
  return out;
}

/** The ids from the top of the node's branch down to the node itself. */
export function pathTo(structure: Structure, id: number): number[] {
  const path = [id];
  for (let at = id, guard = 0; structure.parent.has(at) && guard < 64; guard++) {
    at = structure.parent.get(at)!;
    path.unshift(at);
  }
  return path;
}
