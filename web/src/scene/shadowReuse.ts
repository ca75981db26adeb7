// When the sun's shadow map has to be drawn again.
//
// The map is a depth picture of the whole model from the sun. With a software renderer it costs
// about as much as a frame of the model without shadows, and frames at rest follow one another
// often without anything it depends on moving: a selection, a panel, a second frame when the load's
// last answers come in. So the map is drawn only when the frame's state that decides it differs
// from the state it was last drawn with: the scene that casts (an object whose own count of shape
// changes goes up as geometry is added or hidden) and numbers such as the sun's place and the
// extent of its view.

export class ShadowMapReuse {
  private owner: object | null = null;
  private values: number[] | null = null;

  /**
   * Whether a frame with shadows must draw the map: `owner` and `values` say what the map would be
   * drawn from; `mapKept` is false when the renderer holds no map of the last drawing any more.
   * Records them as drawn when it says yes.
   */
  needsDraw(owner: object | null, values: readonly number[], mapKept: boolean): boolean {
    const last = this.values;
    const same =
      mapKept &&
      last !== null &&
      owner === this.owner &&
      last.length === values.length &&
      last.every((v, i) => Object.is(v, values[i]));
    if (same) return false;
    this.owner = owner;
    this.values = [...values];
    return true;
  }

  /** The map was drawn from something else (or may have been): the next frame draws it. */
  forget(): void {
    this.owner = null;
    this.values = null;
  }
}
