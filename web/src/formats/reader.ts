// Bounds-checked little-endian reading of the native side's binary replies. Every payload comes
// from outside the page, so a short or inconsistent payload becomes a FormatError, never a read
// past the end or a silently wrong model.

export class FormatError extends Error {
  constructor(format: string, message: string) {
    super(`${format}: ${message}`);
    this.name = 'FormatError';
  }
}

const utf8 = new TextDecoder('utf-8');

export function decodeUtf8(bytes: Uint8Array): string {
  return utf8.decode(bytes);
}

export class ByteReader {
  readonly bytes: Uint8Array;
  readonly view: DataView;
  pos = 0;

  constructor(
    readonly format: string,
    buffer: ArrayBuffer | Uint8Array,
  ) {
    this.bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    this.view = new DataView(this.bytes.buffer, this.bytes.byteOffset, this.bytes.byteLength);
  }

  get length(): number {
    return this.bytes.byteLength;
  }
  get remaining(): number {
    return this.bytes.byteLength - this.pos;
  }

  fail(message: string): never {
    throw new FormatError(this.format, message);
  }

  need(n: number, what: string): void {
    if (n < 0 || this.pos + n > this.bytes.byteLength) {
      this.fail(`truncated ${what} at byte ${this.pos} (${n} bytes wanted, ${this.remaining} left)`);
    }
  }

  u8(what = 'byte'): number {
    this.need(1, what);
    return this.view.getUint8(this.pos++);
  }
  u32(what = 'u32'): number {
    this.need(4, what);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  u64(what = 'u64'): number {
    this.need(8, what);
    const lo = this.view.getUint32(this.pos, true);
    const hi = this.view.getUint32(this.pos + 4, true);
    this.pos += 8;
    if (hi >= 0x200000) this.fail(`${what} does not fit a safe integer`);
    return hi * 0x100000000 + lo;
  }
  f32(what = 'f32'): number {
    this.need(4, what);
    const v = this.view.getFloat32(this.pos, true);
    this.pos += 4;
    return v;
  }
  f64(what = 'f64'): number {
    this.need(8, what);
    const v = this.view.getFloat64(this.pos, true);
    this.pos += 8;
    return v;
  }
  /** A view of the next n bytes (no copy). */
  take(n: number, what = 'bytes'): Uint8Array {
    this.need(n, what);
    const out = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  /** A u32 byte length followed by that many bytes of UTF-8. */
  text(what = 'text'): string {
    const n = this.u32(`${what} length`);
    return n === 0 ? '' : decodeUtf8(this.take(n, what));
  }
  /** Skips a u32-length text and returns where its bytes began. */
  skipText(what = 'text'): number {
    const n = this.u32(`${what} length`);
    const at = this.pos;
    this.need(n, what);
    this.pos += n;
    return at;
  }
  /** A count read from the payload, checked against what the rest of it can hold. */
  count(minBytesEach: number, what: string): number {
    const n = this.u32(what);
    if (minBytesEach > 0 && n > this.remaining / minBytesEach) {
      this.fail(`${what} ${n} is larger than the payload can hold`);
    }
    return n;
  }
  u32Array(n: number, what: string): Uint32Array {
    this.need(n * 4, what);
    const out = new Uint32Array(n);
    for (let i = 0; i < n; i++) out[i] = this.view.getUint32(this.pos + 4 * i, true);
    this.pos += n * 4;
    return out;
  }
}
