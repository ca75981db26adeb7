// Opening models: one at a time, through the native model data and streaming commands.
//
// A load extracts an IFCZIP archive first (once per archive; every later command gets the
// extracted path), replaces the previous model (its records are cleared and its native model
// closed), then opens the entity store and streams the geometry side by side. A new open stops
// the running load at once: its stream is no longer followed (the native side stops that run when
// this view starts its next stream), and the new model begins.

import { checkFileEnds, readFileEnds } from './fileCheck';
import { decodeEntityStore, type EntityStore } from './formats/entityStore';
import { errorText, type Ipc } from './ipc';
import { streamGeometry, StreamStopped, type ShardFailure, type StreamStats } from './stream';

export interface ModelRecord {
  id: string;
  name: string;
  path: string;
  offset: number;
  maxExpressId: number;
  modelIndex: number;
  /** The model list's generation when this model was registered. */
  scene: number;
  fileSizeMb: number;
}

export interface OpenModel {
  /** The path as the user opened it. */
  path: string;
  /** The path every native command gets: the extracted file for an archive. */
  nativePath: string;
  name: string;
  cacheKey: string;
  store: EntityStore | null;
  record: ModelRecord | null;
  /** The native model registry holds the file open for this model. */
  storeOpen: boolean;
}

export interface LoadOutcome {
  stats: StreamStats | null;
  elapsedMs: number;
  shards: number;
  failures: ShardFailure[];
  geometryError: string | null;
  storeError: string | null;
  /** Why the file is not an IFC file at all (empty, binary, another text); null when it begins like one. */
  unreadable: string | null;
  /** The file ends before its closing "END-ISO-10303-21;". */
  cutShort: boolean;
}

export interface SessionHooks {
  log(line: string): void;
  now(): number;
  /** A load starts: forget the previous model's scene and panels. */
  begin(model: OpenModel): void;
  /** One shard, fetched once; nothing of `packed` may be kept. Returns the number of meshes it added. */
  shard(model: OpenModel, index: number, packed: Uint8Array, instanced: ArrayBuffer): number;
  /**
   * Resolves once what the view has been given so far is drawn; the timing lines are written then.
   * Without it they are written at once.
   */
  shown?(): Promise<void>;
  /** The largest express id seen in the geometry (used when the store cannot be read). */
  maxGeometryId(): number;
  store(model: OpenModel): void;
  record(model: OpenModel): void;
  complete(model: OpenModel, outcome: LoadOutcome): void;
  error(message: string): void;
}

const STOPPED = Symbol('stopped');

export function isArchive(path: string): boolean {
  return /\.ifczip$/i.test(path);
}

/** The last component of a path. A backslash is an ordinary character of a Linux file name. */
export function baseName(path: string): string {
  const parts = path.split('/');
  return parts[parts.length - 1] || path;
}

export class ModelSession {
  current: OpenModel | null = null;
  private queued: string | null = null;
  private running: Promise<void> | null = null;
  /** Stops the running load. */
  private stopCurrent: AbortController | null = null;
  private loads = 0;
  private readonly extracted = new Map<string, string>();

  constructor(
    private readonly ipc: Ipc,
    private readonly hooks: SessionHooks,
  ) {}

  get busy(): boolean {
    return this.running !== null;
  }

  /** Opens a file; a load that is running is stopped, and the latest request starts at once. */
  open(path: string): Promise<void> {
    this.queued = path;
    if (this.running === null) {
      this.running = this.drain().finally(() => {
        this.running = null;
      });
    } else {
      this.stopCurrent?.abort();
    }
    return this.running;
  }

  private async drain(): Promise<void> {
    while (this.queued !== null) {
      const path = this.queued;
      this.queued = null;
      try {
        await this.load(path);
      } catch (e) {
        this.hooks.error(errorText(e));
      }
    }
  }

  private async release(model: OpenModel): Promise<void> {
    try {
      await this.ipc.invoke('models_clear');
    } catch (e) {
      this.hooks.log(`[viewer] models_clear failed: ${errorText(e)}`);
    }
    await this.closeStore(model);
  }

  /** Gives the model's native open back, once: the flag drops before the command is sent. */
  private async closeStore(model: OpenModel): Promise<void> {
    if (!model.storeOpen) return;
    model.storeOpen = false;
    try {
      await this.ipc.invoke('native_model_close', { path: model.nativePath });
    } catch (e) {
      this.hooks.log(`[viewer] native_model_close failed: ${errorText(e)}`);
    }
  }

  private async load(path: string): Promise<void> {
    const { ipc, hooks } = this;
    const stop = new AbortController();
    this.stopCurrent = stop;
    const t0 = hooks.now();
    hooks.log(`[viewer] open ${path}`);
    const previous = this.current;
    this.current = null;
    if (previous) await this.release(previous);
    if (stop.signal.aborted) return;

    this.loads += 1;
    const model: OpenModel = {
      path,
      nativePath: path,
      name: baseName(path),
      cacheKey: `${path}#${this.loads}`,
      store: null,
      record: null,
      storeOpen: false,
    };
    this.current = model;
    // The previous model leaves the view now, also when this one fails before its geometry.
    hooks.begin(model);

    if (isArchive(path)) {
      let nativePath = this.extracted.get(path);
      if (nativePath === undefined) {
        try {
          nativePath = await ipc.invoke<string>('extract_ifczip', { path });
        } catch (e) {
          if (!stop.signal.aborted) hooks.error(`Could not unpack ${model.name}: ${errorText(e)}`);
          return;
        }
        this.extracted.set(path, nativePath);
      }
      model.nativePath = nativePath;
      model.cacheKey = `${nativePath}#${this.loads}`;
      if (stop.signal.aborted) return;
    }
    const nativePath = model.nativePath;
    // The file's ends, read beside the load: they tell why a file gave nothing.
    const endsTask = readFileEnds(ipc, nativePath, hooks.log);

    let fileSizeMb = 0;
    const register = async (maxExpressId: number) => {
      if (stop.signal.aborted) return;
      try {
        model.record = await ipc.invoke<ModelRecord>('models_register', {
          path,
          name: model.name,
          maxExpressId,
          fileSizeMb,
        });
        hooks.record(model);
      } catch (e) {
        hooks.log(`[viewer] models_register failed: ${errorText(e)}`);
      }
    };

    let storeError: string | null = null;
    const storeTask = (async () => {
      try {
        const bytes = await ipc.invokeBytes('get_native_store', { path: nativePath });
        model.storeOpen = true;
        if (stop.signal.aborted) {
          // The load was stopped meanwhile: its open is given back here (the next load may have
          // released this model before the store came), and the next model's records stay.
          await this.closeStore(model);
          return;
        }
        model.store = decodeEntityStore(bytes);
      } catch (e) {
        storeError = errorText(e);
        return;
      }
      try {
        fileSizeMb = (await ipc.invoke<number>('ifc_file_size', { path: nativePath })) / (1024 * 1024);
      } catch {
        fileSizeMb = 0;
      }
      if (stop.signal.aborted) return;
      await register(model.store.maxExpressId);
      if (!stop.signal.aborted) hooks.store(model);
    })();

    const shown = () => (hooks.shown ? hooks.shown() : Promise.resolve());
    // The timing lines say when the first shard and the whole model are on screen. They do not
    // hold up the load: a new open may start while the last frame is still being drawn.
    let firstShown: Promise<void> = Promise.resolve();
    let firstShard = true;
    let shards = 0;
    let stats: StreamStats | null = null;
    let failures: ShardFailure[] = [];
    let geometryError: string | null = null;
    try {
      const result = await streamGeometry(
        ipc,
        nativePath,
        model.cacheKey,
        (index, packed, instanced) => {
          hooks.shard(model, index, packed, instanced);
          shards += 1;
          if (firstShard) {
            firstShard = false;
            firstShown = shown().then(() => hooks.log(`[viewer] first-shard ${Math.round(hooks.now() - t0)}`));
          }
        },
        undefined,
        stop.signal,
      );
      stats = result.stats;
      failures = result.failures;
    } catch (e) {
      if (!(e instanceof StreamStopped)) geometryError = errorText(e);
    }
    // Stopped, the load ends here, waiting for nothing more: the next open takes over at once, its
    // load releases this model, and the store task releases a store that arrives later.
    const stopped = new Promise<typeof STOPPED>((resolve) => {
      if (stop.signal.aborted) resolve(STOPPED);
      stop.signal.addEventListener('abort', () => resolve(STOPPED), { once: true });
    });
    const ends = await Promise.race([storeTask.then(() => endsTask), stopped]);
    if (ends === STOPPED) {
      hooks.log(`[viewer] stopped ${path}`);
      return;
    }
    const check = ends ? checkFileEnds(ends) : { unreadable: null, cutShort: false };
    if (model.record === null && this.current === model) await register(hooks.maxGeometryId());
    if (stop.signal.aborted) {
      hooks.log(`[viewer] stopped ${path}`);
      return;
    }
    const elapsedMs = hooks.now() - t0;
    const outcome: LoadOutcome = { stats, elapsedMs, shards, failures, geometryError, storeError, ...check };
    hooks.complete(model, outcome);
    if (stats) {
      const { totalMeshes, totalTriangles } = stats;
      void firstShown
        .then(shown)
        .then(() => hooks.log(`[viewer] complete ${Math.round(hooks.now() - t0)} meshes ${totalMeshes} triangles ${totalTriangles}`));
    }
  }
}
