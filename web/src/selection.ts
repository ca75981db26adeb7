// The shared "selection" value that every view of the program follows. Ids are global: a model's
// id offset plus the element's express id.

export interface Selection {
  frameSeq: number;
  groupIds: number[];
  multi: number[];
  selectedFileModelId: string | null;
  selectedId: number | null;
}

export const SELECTION_KEY = 'selection';
export const HIDDEN_KEY = 'hidden.ids';
/** Elements hidden because of their type when the model opened (spaces, openings), not by a person. */
export const DEFAULT_HIDDEN_KEY = 'hidden.defaultIds';

export function emptySelection(frameSeq = 0): Selection {
  return { frameSeq, groupIds: [], multi: [], selectedFileModelId: null, selectedId: null };
}

const ids = (v: unknown): number[] => (Array.isArray(v) ? v.filter((x): x is number => Number.isSafeInteger(x)) : []);

/** Reads a selection value written by any view; what does not fit the shape is left out. */
export function readSelection(value: unknown): Selection {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return emptySelection();
  const v = value as Record<string, unknown>;
  const frameSeq = Number.isSafeInteger(v.frameSeq) ? (v.frameSeq as number) : 0;
  return {
    frameSeq,
    groupIds: ids(v.groupIds),
    multi: ids(v.multi),
    selectedFileModelId: typeof v.selectedFileModelId === 'string' ? v.selectedFileModelId : null,
    selectedId: Number.isSafeInteger(v.selectedId) ? (v.selectedId as number) : null,
  };
}

/**
 * The selection of one element (or of nothing when `id` is null). Asking to frame raises the
 * frame sequence, which tells every view to frame the selection once.
 */
export function selectOne(previous: Selection, id: number | null, modelId: string | null, frame: boolean): Selection {
  const frameSeq = previous.frameSeq + (frame ? 1 : 0);
  if (id === null) return emptySelection(frameSeq);
  return { frameSeq, groupIds: [], multi: [], selectedFileModelId: modelId, selectedId: id };
}
