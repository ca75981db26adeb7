// How a frame reaches the canvas: straight, or through a multisampled target (anti-aliasing of 4 or
// 8 samples, which the canvas itself cannot change once made) with ambient occlusion darkened into
// it, then copied to the canvas.
//
// Ambient occlusion is computed at half the resolution from a normal and depth pass of the opaque
// surfaces (translucent faces, lines, points and labels take no part) and multiplied into the frame.

import * as THREE from 'three';
import { SSAOPass } from 'three/addons/postprocessing/SSAOPass.js';
import { FullScreenQuad } from 'three/addons/postprocessing/Pass.js';
import { CopyShader } from 'three/addons/shaders/CopyShader.js';

export interface FrameEffects {
  /** Samples per pixel of the target; 0 for none. */
  samples: number;
  ambientOcclusion: boolean;
}

/** How far (view units, metres) the occlusion looks around a point. */
const AO_RADIUS = 0.6;
/** Depth differences below this (metres) are the surface itself, not something in front of it. */
const AO_MIN_DEPTH = 0.02;
const AO_SAMPLES = 16;

/** The occlusion pass with what it must leave out of its normal and depth pass. */
class SurfaceOcclusionPass extends SSAOPass {
  /** Hidden while normals and depths are drawn. */
  readonly excluded: THREE.Object3D[] = [];
  readonly excludedMaterials: THREE.Material[] = [];

  constructor(scene: THREE.Scene, camera: THREE.PerspectiveCamera) {
    super(scene, camera, 2, 2, AO_SAMPLES);
    // Faces of uncertain winding are drawn from both sides, so their normals and depths must be too.
    (this as unknown as { normalMaterial: THREE.Material }).normalMaterial.side = THREE.DoubleSide;
  }

  override render(renderer: THREE.WebGLRenderer, writeBuffer: THREE.WebGLRenderTarget, readBuffer: THREE.WebGLRenderTarget): void {
    const objects = this.excluded.filter((o) => o.visible);
    const materials = this.excludedMaterials.filter((m) => m.visible);
    for (const o of objects) o.visible = false;
    for (const m of materials) m.visible = false;
    // The frame's shadow map holds; the normal pass needs none.
    const autoShadows = renderer.shadowMap.autoUpdate;
    renderer.shadowMap.autoUpdate = false;
    try {
      // The normal and depth pass is the first thing the pass draws; the quads after it draw none
      // of these.
      super.render(renderer, writeBuffer, readBuffer, 0, false);
    } finally {
      renderer.shadowMap.autoUpdate = autoShadows;
      for (const o of objects) o.visible = true;
      for (const m of materials) m.visible = true;
    }
  }

  /** Clip planes move with every frame: the depth reading and the sampling radius follow them. */
  follow(camera: THREE.PerspectiveCamera): void {
    const u = this.ssaoMaterial.uniforms;
    u.cameraNear!.value = camera.near;
    u.cameraFar!.value = camera.far;
    u.cameraProjectionMatrix!.value.copy(camera.projectionMatrix);
    u.cameraInverseProjectionMatrix!.value.copy(camera.projectionMatrixInverse);
    this.kernelRadius = AO_RADIUS;
    // Depth differences are compared as fractions of the depth range.
    const range = Math.max(camera.far - camera.near, 1e-6);
    this.minDistance = AO_MIN_DEPTH / range;
    this.maxDistance = (AO_RADIUS * 2) / range;
  }
}

export class FramePasses {
  private target: THREE.WebGLRenderTarget | null = null;
  private occlusion: SurfaceOcclusionPass | null = null;
  private readonly copy = new FullScreenQuad(
    new THREE.ShaderMaterial({
      uniforms: THREE.UniformsUtils.clone(CopyShader.uniforms),
      vertexShader: CopyShader.vertexShader,
      fragmentShader: CopyShader.fragmentShader,
      blending: THREE.NoBlending,
      depthTest: false,
      depthWrite: false,
    }),
  );
  private width = 1;
  private height = 1;
  /** What the last frame used (for tests): its samples as the context grants them, and occlusion. */
  readonly last = { samples: 0, ambientOcclusion: false };

  constructor(
    private readonly renderer: THREE.WebGLRenderer,
    private readonly scene: THREE.Scene,
    private readonly camera: THREE.PerspectiveCamera,
    /** Left out of the occlusion's normal and depth pass. */
    private readonly excluded: { objects: THREE.Object3D[]; materials: THREE.Material[] },
  ) {}

  /** The drawing buffer's size in pixels. */
  setSize(width: number, height: number): void {
    this.width = Math.max(1, Math.floor(width));
    this.height = Math.max(1, Math.floor(height));
    this.target?.setSize(this.width, this.height);
    this.occlusion?.setSize(Math.max(1, this.width >> 1), Math.max(1, this.height >> 1));
  }

  /** The samples the context can give for a request (0 when it has no multisampling). */
  grantedSamples(requested: number): number {
    if (requested <= 0) return 0;
    const gl = this.renderer.getContext();
    const max = gl instanceof WebGL2RenderingContext ? (gl.getParameter(gl.MAX_SAMPLES) as number) : 0;
    return Math.max(0, Math.min(requested, max));
  }

  render(effects: FrameEffects): void {
    const renderer = this.renderer;
    const samples = this.grantedSamples(effects.samples);
    this.last.samples = samples;
    this.last.ambientOcclusion = effects.ambientOcclusion;
    if (samples === 0 && !effects.ambientOcclusion) {
      renderer.setRenderTarget(null);
      renderer.render(this.scene, this.camera);
      return;
    }
    const target = this.targetWith(samples);
    renderer.setRenderTarget(target);
    renderer.render(this.scene, this.camera);
    if (effects.ambientOcclusion) {
      const pass = this.occlusionPass();
      pass.follow(this.camera);
      pass.render(renderer, target, target);
    }
    renderer.setRenderTarget(null);
    (this.copy.material as THREE.ShaderMaterial).uniforms.tDiffuse!.value = target.texture;
    this.copy.render(renderer);
  }

  private targetWith(samples: number): THREE.WebGLRenderTarget {
    if (this.target && this.target.samples !== samples) {
      this.target.dispose();
      this.target = null;
    }
    this.target ??= new THREE.WebGLRenderTarget(this.width, this.height, {
      samples,
      type: THREE.UnsignedByteType,
      depthBuffer: true,
      minFilter: THREE.NearestFilter,
      magFilter: THREE.NearestFilter,
    });
    return this.target;
  }

  private occlusionPass(): SurfaceOcclusionPass {
    if (!this.occlusion) {
      this.occlusion = new SurfaceOcclusionPass(this.scene, this.camera);
      this.occlusion.excluded.push(...this.excluded.objects);
      this.occlusion.excludedMaterials.push(...this.excluded.materials);
      this.occlusion.setSize(Math.max(1, this.width >> 1), Math.max(1, this.height >> 1));
    }
    return this.occlusion;
  }

  dispose(): void {
    this.target?.dispose();
    this.occlusion?.dispose();
    this.copy.dispose();
  }
}
