// A popup page ("?panel=popup&id=ID"): the content the main page described in "popup.ID.doc". The
// window is created hidden; once the content is drawn the page asks for it to be shown and focused.

import { errorText, type Ipc } from '../ipc';
import { onShared, sharedValues } from '../sharedState';
import { el } from '../ui/dom';
import { PropertiesPanel, readElementInfo } from '../ui/properties';

export const INSPECTION_POPUP = 'inspection';

export function popupDocKey(id: string): string {
  return `popup.${id}.doc`;
}

export class PopupPage {
  private readonly title = el('h1');
  private readonly content = el('div', { className: 'popup-content' });
  private readonly panel = new PropertiesPanel(this.content);
  private shown = false;
  kind = '';

  constructor(private readonly ipc: Ipc, private readonly id: string, host: HTMLElement) {
    host.replaceChildren(this.title, this.content);
    onShared(ipc, popupDocKey(id), (v) => this.draw(v));
    void this.start();
  }

  private async start(): Promise<void> {
    try {
      const shared = await sharedValues(this.ipc);
      this.draw(shared.get(popupDocKey(this.id)) ?? null);
    } catch (e) {
      this.panel.clear(errorText(e));
    }
  }

  private draw(doc: unknown): void {
    const d = doc && typeof doc === 'object' ? (doc as Record<string, unknown>) : null;
    this.kind = typeof d?.kind === 'string' ? d.kind : '';
    this.title.textContent = typeof d?.title === 'string' ? d.title : '';
    document.title = this.title.textContent ? `Ostrel — ${this.title.textContent}` : 'Ostrel';
    const info = this.kind === 'inspection' ? readElementInfo(d?.element) : null;
    if (info) this.panel.show(info);
    else this.panel.clear(d ? 'Nothing to show.' : 'This popup has been closed.');
    if (d && !this.shown) {
      this.shown = true;
      // Drawn: now the hidden window may show itself (a hidden view draws no animation frames, so
      // this waits for the layout only).
      setTimeout(() => void this.ipc.invoke('native_popup_open', { id: this.id }).catch(() => {}), 0);
    }
  }

  state(): Record<string, unknown> {
    return { kind: this.kind, title: this.title.textContent, text: this.content.innerText, shown: this.shown };
  }
}
