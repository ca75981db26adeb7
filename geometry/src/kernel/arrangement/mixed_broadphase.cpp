/*
 * Finds which entries may touch a query box. Entries with a box are searched through a hierarchy,
 * and those without one join every answer, so a missing box costs time but loses no candidate.
 * Hits are mapped back to input indices and sorted, which makes the order independent of the tree
 * walk. segment_bounds yields such an optional box from two interval points.
 */
#include "kernel/arrangement/mixed_broadphase.hpp"

#include <algorithm>
#include <cmath>

namespace korvo::geometry::kernel::arrangement::mixed::broadphase {

Candidates Candidates::from_boxes(std::vector<std::optional<Box>> boxes) {
  Candidates c;
  std::vector<Box> scratch;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i]) {
      // The hierarchy numbers only the boxed entries, so boxed_ leads back: with boxes at inputs 0
      // and 2 and none at 1, hierarchy id 1 means input 2.
      c.boxed_.push_back(i);
      scratch.push_back(*boxes[i]);
    } else {
      c.unbounded_.push_back(i);
    }
  }
  c.bvh_ = kernel::broadphase::Bvh::from_aabbs(scratch);
  c.boxes_ = std::move(boxes);
  return c;
}

std::vector<std::size_t> Candidates::overlapping(const std::optional<Box>& query) const {
  std::vector<std::size_t> out;
  std::vector<std::uint32_t> ids;
  overlapping_into(query, out, ids);
  return out;
}

void Candidates::overlapping_into(const std::optional<Box>& query, std::vector<std::size_t>& out,
                                  std::vector<std::uint32_t>& ids) const {
  out.clear();
  if (!query) {
    out.resize(boxes_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    return;
  }
  if (!bvh_.empty()) {
    ids.clear();
    bvh_.descend(bvh_.root(), *query, ids);
    out.reserve(ids.size() + unbounded_.size());
    for (const std::uint32_t k : ids) out.push_back(boxed_[k]);
  }
  out.insert(out.end(), unbounded_.begin(), unbounded_.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

namespace {
bool finite_ordered(const interval::RnInterval& r) noexcept {
  return std::isfinite(r.lo) && std::isfinite(r.hi) && r.lo <= r.hi;
}
}  // namespace

std::optional<Box> segment_bounds(const interval::IntervalLambda& a, const interval::IntervalLambda& b) {
  for (const auto* l : {&a, &b}) {
    // The divisions below need a denominator interval of one strict sign; otherwise the quotient
    // has no finite bound.
    if (!finite_ordered(l->den) || !(l->den.hi < 0.0 || l->den.lo > 0.0)) return std::nullopt;
  }
  Box box;
  for (int k = 0; k < 3; ++k) {
    double lower[2], upper[2];
    int n = 0;
    for (const auto* l : {&a, &b}) {
      const interval::RnInterval& num = l->num[k];
      if (!finite_ordered(num)) return std::nullopt;
      // With the denominator's sign fixed, the extremes are among the four end quotients: [2, 4]
      // over [-2, -1] gives -4, -2, -2 and -1, hence [-4, -1].
      const double q[4] = {num.hi / l->den.hi, num.lo / l->den.hi, num.hi / l->den.lo, num.lo / l->den.lo};
      double lo = q[0], hi = q[0];
      for (const double v : q) {
        if (!std::isfinite(v)) return std::nullopt;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      // The quotients are rounded, so one step outward keeps the true bounds inside the box.
      lower[n] = interval::next_down(lo);
      upper[n] = interval::next_up(hi);
      if (!std::isfinite(lower[n]) || !std::isfinite(upper[n])) return std::nullopt;
      ++n;
    }
    box.min[k] = std::min(lower[0], lower[1]);
    box.max[k] = std::max(upper[0], upper[1]);
  }
  return box;
}

}  // namespace korvo::geometry::kernel::arrangement::mixed::broadphase
