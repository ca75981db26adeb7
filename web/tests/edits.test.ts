// The page's side of the edits: the edit document, shortcuts, the deletion, undo and redo commands,
// and the deletion confirmation.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { deletedDelta, editShortcut, EditsController, readEditDocument, recordName, STALE_EDIT } from '../src/edits/editState';
import {
  attributeMutation, defaultSnapshot, displayValue, elementEdits, modelMutations, nameEdits, nominalKind, parseTyped, propertyKey, propertyKind,
  propertyMutation, ValueKindCode, withMutation,
} from '../src/edits/propertyEdits';
import { withEdits } from '../src/model/elementInfo';
import { parseStepRecord } from '../src/model/step';
import { describe as describeIds, LISTED } from '../src/edits/confirmPanel';
import { FakeIpc } from './fakeIpc';
import { Writer } from './fixtures';

describe('edit document', () => {
  test('reads what fits the shape', () => {
    assert.deepEqual(readEditDocument(null), { deleted: [], undoDepth: 0, redoDepth: 0, revision: 0, owner: null, request: null, snapshot: null });
    const doc = readEditDocument({ deleted: [3, 1.5, 'x', 4], undoDepth: 2, redoDepth: -1, revision: 7, owner: 'main', request: { token: 7, ids: [3, 4] }, snapshot: [] });
    assert.deepEqual(doc, { deleted: [3, 4], undoDepth: 2, redoDepth: 0, revision: 7, owner: 'main', request: { token: 7, ids: [3, 4] }, snapshot: null });
    assert.deepEqual(readEditDocument({ snapshot: { overlays: {} } }).snapshot, { overlays: {} });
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

describe('property and attribute edits', () => {
  const nominal = (text: string) => parseStepRecord(`#1=IFCPROPERTYSINGLEVALUE('P',$,${text},$);`)!.attributes[2];

  test('the kind of a single value follows its nominal value', () => {
    const cases: [string, number, string | null][] = [
      ['IFCLENGTHMEASURE(2.)', ValueKindCode.Real, 'IFCLENGTHMEASURE'],
      ['IFCAREAMEASURE(4.)', ValueKindCode.Real, 'IFCAREAMEASURE'],  // a measure is real even when integral
      ['IFCPOSITIVERATIOMEASURE(1.)', ValueKindCode.Real, 'IFCPOSITIVERATIOMEASURE'],
      ['IFCINTEGER(3)', ValueKindCode.Integer, 'IFCINTEGER'],
      ['IFCCOUNTMEASURE(2.5)', ValueKindCode.Integer, 'IFCCOUNTMEASURE'],
      ['IFCREAL(3.)', ValueKindCode.Real, 'IFCREAL'],
      ['IFCLABEL(3)', ValueKindCode.Integer, 'IFCLABEL'],
      ['IFCBOOLEAN(.T.)', ValueKindCode.Boolean, 'IFCBOOLEAN'],
      ['IFCLOGICAL(.U.)', ValueKindCode.Logical, 'IFCLOGICAL'],
      ["IFCLABEL('REI 60')", ValueKindCode.Other, 'IFCLABEL'],
      ["IfcText('x')", ValueKindCode.Other, 'IFCTEXT'],
      ['2.5', ValueKindCode.Real, null],
      ['7', ValueKindCode.Integer, null],
      ['.F.', ValueKindCode.Boolean, null],
      ['.X.', ValueKindCode.Logical, null],
      ['$', ValueKindCode.Other, null],
    ];
    for (const [text, kind, valueType] of cases) assert.deepEqual(nominalKind(nominal(text)), { kind, valueType }, text);
  });

  test('typed texts are read by the kind, bad ones refused', () => {
    const cases: [string, number, unknown][] = [
      [' 2.5 ', ValueKindCode.Real, 2.5],
      ['-1e3', ValueKindCode.Real, -1000],
      ['.5', ValueKindCode.Real, 0.5],
      ['abc', ValueKindCode.Real, 'Enter a number'],
      ['0x10', ValueKindCode.Real, 'Enter a number'],
      ['Infinity', ValueKindCode.Real, 'Enter a number'],
      ['1e999', ValueKindCode.Real, 'Enter a number'],
      ['', ValueKindCode.Real, 'Enter a number'],
      ['12', ValueKindCode.Integer, 12],
      ['1.5', ValueKindCode.Integer, 'Enter a whole number'],
      ['99999999999999999999', ValueKindCode.Integer, 'Enter a whole number'],
      ['FALSE', ValueKindCode.Boolean, false],
      ['.t.', ValueKindCode.Boolean, true],
      ['unknown', ValueKindCode.Boolean, 'Enter true or false'],
      ['unknown', ValueKindCode.Logical, null],
      ['maybe', ValueKindCode.Logical, 'Enter true, false or unknown'],
      [' REI 90 ', ValueKindCode.Other, ' REI 90 '],
      ['', ValueKindCode.Other, ''],
    ];
    for (const [text, kind, want] of cases) {
      const got = parseTyped(text, kind);
      assert.deepEqual(got, typeof want === 'string' && kind !== ValueKindCode.Other ? { ok: false, error: want } : { ok: true, value: want }, `${kind} ${text}`);
    }
  });

  test('a mutation lands in a copy of the snapshot, in its model’s log', () => {
    const base = { ...defaultSnapshot(), overlays: { m1: JSON.stringify({ modelId: 'm1', mutations: [{ type: 'DELETE_ENTITY', entityId: 9 }] }) } };
    const frozen = JSON.stringify(base);
    const m = propertyMutation('m0', 57, 'Pset_WallCommon', 'FireRating', 'REI 90', 0);
    const r = withMutation(base, m);
    assert.ok(r.ok);
    assert.equal(JSON.stringify(base), frozen);  // the published snapshot is left as it was
    const overlays = r.snapshot.overlays as Record<string, string>;
    assert.equal(overlays.m1, base.overlays.m1);
    assert.deepEqual(JSON.parse(overlays.m0!), { modelId: 'm0', mutations: [m] });
    const a = attributeMutation('m0', 57, 'Name', 'Wall X');
    const r2 = withMutation(r.snapshot, a);
    assert.ok(r2.ok);
    assert.deepEqual(modelMutations(r2.snapshot, 'm0').map((x: any) => x.type), ['UPDATE_PROPERTY', 'UPDATE_ATTRIBUTE']);
    // Without a published snapshot the default one, with every mirror the native side checks.
    const fresh = withMutation(null, m);
    assert.ok(fresh.ok);
    assert.deepEqual(Object.keys(fresh.snapshot).sort(), Object.keys(defaultSnapshot()).sort());
    // A log that no longer reads is not overwritten.
    assert.deepEqual(withMutation({ ...defaultSnapshot(), overlays: { m0: '{oops' } }, m), {
      ok: false,
      error: 'The model’s edit log cannot be read; the edit was not made',
    });
  });

  test('an element’s edits: the last value of each, shown and marked', () => {
    let snap: unknown = defaultSnapshot();
    const add = (m: ReturnType<typeof propertyMutation>) => {
      const r = withMutation(snap, m);
      assert.ok(r.ok);
      snap = r.snapshot;
    };
    add(propertyMutation('m0', 57, 'Pset_WallCommon', 'FireRating', 'REI 90', 0));
    add(propertyMutation('m0', 57, 'Pset_WallCommon', 'FireRating', 'REI 120', 0));
    add(propertyMutation('m0', 57, 'Pset_WallCommon', 'Width', 0.30000000000000004, 1));
    add(propertyMutation('m0', 68, 'Pset_WallCommon', 'FireRating', 'other wall', 0));
    add(attributeMutation('m0', 57, 'Name', 'Wall X'));
    const edits = elementEdits(snap, 'm0', 57);
    assert.deepEqual([...edits.properties], [
      [propertyKey('Pset_WallCommon', 'FireRating'), 'REI 120'],
      [propertyKey('Pset_WallCommon', 'Width'), 0.30000000000000004],
    ]);
    assert.deepEqual([...edits.attributes], [['Name', 'Wall X']]);
    assert.equal(elementEdits(snap, 'm1', 57).properties.size, 0);

    const info = withEdits(
      {
        expressId: 57, type: 'IfcWall', globalId: 'g', name: 'South wall',
        groups: [
          { title: 'Attributes', rows: [['GlobalId', 'g'], ['Name', 'South wall']], targets: [null, { kind: 'attribute', name: 'Name' }] },
          {
            title: 'Pset_WallCommon',
            rows: [['FireRating', 'REI 60'], ['Width', '0.2'], ['IsExternal', 'true']],
            targets: [
              { kind: 'property', setId: 178, setName: 'Pset_WallCommon', name: 'FireRating' },
              { kind: 'property', setId: 178, setName: 'Pset_WallCommon', name: 'Width' },
              { kind: 'property', setId: 178, setName: 'Pset_WallCommon', name: 'IsExternal' },
            ],
          },
        ],
      },
      edits,
    );
    assert.equal(info.name, 'Wall X');
    assert.deepEqual(info.groups.map((g) => [g.rows, g.edited]), [
      [[['GlobalId', 'g'], ['Name', 'Wall X']], [false, true]],
      [[['FireRating', 'REI 120'], ['Width', '0.3'], ['IsExternal', 'true']], [true, true, false]],
    ]);
    assert.equal(displayValue(null), 'unknown');
    assert.deepEqual([...nameEdits(snap, 'm0')], [[57, 'Wall X']]);
    assert.equal(nameEdits(snap, 'm1').size, 0);
  });

  test('the kind is read from the property’s record in its set', async () => {
    const records: Record<number, string> = {
      178: "#178=IFCPROPERTYSET('g',#11,'Pset_WallCommon',$,(#176,#175,#174));",
      174: "#174=IFCPROPERTYLISTVALUE('Layers',$,(IFCLABEL('a')),$);",
      175: "#175=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('REI 60'),$);",
      176: "#176=IFCPROPERTYSINGLEVALUE('Width',$,IFCPOSITIVELENGTHMEASURE(0.2),$);",
      190: "#190=IFCELEMENTQUANTITY('g',#11,'Qto',$,$,(#192));",
    };
    const ipc = new FakeIpc({
      native_entity_text: (args: { path: string; ids: number[] }) => {
        const w = new Writer().u32(args.ids.length);
        for (const id of args.ids) {
          const bytes = new TextEncoder().encode(records[id] ?? '');
          w.u32(id).u64(0).u32(bytes.length).text('X').raw(bytes);
        }
        return w.buffer();
      },
    });
    assert.deepEqual(await propertyKind(ipc, '/a.ifc', 178, 'Width'), { kind: ValueKindCode.Real, valueType: 'IFCPOSITIVELENGTHMEASURE' });
    assert.deepEqual(await propertyKind(ipc, '/a.ifc', 178, 'FireRating'), { kind: ValueKindCode.Other, valueType: 'IFCLABEL' });
    assert.deepEqual(await propertyKind(ipc, '/a.ifc', 178, 'Layers'), { error: 'Only single values can be edited here' });
    assert.deepEqual(await propertyKind(ipc, '/a.ifc', 178, 'Gone'), { error: 'The property Gone is no longer in its set' });
    assert.deepEqual(await propertyKind(ipc, '/a.ifc', 190, 'Length'), { error: 'This property set cannot be edited here' });
  });

  test('an edit is applied with the revision seen, and made again on a newer snapshot when stale', async () => {
    const applied: { revision: number; snapshot: any }[] = [];
    let current = { deleted: [], undoDepth: 0, redoDepth: 0, revision: 4, owner: null, request: null, snapshot: defaultSnapshot() };
    const other = withMutation(current.snapshot, attributeMutation('m0', 68, 'Name', 'by another panel'));
    assert.ok(other.ok);
    const ipc = new FakeIpc({
      native_edit_apply: (args: { revision: number; snapshot: any }) => {
        applied.push(args);
        if (args.revision !== current.revision) throw STALE_EDIT;
        current = { ...current, revision: current.revision + 1, undoDepth: current.undoDepth + 1, snapshot: args.snapshot };
        return current;
      },
      native_edit_snapshot: () => current,
    });
    const revised: number[] = [];
    const c = new EditsController(ipc, { deleted: () => {}, depths: () => {}, revised: (d) => revised.push(d.revision), log: () => {}, error: () => {} });
    await c.refresh();
    // Another panel edits first: this view still holds revision 4.
    current = { ...current, revision: 5, undoDepth: 1, snapshot: other.snapshot as any };
    const m = propertyMutation('m0', 57, 'Pset_WallCommon', 'FireRating', 'REI 90', 0);
    assert.equal(await c.applyEdit((s) => withMutation(s, m)), null);
    assert.deepEqual(applied.map((a) => a.revision), [4, 5]);
    // The retry kept the other panel's edit and added this one.
    assert.deepEqual(modelMutations(applied[1]!.snapshot, 'm0').map((x: any) => x.type), ['UPDATE_ATTRIBUTE', 'UPDATE_PROPERTY']);
    assert.deepEqual(revised, [4, 5, 6]);
    assert.equal(c.document.undoDepth, 2);
    // Refusals other than a stale revision come back as they are, without a retry.
    ipc.handlers.native_edit_apply = () => {
      throw 'Edit values must be finite numbers';
    };
    const before = ipc.count('native_edit_apply');
    assert.equal(await c.applyEdit((s) => withMutation(s, m)), 'Edit values must be finite numbers');
    assert.equal(ipc.count('native_edit_apply'), before + 1);
    // A log that does not read stops the edit before anything is sent.
    assert.equal(await c.applyEdit(() => ({ ok: false, error: 'no' })), 'no');
    assert.equal(ipc.count('native_edit_apply'), before + 1);
  });
});
