/*
 * Copies prepared cut contexts and answers questions about their merged cutters. `Bool2dCut` owns
 * a nested context through a `unique_ptr`, so the two `clone` methods call each other to copy the
 * whole chain. A new field must be added to its `clone` by hand.
 */
#include "program/openings/context.hpp"

#include <algorithm>

namespace korvo::geometry::program::openings {

Bool2dCut Bool2dCut::clone() const {
  Bool2dCut out;
  out.profile = profile;
  out.footprints = footprints;
  out.depth = depth;
  out.direction_sign = direction_sign;
  out.transform = transform;
  // The recursion ends at a cut without `rest`.
  if (rest) out.rest = std::make_unique<VoidContext>(rest->clone());
  out.openings = openings;
  return out;
}

VoidContext VoidContext::clone() const {
  VoidContext out;
  out.cutters = cutters;
  out.merged = merged;
  out.rect = rect;
  if (bool2d) out.bool2d = bool2d->clone();
  return out;
}

std::uint64_t VoidContext::axis_box_count() const noexcept {
  return static_cast<std::uint64_t>(std::count_if(merged.begin(), merged.end(), [](const CutterKind& c) {
    return c.kind() == CutterKind::Kind::AxisBox;
  }));
}

std::vector<std::uint32_t> VoidContext::opening_ids() const {
  std::vector<std::uint32_t> ids;
  // Ids can repeat across cutters: {7, 3} and {3} give 3, 7.
  for (const CutterKind& c : merged) ids.insert(ids.end(), c.openings.begin(), c.openings.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace korvo::geometry::program::openings
