// A saved view applied to the page: its camera back in render coordinates, with the orbit target on
// the line of sight at the depth of the model's centre.

import type { ModelFrame } from '../scene/frame';
import { unit, type RenderCamera } from './capture';
import type { ViewCamera, Vec3 } from './document';

export function applyCamera(frame: ModelFrame, origin: Vec3, c: ViewCamera): RenderCamera {
  const view = frame.worldToView(c.position);
  return {
    position: [view[0] - origin[0], view[1] - origin[1], view[2] - origin[2]],
    direction: unit(frame.worldDirToView(c.direction)),
    up: unit(frame.worldDirToView(c.up)),
    fov: c.fieldOfView,
  };
}

/**
 * The orbit target: on the line from `position` along `direction`, as deep as `center` lies along
 * it; a centre behind the camera or at its place puts it `fallback` ahead.
 */
export function orbitTarget(position: Vec3, direction: Vec3, center: Vec3, fallback = 1): Vec3 {
  const depth = (center[0] - position[0]) * direction[0] + (center[1] - position[1]) * direction[1] + (center[2] - position[2]) * direction[2];
  const d = depth > 1e-6 ? depth : fallback;
  return [position[0] + direction[0] * d, position[1] + direction[1] * d, position[2] + direction[2] * d];
}
