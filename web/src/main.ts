// Entry point of the page: the viewer, or with "?panel=" one of the auxiliary pages (settings,
// tables, export, a popup, the deletion confirmation).
import { startConfirmPanel } from './edits/confirmPanel';
import { nativeIpc } from './ipc';
import { ExportPage } from './pages/export';
import { PopupPage } from './pages/popup';
import { SettingsPage } from './pages/settings';
import { TablesPage } from './pages/tables';
import { Viewer } from './viewer';

interface Page {
  state(): Record<string, unknown>;
}

/** The auxiliary page the address asks for, or null for the viewer. */
function startPanel(): boolean {
  const params = new URLSearchParams(location.search);
  const panel = params.get('panel');
  const make: Record<string, (ipc: NonNullable<ReturnType<typeof nativeIpc>>, host: HTMLElement) => Page> = {
    settings: (ipc, host) => new SettingsPage(ipc, host),
    tables: (ipc, host) => new TablesPage(ipc, host),
    export: (ipc, host) => new ExportPage(ipc, host),
    popup: (ipc, host) => new PopupPage(ipc, params.get('id') ?? '', host),
  };
  if (panel === null || !(panel in make)) return false;
  const errors: string[] = [];
  window.addEventListener('error', (e) => errors.push(`error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => errors.push(`unhandled rejection: ${String(e.reason)}`));
  document.body.classList.add('panel-page');
  const host = document.createElement('div');
  host.id = 'panel';
  document.body.append(host);
  const ipc = nativeIpc();
  if (!ipc) {
    host.textContent = 'The native side is not reachable from this page.';
    return true;
  }
  const page = make[panel]!(ipc, host);
  window.__ostrelPage = { panel, errors, state: () => page.state(), page };
  return true;
}

function start(): void {
  if (new URLSearchParams(window.location.search).get('panel') === 'edit-confirm') {
    const ipc = nativeIpc();
    if (!ipc) {
      document.body.textContent = 'The native side is not reachable from this page.';
      return;
    }
    startConfirmPanel(ipc, document.body).catch((e) => {
      document.body.textContent = `The confirmation could not start: ${e instanceof Error ? e.message : String(e)}`;
    });
    return;
  }
  if (startPanel()) return;
  const errors: string[] = [];
  // Faults of the page itself are kept for the window tests beside the viewer's own messages.
  window.addEventListener('error', (e) => errors.push(`error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => errors.push(`unhandled rejection: ${String(e.reason)}`));
  try {
    const viewer = new Viewer(nativeIpc());
    for (const e of errors) viewer.probe.errors.push(e);
    errors.length = 0;
    window.addEventListener('error', (e) => viewer.probe.errors.push(`error: ${e.message}`));
    window.addEventListener('unhandledrejection', (e) => viewer.probe.errors.push(`unhandled rejection: ${String(e.reason)}`));
    window.__ostrelViewer = Object.assign(viewer.probe, { viewer });
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    console.error(`[viewer] error the viewer could not start: ${text}`);
    const box = document.getElementById('message');
    if (box) {
      box.textContent = `The viewer could not start: ${text}`;
      box.hidden = false;
    }
  }
}

declare global {
  interface Window {
    __ostrelPage?: { panel: string; errors: string[]; state: () => Record<string, unknown>; page: unknown };
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
