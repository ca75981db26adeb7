// The deletion confirmation ("index.html?panel=edit-confirm"): how many elements the pending
// deletion removes, the first 20 by type and Name, and Delete / Cancel.
import { decodeEntityText } from '../formats/queries';
import type { Ipc } from '../ipc';
import { el } from '../ui/dom';
import { EDITS_KEY, readEditDocument, recordName } from './editState';

export const LISTED = 20;

interface ModelRange {
  path: string;
  offset: number;
  maxExpressId: number;
}

function modelsOf(value: unknown): ModelRange[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((m) => m && typeof m === 'object' && typeof m.path === 'string' && Number.isSafeInteger(m.offset))
    .map((m) => ({ path: m.path, offset: m.offset, maxExpressId: Number.isSafeInteger(m.maxExpressId) ? m.maxExpressId : 0 }));
}

/** One listed element: "IFCWALL #12 'Wall 7'"-like text parts. */
export interface ListedElement {
  id: number;
  type: string;
  name: string | null;
}

/** The type and Name of the first ids, read through the native entity text. */
export async function describe(ipc: Ipc, ids: number[], models: ModelRange[]): Promise<ListedElement[]> {
  const shown = ids.slice(0, LISTED);
  const out: ListedElement[] = shown.map((id) => ({ id, type: '', name: null }));
  const byModel = new Map<ModelRange, { local: number; slot: number }[]>();
  shown.forEach((id, slot) => {
    const m = models.find((r) => r.offset < id && id <= r.offset + r.maxExpressId + 1_000_000);
    if (!m) return;
    const list = byModel.get(m) ?? [];
    list.push({ local: id - m.offset, slot });
    byModel.set(m, list);
  });
  for (const [m, list] of byModel) {
    try {
      const texts = decodeEntityText(await ipc.invokeBytes('native_entity_text', { path: m.path, ids: list.map((l) => l.local) }));
      const byId = new Map(texts.map((t) => [t.id, t]));
      for (const l of list) {
        const t = byId.get(l.local);
        if (!t) continue;
        out[l.slot].type = t.keyword;
        out[l.slot].name = recordName(t.text);
      }
    } catch {
      // Created entities and unreadable records are listed by id alone.
    }
  }
  return out;
}

/** Renders the confirmation into `root` and wires its keys. */
export async function startConfirmPanel(ipc: Ipc, root: HTMLElement): Promise<void> {
  document.title = 'Delete';
  const state = (await ipc.invoke<Record<string, { value?: unknown }>>('shared_state_snapshot')) ?? {};
  const doc = readEditDocument(state[EDITS_KEY]?.value);
  const request = doc.request;
  const confirm = el('button', { text: 'Delete', className: 'danger' });
  const cancel = el('button', { text: 'Cancel' });
  const list = el('ul', { className: 'delete-list' });
  const summary = el('p');
  const error = el('p', { className: 'error' });
  error.hidden = true;
  root.replaceChildren(el('div', { className: 'edit-confirm' }, el('h2', { text: 'Delete elements' }), summary, list, error, el('div', { className: 'buttons' }, cancel, confirm)));
  if (!request) {
    summary.textContent = 'Nothing is waiting to be deleted.';
    confirm.disabled = true;
  } else {
    const n = request.ids.length;
    summary.textContent = `${n} element${n === 1 ? '' : 's'} will be deleted, with everything that depends on ${n === 1 ? 'it' : 'them'}.`;
    const listed = await describe(ipc, request.ids, modelsOf(state.models?.value));
    for (const e of listed) {
      list.append(el('li', {}, el('span', { className: 'type', text: e.type || 'Created element' }), ' ', el('span', { text: e.name ?? `#${e.id}` })));
    }
    if (n > LISTED) list.append(el('li', { className: 'more', text: `and ${n - LISTED} more` }));
  }
  const act = async (command: string, args: Record<string, unknown>) => {
    confirm.disabled = true;
    cancel.disabled = true;
    try {
      await ipc.invoke(command, args);
    } catch (e) {
      error.textContent = String(e);
      error.hidden = false;
      cancel.disabled = false;
    }
  };
  const doConfirm = () => (request ? act('native_delete_confirm', { token: request.token }) : Promise.resolve());
  const doCancel = () => act('native_delete_cancel', request ? { token: request.token } : {});
  confirm.addEventListener('click', () => void doConfirm());
  cancel.addEventListener('click', () => void doCancel());
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Delete' || e.key === 'Enter') {
      e.preventDefault();
      void doConfirm();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      void doCancel();
    }
  });
  (request ? confirm : cancel).focus();
}
