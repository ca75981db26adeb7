import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ShadowMapReuse } from '../src/scene/shadowReuse';

describe('the sun shadow map is drawn again only when what it shows changed', () => {
  const model = {};
  const other = {};
  const drawn = [1, 2, 3, 0.5];
  // After a drawing from `model` with `drawn` and a map kept: what the next frame asks for.
  const cases: [string, object | null, number[], boolean, boolean][] = [
    // what, owner, values, map kept, draws
    ['nothing changed: the map is shown as it is', model, [1, 2, 3, 0.5], true, false],
    ['the sun moved', model, [1, 2, 3.000001, 0.5], true, true],
    ['another model (a new load)', other, [1, 2, 3, 0.5], true, true],
    ['no model any more', null, [1, 2, 3, 0.5], true, true],
    ['a value more (a clipping plane set)', model, [1, 2, 3, 0.5, 7], true, true],
    ['a value fewer', model, [1, 2, 3], true, true],
    ['the renderer let the map go (its size changed)', model, [1, 2, 3, 0.5], false, true],
    ['zero of the other sign counts as a change', model, [1, 2, 3, 0.5].map((v, i) => (i === 0 ? -0 : v)), true, true],
  ];
  for (const [what, owner, values, kept, draws] of cases) {
    test(what, () => {
      const reuse = new ShadowMapReuse();
      assert.equal(reuse.needsDraw(model, drawn, true), true, 'the first frame always draws');
      assert.equal(reuse.needsDraw(owner, values, kept), draws);
    });
  }

  test('a drawing is remembered from the values it was drawn with, not from the array handed in', () => {
    const reuse = new ShadowMapReuse();
    const values = [1, 2];
    reuse.needsDraw(model, values, true);
    values[0] = 5;
    assert.equal(reuse.needsDraw(model, [1, 2], true), false);
    assert.equal(reuse.needsDraw(model, [5, 2], true), true);
    // What was drawn last counts: back to the first values draws again.
    assert.equal(reuse.needsDraw(model, [1, 2], true), true);
  });

  test('a NaN value equals itself (the map is still the same)', () => {
    const reuse = new ShadowMapReuse();
    reuse.needsDraw(model, [NaN], true);
    assert.equal(reuse.needsDraw(model, [NaN], true), false);
  });

  test('forgotten (something else was drawn into the map), the next frame draws', () => {
    const reuse = new ShadowMapReuse();
    reuse.needsDraw(model, drawn, true);
    reuse.forget();
    assert.equal(reuse.needsDraw(model, drawn, true), true);
    assert.equal(reuse.needsDraw(model, drawn, true), false);
  });
});
