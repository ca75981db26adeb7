// Planar profile regions: an outer ring with holes, in double precision, in the profile's own XY
// plane.
#pragma once

#include <utility>
#include <vector>

#include "korvo/geometry/math.hpp"

namespace korvo::geometry {

// One planar region. Rings are implicitly closed (the last point joins the first). Orientation is
// not enforced: parametric profiles give a counter-clockwise outer ring and clockwise holes;
// consumers that need an orientation establish it themselves.
struct Profile2D {
  std::vector<Point2> outer;
  std::vector<std::vector<Point2>> holes;

  Profile2D() = default;
  explicit Profile2D(std::vector<Point2> outer_ring) : outer(std::move(outer_ring)) {}

  // Appends a hole ring as given, without any check.
  void add_hole(std::vector<Point2> ring) { holes.push_back(std::move(ring)); }
};

}  // namespace korvo::geometry
