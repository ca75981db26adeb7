/*
 * Bounds the IFCCARTESIANPOINT records of a STEP text in two or three passes. The first pass
 * gathers the ids that axis placements name as their location. The second takes the points that
 * are such locations or lie far out, and only when it accepts none does a last pass take every
 * readable point. Records that fail to parse are passed over.
 */
#include "korvo/core/model_bounds.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core::model_bounds {
namespace {

constexpr double kFarAway = 1000.0;

bool keyword_is(std::string_view keyword, std::string_view expected) noexcept {
  return keyword.size() == expected.size() && unicode::equals_ascii_ignore_case(keyword, expected);
}

std::string_view record_text(std::string_view content, const ScannedRecord& r) noexcept {
  return content.substr(r.start, r.end - r.start);
}

// Walks the IFCCARTESIANPOINT records, taking those `take` accepts.
template <class Take>
PlacementBounds collect_points(std::string_view content, Take&& take) {
  PlacementBounds bounds;
  EntityScanner scanner(content);
  while (const auto record = scanner.next_entity()) {
    if (!keyword_is(record->keyword, "IFCCARTESIANPOINT")) continue;
    const auto view = StepRecord::parse(record_text(content, *record));
    if (!view) continue;
    const auto point = view->point_at();
    if (!point) continue;
    // One infinite coordinate would stretch the box without limit, so the whole point is dropped,
    // not just that axis.
    if (!std::isfinite((*point)[0]) || !std::isfinite((*point)[1]) || !std::isfinite((*point)[2])) continue;
    if (!take(record->id, *point)) continue;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      bounds.min[axis] = std::min(bounds.min[axis], (*point)[axis]);
      bounds.max[axis] = std::max(bounds.max[axis], (*point)[axis]);
    }
    ++bounds.count;
  }
  return bounds;
}

}  // namespace

PlacementBounds scan_placement_bounds(std::string_view content, double unit_scale) {
  // A zero, negative or non-finite scale falls back to 1. The scale serves the distance test
  // alone; the returned bounds stay in the file's own units.
  const double s = (std::isfinite(unit_scale) && unit_scale > 0.0) ? unit_scale : 1.0;

  // Filled completely before any point is judged, since a point may stand before the placement
  // that refers to it.
  IdHashSet locations;
  {
    EntityScanner scanner(content);
    while (const auto record = scanner.next_entity()) {
      if (!keyword_is(record->keyword, "IFCAXIS2PLACEMENT3D")) continue;
      const auto view = StepRecord::parse(record_text(content, *record));
      if (!view) continue;
      if (const auto location = view->ref_at(0)) locations.insert(*location);
    }
  }

  const PlacementBounds far = collect_points(content, [&](std::uint32_t id, const std::array<double, 3>& p) {
    if (locations.contains(id)) return true;
    // With a scale of 0.001, a raw coordinate of 1500000 becomes 1500 and counts as far; exactly
    // 1000 does not.
    return std::fabs(s * p[0]) > kFarAway || std::fabs(s * p[1]) > kFarAway || std::fabs(s * p[2]) > kFarAway;
  });
  if (far.count > 0) return far;
  return collect_points(content, [](std::uint32_t, const std::array<double, 3>&) { return true; });
}

}  // namespace korvo::core::model_bounds
