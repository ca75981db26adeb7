// Point-cloud scans beside the model: each file opened with `scan_open`, pulled chunk by chunk with
// `scan_next` and closed with `scan_close` (after the last chunk, on Cancel, or when removed). A scan
// never touches the open model or its stream.
//
// Where the points go: with a model open, the scan is opened relative to the model's own origin
// shift ("originShiftIfc"), so that a scan in the model's coordinates and unit lands on it (no
// georeferencing is applied). Without a model it is opened around its own centre: positions come
// as 32-bit floats, which lose centimetres a kilometre from zero, so a scan whose first chunk lies
// farther away is opened again relative to that chunk's centre.

import { decodeScanChunk, type ScanChunk, type Vec3 } from './formats/scanChunk';
import { errorText, type Ipc } from './ipc';
import { baseName } from './session';

export const SCAN_EXTENSIONS = ['las', 'laz', 'e57', 'ply', 'pcd', 'pts', 'xyz', 'asc'];
/** The most points drawn of one scan; a larger one is opened with a stride. */
export const POINT_BUDGET = 30_000_000;
/** Points asked for per `scan_next`. */
export const PULL_POINTS = 262_144;
export const FAR_FROM_ZERO = 1000;
const FALLBACK = 'NATIVE_FALLBACK:';

/** The `scan_open` format of a path ("asc" files are read as XYZ), or null for other files. */
export function scanFormat(path: string): string | null {
  const m = /\.([^./\\]+)$/.exec(path);
  const ext = m ? m[1]!.toLowerCase() : '';
  if (!SCAN_EXTENSIONS.includes(ext)) return null;
  return ext === 'asc' ? 'xyz' : ext;
}

export interface ScanOpenInfo {
  session: number;
  totalPointCount: number;
  bboxMin: (number | null)[];
  bboxMax: (number | null)[];
  hasColor: boolean;
  hasClassification: boolean;
  hasIntensity: boolean;
}

export type ScanState = 'opening' | 'streaming' | 'done' | 'cancelled' | 'failed';

export interface Scan {
  /** The page's own number for the scan (sessions change when a scan is opened again). */
  readonly id: number;
  readonly name: string;
  readonly path: string;
  info: ScanOpenInfo | null;
  /** The open session, until it is closed. */
  session: number | null;
  /** Points expected after striding, and received so far. */
  total: number;
  received: number;
  stride: number;
  /** IFC world coordinates that the chunks' positions are relative to. */
  origin: Vec3;
  state: ScanState;
  error: string | null;
}

export interface ScanHooks {
  log(line: string): void;
  /** The open model's origin shift in IFC world coordinates, or null when no model is open. */
  modelOrigin(): Promise<Vec3 | null>;
  /** The scan is open for good: its points follow. */
  begin(scan: Scan): void;
  chunk(scan: Scan, chunk: ScanChunk): void;
  /** The stream ended (all read, cancelled or failed). */
  end(scan: Scan): void;
}

/** "every 3rd point shown" and the like. */
export function strideText(stride: number): string {
  const tens = stride % 100;
  const suffix = tens >= 11 && tens <= 13 ? 'th' : ['th', 'st', 'nd', 'rd'][stride % 10] ?? 'th';
  return `every ${stride}${suffix} point shown`;
}

/** What the person reads for an error of the scan commands. */
export function scanErrorText(name: string, error: string): string {
  if (error.startsWith(FALLBACK)) {
    return `${name}: this E57 file keeps its classification in an extension that cannot be read here (${error.slice(FALLBACK.length).trim()}).`;
  }
  return `${name}: ${error}`;
}

function centreOf(chunk: ScanChunk): Vec3 | null {
  const c = [0, 1, 2].map((a) => (chunk.boundsMin[a]! + chunk.boundsMax[a]!) / 2);
  return c.every(Number.isFinite) ? (c as Vec3) : null;
}

export class ScanSessions {
  readonly scans: Scan[] = [];
  private next = 1;

  constructor(
    private readonly ipc: Ipc,
    private readonly hooks: ScanHooks,
  ) {}

  /** Opens a scan file and streams its points; resolves when the stream has ended. */
  async open(path: string): Promise<Scan> {
    const format = scanFormat(path);
    const scan: Scan = {
      id: this.next++,
      name: baseName(path),
      path,
      info: null,
      session: null,
      total: 0,
      received: 0,
      stride: 1,
      origin: [0, 0, 0],
      state: 'opening',
      error: null,
    };
    this.scans.push(scan);
    this.hooks.log(`[scan] open ${path}`);
    try {
      if (format === null) throw new Error('this is not a point-cloud file');
      const modelOrigin = await this.hooks.modelOrigin();
      let origin: Vec3 = modelOrigin ?? [0, 0, 0];
      let info = await this.openSession(scan, path, format, origin);
      if (info.totalPointCount > POINT_BUDGET) {
        scan.stride = Math.ceil(info.totalPointCount / POINT_BUDGET);
        await this.close(scan);
        info = await this.openSession(scan, path, format, origin);
      }
      let first: ScanChunk | null = null;
      if (modelOrigin === null) {
        first = await this.pull(scan);
        const centre = first ? centreOf(first) : null;
        if (centre && Math.hypot(...centre) > FAR_FROM_ZERO && scan.state === 'opening') {
          await this.close(scan);
          origin = centre;
          info = await this.openSession(scan, path, format, origin);
          first = null;
        }
      }
      if (scan.state !== 'opening') return this.finish(scan);
      scan.origin = origin;
      scan.info = info;
      scan.total = info.totalPointCount;
      scan.state = 'streaming';
      this.hooks.log(`[scan] ${scan.name}: ${scan.total} points${scan.stride > 1 ? `, ${strideText(scan.stride)}` : ''}`);
      this.hooks.begin(scan);
      if (first) this.deliver(scan, first);
      for (;;) {
        if (scan.state !== 'streaming') break;
        const chunk = await this.pull(scan);
        if (scan.state !== 'streaming') break;
        if (chunk === null) {
          scan.state = 'done';
          break;
        }
        this.deliver(scan, chunk);
      }
    } catch (e) {
      if (scan.state === 'opening' || scan.state === 'streaming') {
        scan.state = 'failed';
        scan.error = errorText(e);
        this.hooks.log(`[scan] ${scan.name} failed: ${scan.error}`);
      }
    }
    return this.finish(scan);
  }

  /** Stops a stream: its session is closed and what arrived stays. */
  async cancel(scan: Scan): Promise<void> {
    if (scan.state === 'opening' || scan.state === 'streaming') scan.state = 'cancelled';
    await this.close(scan);
  }

  /** Cancels the scan if it still streams and forgets it. */
  async remove(scan: Scan): Promise<void> {
    const at = this.scans.indexOf(scan);
    if (at >= 0) this.scans.splice(at, 1);
    await this.cancel(scan);
  }

  private async openSession(scan: Scan, path: string, format: string, origin: Vec3): Promise<ScanOpenInfo> {
    const args: Record<string, unknown> = { path, format, originOffset: origin };
    if (scan.stride > 1) args.stride = scan.stride;
    const info = await this.ipc.invoke<ScanOpenInfo>('scan_open', args);
    scan.session = info.session;
    return info;
  }

  /** The next chunk of the scan's session, or null at the end of the stream. */
  private async pull(scan: Scan): Promise<ScanChunk | null> {
    const bytes = await this.ipc.invokeBytes('scan_next', { session: scan.session, maxPoints: PULL_POINTS });
    return bytes.byteLength === 0 ? null : decodeScanChunk(bytes);
  }

  private deliver(scan: Scan, chunk: ScanChunk): void {
    scan.received += chunk.count;
    this.hooks.chunk(scan, chunk);
  }

  private async close(scan: Scan): Promise<void> {
    const session = scan.session;
    if (session === null) return;
    scan.session = null;
    try {
      await this.ipc.invoke('scan_close', { session });
    } catch (e) {
      this.hooks.log(`[scan] scan_close failed: ${errorText(e)}`);
    }
  }

  private async finish(scan: Scan): Promise<Scan> {
    // Sessions never expire on the native side: every stream's end closes its session.
    await this.close(scan);
    this.hooks.log(`[scan] ${scan.name} ${scan.state} ${scan.received} points`);
    this.hooks.end(scan);
    return scan;
  }
}
