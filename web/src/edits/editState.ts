// The edit document the native side publishes under "native.edits", and the page's side of the
// deletion, undo and redo commands.
import type { Ipc } from '../ipc';

export const EDITS_KEY = 'native.edits';

export interface EditDocument {
  deleted: number[];
  undoDepth: number;
  redoDepth: number;
  revision: number;
  owner: string | null;
  request: { token: number; ids: number[] } | null;
  /** The edit snapshot as published (null until a document arrived). */
  snapshot: unknown;
}

/** The native side's answer to an edit made against an old revision. */
export const STALE_EDIT = 'The model changed in another panel. Retry the edit';

const ints = (v: unknown): number[] => (Array.isArray(v) ? v.filter((x): x is number => Number.isSafeInteger(x)) : []);
const count = (v: unknown): number => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : 0);

export function emptyDocument(): EditDocument {
  return { deleted: [], undoDepth: 0, redoDepth: 0, revision: 0, owner: null, request: null, snapshot: null };
}

/** Reads an edit document; what does not fit the shape is left out. */
export function readEditDocument(value: unknown): EditDocument {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return emptyDocument();
  const v = value as Record<string, unknown>;
  let request: EditDocument['request'] = null;
  if (v.request !== null && typeof v.request === 'object' && !Array.isArray(v.request)) {
    const r = v.request as Record<string, unknown>;
    if (Number.isSafeInteger(r.token)) request = { token: r.token as number, ids: ints(r.ids) };
  }
  return {
    deleted: ints(v.deleted),
    undoDepth: count(v.undoDepth),
    redoDepth: count(v.redoDepth),
    revision: count(v.revision),
    owner: typeof v.owner === 'string' ? v.owner : null,
    request,
    snapshot: v.snapshot !== null && typeof v.snapshot === 'object' && !Array.isArray(v.snapshot) ? v.snapshot : null,
  };
}

export type EditAction = 'delete' | 'undo' | 'redo';

/** The edit a key press asks for: Delete, Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y. */
export function editShortcut(e: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey?: boolean }): EditAction | null {
  if (e.altKey) return null;
  const mod = e.ctrlKey || e.metaKey;
  if (!mod && !e.shiftKey && e.key === 'Delete') return 'delete';
  if (mod && e.key.toLowerCase() === 'z') return e.shiftKey ? 'redo' : 'undo';
  if (mod && !e.shiftKey && e.key.toLowerCase() === 'y') return 'redo';
  return null;
}

/** The ids that became deleted and those that came back between two documents. */
export function deletedDelta(before: readonly number[], after: readonly number[]): { add: number[]; remove: number[] } {
  const was = new Set(before);
  const now = new Set(after);
  return { add: after.filter((id) => !was.has(id)), remove: before.filter((id) => !now.has(id)) };
}

export interface EditHooks {
  /** Elements (global ids) to take out of the view and the tree, or to bring back. */
  deleted(add: number[], remove: number[]): void;
  /** The undo and redo depths changed. */
  depths(undo: number, redo: number): void;
  /** A new revision of the edit document (the snapshot may have changed). */
  revised?(doc: EditDocument): void;
  log(line: string): void;
  error(text: string): void;
}

/** Follows the edit document and sends the page's edit commands. */
export class EditsController {
  private doc = emptyDocument();

  constructor(
    private readonly ipc: Ipc,
    private readonly hooks: EditHooks,
  ) {}

  get document(): EditDocument {
    return this.doc;
  }

  /** Takes a new edit document (a "native.edits" change, or a command's reply). */
  update(value: unknown): void {
    const next = readEditDocument(value);
    const delta = deletedDelta(this.doc.deleted, next.deleted);
    const depthsChanged = next.undoDepth !== this.doc.undoDepth || next.redoDepth !== this.doc.redoDepth;
    const revised = next.revision !== this.doc.revision || (next.snapshot !== null) !== (this.doc.snapshot !== null);
    this.doc = next;
    if (delta.add.length > 0 || delta.remove.length > 0) this.hooks.deleted(delta.add, delta.remove);
    if (depthsChanged) this.hooks.depths(next.undoDepth, next.redoDepth);
    if (revised) this.hooks.revised?.(next);
  }

  /**
   * Applies an edit to a copy of the published snapshot with its revision. An edit made against a
   * revision another panel has moved on from is made again on the new snapshot, a few times at
   * most. Resolves to null when applied, else to the reason it was not.
   */
  async applyEdit(edit: (snapshot: unknown) => { ok: true; snapshot: unknown } | { ok: false; error: string }): Promise<string | null> {
    for (let attempt = 0; ; attempt++) {
      const doc = this.doc;
      const next = edit(doc.snapshot);
      if (!next.ok) return next.error;
      try {
        this.update(await this.ipc.invoke('native_edit_apply', { revision: doc.revision, snapshot: next.snapshot }));
        return null;
      } catch (e) {
        const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
        if (text !== STALE_EDIT || attempt >= 3) return text;
        try {
          this.update(await this.ipc.invoke('native_edit_snapshot'));
        } catch (again) {
          return String(again);
        }
      }
    }
  }

  /** Reads the current document, as after opening a model. */
  async refresh(): Promise<void> {
    try {
      this.update(await this.ipc.invoke('native_edit_snapshot'));
    } catch (e) {
      this.hooks.log(`[edits] edit document unavailable: ${String(e)}`);
    }
  }

  /** Asks to delete the selection (global ids); the native side opens the confirmation. */
  async deleteIds(ids: number[]): Promise<void> {
    if (ids.length === 0) return;
    await this.run('native_delete_request', { ids });
  }

  undo(): Promise<void> {
    return this.doc.undoDepth > 0 ? this.run('native_edit_undo') : Promise.resolve();
  }

  redo(): Promise<void> {
    return this.doc.redoDepth > 0 ? this.run('native_edit_redo') : Promise.resolve();
  }

  private async run(command: string, args: Record<string, unknown> = {}): Promise<void> {
    try {
      await this.ipc.invoke(command, args);
    } catch (e) {
      this.hooks.error(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
    }
  }
}

/** The Name of a record text (its third attribute, when a quoted string), decoded loosely. */
export function recordName(text: string): string | null {
  const open = text.indexOf('(');
  if (open < 0) return null;
  let depth = 0;
  let index = 0;
  let start = open + 1;
  for (let i = open + 1; i < text.length; i++) {
    const c = text[i];
    if (c === "'") {
      const end = stringEnd(text, i + 1);
      if (end < 0) return null;
      i = end;
      continue;
    }
    if (c === '(') depth++;
    else if (c === ')') {
      if (depth === 0) return index === 2 ? unquote(text.slice(start, i)) : null;
      depth--;
    } else if (c === ',' && depth === 0) {
      if (index === 2) return unquote(text.slice(start, i));
      index++;
      start = i + 1;
    }
  }
  return null;
}

function stringEnd(text: string, from: number): number {
  for (let i = from; i < text.length; i++) {
    if (text[i] !== "'") continue;
    if (text[i + 1] === "'") {
      i++;
      continue;
    }
    return i;
  }
  return -1;
}

function unquote(raw: string): string | null {
  const t = raw.trim();
  if (t.length < 2 || t[0] !== "'" || t[t.length - 1] !== "'") return null;
  return t.slice(1, -1).replace(/''/g, "'");
}
