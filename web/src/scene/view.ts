// Camera framing and clip planes that hold from a 10 m house to a 10 km railway.

export interface Sphere {
  center: [number, number, number];
  radius: number;
}

/** The smallest sphere around a box, with a floor so that a point or a flat model can be framed. */
export function boxSphere(min: ArrayLike<number>, max: ArrayLike<number>): Sphere {
  const center: [number, number, number] = [0, 1, 2].map((a) => (min[a]! + max[a]!) / 2) as [number, number, number];
  const radius = Math.hypot(max[0]! - min[0]!, max[1]! - min[1]!, max[2]! - min[2]!) / 2;
  return { center, radius: Math.max(radius, 0.01) };
}

/** Camera distance from the sphere's centre at which the sphere fills the view in both directions. */
export function fitDistance(radius: number, fovYDegrees: number, aspect: number): number {
  const halfY = (fovYDegrees * Math.PI) / 360;
  const halfX = Math.atan(Math.tan(halfY) * Math.max(aspect, 1e-3));
  return (radius / Math.sin(Math.min(halfX, halfY))) * 1.05;
}

/** The largest far/near ratio that a 24-bit depth buffer still resolves usefully. */
export const MAX_DEPTH_RATIO = 1e5;

/**
 * Near and far planes for a camera `toCentre` away from the centre of the model's bounding sphere
 * and `toTarget` away from the orbit target: everything of the model lies between them when the
 * camera is outside the sphere, and the orbit target always does.
 */
export function clipPlanes(toCentre: number, radius: number, toTarget: number): { near: number; far: number } {
  const far = Math.max((toCentre + radius) * 1.02, toTarget * 2, 1e-3);
  const outside = toCentre - radius;
  let near = outside > 0 ? outside * 0.98 : toTarget * 0.02;
  near = Math.min(near, toTarget * 0.5);
  near = Math.max(near, far / MAX_DEPTH_RATIO);
  return { near, far };
}
