// The shared state every web view of the program sees: a snapshot at start, then one change event
// per changed key ("shared-state://changed" with its key and new value).

import type { Ipc } from './ipc';

export const CHANGED_EVENT = 'shared-state://changed';

/** The values of the shared keys (id sets as arrays). */
export async function sharedValues(ipc: Ipc): Promise<Map<string, unknown>> {
  const snapshot = await ipc.invoke<Record<string, { value?: unknown }> | null>('shared_state_snapshot', {});
  const out = new Map<string, unknown>();
  for (const [key, entry] of Object.entries(snapshot ?? {})) out.set(key, entry?.value ?? null);
  return out;
}

/** Calls `fn` with the new value each time `key` changes; returns the unsubscribe function. */
export function onShared(ipc: Ipc, key: string, fn: (value: unknown) => void): () => void {
  return ipc.listen(CHANGED_EVENT, (change) => {
    if (change && typeof change === 'object' && change.key === key && 'value' in change) fn(change.value);
  });
}

export function setShared(ipc: Ipc, key: string, value: unknown): Promise<unknown> {
  return ipc.invoke('shared_state_set', { key, value });
}

/** The key the settings page bumps after a change that the native side does not publish itself. */
export const SETTINGS_REV_KEY = 'renderer.settings.rev';
export const SETTINGS_KEY = 'renderer.settings';
export const SETTINGS_SECTION_KEY = 'settings.section';
export const BCF_DOCUMENT_KEY = 'bcf.document';
export const LOCALE_KEY = 'locale';
export const MODELS_KEY = 'models';
export const EXPORT_REQUEST_KEY = 'export.window.request';
export const EXPORT_STATUS_KEY = 'export.window.status';

/** The interface language as the native side keeps it: the primary subtag of the page's language. */
export function primaryLanguage(tag: string | undefined): string {
  const primary = (tag ?? '').split(/[-_]/)[0]?.toLowerCase() ?? '';
  return /^[a-z]{2,3}$/.test(primary) ? primary : 'en';
}
