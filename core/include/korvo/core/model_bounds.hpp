#pragma once

// The axis-aligned box of a model's placement locations and far-away cartesian points, read straight
// from the file's bytes: tells whether a model lies far from the origin and where its middle is.

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

namespace korvo::core::model_bounds {

struct PlacementBounds {
  std::array<double, 3> min{kEmptyMin, kEmptyMin, kEmptyMin};  // file length units
  std::array<double, 3> max{-kEmptyMin, -kEmptyMin, -kEmptyMin};
  std::size_t count = 0;  // point records taken; 0 means no bounds

  static constexpr double kEmptyMin = std::numeric_limits<double>::max();
};

// Points named as IFCAXIS2PLACEMENT3D locations, and points whose scaled coordinates exceed 1000 m
// in magnitude; when neither exists, every finite point. `unit_scale` (metres per file length
// unit) only feeds the distance test; 0, negative or non-finite scales count as 1.
[[nodiscard]] PlacementBounds scan_placement_bounds(std::string_view content, double unit_scale);

}  // namespace korvo::core::model_bounds
