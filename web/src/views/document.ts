// The document of saved views that the native side stores whole: {"version": 1, "author", "views"}.
// A view is one topic: its id, title, viewpoint and comments. Viewpoints are in IFC world metres
// and name elements by GlobalId, so that a view outlives the session and the model's express ids.

export type Vec3 = [number, number, number];

export interface ViewCamera {
  position: Vec3;
  /** Unit length. */
  direction: Vec3;
  up: Vec3;
  /** Vertical, in degrees. */
  fieldOfView: number;
}

export interface ViewColor {
  /** "#rrggbb" */
  color: string;
  ids: string[];
}

export interface ClippingPlane {
  location: Vec3;
  /** The side this points to is hidden. */
  direction: Vec3;
}

/** An absent member means none. */
export interface Viewpoint {
  camera?: ViewCamera;
  selected?: string[];
  hidden?: string[];
  colors?: ViewColor[];
  clipping?: ClippingPlane[];
}

export interface ViewComment {
  author: string;
  /** ISO 8601, UTC. */
  date: string;
  text: string;
}

export interface SavedView {
  id: string;
  title: string;
  viewpoint: Viewpoint;
  comments: ViewComment[];
}

export interface ViewsDocument {
  version: 1;
  author: string;
  views: SavedView[];
}

export function emptyDocument(author = ''): ViewsDocument {
  return { version: 1, author, views: [] };
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function vec3(v: unknown): Vec3 | null {
  return Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === 'number' && Number.isFinite(x)) ? (v as Vec3) : null;
}

function strings(v: unknown): string[] | undefined {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined;
}

/** A viewpoint as stored; members that do not have their shape are left out (none). */
export function readViewpoint(v: unknown): Viewpoint {
  if (!isObject(v)) return {};
  const out: Viewpoint = {};
  if (isObject(v.camera)) {
    const c = v.camera;
    const position = vec3(c.position);
    const direction = vec3(c.direction);
    const up = vec3(c.up);
    const fov = c.fieldOfView;
    if (position && direction && up && typeof fov === 'number' && fov > 0 && fov < 180) {
      out.camera = { position, direction, up, fieldOfView: fov };
    }
  }
  const selected = strings(v.selected);
  if (selected) out.selected = selected;
  const hidden = strings(v.hidden);
  if (hidden) out.hidden = hidden;
  if (Array.isArray(v.colors)) {
    out.colors = v.colors
      .filter(isObject)
      .filter((c) => typeof c.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(c.color))
      .map((c) => ({ color: (c.color as string).toLowerCase(), ids: strings(c.ids) ?? [] }));
  }
  if (Array.isArray(v.clipping)) {
    out.clipping = v.clipping
      .filter(isObject)
      .map((p) => ({ location: vec3(p.location), direction: vec3(p.direction) }))
      .filter((p): p is ClippingPlane => p.location !== null && p.direction !== null);
  }
  return out;
}

/**
 * The document as the native side gave it (null: no document yet). The native side has checked
 * the members it relies on; what the page relies on beyond them is read tolerantly, and members
 * the page does not know stay as they are when the document is written back.
 */
export function readDocument(v: unknown): ViewsDocument {
  if (!isObject(v)) return emptyDocument();
  const views: SavedView[] = [];
  for (const raw of Array.isArray(v.views) ? v.views : []) {
    if (!isObject(raw) || typeof raw.id !== 'string' || typeof raw.title !== 'string') continue;
    const comments = (Array.isArray(raw.comments) ? raw.comments : [])
      .filter(isObject)
      .filter((c) => typeof c.text === 'string')
      .map((c) => ({ author: typeof c.author === 'string' ? c.author : '', date: typeof c.date === 'string' ? c.date : '', text: c.text as string }));
    views.push({ ...raw, id: raw.id, title: raw.title, viewpoint: isObject(raw.viewpoint) ? (raw.viewpoint as Viewpoint) : {}, comments });
  }
  return { ...v, version: 1, author: typeof v.author === 'string' ? v.author : '', views };
}

/** A new view id: a lower-case UUID. */
export function newViewId(random: () => string = () => crypto.randomUUID()): string {
  return random().toLowerCase();
}

export function withView(doc: ViewsDocument, view: SavedView): ViewsDocument {
  return { ...doc, views: [...doc.views, view] };
}

export function withoutView(doc: ViewsDocument, id: string): ViewsDocument {
  return { ...doc, views: doc.views.filter((v) => v.id !== id) };
}

export function withComment(doc: ViewsDocument, id: string, comment: ViewComment): ViewsDocument {
  return { ...doc, views: doc.views.map((v) => (v.id === id ? { ...v, comments: [...v.comments, comment] } : v)) };
}

/** Now as ISO 8601 UTC without milliseconds: "2026-12-15T05:00:00Z". */
export function utcNow(now: Date = new Date()): string {
  return now.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/**
 * The document as it is sent to be stored: every object's members in ascending order of their keys,
 * the order the native side keeps and writes them in, so that it can store the text as it comes
 * instead of rebuilding it.
 */
export function forStorage(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(forStorage);
  if (v !== null && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) out[k] = forStorage((v as Record<string, unknown>)[k]);
    return out;
  }
  return v;
}
