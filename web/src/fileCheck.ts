// What a file's first and last bytes say about whether it can be read as an IFC (STEP) file. The
// native side reads any bytes without complaint (a text that holds no records is an empty model),
// so a load that shows nothing asks these to tell the person why.

import { errorText, type Ipc } from './ipc';

export const HEAD_BYTES = 1024;
export const TAIL_BYTES = 256;

export interface FileEnds {
  size: number;
  head: Uint8Array;
  tail: Uint8Array;
}

export interface FileCheck {
  /** Why the file is not an IFC file at all; null when it begins like one. */
  unreadable: string | null;
  /** The file begins like an IFC file but ends before its closing "END-ISO-10303-21;". */
  cutShort: boolean;
}

function isControl(b: number): boolean {
  return b < 0x20 ? b !== 0x09 && b !== 0x0a && b !== 0x0c && b !== 0x0d : b === 0x7f;
}

function ascii(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += b < 0x80 ? String.fromCharCode(b) : '\u0080';
  return s;
}

/** Text after white space and comments. */
function lead(text: string): string {
  let t = text;
  for (;;) {
    const trimmed = t.trimStart();
    if (!trimmed.startsWith('/*')) return trimmed;
    const end = trimmed.indexOf('*/');
    if (end < 0) return '';
    t = trimmed.slice(end + 2);
  }
}

export function checkFileEnds(f: FileEnds): FileCheck {
  const { size, head, tail } = f;
  if (size === 0) return { unreadable: 'the file is empty', cutShort: false };
  if (head[0] === 0x50 && head[1] === 0x4b && head[2] === 0x03 && head[3] === 0x04) {
    return { unreadable: 'it is a ZIP archive, not an IFC text file (an IFCZIP archive needs the extension .ifczip)', cutShort: false };
  }
  let control = 0;
  for (const b of head) {
    if (b === 0) {
      control = head.length;
      break;
    }
    if (isControl(b)) control++;
  }
  if (head.length > 0 && control * 20 > head.length) {
    return { unreadable: 'it is a binary file, not an IFC (STEP) text file', cutShort: false };
  }
  const bom = head[0] === 0xef && head[1] === 0xbb && head[2] === 0xbf ? 3 : 0;
  const start = lead(ascii(head.subarray(bom)));
  if (!/^ISO-10303-21\s*;/i.test(start)) {
    return { unreadable: 'it is not an IFC (STEP) file: it does not begin with "ISO-10303-21;"', cutShort: false };
  }
  return { unreadable: null, cutShort: !/END-ISO-10303-21\s*;/i.test(ascii(tail)) };
}

/** Reads the file's size and ends through the native side; null when they cannot be had. */
export async function readFileEnds(ipc: Ipc, path: string, log: (line: string) => void): Promise<FileEnds | null> {
  try {
    const size = Number(await ipc.invoke<number>('ifc_file_size', { path }));
    if (!Number.isFinite(size) || size < 0) return null;
    const chunk = async (offset: number, len: number) =>
      new Uint8Array(len > 0 ? await ipc.invokeBytes('read_ifc_chunk', { path, offset, len }) : new ArrayBuffer(0));
    const head = await chunk(0, Math.min(size, HEAD_BYTES));
    const tailFrom = Math.max(0, size - TAIL_BYTES);
    const tail = await chunk(tailFrom, size - tailFrom);
    return { size, head, tail };
  } catch (e) {
    log(`[viewer] file ends not read: ${errorText(e)}`);
    return null;
  }
}
