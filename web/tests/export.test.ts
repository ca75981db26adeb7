import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  exportCall,
  exportFileName,
  headerSchemaFamily,
  ownSchemaLabel,
  runExport,
  savedText,
  type ExportTarget,
} from '../src/exportFlow';
import { FakeIpc } from './fakeIpc';

const target: ExportTarget = { nativePath: '/m/House.ifc', name: 'House.ifc', modelId: 'm0', hidden: [7, 9] };

describe('export flow', () => {
  test('file names replace the extension', () => {
    assert.equal(exportFileName('House.ifc', 'glb'), 'House.glb');
    assert.equal(exportFileName('a.b.ifczip', 'ifc'), 'a.b.ifc');
    assert.equal(exportFileName('/x/y/plain', 'ifc'), 'plain.ifc');
    // A backslash is part of a Linux file name.
    assert.equal(exportFileName('back\\slash.ifc', 'glb'), 'back\\slash.glb');
    assert.equal(exportFileName('.ifc', 'glb'), '.ifc.glb');
  });

  test('the commands take the model, its hidden elements and no header texts', () => {
    const ifc = exportCall('ifc', target);
    assert.equal(ifc.command, 'export_ifc_native');
    assert.deepEqual(ifc.args, {
      path: '/m/House.ifc', filename: 'House.ifc', included: [], modelId: 'm0', applyNativeEdits: true,
      description: '', author: '', organization: '', application: '',
    });
    const glb = exportCall('glb', { ...target, modelId: null });
    assert.equal(glb.command, 'export_glb_native');
    assert.deepEqual(glb.args.hidden, [7, 9]);
    assert.equal(glb.args.modelId, undefined);
    assert.equal(glb.args.lit, true);
  });

  test('outcomes: saved, refused, cancelled', async () => {
    assert.equal(savedText({ path: '/d/House.glb', bytes: 3 * 1024 * 1024 + 100, ms: 42 }), 'Saved /d/House.glb (3.0 MB, 42 ms)');
    const ok = new FakeIpc({ export_glb_native: () => ({ path: '/d/h.glb', bytes: 1048576, meshes: 1, triangles: 2, ms: 5 }) });
    assert.deepEqual(await runExport(ok, 'glb', target), { text: 'Saved /d/h.glb (1.0 MB, 5 ms)', warnings: [] });
    const refused = new FakeIpc({
      export_glb_native: () => {
        throw 'The selection has no render geometry — nothing would be written.';
      },
    });
    assert.deepEqual(await runExport(refused, 'glb', target), {
      text: 'The selection has no render geometry — nothing would be written.',
      warnings: [],
    });
    const cancelled = new FakeIpc({
      export_ifc_native: () => {
        throw 'SAVE_CANCELLED';
      },
    });
    assert.equal(await runExport(cancelled, 'ifc', target), null);
  });

  test('IFC saves name their schema and show the conversion warnings', async () => {
    assert.equal(headerSchemaFamily("FILE_SCHEMA(('IFC2X3_TC1'));"), 'IFC2X3');
    assert.equal(headerSchemaFamily("FILE_SCHEMA(('IFC4X1'));"), 'IFC4');
    assert.equal(headerSchemaFamily("FILE_SCHEMA(('IFC4X3_ADD2'));"), 'IFC4X3');
    assert.equal(headerSchemaFamily('no header'), null);
    assert.equal(ownSchemaLabel('IFC2X3'), 'Schema: as the file (IFC2X3)');
    assert.equal(ownSchemaLabel(null), 'Schema: as the file');
    assert.equal(exportCall('ifc', { ...target, schema: 'IFC4X3' }).args.schema, 'IFC4X3');
    assert.equal('schema' in exportCall('ifc', { ...target, schema: null }).args, false);
    const saved = new FakeIpc({
      export_ifc_native: () => ({ path: '/d/h.ifc', bytes: 2097152, total: 9, written: 8, ms: 7, warnings: ['1 lost'] }),
    });
    assert.deepEqual(await runExport(saved, 'ifc', { ...target, schema: 'IFC2X3' }), {
      text: 'Saved /d/h.ifc (2.0 MB, 8 records, 7 ms)',
      warnings: ['1 lost'],
    });
    const refused = new FakeIpc({
      export_ifc_native: () => {
        throw 'IFC export refused.\n3 record(s) of types that IFC4X3 does not define were kept\n1 slot(s) keep $';
      },
    });
    assert.deepEqual(await runExport(refused, 'ifc', target), {
      text: 'IFC export refused.',
      warnings: ['3 record(s) of types that IFC4X3 does not define were kept', '1 slot(s) keep $'],
    });
  });
});
