/*
 * Takes a set of hole rings down to distinct ones and rejects the set if two of them share area.
 * Duplicates go first, through a hash set of direction-free and start-free ring keys, because two
 * identical rings would otherwise count as overlapping. The survivors are swept by the left side
 * of their boxes, and each pair whose boxes meet gets an edge-crossing test, then a containment
 * test on sample points. One work counter runs through the whole sweep, and an exhausted budget is
 * reported as its own failure, never as a verdict on overlap.
 */
#include "triangulation/hole_overlap.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace korvo::geometry::triangulation {
namespace {

// Both texts are quoted in the header's description of settle_holes, so a change here has to be
// made there too.
constexpr const char* kOverlapText = "profile holes overlap; refusing the cap (D3)";
constexpr const char* kBudgetText = "profile holes exceed the overlap-check work budget";

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. Clamping to the
// maximum keeps a huge work count from looking small and slipping under the budget.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  const std::size_t s = a + b;
  return s < a ? std::numeric_limits<std::size_t>::max() : s;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Bit pattern of a coordinate with -0.0 read as +0.0.
std::uint64_t coord_bits(double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); }

// Key for the total order of doubles: the bit pattern as a signed integer, with all bits but
// the sign flipped for negative values.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // Among negative doubles the larger magnitude has the larger bit pattern, so without the flip
  // -1.0 would sort below -2.0.
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

struct RingKeyHash {
  std::size_t operator()(const std::vector<std::uint64_t>& key) const noexcept {
    // FxHash-style mixing.
    std::uint64_t h = 0;
    // The rotation makes the result depend on word order. A collision does no harm, since the set
    // still compares whole keys before calling two rings equal.
    for (const std::uint64_t w : key) h = (std::rotl(h, 5) ^ w) * 0x51'7c'c1'b7'27'22'0a'95ULL;
    return static_cast<std::size_t>(h);
  }
};

// Signed distance of p from the line through a0 and a1 (0 for a zero-length segment).
double line_distance(const RingPoint& a0, const RingPoint& a1, const RingPoint& p) {
  const double dx = a1.x - a0.x;
  const double dy = a1.y - a0.y;
  const double len = std::sqrt(dx * dx + dy * dy);
  // With 0 returned here, strictly_opposite is false for a zero-length edge, so such an edge never
  // counts as crossing anything.
  if (len == 0.0) return 0.0;
  return cross(dx, dy, p.x - a0.x, p.y - a0.y) / len;
}

// Both distances must clear eps, on different sides. With eps 0.1, the pair 3 and -3 passes but 3
// and -0.05 does not, which is how rings that merely touch stay legal.
bool strictly_opposite(double d0, double d1, double eps) { return (d0 > eps && d1 < -eps) || (d0 < -eps && d1 > eps); }

double segment_distance(const RingPoint& s, const RingPoint& e0, const RingPoint& e1) {
  const double dx = e1.x - e0.x;
  const double dy = e1.y - e0.y;
  const double len_sq = dx * dx + dy * dy;
  double t = 0.0;
  // Clamping t to 0..1 measures to the nearer endpoint when the projection falls beyond the
  // segment. For a zero-length segment t stays 0 and the distance is to e0.
  if (len_sq != 0.0) t = std::clamp(((s.x - e0.x) * dx + (s.y - e0.y) * dy) / len_sq, 0.0, 1.0);
  const double px = s.x - (e0.x + t * dx);
  const double py = s.y - (e0.y + t * dy);
  return std::sqrt(px * px + py * py);
}

std::vector<std::pair<RingPoint, RingPoint>> edges_meeting(std::span<const RingPoint> ring, const RingBox& window) {
  std::vector<std::pair<RingPoint, RingPoint>> out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto e = edge(ring, i);
    const double lo_x = std::min(e.first.x, e.second.x);
    const double hi_x = std::max(e.first.x, e.second.x);
    const double lo_y = std::min(e.first.y, e.second.y);
    const double hi_y = std::max(e.first.y, e.second.y);
    // Compares the edge's bounding box, borders included, so a slanted edge that misses the window
    // may be kept, but none that reaches it is dropped.
    if (hi_x >= window.min_x && lo_x <= window.max_x && hi_y >= window.min_y && lo_y <= window.max_y)
      out.push_back(e);
  }
  return out;
}

}  // namespace

RingBox ring_box(std::span<const RingPoint> ring) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  RingBox box{kInf, kInf, -kInf, -kInf};
  for (const RingPoint& p : ring) {
    // The running value stays the first argument: std::min and std::max return it when the other
    // is NaN, so a NaN coordinate leaves the box unchanged.
    box.min_x = std::min(box.min_x, p.x);
    box.min_y = std::min(box.min_y, p.y);
    box.max_x = std::max(box.max_x, p.x);
    box.max_y = std::max(box.max_y, p.y);
  }
  return box;
}

std::pair<RingPoint, RingPoint> edge(std::span<const RingPoint> ring, std::size_t i) {
  return {ring[i], ring[(i + 1) % ring.size()]};
}

std::vector<std::uint64_t> canonical_key(std::span<const RingPoint> ring) {
  const std::size_t n = ring.size();
  std::vector<std::uint64_t> key;
  if (n == 0) return key;
  const auto less = [](const RingPoint& a, const RingPoint& b) {
    // Negative zero gets key -1 and positive zero key 0, so without this step equal rings could
    // pick different starting vertices.
    const double ax = a.x == 0.0 ? 0.0 : a.x, bx = b.x == 0.0 ? 0.0 : b.x;
    const double ay = a.y == 0.0 ? 0.0 : a.y, by = b.y == 0.0 ? 0.0 : b.y;
    const auto kax = total_order_key(ax), kbx = total_order_key(bx);
    if (kax != kbx) return kax < kbx;
    return total_order_key(ay) < total_order_key(by);
  };
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (less(ring[i], ring[start])) start = i;
  }
  std::vector<std::uint64_t> forward;
  std::vector<std::uint64_t> backward;
  forward.reserve(2 * n);
  backward.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const RingPoint& f = ring[(start + k) % n];
    const RingPoint& b = ring[(start + n - k) % n];
    forward.push_back(coord_bits(f.x));
    forward.push_back(coord_bits(f.y));
    backward.push_back(coord_bits(b.x));
    backward.push_back(coord_bits(b.y));
  }
  // Taking the smaller of the two readings removes the direction. For (1,0), (1,1), (0,0) the
  // start is (0,0); forward reads (0,0), (1,0), (1,1), backward (0,0), (1,1), (1,0), and forward
  // wins.
  return backward < forward ? backward : forward;
}

bool interior_sample_inside(std::span<const RingPoint> s, std::span<const std::pair<RingPoint, RingPoint>> s_edges,
                            std::span<const RingPoint> t, double eps, const RingBox& box_t, std::size_t& work,
                            std::size_t allowance) {
  (void)s;
  // Separates "sample not inside" from "allowance spent", since inside_t returns false for both.
  bool over = false;
  const auto inside_t = [&](const RingPoint& sample) {
    if (!(sample.x > box_t.min_x && sample.x < box_t.max_x && sample.y > box_t.min_y && sample.y < box_t.max_y))
      return false;
    // Charged before the test, so that the allowance bounds the time spent and not only the verdict.
    work = saturating_add(work, saturating_mul(2, t.size()));
    if (work > allowance) {
      over = true;
      return false;
    }
    if (!point_in_ring(t, sample.x, sample.y)) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto e = edge(t, i);
      // Written as a negation so that a NaN distance also rejects the sample.
      if (!(segment_distance(sample, e.first, e.second) > eps)) return false;
    }
    return true;
  };
  // Testing q is unnecessary with lists from edges_meeting: a q within the window starts the next
  // edge, which is then listed as well.
  for (const auto& [p, q] : s_edges) {
    if (inside_t(p)) return true;
    if (over) return false;
    if (inside_t(RingPoint{(p.x + q.x) / 2.0, (p.y + q.y) / 2.0})) return true;
    if (over) return false;
  }
  return false;
}

OverlapVerdict rings_overlap(std::span<const RingPoint> a, const RingBox& box_a, std::span<const RingPoint> b,
                             const RingBox& box_b, std::size_t allowance) {
  // Tolerance scaled by the pair's joint extent.
  const double ux = std::max(box_a.max_x, box_b.max_x) - std::min(box_a.min_x, box_b.min_x);
  const double uy = std::max(box_a.max_y, box_b.max_y) - std::min(box_a.min_y, box_b.min_y);
  const double diag = std::sqrt(ux * ux + uy * uy);
  // Joint extents of 30 by 40 give a diagonal of 50 and an eps of 0.00005. The floor keeps eps
  // above zero when both rings shrink to one point.
  const double eps = 1e-6 * std::max(diag, 2.2250738585072014e-308);

  // Only edges near the boxes' overlap can cross.
  const RingBox window{std::max(box_a.min_x, box_b.min_x) - eps, std::max(box_a.min_y, box_b.min_y) - eps,
                       std::min(box_a.max_x, box_b.max_x) + eps, std::min(box_a.max_y, box_b.max_y) + eps};
  const auto edges_a = edges_meeting(a, window);
  const auto edges_b = edges_meeting(b, window);

  OverlapVerdict verdict;
  // The pair's work is charged before it is done: two long interleaved rings would otherwise test
  // every pair of their edges before the budget could refuse them.
  verdict.work = saturating_add(saturating_add(a.size(), b.size()), saturating_mul(edges_a.size(), edges_b.size()));
  // Here overlap is still false although nothing was tested, so callers must look at work first.
  // Two four-sided rings with all edges kept cost 4 + 4 + 16 = 24, and an allowance of exactly 24
  // goes on.
  if (verdict.work > allowance) return verdict;

  for (const auto& [a0, a1] : edges_a) {
    for (const auto& [b0, b1] : edges_b) {
      const bool b_apart = strictly_opposite(line_distance(a0, a1, b0), line_distance(a0, a1, b1), eps);
      if (b_apart && strictly_opposite(line_distance(b0, b1, a0), line_distance(b0, b1, a1), eps)) {
        verdict.overlap = true;
        return verdict;
      }
    }
  }
  // Catches nesting, where no edges cross. Both directions are needed: with a small square deep
  // inside a large one, the large one's edges all miss the window, and only the small one's
  // samples reveal the overlap.
  if (interior_sample_inside(a, edges_a, b, eps, box_b, verdict.work, allowance) ||
      (verdict.work <= allowance && interior_sample_inside(b, edges_b, a, eps, box_a, verdict.work, allowance))) {
    verdict.overlap = true;
  }
  return verdict;
}

std::expected<void, std::string> settle_holes(std::span<const std::vector<RingPoint>> rings,
                                              std::vector<std::size_t>& candidates, std::size_t budget) {
  if (candidates.size() < 2) return {};

  // Duplicates: the first of identical rings survives, in list order.
  std::unordered_set<std::vector<std::uint64_t>, RingKeyHash> seen;
  std::vector<std::size_t> survivors;
  survivors.reserve(candidates.size());
  for (const std::size_t c : candidates) {
    if (seen.insert(canonical_key(rings[c])).second) survivors.push_back(c);
  }
  // The caller's list is already pruned at this point, even if the sweep below then fails.
  candidates = std::move(survivors);
  const std::size_t count = candidates.size();
  if (count < 2) return {};

  std::vector<RingBox> boxes(count);
  for (std::size_t k = 0; k < count; ++k) boxes[k] = ring_box(rings[candidates[k]]);

  // Sweep over the boxes sorted by min x; only pairs whose x ranges meet are examined.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
    const auto kl = total_order_key(boxes[l].min_x);
    const auto kr = total_order_key(boxes[r].min_x);
    // Breaking ties by position fixes the order of pairs, which std::sort alone does not guarantee
    // for equal keys.
    return kl != kr ? kl < kr : l < r;
  });

  std::size_t counter = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pa = order[i];
    const RingBox& ba = boxes[pa];
    for (std::size_t j = i + 1; j < count; ++j) {
      const std::size_t pb = order[j];
      const RingBox& bb = boxes[pb];
      // Later boxes start at least as far right, so none of them can reach ba either. The strict
      // comparison keeps boxes that share a border.
      if (bb.min_x > ba.max_x) break;
      // Each examined pair costs one unit even if the y ranges miss, so a long column of stacked
      // holes is bounded too.
      counter = saturating_add(counter, 1);
      if (counter > budget) return std::unexpected(std::string(kBudgetText));
      if (bb.min_y > ba.max_y || ba.min_y > bb.max_y) continue;
      // The subtraction cannot wrap, because counter was just checked against budget.
      const OverlapVerdict v = rings_overlap(rings[candidates[pa]], ba, rings[candidates[pb]], bb, budget - counter);
      counter = saturating_add(counter, v.work);
      // Must come before the overlap check: a test that ran out of allowance reports no overlap,
      // and the pair would otherwise pass as settled.
      if (counter > budget) return std::unexpected(std::string(kBudgetText));
      if (v.overlap) return std::unexpected(std::string(kOverlapText));
    }
  }
  return {};
}

}  // namespace korvo::geometry::triangulation
