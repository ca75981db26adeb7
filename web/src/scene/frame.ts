// Where a model's IFC world coordinates (metres, Z up, as the file places its elements) lie in the
// view (the scene's frame: the streamed meshes' Y-up coordinates).
//
// The native side bakes every mesh into a frame of its own and says which in the geometry cache
// manifest's "coordinates": "worldToBakedBasis", when present, is the 4x4 matrix (row by row)
// that takes a world point to the baked frame; without it the baked frame is the world moved by
// minus "originShiftIfc". The shards then turn the baked Z-up axes into the view's Y-up ones:
// (x, y, z) -> (x, z, -y).

export type Vec3 = [number, number, number];

/** A 3x3 matrix and a translation: p -> m p + t, row by row. */
interface Affine {
  m: number[];
  t: Vec3;
}

const IDENTITY: Affine = { m: [1, 0, 0, 0, 1, 0, 0, 0, 1], t: [0, 0, 0] };

function apply(a: Affine, p: Vec3): Vec3 {
  const { m, t } = a;
  return [
    m[0]! * p[0] + m[1]! * p[1] + m[2]! * p[2] + t[0],
    m[3]! * p[0] + m[4]! * p[1] + m[5]! * p[2] + t[1],
    m[6]! * p[0] + m[7]! * p[1] + m[8]! * p[2] + t[2],
  ];
}

function applyLinear(m: number[], d: Vec3): Vec3 {
  return [
    m[0]! * d[0] + m[1]! * d[1] + m[2]! * d[2],
    m[3]! * d[0] + m[4]! * d[1] + m[5]! * d[2],
    m[6]! * d[0] + m[7]! * d[1] + m[8]! * d[2],
  ];
}

/** The inverse of an affine map, or null when its matrix is singular or not finite. */
function invert(a: Affine): Affine | null {
  const [a0, a1, a2, a3, a4, a5, a6, a7, a8] = a.m as [number, number, number, number, number, number, number, number, number];
  const c0 = a4 * a8 - a5 * a7;
  const c1 = a5 * a6 - a3 * a8;
  const c2 = a3 * a7 - a4 * a6;
  const det = a0 * c0 + a1 * c1 + a2 * c2;
  if (!Number.isFinite(det) || Math.abs(det) < 1e-300) return null;
  const inv = [
    c0 / det, (a2 * a7 - a1 * a8) / det, (a1 * a5 - a2 * a4) / det,
    c1 / det, (a0 * a8 - a2 * a6) / det, (a2 * a3 - a0 * a5) / det,
    c2 / det, (a1 * a6 - a0 * a7) / det, (a0 * a4 - a1 * a3) / det,
  ];
  const t = applyLinear(inv, a.t);
  return { m: inv, t: [-t[0], -t[1], -t[2]] };
}

function point(v: unknown): Vec3 | null {
  if (Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === 'number' && Number.isFinite(x))) return v as Vec3;
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    const p = [o.x, o.y, o.z];
    if (p.every((x) => typeof x === 'number' && Number.isFinite(x))) return p as Vec3;
  }
  return null;
}

export class ModelFrame {
  private readonly toBaked: Affine;
  private readonly fromBaked: Affine;

  private constructor(toBaked: Affine) {
    this.toBaked = toBaked;
    this.fromBaked = invert(toBaked) ?? IDENTITY;
  }

  /** World and view axes the same up to (x, y, z) -> (x, z, -y): a model whose manifest said nothing. */
  static identity(): ModelFrame {
    return new ModelFrame(IDENTITY);
  }

  /**
   * The frame the manifest's "coordinates" describe (an object as the native side writes it);
   * what cannot be read counts as no shift.
   */
  static fromCoordinates(coordinates: unknown): ModelFrame {
    if (!coordinates || typeof coordinates !== 'object' || Array.isArray(coordinates)) return ModelFrame.identity();
    const c = coordinates as Record<string, unknown>;
    const basis = c.worldToBakedBasis;
    if (Array.isArray(basis) && basis.length === 16 && basis.every((x) => typeof x === 'number' && Number.isFinite(x))) {
      const b = basis as number[];
      const affine: Affine = { m: [b[0]!, b[1]!, b[2]!, b[4]!, b[5]!, b[6]!, b[8]!, b[9]!, b[10]!], t: [b[3]!, b[7]!, b[11]!] };
      if (invert(affine)) return new ModelFrame(affine);
    }
    const shift = point(c.originShiftIfc);
    if (shift) return new ModelFrame({ m: IDENTITY.m, t: [-shift[0], -shift[1], -shift[2]] });
    return ModelFrame.identity();
  }

  /** A point in IFC world metres to the view. */
  worldToView(p: Vec3): Vec3 {
    const b = apply(this.toBaked, p);
    return [b[0], b[2], -b[1]];
  }

  /** A point of the view to IFC world metres. */
  viewToWorld(v: Vec3): Vec3 {
    return apply(this.fromBaked, [v[0], -v[2], v[1]]);
  }

  /** A direction in world axes to the view's axes (not normalised). */
  worldDirToView(d: Vec3): Vec3 {
    const b = applyLinear(this.toBaked.m, d);
    return [b[0], b[2], -b[1]];
  }

  /** A direction in the view's axes to world axes (not normalised). */
  viewDirToWorld(d: Vec3): Vec3 {
    return applyLinear(this.fromBaked.m, [d[0], -d[2], d[1]]);
  }
}
