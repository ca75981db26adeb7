// The page's side of the edits: the edit document, shortcuts, the deletion, undo and redo commands,
// and the deletion confirmation.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { deletedDelta, editShortcut, EditsController, readEditDocument, recordName } from '../src/edits/editState';
import { describe as describeIds, LISTED } from '../src/edits/confirmPanel';
import { FakeIpc } from './fakeIpc';
import { Writer } from './fixtures';

describe('edit document', () => {
  test('reads what fits the shape', () => {
    assert.deepEqual(readEditDocument(null), { deleted: [], undoDepth: 0, redoDepth: 0, revision: 0, owner: null, request: null });
    const doc = readEditDocument({ deleted: [3, 1.5, 'x', 4], undoDepth: 2, redoDepth: -1, revision: 7, owner: 'main', request: { token: 7, ids: [3, 4] } });
    assert.deepEqual(doc, { deleted: [3, 4], undoDepth: 2, redoDepth: 0, revision: 7, owner: 'main', request: { token: 7, ids: [3, 4] } });
    assert.equal(readEditDocument({ request: { ids: [1] } }).request, null);
  });

  test('shortcuts', () => {
    const key = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) =>
      editShortcut({ key, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
    assert.equal(key('Delete'), 'delete');
    assert.equal(key('z', { ctrlKey: true }), 'undo');
    assert.equal(key('Z', { ctrlKey: true, shiftKey: true }), 'redo');
    assert.equal(key('y', { ctrlKey: true }), 'redo');
    assert.equal(key('z', { metaKey: true }), 'undo');
    assert.equal(key('z'), null);
    assert.equal(key('Delete', { shiftKey: true }), null);
    assert.equal(key('z', { ctrlKey: true, altKey: true }), null);
  });

  test('deleted delta', () => {
    assert.deepEqual(deletedDelta([1, 2, 3], [2, 3, 4]), { add: [4], remove: [1] });
    assert.deepEqual(deletedDelta([], []), { add: [], remove: [] });
  });

  test('record names', () => {
    assert.equal(recordName("#30=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',#5,'Wall ''A'', (1)',$,$);"), "Wall 'A', (1)");
    assert.equal(recordName("#30=IFCWALL('g',#5,$,$);"), null);
    assert.equal(recordName("#30=IFCX('g',(1,2),'N');"), 'N');
    assert.equal(recordName('#30=IFCX(1);'), null);
    assert.equal(recordName("#30=IFCX('open"), null);
  });
});

describe('edits controller', () => {
  test('follows the document and sends the commands', async () => {
    const events: string[] = [];
    const ipc = new FakeIpc({
      native_edit_snapshot: () => ({ deleted: [5], undoDepth: 1, redoDepth: 0, revision: 3, owner: null, request: null }),
      native_delete_request: () => null,
      native_edit_undo: () => null,
      native_edit_redo: () => {
        throw 'The model changed in another panel. Retry the edit';
      },
    });
    const c = new EditsController(ipc, {
      deleted: (add, remove) => events.push(`deleted +${add} -${remove}`),
      depths: (u, r) => events.push(`depths ${u} ${r}`),
      log: (line) => events.push(line),
      error: (text) => events.push(`error ${text}`),
    });
    await c.refresh();
    assert.deepEqual(events, ['deleted +5 -', 'depths 1 0']);
    c.update({ deleted: [5, 6], undoDepth: 2, redoDepth: 0 });
    c.update({ deleted: [6], undoDepth: 1, redoDepth: 1 });
    assert.deepEqual(events.slice(2), ['deleted +6 -', 'depths 2 0', 'deleted + -5', 'depths 1 1']);
    await c.deleteIds([]);
    assert.equal(ipc.count('native_delete_request'), 0);
    await c.deleteIds([6, 7]);
    assert.deepEqual(ipc.calls.at(-1), { command: 'native_delete_request', args: { ids: [6, 7] } });
    await c.undo();
    assert.equal(ipc.count('native_edit_undo'), 1);
    await c.redo();
    assert.equal(events.at(-1), 'error The model changed in another panel. Retry the edit');
    c.update({ deleted: [6], undoDepth: 0, redoDepth: 0 });
    await c.undo();
    assert.equal(ipc.count('native_edit_undo'), 1);  // nothing to undo: no call
  });
});

describe('deletion confirmation', () => {
  test('lists types and names of the first elements by model', async () => {
    const text = (id: number, keyword: string, rec: string) => {
      const bytes = new TextEncoder().encode(rec);
      return { id, keyword, bytes };
    };
    const ipc = new FakeIpc({
      native_entity_text: (args: { path: string; ids: number[] }) => {
        const known = new Map([
          [20, text(20, 'IFCWALL', "#20=IFCWALL('g',$,'Wall 7',$);")],
          [30, text(30, 'IFCOPENINGELEMENT', "#30=IFCOPENINGELEMENT('g',$,$,$);")],
        ]);
        const rows = args.ids.map((id) => known.get(id)).filter((r) => r !== undefined);
        const w = new Writer().u32(rows.length);
        for (const r of rows) w.u32(r!.id).u64(0).u32(r!.bytes.length).text(r!.keyword).raw(r!.bytes);
        assert.equal(args.path, '/a.ifc');
        return w.buffer();
      },
    });
    const models = [{ path: '/a.ifc', offset: 0, maxExpressId: 100 }];
    const listed = await describeIds(ipc, [20, 30, 1_000_050, 5_000_000], models);
    assert.deepEqual(listed, [
      { id: 20, type: 'IFCWALL', name: 'Wall 7' },
      { id: 30, type: 'IFCOPENINGELEMENT', name: null },
      { id: 1_000_050, type: '', name: null },
      { id: 5_000_000, type: '', name: null },
    ]);
    const many = Array.from({ length: 50 }, (_, i) => i + 1);
    assert.equal((await describeIds(ipc, many, models)).length, LISTED);
  });
});
