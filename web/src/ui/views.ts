// The saved views panel over the stored document of views: save the current view, comment, delete,
// apply. The document is loaded at start and followed through "bcf.document"; each change stores
// the whole document. A document that fails to load is shown with its error and never written
// over: the panel offers no change until a load succeeds.

import { errorText, type Ipc } from '../ipc';
import { BCF_DOCUMENT_KEY, onShared } from '../sharedState';
import {
  forStorage,
  newViewId,
  readDocument,
  utcNow,
  withComment,
  withoutView,
  withView,
  type SavedView,
  type Viewpoint,
  type ViewsDocument,
} from '../views/document';
import { el } from './dom';

export interface ViewsHooks {
  /** The current view, or null when there is nothing to save (no model). */
  capture(): Viewpoint | null;
  apply(view: SavedView): void;
  log(line: string): void;
}

export class ViewsPanel {
  private doc: ViewsDocument | null = null;
  private loadError: string | null = null;
  private saving: Promise<void> = Promise.resolve();
  private readonly list = el('div', { className: 'views-list' });
  private readonly note = el('p', { className: 'hint' });
  private readonly titleInput = el('input');
  private readonly authorInput = el('input');
  private readonly saveButton = el('button', { text: 'Save view' });
  /** Resolves once the first load has ended (tests, the test switch). */
  readonly loaded: Promise<void>;
  stores = 0;

  constructor(private readonly ipc: Ipc, private readonly host: HTMLElement, private readonly hooks: ViewsHooks) {
    this.titleInput.placeholder = 'Title of the view';
    this.titleInput.id = 'views-title';
    this.authorInput.placeholder = 'Your name (for comments)';
    this.authorInput.id = 'views-author';
    this.saveButton.id = 'views-save';
    this.saveButton.addEventListener('click', () => void this.saveView());
    this.authorInput.addEventListener('change', () => void this.setAuthor(this.authorInput.value.trim()));
    host.replaceChildren(
      el('h2', { text: 'Views' }),
      this.note,
      el('div', { className: 'views-new' }, this.authorInput, this.titleInput, this.saveButton),
      this.list,
    );
    onShared(ipc, BCF_DOCUMENT_KEY, (v) => {
      if (v === null) return;
      this.loadError = null;
      this.doc = readDocument(v);
      this.draw();
    });
    this.loaded = this.load();
  }

  get document(): ViewsDocument | null {
    return this.doc;
  }

  async load(): Promise<void> {
    try {
      const v = await this.ipc.invoke<unknown>('native_bcf_document_get', {});
      this.doc = readDocument(v);
      this.loadError = null;
    } catch (e) {
      this.doc = null;
      this.loadError = errorText(e);
      this.hooks.log(`[viewer] saved views could not be loaded: ${this.loadError}`);
    }
    this.draw();
  }

  private async store(next: ViewsDocument): Promise<void> {
    if (this.doc === null) return;
    const run = async () => {
      try {
        await this.ipc.invoke('native_bcf_document_set', { document: forStorage(next) });
        this.doc = next;
        this.stores++;
        this.note.textContent = '';
      } catch (e) {
        this.note.textContent = `The views could not be saved: ${errorText(e)}`;
      }
      this.draw();
    };
    // Changes are stored one after another, each over the last.
    this.saving = this.saving.then(run);
    await this.saving;
  }

  private async setAuthor(author: string): Promise<void> {
    if (!this.doc || !author || author === this.doc.author) return;
    await this.store({ ...this.doc, author });
  }

  async saveView(title?: string): Promise<SavedView | null> {
    if (!this.doc) return null;
    const viewpoint = this.hooks.capture();
    if (!viewpoint) {
      this.note.textContent = 'Open a model to save a view of it.';
      return null;
    }
    const t = (title ?? this.titleInput.value).trim() || `View ${this.doc.views.length + 1}`;
    const view: SavedView = { id: newViewId(), title: t, viewpoint, comments: [] };
    this.titleInput.value = '';
    await this.store(withView(this.doc, view));
    return view;
  }

  private async comment(view: SavedView, text: string): Promise<void> {
    if (!this.doc || !text.trim()) return;
    await this.store(withComment(this.doc, view.id, { author: this.doc.author, date: utcNow(), text: text.trim() }));
  }

  private draw(): void {
    const editable = this.doc !== null;
    this.saveButton.disabled = !editable;
    this.titleInput.disabled = !editable;
    this.authorInput.disabled = !editable;
    if (this.loadError !== null) {
      this.list.replaceChildren(el('p', { className: 'page-error', text: `The saved views could not be loaded: ${this.loadError}` }));
      return;
    }
    const doc = this.doc;
    if (!doc) return;
    this.authorInput.hidden = doc.author !== '';
    if (doc.views.length === 0) {
      this.list.replaceChildren(el('p', { className: 'hint', text: 'No saved views.' }));
      return;
    }
    this.list.replaceChildren(
      ...doc.views.map((v) => {
        const apply = el('button', { text: 'Apply' });
        apply.addEventListener('click', () => this.hooks.apply(v));
        const remove = el('button', { text: 'Delete' });
        remove.addEventListener('click', () => void (this.doc && this.store(withoutView(this.doc, v.id))));
        const input = el('input');
        input.placeholder = doc.author ? 'Comment' : 'Give your name above to comment';
        input.disabled = !doc.author;
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') void this.comment(v, input.value);
        });
        const comments = el(
          'ul',
          { className: 'views-comments' },
          ...v.comments.map((c) => el('li', {}, el('strong', { text: c.author || 'Anonymous' }), ` ${c.date.replace('T', ' ').replace('Z', ' UTC')}: ${c.text}`)),
        );
        const item = el('div', { className: 'views-item' }, el('div', { className: 'views-title', text: v.title }), apply, remove, comments, input);
        item.dataset.id = v.id;
        return item;
      }),
    );
  }

  state(): Record<string, unknown> {
    return { views: this.doc?.views.length ?? null, error: this.loadError, stores: this.stores, visible: !this.host.hidden };
  }
}
