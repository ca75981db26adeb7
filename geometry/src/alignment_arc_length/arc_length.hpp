// A table of 3D arc length against station, so that a distance measured along the spatial curve
// can be turned back into a station.
#pragma once

#include <vector>

#include "alignment/alignment.hpp"

namespace korvo::geometry {

struct ArcLengthMap {
  std::vector<double> stations;     // ascending, from 0
  std::vector<double> arc_lengths;  // 3D length from station 0, same count

  // Tabulated between the curve's station breaks, steps at most max(end / 100000, 1) long, each
  // integrated by Simpson's rule over √(1 + g²).
  [[nodiscard]] static ArcLengthMap build(const AlignmentCurve& curve);
  // The station at a 3D arc length: interpolated inside the table, extrapolated along the first
  // or last interval's slope outside it.
  [[nodiscard]] double horizontal_station(double arc_length) const noexcept;
};

}  // namespace korvo::geometry
