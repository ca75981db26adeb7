// Touching axis boxes that share their extent on two axes joined into one.
#pragma once

#include <vector>

#include "router/voids/cutter.hpp"

namespace korvo::geometry::router::voids::synthesis {

// Depth directions both absent or within |cos| > 0.99, the same extent on at least two axes, and
// contact (touching counts) on every axis.
[[nodiscard]] bool mergeable(const OpeningBounds& a, const OpeningBounds& b);
// Passes over the axis boxes in list order, each box absorbing the later boxes it merges with,
// until a pass merges nothing; the surviving boxes (their opening ids united) in order, then the
// other cutters unchanged.
[[nodiscard]] std::vector<CutterKind> merge_rectangular_openings(const std::vector<CutterKind>& cutters);

}  // namespace korvo::geometry::router::voids::synthesis
