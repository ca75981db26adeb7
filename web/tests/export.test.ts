import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { exportCall, exportFileName, runExport, savedText, type ExportTarget } from '../src/exportFlow';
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
    assert.equal(await runExport(ok, 'glb', target), 'Saved /d/h.glb (1.0 MB, 5 ms)');
    const refused = new FakeIpc({
      export_glb_native: () => {
        throw 'The selection has no render geometry — nothing would be written.';
      },
    });
    assert.equal(await runExport(refused, 'glb', target), 'The selection has no render geometry — nothing would be written.');
    const cancelled = new FakeIpc({
      export_ifc_native: () => {
        throw 'SAVE_CANCELLED';
      },
    });
    assert.equal(await runExport(cancelled, 'ifc', target), null);
  });
});
