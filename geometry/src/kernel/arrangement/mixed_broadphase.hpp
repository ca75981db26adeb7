// The candidate index of the mixed-segment pass: a hierarchy over the entries that have a box, the
// entries without one being candidates of every query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/broadphase/bvh.hpp"
#include "kernel/interval.hpp"

namespace korvo::geometry::kernel::arrangement::mixed::broadphase {

using kernel::broadphase::Box;

class Candidates {
 public:
  [[nodiscard]] static Candidates from_boxes(std::vector<std::optional<Box>> boxes);
  // Input indices, ascending, without repeats: every entry for an absent query; else the entries
  // whose box overlaps it and every entry without a box.
  [[nodiscard]] std::vector<std::size_t> overlapping(const std::optional<Box>& query) const;
  // The same into `out` (cleared first); `ids` is a working list.
  void overlapping_into(const std::optional<Box>& query, std::vector<std::size_t>& out,
                        std::vector<std::uint32_t>& ids) const;
  [[nodiscard]] const std::vector<std::optional<Box>>& boxes() const noexcept { return boxes_; }

 private:
  kernel::broadphase::Bvh bvh_;
  std::vector<std::size_t> boxed_;
  std::vector<std::size_t> unbounded_;
  std::vector<std::optional<Box>> boxes_;
};

// A box holding every point the two interval lambdas admit, rounded one step outward; none when a
// denominator is not finite or holds zero, or a bound is not finite.
[[nodiscard]] std::optional<Box> segment_bounds(const interval::IntervalLambda& a, const interval::IntervalLambda& b);

}  // namespace korvo::geometry::kernel::arrangement::mixed::broadphase
