// A run's geometry diagnostics (the JSON record the streaming command replies) as a count and a
// list a person can read. The record comes from outside the page, so every field is checked.

export interface DiagnosticItem {
  label: string;
  count: number;
  /** The express id of the element concerned, when the item names one. */
  productId?: number;
}

export interface DiagnosticSummary {
  count: number;
  items: DiagnosticItem[];
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

const MISSING_RECORD = /^Entity #\d+ not found$/;

export function summarizeDiagnostics(record: unknown): DiagnosticSummary {
  const d = obj(record);
  const items: DiagnosticItem[] = [];
  for (const r of arr(d.failuresByReason)) {
    const e = obj(r);
    if (num(e.count) > 0) items.push({ label: `Boolean failure: ${text(e.reason) || 'unknown'}`, count: num(e.count) });
  }
  for (const r of arr(d.unsupportedItemsByType)) {
    const e = obj(r);
    const reason = text(e.reason);
    // Items left out because a record they name is not in the file (a file cut short) are counted
    // under the record's error: that is what to look for, not an unsupported kind.
    const label = MISSING_RECORD.test(reason) ? `Missing record: ${reason}` : `Unsupported item: ${reason || 'unknown'}`;
    if (num(e.count) > 0) items.push({ label, count: num(e.count) });
  }
  for (const r of arr(d.budgetRefusals)) {
    const e = obj(r);
    const id = num(e.productId);
    const what = [text(e.productType), text(e.budget)].filter(Boolean).join(', ');
    items.push({ label: `Work budget reached${what ? ` (${what})` : ''}`, count: 1, ...(id > 0 ? { productId: id } : {}) });
  }
  for (const r of arr(d.worstHosts)) {
    const e = obj(r);
    const failures = num(e.csgFailures);
    if (failures === 0) continue;
    const id = num(e.productId);
    const first = text(e.firstFailureLabel);
    items.push({
      label: `${text(e.ifcType) || 'Element'} #${id}: openings not cut${first ? ` (${first})` : ''}`,
      count: failures,
      ...(id > 0 ? { productId: id } : {}),
    });
  }
  const refusals = Math.max(num(d.totalBudgetRefusals), arr(d.budgetRefusals).length);
  const count = num(d.totalCsgFailures) + num(d.totalUnsupportedItems) + refusals;
  return { count, items };
}
