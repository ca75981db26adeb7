// A saved view from what the page shows: the camera read back in IFC world metres, the selection
// and the hidden elements as GlobalIds.

import type { ModelFrame } from '../scene/frame';
import type { ViewCamera, Vec3, Viewpoint } from './document';
import type { ElementIds } from './ids';

/** The camera as the scene holds it: render coordinates (the view less the render origin). */
export interface RenderCamera {
  position: Vec3;
  direction: Vec3;
  up: Vec3;
  /** Vertical, in degrees. */
  fov: number;
}

export function unit(v: Vec3): Vec3 {
  const l = Math.hypot(v[0], v[1], v[2]);
  return l > 0 && Number.isFinite(l) ? [v[0] / l, v[1] / l, v[2] / l] : [0, 0, 0];
}

/** The scene's camera in IFC world metres, directions of unit length. */
export function captureCamera(frame: ModelFrame, origin: Vec3, cam: RenderCamera): ViewCamera {
  const view: Vec3 = [cam.position[0] + origin[0], cam.position[1] + origin[1], cam.position[2] + origin[2]];
  return {
    position: frame.viewToWorld(view),
    direction: unit(frame.viewDirToWorld(cam.direction)),
    up: unit(frame.viewDirToWorld(cam.up)),
    fieldOfView: cam.fov,
  };
}

/** A viewpoint of the camera, the selection and the hidden elements (global ids of the page). */
export function captureViewpoint(
  frame: ModelFrame,
  origin: Vec3,
  cam: RenderCamera,
  ids: ElementIds,
  selected: Iterable<number>,
  hidden: Iterable<number>,
): Viewpoint {
  const out: Viewpoint = { camera: captureCamera(frame, origin, cam) };
  const sel = ids.globalIdsOf(selected);
  if (sel.length > 0) out.selected = sel;
  const hid = ids.globalIdsOf(hidden);
  if (hid.length > 0) out.hidden = hid;
  return out;
}
