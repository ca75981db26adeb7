// The viewer: the 3D view, the structure tree, the properties panel and the open flow, wired to
// the native side through the IPC channel.

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { decodeInstancedShard } from './formats/instancedShard';
import { decodePackedShard } from './formats/packedShard';
import { decodeEntityText, decodePropertyRows, type PropertyRow } from './formats/queries';
import { summarizeDiagnostics, type DiagnosticSummary } from './diagnostics';
import { errorText, type Ipc } from './ipc';
import { headerSchemaFamily, ownSchemaLabel, runExport, type ExportKind } from './exportFlow';
import { elementInfo, rowsByElement, withEdits } from './model/elementInfo';
import { parseStepRecord } from './model/step';
import { buildStructure, hiddenAtStart, pathTo, type Structure, type StructureNode } from './model/structure';
import { WebGLBuffers } from './scene/buffers';
import { boundsEmpty, ModelMaterials, ModelScene, type Bounds } from './scene/modelScene';
import { ModelFrame } from './scene/frame';
import { streamFrameWait, type FrameHistory } from './scene/pacing';
import { PointCloudLayer } from './scene/pointCloud';
import { boxSphere, clipPlanes, fitDistance } from './scene/view';
import { DEFAULT_SETTINGS, lookFrom, readSettings, type Look } from './scene/look';
import { FramePasses } from './scene/passes';
import { ShadowMapReuse } from './scene/shadowReuse';
import { axisCount, gridBuckets, GridOverlay, readGrids, type Grid } from './scene/grids';
import { LOCALE_KEY, onShared, primaryLanguage, setShared, SETTINGS_KEY, SETTINGS_REV_KEY } from './sharedState';
import { applyCamera, orbitTarget } from './views/apply';
import { captureCamera, captureViewpoint, type RenderCamera } from './views/capture';
import { readViewpoint, type SavedView, type ViewColor, type Viewpoint } from './views/document';
import { ElementIds } from './views/ids';
import { GridsPopover } from './ui/grids';
import { ClashPanel } from './ui/clash';
import { ClashRunner, type ClashRow, type ClashSettings, type ElementLabel } from './clash';
import { ViewsPanel } from './ui/views';
import { INSPECTION_POPUP, popupDocKey } from './pages/popup';
import type { ScanChunk, Vec3 } from './formats/scanChunk';
import { scanErrorText, scanFormat, ScanSessions, type Scan } from './scans';
import { DEFAULT_HIDDEN_KEY, emptySelection, HIDDEN_KEY, readSelection, selectOne, SELECTION_KEY, type Selection } from './selection';
import { ModelSession, type LoadOutcome, type OpenModel } from './session';
import { byId, el } from './ui/dom';
import { PropertiesPanel } from './ui/properties';
import { ScanList } from './ui/scanList';
import { StructureTree } from './ui/tree';
import { EDITS_KEY, EditsController, editShortcut, type EditAction } from './edits/editState';
import { attributeMutation, elementEdits, nameEdits, parseTyped, propertyKind, propertyMutation, withMutation, type EditTarget } from './edits/propertyEdits';
import type { ElementInfo } from './ui/properties';

const BACKGROUND = 0xeef1f5;

// Colours (the model's, the page's) are used as written, without conversions between colour spaces.
THREE.ColorManagement.enabled = false;

/** What tests and the benchmark read from the page. */
export interface ViewerProbe {
  ready: boolean;
  lines: string[];
  errors: string[];
  frames: number;
  state: () => Record<string, unknown>;
}

export class Viewer {
  readonly probe: ViewerProbe;
  private readonly renderer: THREE.WebGLRenderer;
  private readonly scene = new THREE.Scene();
  private readonly camera = new THREE.PerspectiveCamera(45, 1, 0.1, 1000);
  private readonly controls: OrbitControls;
  private readonly light = new THREE.DirectionalLight(0xffffff, 1.6);
  private model: ModelScene | null = null;
  /** Shared by every model, so that their shader programs are compiled once per page. */
  private readonly materials = new ModelMaterials();
  private materialsPrepared = false;
  private readonly buffers: WebGLBuffers;
  /** Called once the next frame has been drawn. */
  private afterFrame: (() => void)[] = [];
  private readonly session: ModelSession;
  /** The edit log's document and the page's deletion, undo and redo commands. */
  private readonly edits: EditsController | null;
  private readonly tree: StructureTree;
  private readonly panel: PropertiesPanel;
  private structure: Structure | null = null;
  private properties: Map<number, PropertyRow[]> | null = null;
  private propertiesTask: Promise<void> | null = null;
  /** The selected element's information as the file gives it, before the edits are laid over it. */
  private shown: { expressId: number; info: ElementInfo } | null = null;
  private editsMade = 0;
  private selection: Selection = emptySelection();
  private diagnostics: DiagnosticSummary | null = null;
  private frameRequested = false;
  /** The last frame, for pacing frames while streaming. */
  private readonly frames: FrameHistory = { lastFrameEnd: 0, lastFrameMs: 0, drawnTriangles: 0, load: null };
  private streamFrameTimer: ReturnType<typeof setTimeout> | null = null;
  /** Products meshed of the streaming model, as its last shard said. */
  private streamProgress = { done: 0, total: 0 };
  private fitted = false;
  /** The camera was moved by hand since the model was last framed by the viewer itself. */
  private movedByHand = false;
  private selectSeq = 0;
  /** The last load's reply and how many loads have ended, for tests and the benchmark. */
  private lastStats: LoadOutcome['stats'] = null;
  private loadsEnded = 0;
  private readonly scans: ScanSessions;
  private readonly scanList: ScanList;
  private readonly scanLayers = new Map<number, PointCloudLayer>();
  /** IFC world coordinates to the view: the open model's frame, or the plain axis turn without one. */
  private frame = ModelFrame.identity();
  /** The render origin while no model has set one: the first scan's place in the view. */
  private scanRenderOrigin: Vec3 | null = null;
  /** An export is running: the export buttons wait for it. */
  private exporting = false;
  private exportsEnded = 0;
  /** The current model's load has ended with something drawn. */
  private modelReady = false;
  /** What the stored settings make of the view. */
  private look: Look = lookFrom(DEFAULT_SETTINGS);
  private settingsApplied = 0;
  private settingsSeq = 0;
  private readonly sky = new THREE.HemisphereLight(0xffffff, 0x8a8f99, 2.2);
  /** The person is moving the camera: frames are capped then. */
  private moving = false;
  private lastRender = 0;
  /** The view's size in CSS pixels as last applied. */
  private viewSize: [number, number] | null = null;
  private shadowsDirty = true;
  /** Whether a frame at rest draws the sun's shadow map again or shows the one it has. */
  private readonly shadowMaps = new ShadowMapReuse();
  /** The last frame drew the sun's shadows. */
  private frameShadows = false;
  /** A model is streaming in: its frames are drawn without the resting frames' effects. */
  private streaming = false;
  private readonly passes: FramePasses;
  private edgeTimer: ReturnType<typeof setTimeout> | null = null;
  private edgeLine: string | null = null;
  /** Elements the page hid when the model opened (spaces, openings), as long as nobody showed them. */
  private defaultHidden = new Set<number>();
  private readonly views: ViewsPanel;
  private viewsApplied = 0;
  private lastViewLine: string | null = null;
  private bcfTest = false;
  private bcfTestDone = false;
  private readonly grids = new GridOverlay();
  private readonly gridsPopover: GridsPopover;
  private gridList: Grid[] = [];
  private gridsRevision = 0;
  private gridsLine: string | null = null;
  private gridsError: string | null = null;
  private clashLine: string | null = null;
  private clashRows: { kind: number; measure: string; a: string; b: string }[] = [];
  private clashRuns = 0;
  private clipping: THREE.Plane[] = [];
  private readonly clash: ClashRunner;
  private readonly clashPanel: ClashPanel;
  /** The colours the last applied view gave, kept in the views saved after it. */
  private viewColors: ViewColor[] = [];

  constructor(private readonly ipc: Ipc | null) {
    this.probe = { ready: false, lines: [], errors: [], frames: 0, state: () => this.state() };
    const canvas = byId<HTMLCanvasElement>('scene');
    // The drawing buffer is kept so that a snapshot of the window shows the model. Anti-aliasing is
    // the settings' choice, made in a multisampled target (see passes.ts), not the canvas's.
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: false, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    // Colours are taken as the model writes them.
    this.renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
    this.buffers = new WebGLBuffers(this.renderer);
    this.scene.background = new THREE.Color(BACKGROUND);
    this.scene.add(this.sky);
    this.scene.add(this.light, this.light.target);
    this.scene.add(this.grids.group);
    this.passes = new FramePasses(this.renderer, this.scene, this.camera, { objects: [this.grids.group], materials: [this.materials.transparent] });
    this.renderer.shadowMap.type = THREE.PCFShadowMap;
    // The renderer starts with shadows off whatever the look says; until the stored settings
    // arrive, the defaults' shadows hold.
    this.applyShadowMap(this.look);
    // The shadow map is drawn when a frame's `shadowMaps` says so, not in every frame.
    this.light.shadow.autoUpdate = false;
    this.renderer.localClippingEnabled = false;
    this.scene.add(this.camera);
    this.camera.position.set(12, 9, 12);
    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableDamping = false;
    this.controls.screenSpacePanning = true;
    this.controls.zoomToCursor = true;
    this.controls.addEventListener('change', () => this.requestRender());
    this.controls.addEventListener('start', () => {
      this.movedByHand = true;
      this.moving = true;
    });
    this.controls.addEventListener('end', () => {
      this.moving = false;
      this.requestRender();
    });
    this.tree = new StructureTree(byId('tree'), {
      select: (node) => this.selectNode(node),
      setVisible: (node, visible) => this.setNodeVisible(node, visible),
      isHidden: (id) => this.model?.isHidden(id) ?? false,
    });
    this.panel = new PropertiesPanel(byId('properties'), ipc ? (target, text) => this.editValue(target, text) : null);
    this.panel.clear();
    this.session = new ModelSession(ipc ?? unavailableIpc(), {
      log: (line) => this.log(line),
      now: () => performance.now(),
      begin: (m) => this.begin(m),
      shard: (m, index, packed, instanced) => this.addShard(m, index, packed, instanced),
      maxGeometryId: () => this.model?.maxExpressId ?? 0,
      shown: () => this.nextFrame(),
      store: (m) => this.storeReady(m),
      record: () => this.applySelection(this.selection, false, null, true),
      complete: (m, outcome) => this.complete(m, outcome),
      error: (message) => this.fail(message),
    });
    this.edits = ipc
      ? new EditsController(ipc, {
          deleted: (add, remove) => this.showDeleted(add, remove),
          depths: (undo, redo) => {
            byId<HTMLButtonElement>('undo-button').disabled = undo === 0;
            byId<HTMLButtonElement>('redo-button').disabled = redo === 0;
          },
          revised: () => {
            this.showNames();
            this.showPanel();
          },
          log: (line) => this.log(line),
          error: (text) => this.message('The edit was refused', text),
        })
      : null;
    this.scans = new ScanSessions(ipc ?? unavailableIpc(), {
      log: (line) => this.log(line),
      modelOrigin: () => this.modelOrigin(),
      begin: (scan) => this.scanBegin(scan),
      chunk: (scan, chunk) => this.scanChunk(scan, chunk),
      end: (scan) => this.scanEnd(scan),
    });
    this.scanList = new ScanList(byId('scans-panel'), byId('scans'), {
      cancel: (scan) => void this.scans.cancel(scan),
      remove: (scan) => this.removeScan(scan),
    });
    this.views = new ViewsPanel(ipc ?? unavailableIpc(), byId('views-panel'), {
      capture: () => this.captureView(),
      apply: (view) => this.applyView(view),
      log: (line) => this.log(line),
    });
    this.gridsPopover = new GridsPopover(byId('grids-popover'), () => void this.sendGrids());
    this.gridsPopover.set([]);
    this.clash = new ClashRunner(ipc ?? unavailableIpc(), {
      status: (text) => this.clashPanel.busy(text),
      log: (line) => this.log(line),
    });
    this.clashPanel = new ClashPanel(byId('clash-panel'), {
      run: (settings) => void this.runClash(settings),
      pick: (row) => this.pickClash(row),
    });
    window.addEventListener('pagehide', () => void this.clash.release());
    this.bindUi(canvas);
    new ResizeObserver(() => this.resize()).observe(byId('viewport'));
    this.resize();
    if (ipc) {
      ipc.listen('shared-state://changed', (change) => this.sharedChanged(change));
      onShared(ipc, SETTINGS_KEY, () => void this.loadSettings());
      onShared(ipc, SETTINGS_REV_KEY, () => void this.loadSettings());
      void this.loadSettings();
      void setShared(ipc, LOCALE_KEY, primaryLanguage(navigator.language)).catch((e) => this.log(`[viewer] locale not shared: ${errorText(e)}`));
      void ipc
        .invoke<boolean>('native_bcf_test_enabled', {})
        .then((on) => {
          this.bcfTest = on === true;
        })
        .catch(() => {});
    } else {
      this.fail('The native side is not reachable from this page.');
    }
    window.__devOpen = (path: string) => void this.open(String(path));
    this.log(`[viewer] byte replies through the ${window.__OSTREL__?.transport ?? 'scheme'}`);
    this.status('Open a model or a scan to start: Open…, or drop an IFC file or a point cloud here.');
    this.probe.ready = true;
  }

  /** Opens a model, or adds a scan beside the open model. */
  open(path: string): Promise<void> {
    if (scanFormat(path) !== null) return this.scans.open(path).then(() => undefined);
    return this.session.open(path);
  }

  // --- logging and messages ----------------------------------------------------------------------

  private log(line: string): void {
    this.probe.lines.push(line);
    console.log(line);
  }

  private fail(message: string): void {
    this.streaming = false;
    this.frames.load = null;
    this.probe.errors.push(message);
    console.error(`[viewer] error ${message}`);
    byId('progress').hidden = true;
    this.message('Could not open the model', message);
  }

  private message(title: string | null, text = ''): void {
    const box = byId('message');
    if (title === null) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    box.replaceChildren(el('strong', { text: title }), el('p', { text }));
    box.hidden = false;
  }

  private status(text: string): void {
    byId('status').textContent = text;
  }

  // --- rendering ---------------------------------------------------------------------------------

  requestRender(): void {
    if (this.frameRequested) return;
    this.frameRequested = true;
    // While the camera moves, frames come at most as often as the settings allow.
    const wait = this.moving && this.look.frameCap > 0 ? this.lastRender + 1000 / this.look.frameCap - performance.now() : 0;
    const draw = () =>
      requestAnimationFrame(() => {
        this.frameRequested = false;
        this.render();
      });
    if (wait > 1) setTimeout(draw, wait);
    else draw();
  }

  /**
   * A frame for newly streamed geometry, paced by `streamFrameWait`. Frames the person asks for
   * (orbit, selection) are drawn at once.
   */
  private requestStreamRender(done = 0, total = 0): void {
    const wait = streamFrameWait(performance.now(), this.frames, this.drawnSize(), done, total);
    if (wait === null) {
      // The load is nearly done: its end draws the whole model.
      if (this.streamFrameTimer !== null) clearTimeout(this.streamFrameTimer);
      this.streamFrameTimer = null;
      return;
    }
    if (this.streamFrameTimer !== null) return;
    if (wait <= 0) {
      this.requestRender();
      return;
    }
    this.streamFrameTimer = setTimeout(() => {
      this.streamFrameTimer = null;
      this.requestRender();
    }, wait);
  }

  /**
   * A frame for a change the load itself made (elements hidden by default, the model's record):
   * while the model streams it waits for the next streaming frame, which shows it too; a frame of
   * a large model drawn for it alone would hold up the shards behind it.
   */
  private requestLoadRender(): void {
    if (this.streaming) this.requestStreamRender(this.streamProgress.done, this.streamProgress.total);
    else this.requestRender();
  }

  /** What a frame draws: the model's triangles and the scans' points. */
  private drawnSize(): number {
    let size = this.model?.triangleCount ?? 0;
    for (const layer of this.scanLayers.values()) size += layer.count;
    return size;
  }

  private render(): void {
    const started = performance.now();
    this.lastRender = started;
    this.updateClipPlanes();
    this.placeLight();
    // Ambient occlusion and crease edges are drawn once the camera rests and the model is in.
    const resting = !this.moving && !this.streaming;
    // The sun's shadows, like ambient occlusion, belong to frames at rest: a shadow map of the
    // whole model would double the cost of every frame while shards stream in or the camera moves.
    this.frameShadows = resting && this.look.shadows && this.renderer.shadowMap.enabled;
    this.light.castShadow = this.frameShadows;
    const edges = resting && this.look.creaseEdges;
    if (this.model) {
      this.model.edgeGroup.visible = edges;
      if (edges && this.model.edgesPending) this.makeEdges();
    }
    if (this.frameShadows) this.light.shadow.needsUpdate = this.shadowMaps.needsDraw(this.model, this.shadowInputs(), this.light.shadow.map !== null);
    this.passes.render({ samples: this.look.samples, ambientOcclusion: resting && this.look.ambientOcclusion });
    this.probe.frames += 1;
    this.frames.lastFrameEnd = performance.now();
    this.frames.lastFrameMs = this.frames.lastFrameEnd - started;
    this.frames.drawnTriangles = this.drawnSize();
    // Frames that show some of the loading model count against its load's share.
    if (this.streaming && this.frames.load && (this.model?.triangleCount ?? 0) > 0) this.frames.load.spentMs += this.frames.lastFrameMs;
    const waiting = this.afterFrame;
    this.afterFrame = [];
    for (const f of waiting) f();
  }

  /**
   * Makes the model's crease edges a slice at a time between other work, and draws a frame once
   * they are all made.
   */
  private makeEdges(): void {
    const model = this.model;
    if (this.edgeTimer !== null || !model) return;
    // A small model's edges are made at once, in the frame that shows them first; a large one's
    // go on between other work.
    const step = (first: boolean): boolean => {
      if (model !== this.model || !this.look.creaseEdges) {
        this.edgeTimer = null;
        return false;
      }
      let done = false;
      try {
        done = model.makeEdges(performance.now() + (first ? 40 : 20));
      } catch (e) {
        this.log(`[viewer] crease edges not made: ${errorText(e)}`);
        done = true;
      }
      if (!done) {
        this.edgeTimer = setTimeout(() => step(false), 0);
        return false;
      }
      this.edgeTimer = null;
      this.edgeLine = `[viewer] crease edges ${model.edgeCount} lines`;
      this.log(this.edgeLine);
      if (!first) this.requestRender();
      return true;
    };
    step(true);
  }

  /**
   * What the sun's shadow map is drawn from besides the model's object and shape: the sun's place
   * and view, the map's size and kind, what of the model is shown, and the clipping planes. Crease
   * edges made since the model's objects were last set to cast shadows cast none; setting them
   * again draws the map anew.
   */
  private shadowInputs(): number[] {
    const shadow = this.light.shadow;
    const c = shadow.camera;
    const model = this.model;
    const group = model?.group;
    return [
      ...this.light.position.toArray(),
      ...this.light.target.position.toArray(),
      c.left,
      c.right,
      c.top,
      c.bottom,
      c.near,
      c.far,
      shadow.mapSize.x,
      shadow.mapSize.y,
      this.renderer.shadowMap.type,
      model?.shapeVersion ?? -1,
      group?.visible ? 1 : 0,
      model?.edgeGroup.visible ? 1 : 0,
      ...(group ? [...group.position.toArray(), ...group.quaternion.toArray(), ...group.scale.toArray()] : []),
      ...this.clipping.flatMap((p) => [...p.normal.toArray(), p.constant]),
    ];
  }

  /** The directional light: the sun's place when it follows the time of day, else behind the viewer's right shoulder. */
  private placeLight(): void {
    const sphere = this.sceneSphere();
    const target = sphere?.center ?? this.controls.target;
    const radius = sphere?.radius ?? 20;
    const dir = this.look.sunDirection
      ? new THREE.Vector3(...this.look.sunDirection)
      : this.camera.position.clone().sub(this.controls.target).normalize().add(new THREE.Vector3(0.3, 1, 0.2)).normalize();
    this.light.position.copy(target).addScaledVector(dir, radius * 2 + 1);
    this.light.target.position.copy(target);
    if (this.look.shadows) {
      const cam = this.light.shadow.camera;
      const r = radius * 1.05 + 0.5;
      if (cam.right !== r || cam.far !== radius * 4 + 2) {
        cam.left = -r;
        cam.right = r;
        cam.top = r;
        cam.bottom = -r;
        cam.near = 0.1;
        cam.far = radius * 4 + 2;
        cam.updateProjectionMatrix();
      }
      if (this.shadowsDirty && this.model) {
        this.model.group.traverse((o) => {
          o.castShadow = true;
          o.receiveShadow = true;
        });
        this.shadowsDirty = false;
        this.shadowMaps.forget();
      }
    }
  }

  /** Reads the stored settings and applies them; later reads win over earlier ones. */
  private async loadSettings(): Promise<void> {
    if (!this.ipc) return;
    const seq = ++this.settingsSeq;
    try {
      const v = await this.ipc.invoke<unknown>('renderer_settings_get', {});
      if (seq === this.settingsSeq) this.applySettings(v);
    } catch (e) {
      this.log(`[viewer] settings unavailable: ${errorText(e)}`);
    }
  }

  private applySettings(v: unknown): void {
    const look = lookFrom(readSettings(v));
    this.look = look;
    this.sky.intensity = look.ambient;
    this.light.intensity = look.direct;
    this.materials.look.desaturate.value = look.desaturate;
    this.materials.look.unlit.value = look.unlit ? 1 : 0;
    this.controls.zoomToCursor = look.zoomToCursor;
    this.applyShadowMap(look);
    this.settingsApplied += 1;
    this.log(`[viewer] settings applied`);
    this.requestRender();
  }

  /**
   * Sets the renderer's shadow map to what `look` asks. Compared with the renderer's own state,
   * not with the previous look: the first settings read equals the defaults, and a comparison of
   * looks would leave the defaults' shadows never switched on.
   */
  private applyShadowMap(look: Look): void {
    this.light.shadow.radius = look.shadowRadius;
    this.light.shadow.bias = -0.0005;
    const size = look.shadowMapSize;
    if (this.renderer.shadowMap.enabled === look.shadows && this.light.shadow.mapSize.x === size) return;
    this.renderer.shadowMap.enabled = look.shadows;
    if (this.light.shadow.mapSize.x !== size) {
      this.light.shadow.mapSize.set(size, size);
      this.light.shadow.map?.dispose();
      this.light.shadow.map = null;
    }
    this.shadowsDirty = true;
    this.shadowMaps.forget();
    this.materials.rebuild();
  }

  /**
   * Resolves once a frame drawn after this call is in the canvas (at once when the page is hidden,
   * since a hidden page draws no frames).
   */
  nextFrame(): Promise<void> {
    if (document.visibilityState === 'hidden') return Promise.resolve();
    return new Promise((resolve) => {
      this.afterFrame.push(resolve);
      this.requestRender();
    });
  }

  private resize(): void {
    const box = byId('viewport').getBoundingClientRect();
    const w = Math.max(1, Math.floor(box.width));
    const h = Math.max(1, Math.floor(box.height));
    // The box can move by a fraction of a pixel and keep its size in whole pixels: setting the
    // canvas's size again would only clear it and cost a frame.
    if (this.viewSize && this.viewSize[0] === w && this.viewSize[1] === h) return;
    this.viewSize = [w, h];
    this.renderer.setSize(w, h, false);
    const size = this.renderer.getDrawingBufferSize(new THREE.Vector2());
    this.passes.setSize(size.x, size.y);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.requestRender();
  }

  private modelSphere(bounds: Bounds | null = this.model?.bounds ?? null) {
    if (!bounds || boundsEmpty(bounds) || !this.model?.origin) return null;
    const s = boxSphere(bounds.min, bounds.max);
    const o = this.model.origin;
    return { center: new THREE.Vector3(s.center[0] - o[0], s.center[1] - o[1], s.center[2] - o[2]), radius: s.radius };
  }

  /** The sphere around the model and every scan, in render coordinates. */
  private sceneSphere() {
    const box = new THREE.Box3();
    const b = this.model?.bounds;
    if (b && !boundsEmpty(b) && this.model?.origin) {
      const o = this.model.origin;
      box.expandByPoint(new THREE.Vector3(b.min[0] - o[0], b.min[1] - o[1], b.min[2] - o[2]));
      box.expandByPoint(new THREE.Vector3(b.max[0] - o[0], b.max[1] - o[1], b.max[2] - o[2]));
    }
    for (const layer of this.scanLayers.values()) {
      const r = layer.renderBox();
      if (r) box.union(r);
    }
    if (box.isEmpty()) return null;
    const s = boxSphere(box.min.toArray(), box.max.toArray());
    return { center: new THREE.Vector3(...s.center), radius: s.radius };
  }

  private updateClipPlanes(): void {
    const sphere = this.sceneSphere();
    const toTarget = this.camera.position.distanceTo(this.controls.target);
    const { near, far } = sphere
      ? clipPlanes(this.camera.position.distanceTo(sphere.center), sphere.radius, toTarget)
      : clipPlanes(toTarget, 20, toTarget);
    if (near !== this.camera.near || far !== this.camera.far) {
      this.camera.near = near;
      this.camera.far = far;
      this.camera.updateProjectionMatrix();
    }
  }

  /** Frames a box of the model (the model and the scans by default), keeping the viewing direction. */
  fit(bounds: Bounds | null = null): void {
    const sphere = bounds ? this.modelSphere(bounds) : this.sceneSphere();
    if (!sphere) return;
    const dir = this.camera.position.clone().sub(this.controls.target);
    if (!this.fitted || dir.lengthSq() === 0) dir.set(1, 0.75, 1.25);
    dir.normalize();
    const distance = fitDistance(sphere.radius, this.camera.fov, this.camera.aspect);
    this.controls.target.copy(sphere.center);
    this.camera.position.copy(sphere.center).addScaledVector(dir, distance);
    this.controls.update();
    this.fitted = true;
    this.movedByHand = false;
    this.requestRender();
  }

  // --- loading -----------------------------------------------------------------------------------

  private begin(m: OpenModel): void {
    this.model?.dispose();
    this.model = new ModelScene(this.materials, this.buffers);
    this.scene.add(this.model.group);
    this.modelReady = false;
    this.streaming = true;
    this.frames.load = { start: performance.now(), spentMs: 0 };
    this.streamProgress = { done: 0, total: 0 };
    this.edgeLine = null;
    this.updateExportButtons();
    // The shader programs are prepared once, while the first model is being read and meshed:
    // queued behind the load's first commands, so that those go out first.
    if (!this.materialsPrepared) {
      this.materialsPrepared = true;
      setTimeout(() => {
        try {
          this.materials.prepare(this.renderer, this.camera, this.scene, false);
          // The frame at rest draws shadows with programs of their own (the model's and the
          // shadow map's): prepared now too, rather than in the frame that completes the load.
          if (this.look.shadows && this.renderer.shadowMap.enabled) {
            this.light.castShadow = true;
            // The stand-in's map is drawn over whatever the map held.
            this.light.shadow.needsUpdate = true;
            this.shadowMaps.forget();
            try {
              this.materials.prepare(this.renderer, this.camera, this.scene, true);
            } finally {
              this.light.castShadow = false;
            }
          }
        } catch (e) {
          this.log(`[viewer] shaders not prepared ahead: ${errorText(e)}`);
        }
        this.render();
      }, 0);
    }
    this.fitted = false;
    this.defaultHidden = new Set();
    this.grids.clear();
    this.gridList = [];
    this.gridsPopover.set([]);
    void this.clash.release();
    this.clashPanel.clear();
    this.setClipping([]);
    this.viewColors = [];
    this.structure = null;
    this.properties = null;
    this.propertiesTask = null;
    this.selection = emptySelection();
    this.diagnostics = null;
    this.tree.set(null);
    this.shown = null;
    this.panel.clear();
    this.message(null);
    this.showDiagnostics();
    byId('file-name').textContent = m.name;
    byId('file-name').title = m.path;
    document.title = `${m.name} — Ostrel`;
    this.progress(0, 0, 0, 0);
    byId('progress').hidden = false;
    this.status(`Opening ${m.name}…`);
    this.requestRender();
  }

  private addShard(m: OpenModel, _index: number, packed: Uint8Array, instanced: ArrayBuffer): number {
    if (m !== this.session.current || !this.model) return 0;
    const shard = decodePackedShard(packed);
    const hadOrigin = this.model.origin !== null;
    // The scene keeps nothing of the packed reply, whose memory takes the next shards (an instanced
    // one lends its templates' arrays).
    let added = this.model.addPacked(shard);
    if (!hadOrigin && this.model.origin !== null) this.placeScans();
    const inst = decodeInstancedShard(instanced);
    if (inst) added += this.model.addInstanced(inst);
    this.shadowsDirty = true;
    if (!this.fitted && !boundsEmpty(this.model.bounds)) this.fit();
    this.progress(shard.productsDone, shard.productsTotal, this.model.meshCount, this.model.triangleCount);
    this.streamProgress = { done: shard.productsDone, total: shard.productsTotal };
    this.requestStreamRender(shard.productsDone, shard.productsTotal);
    return added;
  }

  private progress(done: number, total: number, meshes: number, triangles: number): void {
    const bar = byId<HTMLProgressElement>('progress-bar');
    if (total > 0) {
      bar.max = total;
      bar.value = Math.min(done, total);
    } else {
      bar.removeAttribute('value');
    }
    byId('progress-text').textContent = `${meshes.toLocaleString('en')} meshes · ${triangles.toLocaleString('en')} triangles`;
  }

  private storeReady(m: OpenModel): void {
    if (m !== this.session.current || !m.store) return;
    void this.edits?.refresh();
    this.structure = buildStructure(m.store);
    // Spaces and openings start hidden, so that a click reaches what they cover; the native side
    // still sends them, and their checkboxes in the tree show them.
    const hidden = hiddenAtStart(m.store);
    this.defaultHidden = new Set(hidden);
    if (hidden.length > 0) this.hideIds(hidden);
    this.tree.set(this.structure);
    this.showNames();
  }

  /** Hides elements by default (their checkboxes show them again), and tells the other views. */
  private hideIds(ids: number[]): void {
    this.model?.setHidden(ids, true);
    this.tree.showHidden(ids, true);
    this.requestLoadRender();
    const global = ids.map((i) => this.globalOf(i)).filter((g): g is number => g !== null);
    if (this.ipc && global.length > 0) {
      this.ipc
        .invoke('shared_state_patch_ids', { key: DEFAULT_HIDDEN_KEY, add: global, remove: [] })
        .catch((e) => this.log(`[viewer] visibility not shared: ${errorText(e)}`));
    }
  }

  private complete(m: OpenModel, outcome: LoadOutcome): void {
    if (m !== this.session.current) return;
    this.streaming = false;
    this.frames.load = null;
    // The frame the end draws shows the whole model: a streaming frame still waiting would repeat it.
    if (this.streamFrameTimer !== null) clearTimeout(this.streamFrameTimer);
    this.streamFrameTimer = null;
    void this.modelFrame(m).then(async (frame) => {
      if (m !== this.session.current) return;
      this.frame = frame;
      // The model's frame moves nothing but the scans: without any, the frame the load's end draws
      // already shows everything, and with a large model another costs seconds of a software renderer.
      if (this.scanLayers.size > 0) {
        this.placeScans();
        this.requestRender();
      }
      if (!this.modelReady) return;
      await this.loadGrids(m);
      if (this.bcfTest && !this.bcfTestDone && m === this.session.current) {
        this.bcfTestDone = true;
        await this.views.loaded;
        const first = this.views.document?.views[0];
        if (first) this.applyView(first);
        else this.log('[viewer] no saved view to apply');
      }
    });
    this.lastStats = outcome.stats;
    this.loadsEnded += 1;
    // The first shard framed only part of a large model: frame all of it, unless the person has
    // taken the camera in the meantime.
    if (this.fitted && !this.movedByHand) this.fit();
    byId('progress').hidden = true;
    const model = this.model;
    const empty = !model || model.meshCount === 0;
    const cutShort = 'the file is cut short: it ends before "END-ISO-10303-21;"';
    if (outcome.unreadable !== null) {
      this.fail(`${m.name} could not be read: ${outcome.unreadable}.`);
    } else if (outcome.geometryError !== null) {
      this.fail(`${m.name}: ${outcome.geometryError}`);
    } else if (empty && outcome.cutShort) {
      this.fail(`${m.name} could not be read whole: ${cutShort}, and no element could be drawn from the part that is there.`);
    } else if (empty) {
      const why = outcome.failures[0]?.error;
      this.fail(`${m.name}: no geometry could be made from this file${why ? ` (${why})` : ''}.`);
    } else if (outcome.failures.length > 0) {
      this.log(`[viewer] ${outcome.failures.length} shard(s) failed: ${outcome.failures[0]!.error}`);
    }

    this.modelReady = outcome.unreadable === null && outcome.geometryError === null && !empty;
    this.updateExportButtons();
    if (outcome.storeError !== null) {
      console.warn(`[viewer] entity store unavailable: ${outcome.storeError}`);
      byId('tree').replaceChildren(el('p', { className: 'hint', text: `The structure is not available: ${outcome.storeError}` }));
    }
    if (outcome.stats) {
      this.diagnostics = summarizeDiagnostics(outcome.stats.geometryDiagnostics);
      this.showDiagnostics();
      const seconds = (outcome.elapsedMs / 1000).toFixed(2);
      this.status(
        `${m.name}: ${outcome.stats.totalTriangles.toLocaleString('en')} triangles, ` +
          `${(model?.meshCount ?? 0).toLocaleString('en')} meshes in ${seconds} s` +
          (outcome.stats.parseTimeMs === 0 ? ' (from the cache)' : ''),
      );
    } else {
      this.status(`${m.name}: not loaded`);
    }
    if (!empty && outcome.cutShort) {
      // What was drawn stays in view; the status line says that part of the file is missing.
      this.log(`[viewer] ${m.name}: ${cutShort}`);
      this.status(`${byId('status').textContent} · Part of the model is missing: ${cutShort}; what comes before the cut is shown.`);
    }
    this.requestRender();
  }

  private showDiagnostics(): void {
    const button = byId<HTMLButtonElement>('diagnostics-button');
    const list = byId('diagnostics');
    const d = this.diagnostics;
    if (!d || d.count === 0) {
      button.hidden = true;
      list.hidden = true;
      return;
    }
    button.hidden = false;
    button.textContent = `${d.count.toLocaleString('en')} geometry issue${d.count === 1 ? '' : 's'}`;
    list.replaceChildren(
      ...d.items.map((item) => {
        const li = el('li', { text: `${item.label}${item.count > 1 ? ` × ${item.count}` : ''}` });
        if (item.productId !== undefined) {
          li.classList.add('link');
          li.addEventListener('click', () => this.selectExpress(item.productId!, true));
        }
        return li;
      }),
    );
  }

  // --- scans ------------------------------------------------------------------------------------

  /** The open model's frame from its geometry manifest (the plain axis turn when it has none). */
  private async modelFrame(m: OpenModel): Promise<ModelFrame> {
    return ModelFrame.fromCoordinates((await this.manifestCoordinates(m)) ?? null);
  }

  private async manifestCoordinates(m: OpenModel): Promise<unknown> {
    if (!this.ipc) return null;
    try {
      const manifest = await this.ipc.invoke<{ coordinates?: unknown } | null>('get_native_geometry_cache_manifest', {
        cacheKey: m.cacheKey,
      });
      return manifest?.coordinates ?? null;
    } catch (e) {
      this.log(`[scan] model coordinates unavailable: ${errorText(e)}`);
      return null;
    }
  }

  /**
   * The origin shift of the open model in IFC world coordinates, which a scan is opened relative to;
   * null without a model. A model still loading is waited for until its coordinates are known.
   */
  private async modelOrigin(): Promise<Vec3 | null> {
    for (;;) {
      const m = this.session.current;
      if (!m) return null;
      const c = (await this.manifestCoordinates(m)) as { originShiftIfc?: { x?: unknown; y?: unknown; z?: unknown } } | null;
      const s = c?.originShiftIfc;
      const shift = s ? [s.x, s.y, s.z] : null;
      if (shift && shift.every((v) => typeof v === 'number' && Number.isFinite(v))) {
        this.frame = ModelFrame.fromCoordinates(c);
        return shift as Vec3;
      }
      // A model that ended without coordinates cannot place a scan: the scan takes its own centre.
      if (!this.session.busy || m !== this.session.current) return null;
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  private renderOrigin(): Vec3 {
    return this.model?.origin ?? this.scanRenderOrigin ?? [0, 0, 0];
  }

  private placeScans(): void {
    for (const scan of this.scans.scans) {
      const layer = this.scanLayers.get(scan.id);
      if (layer) layer.place(this.frame, scan.origin, this.renderOrigin());
    }
  }

  private scanBegin(scan: Scan): void {
    const info = scan.info!;
    const layer = new PointCloudLayer(info.hasColor ? 'rgb' : info.hasIntensity ? 'intensity' : 'plain');
    this.scanLayers.set(scan.id, layer);
    this.scene.add(layer.points);
    if (!this.model?.origin && this.scanRenderOrigin === null) this.scanRenderOrigin = this.frame.worldToView(scan.origin);
    layer.place(this.frame, scan.origin, this.renderOrigin());
    this.scanList.add(scan);
    this.status(`Reading ${scan.name}…`);
  }

  private scanChunk(scan: Scan, chunk: ScanChunk): void {
    const layer = this.scanLayers.get(scan.id);
    if (!layer) return;
    const first = layer.count === 0;
    layer.append(chunk);
    this.scanList.update(scan);
    // The first points of a scan frame the view when nothing has been framed, or nothing was moved.
    if (first && (!this.fitted || !this.movedByHand)) this.fit();
    this.requestStreamRender();
  }

  private scanEnd(scan: Scan): void {
    this.scanList.update(scan);
    const layer = this.scanLayers.get(scan.id);
    if (scan.state === 'failed' && scan.error !== null) {
      this.probe.errors.push(scan.error);
      console.error(`[viewer] error ${scan.error}`);
      this.message('Could not read the scan', scanErrorText(scan.name, scan.error));
      if (!layer) this.scanList.remove(scan);
    }
    if (layer && !this.movedByHand) this.fit();
    this.status(`${scan.name}: ${scan.received.toLocaleString('en')} points${scan.state === 'cancelled' ? ' (cancelled)' : ''}`);
    this.requestRender();
  }

  private removeScan(scan: Scan): void {
    void this.scans.remove(scan);
    this.scanLayers.get(scan.id)?.dispose();
    this.scanLayers.delete(scan.id);
    this.scanList.remove(scan);
    if (this.scanLayers.size === 0) this.scanRenderOrigin = null;
    this.requestRender();
  }

  // --- selection, visibility -----------------------------------------------------------------------

  // --- edits -------------------------------------------------------------------------------------

  private editAction(action: EditAction): void {
    if (!this.edits) return;
    if (action === 'delete') void this.edits.deleteIds(selectedGlobalIds(this.selection));
    else if (action === 'undo') void this.edits.undo();
    else void this.edits.redo();
  }

  /** Deleted elements leave the view and the tree; undone deletions come back. */
  private showDeleted(add: number[], remove: number[]): void {
    const local = (ids: number[]) => ids.map((g) => this.expressOf(g)).filter((e): e is number => e !== null);
    const gone = local(add);
    const back = local(remove);
    this.model?.setHidden(gone, true);
    this.model?.setHidden(back, false);
    this.tree.setRemoved(gone, true);
    this.tree.setRemoved(back, false);
    this.requestRender();
  }

  private globalOf(expressId: number): number | null {
    const r = this.session.current?.record;
    return r ? r.offset + expressId : null;
  }

  private expressOf(globalId: number): number | null {
    const r = this.session.current?.record;
    if (!r || globalId < r.offset || globalId > r.offset + r.maxExpressId) return null;
    return globalId - r.offset;
  }

  /** Selects an element by express id and tells the other views. */
  private selectExpress(expressId: number | null, frame: boolean): void {
    const record = this.session.current?.record ?? null;
    const id = expressId === null ? null : this.globalOf(expressId);
    const next = selectOne(this.selection, id, record?.id ?? null, frame);
    this.applySelection(next, frame, expressId);
    if (this.ipc && (id !== null || expressId === null)) {
      this.ipc.invoke('shared_state_set', { key: SELECTION_KEY, value: next }).catch((e) => this.log(`[viewer] selection not shared: ${errorText(e)}`));
    }
  }

  /** `byLoad`: the load applies the selection to its model (no frame of its own while it streams). */
  private applySelection(next: Selection, frame: boolean, localExpress: number | null = null, byLoad = false): void {
    this.selection = next;
    byId<HTMLButtonElement>('delete-button').disabled = selectedGlobalIds(next).length === 0;
    const expressId = next.selectedId !== null ? this.expressOf(next.selectedId) : localExpress;
    const model = this.model;
    if (!model) return;
    if (expressId === null) {
      model.setHighlighted([]);
      this.tree.select(null);
      this.shown = null;
      this.panel.clear();
      if (byLoad) this.requestLoadRender();
      else this.requestRender();
      return;
    }
    const node = this.tree.node(expressId);
    const ids = node && !model.hasElement(expressId) ? this.tree.subtree(node) : [expressId];
    // Every element of a multiple selection is highlighted.
    for (const g of next.multi) {
      const e = this.expressOf(g);
      if (e !== null && e !== expressId) ids.push(e);
    }
    model.setHighlighted(ids);
    if (this.structure) this.tree.select(expressId, pathTo(this.structure, expressId));
    if (frame) {
      const b = model.boundsOf(ids);
      if (b) this.fit(b);
    }
    void this.showProperties(expressId);
    if (byLoad) this.requestLoadRender();
    else this.requestRender();
  }

  private selectNode(node: StructureNode): void {
    if (node.id === 0) return;
    this.selectExpress(node.id, true);
  }

  private setNodeVisible(node: StructureNode, visible: boolean): void {
    const ids = node.id === 0 ? node.children.flatMap((c) => this.tree.subtree(c)) : this.tree.subtree(node);
    if (visible) for (const id of ids) this.defaultHidden.delete(id);
    this.model?.setHidden(ids, !visible);
    this.tree.showHidden(ids, !visible);
    this.requestRender();
    const global = ids.map((i) => this.globalOf(i)).filter((g): g is number => g !== null);
    if (this.ipc && global.length > 0) {
      this.ipc
        .invoke('shared_state_patch_ids', { key: HIDDEN_KEY, add: visible ? [] : global, remove: visible ? global : [] })
        .catch((e) => this.log(`[viewer] visibility not shared: ${errorText(e)}`));
      // Shown by hand, an element hidden by default is hidden by default no more.
      if (visible) {
        this.ipc
          .invoke('shared_state_patch_ids', { key: DEFAULT_HIDDEN_KEY, add: [], remove: global })
          .catch((e) => this.log(`[viewer] visibility not shared: ${errorText(e)}`));
      }
    }
  }

  private sharedChanged(change: any): void {
    if (!change || typeof change !== 'object') return;
    if (change.key === SELECTION_KEY && 'value' in change) {
      const next = readSelection(change.value);
      const frame = next.frameSeq !== this.selection.frameSeq && next.selectedId !== null;
      if (JSON.stringify(next) !== JSON.stringify(this.selection)) this.applySelection(next, frame);
    } else if (change.key === EDITS_KEY && 'value' in change) {
      this.edits?.update(change.value);
    } else if ((change.key === HIDDEN_KEY || change.key === DEFAULT_HIDDEN_KEY) && this.model) {
      const local = (list: unknown) =>
        (Array.isArray(list) ? list : []).map((g) => this.expressOf(Number(g))).filter((e): e is number => e !== null);
      this.model.setHidden(local(change.add), true);
      this.model.setHidden(local(change.remove), false);
      this.tree.showHidden(local(change.add), true);
      this.tree.showHidden(local(change.remove), false);
      this.requestRender();
    }
  }

  private async loadProperties(m: OpenModel): Promise<void> {
    if (!this.ipc || !m.storeOpen) return;
    try {
      const rows = decodePropertyRows(await this.ipc.invokeBytes('native_property_rows', { path: m.nativePath, name: '' }));
      if (m === this.session.current) this.properties = rowsByElement(rows);
    } catch (e) {
      this.log(`[viewer] property rows unavailable: ${errorText(e)}`);
    }
  }

  private async showProperties(expressId: number): Promise<void> {
    const m = this.session.current;
    const seq = ++this.selectSeq;
    if (!m) return;
    const store = m.store;
    this.shown = { expressId, info: elementInfo(store, expressId, null, null, undefined) };
    this.showPanel();
    if (!this.ipc || !m.storeOpen) return;
    this.propertiesTask ??= this.loadProperties(m);
    let record = null;
    try {
      const texts = decodeEntityText(await this.ipc.invokeBytes('native_entity_text', { path: m.nativePath, ids: [expressId] }));
      record = texts[0] ? parseStepRecord(texts[0].text) : null;
    } catch (e) {
      this.log(`[viewer] entity text unavailable: ${errorText(e)}`);
    }
    await this.propertiesTask;
    if (seq !== this.selectSeq || m !== this.session.current) return;
    this.shown = { expressId, info: elementInfo(store, expressId, record, this.properties, this.structure?.typeOf.get(expressId)) };
    this.showPanel();
  }

  /** The tree shows the names the edits gave. */
  private showNames(): void {
    const record = this.session.current?.record;
    if (!record || !this.edits) return;
    const names = nameEdits(this.edits.document.snapshot, record.id);
    // A Name edited to nothing leaves the element its type's label.
    for (const [id, name] of names) if (name === '') names.delete(id);
    this.tree.setNames(names);
  }

  /** Shows the selected element with the edits the published snapshot holds for it. */
  private showPanel(): void {
    const record = this.session.current?.record;
    if (!this.shown) return;
    const edits = record && this.edits ? elementEdits(this.edits.document.snapshot, record.id, this.shown.expressId) : null;
    this.panel.show(edits ? withEdits(this.shown.info, edits) : this.shown.info);
  }

  /** An edit typed into the properties panel, made through the model's edit log. */
  private async editValue(target: EditTarget, text: string): Promise<string | null> {
    const m = this.session.current;
    const shown = this.shown;
    if (!m?.record || !shown || !this.edits || !this.ipc) return 'The model is not open for editing';
    const record = m.record;
    let mutation;
    if (target.kind === 'attribute') {
      mutation = attributeMutation(record.id, shown.expressId, target.name, text);
    } else {
      let kind;
      try {
        kind = await propertyKind(this.ipc, m.nativePath, target.setId, target.name);
      } catch (e) {
        return errorText(e);
      }
      if ('error' in kind) return kind.error;
      const parsed = parseTyped(text, kind.kind);
      if (!parsed.ok) return parsed.error;
      mutation = propertyMutation(record.id, shown.expressId, target.setName, target.name, parsed.value, kind.kind);
    }
    const error = await this.edits.applyEdit((snapshot) => withMutation(snapshot, mutation));
    if (error === null) {
      this.editsMade += 1;
      this.log(`[edits] ${mutation.type} #${shown.expressId}`);
    }
    return error;
  }

  // --- saved views -------------------------------------------------------------------------------

  private elementIds(): ElementIds {
    const m = this.session.current;
    return new ElementIds(m?.record ? [{ offset: m.record.offset, store: m.store }] : []);
  }

  private renderCamera(): RenderCamera {
    const dir = this.camera.getWorldDirection(new THREE.Vector3());
    // The camera's own up (its matrix's Y axis), not the orbit's.
    const up = new THREE.Vector3(0, 1, 0).applyQuaternion(this.camera.quaternion);
    return { position: this.camera.position.toArray() as Vec3, direction: dir.toArray() as Vec3, up: up.toArray() as Vec3, fov: this.camera.fov };
  }

  private captureView(): Viewpoint | null {
    const m = this.session.current;
    const model = this.model;
    if (!m || !model?.origin || !m.record) return null;
    const offset = m.record.offset;
    const selected = [...(this.selection.selectedId !== null ? [this.selection.selectedId] : []), ...this.selection.multi.filter((g) => g !== this.selection.selectedId)];
    const hidden = model
      .hiddenIds()
      .filter((e) => !this.defaultHidden.has(e))
      .map((e) => offset + e);
    const vp = captureViewpoint(this.frame, model.origin, this.renderCamera(), this.elementIds(), selected, hidden);
    if (this.clipping.length > 0) vp.clipping = this.clippingPlanes();
    if (this.viewColors.length > 0) vp.colors = this.viewColors;
    return vp;
  }

  /** The clipping planes in IFC world metres. */
  private clippingPlanes(): { location: Vec3; direction: Vec3 }[] {
    const o = this.model?.origin ?? [0, 0, 0];
    return this.clipping.map((p) => {
      const at = p.coplanarPoint(new THREE.Vector3());
      const n = p.normal.clone().negate();
      const d = this.frame.viewDirToWorld(n.toArray() as Vec3);
      const l = Math.hypot(...d) || 1;
      return { location: this.frame.viewToWorld([at.x + o[0], at.y + o[1], at.z + o[2]]), direction: [d[0] / l, d[1] / l, d[2] / l] as Vec3 };
    });
  }

  private setClipping(planes: THREE.Plane[]): void {
    this.clipping = planes;
    this.renderer.clippingPlanes = planes;
  }

  /** Applies a saved view: camera, selection, hidden elements, colours and clipping planes. */
  applyView(view: SavedView): void {
    const m = this.session.current;
    const model = this.model;
    if (!m || !model?.origin || !m.record) {
      this.log('[viewer] view not applied: no model');
      return;
    }
    const vp = readViewpoint(view.viewpoint);
    const ids = this.elementIds();
    const offset = m.record.offset;
    const origin = model.origin;
    // Camera, the orbit target on the line of sight as deep as the model's centre.
    if (vp.camera) {
      const c = applyCamera(this.frame, origin, vp.camera);
      const center = this.modelSphere()?.center ?? new THREE.Vector3();
      this.camera.position.set(...c.position);
      this.camera.up.set(...c.up);
      this.camera.fov = c.fov;
      this.camera.updateProjectionMatrix();
      this.controls.target.set(...orbitTarget(c.position, c.direction, center.toArray() as Vec3, this.modelSphere()?.radius ?? 1));
      this.camera.lookAt(this.controls.target);
      this.controls.update();
      this.camera.up.set(0, 1, 0);
      this.fitted = true;
      this.movedByHand = true;
    }
    // Selection: all of it, the first as the selected element, without framing.
    const sel = ids.resolve(vp.selected);
    const next: Selection =
      sel.ids.length > 0
        ? { frameSeq: this.selection.frameSeq, groupIds: [], multi: sel.ids, selectedFileModelId: m.record.id, selectedId: sel.ids[0]! }
        : emptySelection(this.selection.frameSeq);
    this.applySelection(next, false);
    if (this.ipc) this.ipc.invoke('shared_state_set', { key: SELECTION_KEY, value: next }).catch(() => {});
    // Hidden: the view's, and what the page hides at start; the rest shown.
    const hid = ids.resolve(vp.hidden);
    const want = new Set<number>([...hid.ids.map((g) => g - offset), ...this.defaultHidden]);
    const now = new Set(model.hiddenIds());
    const show = [...now].filter((e) => !want.has(e));
    const hide = [...want].filter((e) => !now.has(e));
    model.setHidden(show, false);
    model.setHidden(hide, true);
    this.tree.showHidden(show, false);
    this.tree.showHidden(hide, true);
    if (this.ipc && (show.length > 0 || hide.length > 0)) {
      this.ipc
        .invoke('shared_state_patch_ids', { key: HIDDEN_KEY, add: hide.map((e) => e + offset), remove: show.map((e) => e + offset) })
        .catch((e) => this.log(`[viewer] visibility not shared: ${errorText(e)}`));
    }
    // Colours over the model's.
    const colors = new Map<number, [number, number, number]>();
    for (const c of vp.colors ?? []) {
      const hex = /^#([0-9a-fA-F]{6})$/.exec(c.color);
      if (!hex) continue;
      const n = parseInt(hex[1]!, 16);
      const rgb: [number, number, number] = [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
      for (const g of ids.resolve(c.ids).ids) colors.set(g - offset, rgb);
    }
    model.setColors(colors);
    this.viewColors = vp.colors ?? [];
    // Clipping planes hide the side their direction points to.
    const planes: THREE.Plane[] = [];
    for (const p of vp.clipping ?? []) {
      const at = this.frame.worldToView(p.location);
      const d = this.frame.worldDirToView(p.direction);
      const n = new THREE.Vector3(...d).normalize().negate();
      if (!Number.isFinite(n.x) || n.lengthSq() === 0) continue;
      planes.push(new THREE.Plane().setFromNormalAndCoplanarPoint(n, new THREE.Vector3(at[0] - origin[0], at[1] - origin[1], at[2] - origin[2])));
    }
    this.setClipping(planes);
    this.viewsApplied += 1;
    const back = captureCamera(this.frame, origin, this.renderCamera());
    const f = (v: Vec3) => v.map((x) => x.toFixed(3)).join(' ');
    this.lastViewLine =
      `[viewer] view applied ${view.id} selected ${sel.ids.length}/${sel.listed} hidden ${hid.ids.length}/${hid.listed} ` +
      `camera ${f(back.position)} direction ${f(back.direction)}`;
    this.log(this.lastViewLine);
    this.requestRender();
  }

  // --- clashes -----------------------------------------------------------------------------------

  private clashLabel(expressId: number): ElementLabel {
    const store = this.session.current?.store ?? null;
    const i = store ? store.indexOf(expressId) : -1;
    return { expressId, type: store && i >= 0 ? store.typeName(i) : '', name: store && i >= 0 ? store.name(i) : '' };
  }

  private async runClash(settings: ClashSettings): Promise<void> {
    const m = this.session.current;
    const origin = this.model?.origin;
    if (!this.ipc || !m || !origin || this.clash.busy) {
      if (!this.clash.busy) this.clashPanel.error('Open a model first.');
      return;
    }
    const selection = [this.selection.selectedId, ...this.selection.multi]
      .filter((g): g is number => g !== null)
      .map((g) => this.expressOf(g))
      .filter((e): e is number => e !== null);
    try {
      const result = await this.clash.run({ path: m.nativePath, originShift: [...origin], selection: [...new Set(selection)] }, settings, (id) =>
        this.clashLabel(id),
      );
      if (m !== this.session.current) return;
      this.clashPanel.show(result);
      this.clashRows = result.rows.map((r) => ({ kind: r.kind, measure: r.measure, a: r.a.name, b: r.b.name }));
      this.clashLine = `[viewer] clash ${result.rows.length} rows (${this.clashRuns++})`;
    } catch (e) {
      this.clashPanel.error(errorText(e));
      this.log(`[viewer] clash run failed: ${errorText(e)}`);
    }
  }

  /** Selects both elements of a clash (the shared selection) and frames its contact box. */
  private pickClash(row: ClashRow): void {
    const record = this.session.current?.record ?? null;
    const origin = this.model?.origin;
    const a = this.globalOf(row.a.expressId);
    const b = this.globalOf(row.b.expressId);
    if (!record || !origin || a === null || b === null) return;
    const next = { frameSeq: this.selection.frameSeq, groupIds: [], multi: [a, b], selectedFileModelId: record.id, selectedId: a };
    this.applySelection(next, false, row.a.expressId);
    this.ipc?.invoke('shared_state_set', { key: SELECTION_KEY, value: next }).catch((e) => this.log(`[viewer] selection not shared: ${errorText(e)}`));
    // The contact box in the view's coordinates, at least half a metre wide so that a touch frames too.
    const r = row.record;
    const min = [0, 1, 2].map((i) => Math.min(r.min[i]!, r.max[i]!) + origin[i]! - 0.25) as [number, number, number];
    const max = [0, 1, 2].map((i) => Math.max(r.min[i]!, r.max[i]!) + origin[i]! + 0.25) as [number, number, number];
    this.fit({ min, max });
  }

  // --- grids -------------------------------------------------------------------------------------

  private async loadGrids(m: OpenModel): Promise<void> {
    if (!this.ipc) return;
    try {
      const grids = readGrids(await this.ipc.invoke<unknown>('native_grid_axes', { path: m.nativePath }));
      if (m !== this.session.current) return;
      this.gridList = grids;
      this.gridsPopover.set(grids);
      await this.sendGrids();
    } catch (e) {
      this.gridsError = errorText(e);
      this.gridsPopover.set([], this.gridsError);
      this.log(`[viewer] grids unavailable: ${this.gridsError}`);
    }
  }

  /** Checks the shown grids with the native side and draws them once it says yes. */
  private async sendGrids(): Promise<void> {
    const m = this.session.current;
    const record = m?.record;
    if (!this.ipc || !m || !record || !this.model?.origin) return;
    const shown = this.gridList.filter((g) => this.gridsPopover.isShown(g.key));
    const buckets = gridBuckets(shown);
    const revision = ++this.gridsRevision;
    try {
      await this.ipc.invoke('native_grids_set', { model: record.modelIndex + 1, path: record.path, scene: record.scene, revision, buckets });
    } catch (e) {
      if (revision !== this.gridsRevision) return;
      this.gridsError = errorText(e);
      this.gridsPopover.message(this.gridsError);
      this.log(`[viewer] grids refused: ${this.gridsError}`);
      return;
    }
    if (revision !== this.gridsRevision || m !== this.session.current || !this.model?.origin) return;
    const radius = this.modelSphere()?.radius ?? 10;
    const drawnBefore = this.grids.group.children.length;
    this.grids.set(buckets, this.frame, this.model.origin, Math.min(3, Math.max(0.3, radius / 30)));
    this.gridsError = null;
    this.gridsLine = `[viewer] grids ${buckets.length} buckets ${axisCount(shown)} axes`;
    this.log(this.gridsLine);
    // A model without grids comes here at its load's end: an overlay that was empty and stays so
    // changes nothing drawn, and a frame of a large model costs seconds of a software renderer.
    if (drawnBefore > 0 || this.grids.group.children.length > 0) this.requestRender();
  }

  // --- pop-out -----------------------------------------------------------------------------------

  /** Shows the selected element's properties in a popup window. */
  private async popOut(): Promise<void> {
    const info = this.panel.current;
    if (!this.ipc || !info) return;
    try {
      await this.ipc.invoke('shared_state_set', {
        key: popupDocKey(INSPECTION_POPUP),
        value: { title: info.name || info.type || `#${info.expressId}`, kind: 'inspection', element: info },
      });
      await this.ipc.invoke('native_popup_open', { id: INSPECTION_POPUP });
    } catch (e) {
      this.log(`[viewer] popup not opened: ${errorText(e)}`);
    }
  }

  // --- input -------------------------------------------------------------------------------------

  private bindUi(canvas: HTMLCanvasElement): void {
    let down: { x: number; y: number } | null = null;
    canvas.addEventListener('pointerdown', (e) => {
      down = { x: e.clientX, y: e.clientY };
    });
    canvas.addEventListener('pointerup', (e) => {
      if (down && Math.hypot(e.clientX - down.x, e.clientY - down.y) < 5 && e.button === 0) this.pickAt(e.clientX, e.clientY);
      down = null;
    });
    window.addEventListener('keydown', (e) => {
      if (e.target instanceof HTMLInputElement) return;
      const action = editShortcut(e);
      if (action) {
        e.preventDefault();
        this.editAction(action);
        return;
      }
      if (e.key === 'Home' || (e.key === 'h' && !e.ctrlKey && !e.metaKey)) this.fit();
      else if (e.key === 'Escape') this.selectExpress(null, false);
      else if (e.key === 'o' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        void this.openDialog();
      }
    });
    byId('open-button').addEventListener('click', () => void this.openDialog());
    byId('save-ifc-button').addEventListener('click', () => void this.exportModel('ifc'));
    byId('export-glb-button').addEventListener('click', () => void this.exportModel('glb'));
    byId('home-button').addEventListener('click', () => this.fit());
    const command = (name: string) => () => {
      if (!this.ipc) return;
      this.ipc.invoke(name, {}).catch((e) => this.status(errorText(e)));
    };
    byId('settings-button').addEventListener('click', command('renderer_settings_open'));
    byId('tables-button').addEventListener('click', command('tables_window_open'));
    byId('export-button').addEventListener('click', command('export_window_open'));
    byId('views-button').addEventListener('click', () => {
      const p = byId('views-panel');
      p.hidden = !p.hidden;
    });
    byId('clash-button').addEventListener('click', () => {
      const p = byId('clash-panel');
      p.hidden = !p.hidden;
    });
    byId('grids-button').addEventListener('click', () => {
      const p = byId('grids-popover');
      p.hidden = !p.hidden;
    });
    byId('popout-button').addEventListener('click', () => void this.popOut());
    byId('delete-button').addEventListener('click', () => this.editAction('delete'));
    byId('undo-button').addEventListener('click', () => this.editAction('undo'));
    byId('redo-button').addEventListener('click', () => this.editAction('redo'));
    byId('diagnostics-button').addEventListener('click', () => {
      const list = byId('diagnostics');
      list.hidden = !list.hidden;
    });
    // Dropped files: WebKitGTK hands the page the file's address in the URI list.
    const viewport = byId('viewport');
    window.addEventListener('dragover', (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      viewport.classList.add('dropping');
    });
    window.addEventListener('dragleave', () => viewport.classList.remove('dropping'));
    window.addEventListener('drop', (e) => {
      e.preventDefault();
      viewport.classList.remove('dropping');
      const path = droppedPath(e.dataTransfer);
      if (path) void this.open(path);
      else this.fail('The dropped file did not come with its location; use Open… instead.');
    });
  }

  private async openDialog(): Promise<void> {
    if (!this.ipc) return;
    try {
      const path = await this.ipc.invoke<string | null>('plugin:dialog|open', {
        options: {
          title: 'Open a model or a scan',
          multiple: false,
          filters: [
            { name: 'IFC models', extensions: ['ifc', 'ifczip'] },
            { name: 'Point clouds', extensions: ['las', 'laz', 'e57', 'ply', 'pcd', 'pts', 'xyz', 'asc'] },
            { name: 'All files', extensions: ['*'] },
          ],
        },
      });
      if (typeof path === 'string' && path) await this.open(path);
    } catch (e) {
      this.fail(errorText(e));
    }
  }

  // --- export ------------------------------------------------------------------------------------

  /** The export buttons work once a model with geometry is shown, and wait while one export runs. */
  private updateExportButtons(): void {
    const ready = !!this.ipc && !!this.session.current && this.modelReady && (this.model?.meshCount ?? 0) > 0;
    for (const id of ['save-ifc-button', 'export-glb-button']) {
      byId<HTMLButtonElement>(id).disabled = !ready || this.exporting;
    }
    const schema = byId<HTMLSelectElement>('save-ifc-schema');
    schema.disabled = !ready || this.exporting;
    const store = this.session.current?.store;
    schema.options[0]!.text = ownSchemaLabel(store ? headerSchemaFamily(store.headerText) : null);
  }

  /** The conversion's warnings under the view; an empty list hides them. */
  private showExportWarnings(warnings: string[]): void {
    const list = byId('export-warnings');
    list.replaceChildren(...warnings.map((w) => el('li', { text: w })));
    list.hidden = warnings.length === 0;
  }

  private async exportModel(kind: ExportKind): Promise<void> {
    const m = this.session.current;
    if (!this.ipc || !m || this.exporting) return;
    this.exporting = true;
    this.updateExportButtons();
    const schema = kind === 'ifc' ? byId<HTMLSelectElement>('save-ifc-schema').value || null : null;
    this.log(`[export] ${kind} ${m.path}${schema ? ` as ${schema}` : ''}`);
    this.showExportWarnings([]);
    this.status(kind === 'ifc' ? `Saving as IFC${schema ? ` (${schema})` : ''}…` : 'Exporting GLB…');
    try {
      const outcome = await runExport(this.ipc, kind, {
        nativePath: m.nativePath,
        name: m.name,
        modelId: m.record?.id ?? null,
        hidden: this.model?.hiddenIds() ?? [],
        schema,
      });
      if (outcome === null) {
        this.log('[export] cancelled');
        this.status('');
      } else {
        this.log(`[export] ${outcome.text}`);
        for (const w of outcome.warnings) this.log(`[export] warning: ${w}`);
        this.status(outcome.text);
        this.showExportWarnings(outcome.warnings);
      }
    } finally {
      this.exporting = false;
      this.exportsEnded += 1;
      this.updateExportButtons();
    }
  }

  private pickAt(clientX: number, clientY: number): void {
    const model = this.model;
    if (!model?.origin) return;
    const rect = this.renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(((clientX - rect.left) / rect.width) * 2 - 1, -((clientY - rect.top) / rect.height) * 2 + 1);
    const caster = new THREE.Raycaster();
    caster.setFromCamera(ndc, this.camera);
    const o = model.origin;
    const { origin: ro, direction: rd } = caster.ray;
    const hit = model.pick({ origin: [ro.x + o[0], ro.y + o[1], ro.z + o[2]], direction: [rd.x, rd.y, rd.z] });
    this.selectExpress(hit ? hit.expressId : null, false);
  }

  /** Clicks the canvas at a point given as fractions of its size (for tests). */
  clickAt(fx: number, fy: number): void {
    const rect = this.renderer.domElement.getBoundingClientRect();
    this.pickAt(rect.left + fx * rect.width, rect.top + fy * rect.height);
  }

  /**
   * Draws a frame and reads it back: the centre pixel, the share of pixels that differ from the
   * background and their centroid (fractions of the width and height from the top left), on a grid
   * of about 64 by 64 samples (for tests).
   */
  sample(): { center: number[]; covered: number; centroid: number[] | null } {
    this.render();
    const gl = this.renderer.getContext();
    const w = gl.drawingBufferWidth;
    const h = gl.drawingBufferHeight;
    const pixels = new Uint8Array(4 * w * h);
    gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    const bg = new THREE.Color(BACKGROUND);
    const ref = [bg.r, bg.g, bg.b].map((c) => Math.round(c * 255));
    let differ = 0;
    let total = 0;
    let sx = 0;
    let sy = 0;
    const step = Math.max(1, Math.floor(Math.min(w, h) / 64));
    for (let y = 0; y < h; y += step) {
      for (let x = 0; x < w; x += step) {
        const at = 4 * (y * w + x);
        total++;
        if (Math.abs(pixels[at]! - ref[0]!) + Math.abs(pixels[at + 1]! - ref[1]!) + Math.abs(pixels[at + 2]! - ref[2]!) > 12) {
          differ++;
          sx += x;
          sy += y;
        }
      }
    }
    const c = 4 * ((h >> 1) * w + (w >> 1));
    return {
      center: Array.from(pixels.subarray(c, c + 4)),
      covered: total ? differ / total : 0,
      // Rows are read bottom-up.
      centroid: differ ? [sx / differ / w, 1 - sy / differ / h] : null,
    };
  }

  private state(): Record<string, unknown> {
    const m = this.session.current;
    const canvas = this.renderer.domElement;
    return {
      busy: this.session.busy,
      file: m?.path ?? null,
      record: m?.record ?? null,
      loadsEnded: this.loadsEnded,
      stats: this.lastStats,
      meshes: this.model?.meshCount ?? 0,
      triangles: this.model?.triangleCount ?? 0,
      hidden: this.model?.hiddenCount ?? 0,
      selection: this.selection,
      tree: this.tree.labels(),
      properties: byId('properties').innerText,
      edits: { made: this.editsMade, revision: this.edits?.document.revision ?? 0, undo: this.edits?.document.undoDepth ?? 0, redo: this.edits?.document.redoDepth ?? 0, deleted: this.edits?.document.deleted ?? [], request: this.edits?.document.request ?? null },
      message: byId('message').hidden ? null : byId('message').innerText,
      scans: this.scans.scans.map((s) => ({ name: s.name, state: s.state, points: s.received, total: s.total, stride: s.stride, error: s.error })),
      scanList: this.scanList.labels(),
      canvas: { width: canvas.width, height: canvas.height, webgl2: this.renderer.getContext() instanceof WebGL2RenderingContext },
      frames: this.probe.frames,
      transport: window.__OSTREL__?.transport ?? null,
      status: byId('status').textContent,
      exporting: this.exporting,
      exportsEnded: this.exportsEnded,
      settingsApplied: this.settingsApplied,
      look: this.look,
      frame: {
        samples: this.passes.last.samples,
        ambientOcclusion: this.passes.last.ambientOcclusion,
        edges: this.model?.edgeGroup.visible ?? false,
        edgeCount: this.model?.edgeCount ?? 0,
        edgeLine: this.edgeLine,
        shadows: this.frameShadows,
      },
      views: this.views.state(),
      viewsApplied: this.viewsApplied,
      viewLine: this.lastViewLine,
      grids: { line: this.gridsLine, error: this.gridsError, drawn: this.grids.axisLines, listed: this.gridList.length },
      clash: { line: this.clashLine, rows: this.clashRows },
      camera: { position: this.camera.position.toArray(), target: this.controls.target.toArray() },
    };
  }
}

function droppedPath(data: DataTransfer | null): string | null {
  if (!data) return null;
  const candidates = [data.getData('text/uri-list'), data.getData('text/plain')];
  for (const text of candidates) {
    for (const line of (text || '').split(/\r?\n/)) {
      const t = line.trim();
      if (t.startsWith('file://')) {
        try {
          return decodeURIComponent(new URL(t).pathname);
        } catch {
          continue;
        }
      }
      if (t.startsWith('/')) return t;
    }
  }
  return null;
}

function unavailableIpc(): Ipc {
  const fail = () => Promise.reject('The native side is not reachable from this page');
  return { invoke: fail, invokeBytes: fail, listen: () => () => {} };
}

declare global {
  interface Window {
    __devOpen?: (path: string) => void;
    __ostrelViewer?: ViewerProbe & { viewer: Viewer };
  }
}

/** The global ids a selection names, each once. */
function selectedGlobalIds(s: Selection): number[] {
  const ids = [...s.multi, ...s.groupIds];
  if (s.selectedId !== null) ids.push(s.selectedId);
  return [...new Set(ids)];
}
