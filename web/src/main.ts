// Entry point of the viewer page.
import { startConfirmPanel } from './edits/confirmPanel';
import { nativeIpc } from './ipc';
import { Viewer } from './viewer';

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

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
