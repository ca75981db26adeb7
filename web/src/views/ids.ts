// GlobalIds and the page's element ids (a model's id offset plus the element's express id), over
// every open model, through each model's entity store.

import type { EntityStore } from '../formats/entityStore';

export interface IdModel {
  offset: number;
  store: EntityStore | null;
}

export interface Resolved {
  /** Page ids of the GlobalIds that an open model has, in the order listed. */
  ids: number[];
  /** How many GlobalIds were listed. */
  listed: number;
}

export class ElementIds {
  private byGlobalId: Map<string, number> | null = null;

  constructor(private readonly models: IdModel[]) {}

  private index(): Map<string, number> {
    if (this.byGlobalId) return this.byGlobalId;
    const map = new Map<string, number>();
    for (const m of this.models) {
      const s = m.store;
      if (!s) continue;
      for (let i = 0; i < s.count; i++) {
        const g = s.globalId(i);
        // The first model to name a GlobalId keeps it.
        if (g && !map.has(g)) map.set(g, m.offset + s.ids[i]!);
      }
    }
    this.byGlobalId = map;
    return map;
  }

  /** Page ids of GlobalIds; those no open model has are counted, not errors. */
  resolve(globalIds: readonly string[] | undefined): Resolved {
    const list = globalIds ?? [];
    const map = this.index();
    const ids: number[] = [];
    for (const g of list) {
      const id = map.get(g);
      if (id !== undefined) ids.push(id);
    }
    return { ids, listed: list.length };
  }

  /** GlobalIds of page ids, in the order given; ids without one are left out. */
  globalIdsOf(pageIds: Iterable<number>): string[] {
    const out: string[] = [];
    for (const id of pageIds) {
      const m = this.modelOf(id);
      if (!m?.store) continue;
      const i = m.store.indexOf(id - m.offset);
      if (i < 0) continue;
      const g = m.store.globalId(i);
      if (g) out.push(g);
    }
    return out;
  }

  private modelOf(id: number): IdModel | null {
    let best: IdModel | null = null;
    for (const m of this.models) {
      if (id >= m.offset && (best === null || m.offset > best.offset)) best = m;
    }
    return best;
  }
}
