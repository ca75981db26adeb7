// How the stored viewer settings look in the view: light strengths and directions, flat colours,
// shadows, ambient occlusion and crease edges (in frames drawn while nothing moves), anti-aliasing
// samples, the frame cap while moving, calm colours and zooming towards the cursor. The settings
// arrive as the native side's camelCase view ("renderer_settings_get", "renderer.settings").

export interface SunSettings {
  enabled: boolean;
  /** 6 to 18. */
  hour: number;
  intensity: number;
  ambient: number;
  softness: number;
}

export interface ViewerSettings {
  graphicsPreset: string;
  colorPresentation: string;
  motionFps: number;
  unlit: boolean;
  lighting: string;
  exposure: number;
  antialiasing: string;
  edgeEnhancement: string;
  shadows: string;
  ambientOcclusion: string;
  sun: SunSettings;
  shadowResolution: number;
  shadowSoftness: number;
  surfaceZoom: boolean;
}

/** The built-in record, used until the native side answers. */
export const DEFAULT_SETTINGS: ViewerSettings = {
  graphicsPreset: 'quality',
  colorPresentation: 'original',
  motionFps: 60,
  unlit: false,
  lighting: 'neutral',
  exposure: 1,
  antialiasing: 'msaa4',
  edgeEnhancement: 'crease',
  shadows: 'directional',
  ambientOcclusion: 'ssao',
  sun: { enabled: false, hour: 13, intensity: 0.66, ambient: 0.34, softness: 0.25 },
  shadowResolution: 2048,
  shadowSoftness: 0.53,
  surfaceZoom: true,
};

export type Vec3 = [number, number, number];

export interface Look {
  /** Strength of the sky light (hemisphere). */
  ambient: number;
  /** Strength of the directional light; 0 when unlit. */
  direct: number;
  /** Colours as the model gives them, without shading. */
  unlit: boolean;
  /** Where the light comes from in the view (Y up, unit length): the sun's place, or null for over the viewer's shoulder. */
  sunDirection: Vec3 | null;
  shadows: boolean;
  /** Ambient occlusion in resting frames. */
  ambientOcclusion: boolean;
  /** Lines where faces meet at more than 30 degrees, in resting frames. */
  creaseEdges: boolean;
  /** Samples per pixel (0 for no anti-aliasing). */
  samples: number;
  shadowMapSize: number;
  /** Blur radius of the shadow's edge, in shadow-map texels. */
  shadowRadius: number;
  /** Frames drawn at most per second while the camera moves; 0 for no cap. */
  frameCap: number;
  /** 0 for the model's colours, up to 1 for grey. */
  desaturate: number;
  zoomToCursor: boolean;
}

// The strengths that the built-in lighting (sun 0.66, ambient 0.34, exposure 1) maps to.
const DIRECT_PER_SUN = 1.6 / 0.66;
const AMBIENT_PER_SUN = 2.2 / 0.34;
/** The share of grey that "calm" mixes into every colour. */
export const CALM_DESATURATION = 0.45;

const num = (v: unknown, fallback: number, lo: number, hi: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback;
const text = (v: unknown, fallback: string): string => (typeof v === 'string' ? v : fallback);
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);

/** The settings view as sent; what is missing or mistyped takes the built-in value. */
export function readSettings(v: unknown): ViewerSettings {
  const d = DEFAULT_SETTINGS;
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const s = o.sun && typeof o.sun === 'object' && !Array.isArray(o.sun) ? (o.sun as Record<string, unknown>) : {};
  return {
    graphicsPreset: text(o.graphicsPreset, d.graphicsPreset),
    colorPresentation: text(o.colorPresentation, d.colorPresentation),
    motionFps: num(o.motionFps, d.motionFps, 0, 1000),
    unlit: bool(o.unlit, d.unlit),
    lighting: text(o.lighting, d.lighting),
    exposure: num(o.exposure, d.exposure, 0.5, 1.5),
    antialiasing: text(o.antialiasing, d.antialiasing),
    edgeEnhancement: text(o.edgeEnhancement, d.edgeEnhancement),
    shadows: text(o.shadows, d.shadows),
    ambientOcclusion: text(o.ambientOcclusion, d.ambientOcclusion),
    sun: {
      enabled: bool(s.enabled, d.sun.enabled),
      hour: num(s.hour, d.sun.hour, 6, 18),
      intensity: num(s.intensity, d.sun.intensity, 0, 1.5),
      ambient: num(s.ambient, d.sun.ambient, 0, 1),
      softness: num(s.softness, d.sun.softness, 0, 1),
    },
    shadowResolution: [1024, 2048, 4096].includes(o.shadowResolution as number) ? (o.shadowResolution as number) : d.shadowResolution,
    shadowSoftness: num(o.shadowSoftness, d.shadowSoftness, 0.1, 5),
    surfaceZoom: bool(o.surfaceZoom, d.surfaceZoom),
  };
}

/**
 * The sun's direction in the view at an hour of the day: rising in the east (+X) at 6, highest in
 * the south at 12, setting in the west at 18 (north is -Z in the view).
 */
export function sunDirection(hour: number): Vec3 {
  const h = Math.min(18, Math.max(6, hour));
  const a = ((h - 6) / 12) * Math.PI;
  const elevation = Math.max(0.08, Math.sin(a)) * (Math.PI / 3);
  const x = Math.cos(a) * Math.cos(elevation);
  const z = Math.sin(a) * Math.cos(elevation);
  const y = Math.sin(elevation);
  const l = Math.hypot(x, y, z);
  return [x / l, y / l, z / l];
}

export function lookFrom(s: ViewerSettings): Look {
  const unlit = s.unlit;
  return {
    ambient: unlit ? Math.PI : s.sun.ambient * AMBIENT_PER_SUN * s.exposure,
    direct: unlit ? 0 : s.sun.intensity * DIRECT_PER_SUN * s.exposure,
    unlit,
    sunDirection: s.sun.enabled && !unlit ? sunDirection(s.sun.hour) : null,
    shadows: !unlit && s.shadows === 'directional' && s.sun.intensity > 0,
    // Flat colours have no light for the occlusion to take away.
    ambientOcclusion: !unlit && s.ambientOcclusion === 'ssao',
    creaseEdges: s.edgeEnhancement === 'crease',
    samples: s.antialiasing === 'off' ? 0 : s.antialiasing === 'msaa8' ? 8 : 4,
    shadowMapSize: s.shadowResolution,
    shadowRadius: 1 + s.shadowSoftness * 2 + s.sun.softness * 4,
    frameCap: s.motionFps,
    desaturate: s.colorPresentation === 'calm' ? CALM_DESATURATION : 0,
    zoomToCursor: s.surfaceZoom,
  };
}
