// Sampling one IFC curve on its own, outside any item: for tools and tests that look at a curve.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

struct CurveSample {
  std::vector<Point3> points;
  // The number of exact lines and arcs the curve reads into, when it is a kind the exact walk
  // reads (lines, circles, polylines, indexed, trimmed and composite curves of those) and the walk
  // succeeds; none otherwise.
  std::optional<std::size_t> analytic_segments;
};

// The curve's points from the general sampler (a fresh request at the given quality, depth 0),
// with the exact walk's segment count beside them.
[[nodiscard]] Result<CurveSample> sample_curve(const core::DecodedEntity& curve, core::EntityDecoder& decoder,
                                               TessellationQuality quality);

}  // namespace korvo::geometry
