import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { checkFileEnds, HEAD_BYTES, readFileEnds, TAIL_BYTES } from '../src/fileCheck';
import { FakeIpc } from './fakeIpc';

const bytes = (s: string | number[]) => (typeof s === 'string' ? new TextEncoder().encode(s) : new Uint8Array(s));

function ends(content: Uint8Array) {
  return { size: content.length, head: content.subarray(0, HEAD_BYTES), tail: content.subarray(Math.max(0, content.length - TAIL_BYTES)) };
}

const step = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'P',$,$,$,$,$,$);\n";

describe('file check', () => {
  test('what the ends of a file say', () => {
    const random = Array.from({ length: 600 }, (_, i) => (i * 7919 + 13) % 256);
    const cases: [string, Uint8Array, string | null, boolean][] = [
      ['empty', bytes(''), 'the file is empty', false],
      ['a text', bytes('This is a shopping list, not a building.\n'), 'it is not an IFC (STEP) file: it does not begin with "ISO-10303-21;"', false],
      ['binary', bytes(random), 'it is a binary file, not an IFC (STEP) text file', false],
      ['UTF-16', bytes([0xff, 0xfe, 0x49, 0, 0x53, 0, 0x4f, 0]), 'it is a binary file, not an IFC (STEP) text file', false],
      ['zip', bytes([0x50, 0x4b, 3, 4, 20, 0, 0, 0]), 'it is a ZIP archive, not an IFC text file (an IFCZIP archive needs the extension .ifczip)', false],
      ['whole', bytes(step + 'ENDSEC;\nEND-ISO-10303-21;\n'), null, false],
      ['byte order mark, comment, lower case, blanks at the end', bytes(`\u{feff} /* made by hand */\n${step.toLowerCase()}endsec;\nend-iso-10303-21 ;\n\n  \n`), null, false],
      ['cut short', bytes(step.slice(0, step.length - 20)), null, true],
      ['cut short after the data', bytes(step + 'ENDSEC;\n'), null, true],
    ];
    for (const [what, content, unreadable, cutShort] of cases) {
      assert.deepEqual(checkFileEnds(ends(content)), { unreadable, cutShort }, what);
    }
  });

  test('the ends are read through the native side', async () => {
    const file = bytes(step + ' '.repeat(3000) + 'ENDSEC;\nEND-ISO-10303-21;\n');
    const ipc = new FakeIpc({
      ifc_file_size: () => file.length,
      read_ifc_chunk: ({ offset, len }) => file.slice(offset, offset + len).buffer,
    });
    const got = await readFileEnds(ipc, '/m.ifc', () => {});
    assert.deepEqual(got, ends(file));
    assert.deepEqual(checkFileEnds(got!), { unreadable: null, cutShort: false });
    // An empty file needs no reads; a failing native side gives nothing, and says so in the log.
    const empty = new FakeIpc({ ifc_file_size: () => 0 });
    assert.deepEqual(await readFileEnds(empty, '/e.ifc', () => {}), { size: 0, head: new Uint8Array(0), tail: new Uint8Array(0) });
    const lines: string[] = [];
    assert.equal(await readFileEnds(new FakeIpc({ ifc_file_size: () => { throw 'read error: gone'; } }), '/x.ifc', (l) => lines.push(l)), null);
    assert.deepEqual(lines, ['[viewer] file ends not read: read error: gone']);
  });
});
