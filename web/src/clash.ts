// Clash runs of the open model: a session prepared on the native side for the elements of both
// groups, one rule run in it, and the records as rows (clashes first, deepest first). The page keeps
// at most one session and releases it before the next run and when the model goes.

import { decodePrepared, decodeRule, ClashKind, type ClashRecord, type PreparedSession } from './formats/clash';
import type { Ipc } from './ipc';

export type ClashGroup = 'all' | 'selection';
export type ClashRuleKind = 'hard' | 'clearance';

export interface ClashSettings {
  groupA: ClashGroup;
  groupB: ClashGroup;
  rule: ClashRuleKind;
  /** Metres. */
  tolerance: number;
  /** Also list elements that only touch (hard clashes). */
  touching: boolean;
  /** Metres: the distance a clearance rule asks for. */
  clearance: number;
}

export const DEFAULT_CLASH_SETTINGS: ClashSettings = {
  groupA: 'all',
  groupB: 'all',
  rule: 'hard',
  tolerance: 0.001,
  touching: false,
  clearance: 0.05,
};

export interface ClashModelRef {
  path: string;
  /** The view's render origin: points and boxes come back relative to it. */
  originShift: [number, number, number];
  /** Express ids of the selected elements. */
  selection: readonly number[];
}

export interface ElementLabel {
  expressId: number;
  type: string;
  name: string;
}

export interface ClashRow {
  a: ElementLabel;
  b: ElementLabel;
  kind: number;
  measure: string;
  record: ClashRecord;
}

export interface ClashResult {
  rows: ClashRow[];
  counts: { clash: number; clearance: number; touch: number };
  elements: number;
}

/** The page's words for a record's measure. */
export function measureText(r: ClashRecord): string {
  if (r.kind === ClashKind.Hard) return `${r.estimated ? '≈ ' : ''}${(-r.distance * 1000).toFixed(1)} mm`;
  if (r.kind === ClashKind.Clearance) return `gap ${(r.distance * 1000).toFixed(1)} mm`;
  return 'touching';
}

/** "2 clashes, 1 clearance, 3 touching", or "No clashes". */
export function countsText(c: ClashResult['counts']): string {
  const parts: string[] = [];
  if (c.clash > 0) parts.push(`${c.clash} ${c.clash === 1 ? 'clash' : 'clashes'}`);
  if (c.clearance > 0) parts.push(`${c.clearance} ${c.clearance === 1 ? 'clearance' : 'clearances'}`);
  if (c.touch > 0) parts.push(`${c.touch} touching`);
  return parts.length === 0 ? 'No clashes' : parts.join(', ');
}

/** Clashes first, deepest first; then clearances, nearest first; then touches; ties as listed. */
export function orderRecords(records: readonly ClashRecord[]): ClashRecord[] {
  const rank = (k: number) => (k === ClashKind.Hard ? 0 : k === ClashKind.Clearance ? 1 : 2);
  return records
    .map((r, i) => ({ r, i }))
    .sort((x, y) => rank(x.r.kind) - rank(y.r.kind) || (x.r.kind === ClashKind.Touch ? 0 : x.r.distance - y.r.distance) || x.i - y.i)
    .map((x) => x.r);
}

/** The group indexes of a rule: positions in the prepared session. An empty group B tests A within itself. */
export function ruleGroups(
  session: PreparedSession,
  settings: Pick<ClashSettings, 'groupA' | 'groupB'>,
  selection: readonly number[],
): { groupA: number[]; groupB: number[] } {
  const chosen = new Set(selection);
  const indexes = (g: ClashGroup) => {
    const out: number[] = [];
    session.elements.forEach((e, i) => {
      if (g === 'all' || chosen.has(e.expressId)) out.push(i);
    });
    return out;
  };
  const groupA = indexes(settings.groupA);
  const groupB = settings.groupA === settings.groupB ? [] : indexes(settings.groupB);
  return { groupA, groupB };
}

export class ClashRunner {
  private session: number | null = null;
  private running = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly hooks: { status: (text: string) => void; log: (line: string) => void },
  ) {}

  get busy(): boolean {
    return this.running;
  }

  /** Releases the page's session, if it holds one. */
  async release(): Promise<void> {
    const id = this.session;
    if (id === null) return;
    this.session = null;
    try {
      await this.ipc.invoke('native_clash_release', { sessionId: id });
    } catch (e) {
      this.hooks.log(`[clash] release of session ${id} failed: ${String(e)}`);
    }
  }

  async run(model: ClashModelRef, settings: ClashSettings, label: (expressId: number) => ElementLabel): Promise<ClashResult> {
    if (this.running) throw new Error('A clash run is already going.');
    const usesSelection = settings.groupA === 'selection' || settings.groupB === 'selection';
    if (usesSelection && model.selection.length === 0) throw new Error('Select the elements of the group first.');
    this.running = true;
    try {
      await this.release();
      this.hooks.status('Preparing…');
      const bothSelection = settings.groupA === 'selection' && settings.groupB === 'selection';
      const input: Record<string, unknown> = { path: model.path, originShift: model.originShift };
      if (bothSelection) input.include = [...model.selection];
      const t0 = Date.now();
      const prepared = decodePrepared(await this.ipc.invokeBytes('native_clash_prepare', { models: [input] }));
      this.session = prepared.session;
      this.hooks.log(`[clash] prepared session ${prepared.session}: ${prepared.elements.length} elements in ${Date.now() - t0} ms`);
      const { groupA, groupB } = ruleGroups(prepared, settings, model.selection);
      this.hooks.status('Testing…');
      const hard = settings.rule === 'hard';
      const bytes = await this.ipc.invokeBytes('native_clash_run_rule', {
        sessionId: prepared.session,
        groupA,
        groupB,
        mode: hard ? 0 : 1,
        tolerance: settings.tolerance,
        clearance: hard ? 0 : settings.clearance,
        reportTouch: hard && settings.touching,
      });
      const records = orderRecords(decodeRule(bytes, prepared.elements.length));
      const counts = { clash: 0, clearance: 0, touch: 0 };
      for (const r of records) {
        if (r.kind === ClashKind.Hard) counts.clash++;
        else if (r.kind === ClashKind.Clearance) counts.clearance++;
        else counts.touch++;
      }
      const rows = records.map((r) => ({
        a: label(prepared.elements[r.a]!.expressId),
        b: label(prepared.elements[r.b]!.expressId),
        kind: r.kind,
        measure: measureText(r),
        record: r,
      }));
      this.hooks.log(`[clash] rule: ${countsText(counts)}`);
      return { rows, counts, elements: prepared.elements.length };
    } finally {
      this.running = false;
    }
  }
}
