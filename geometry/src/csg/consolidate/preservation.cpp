/*
 * Tests whether one mesh may stand in for another: that its welded surface is closed, that it has
 * no more open edges on either of two grids, and that an open edge lies along given source
 * segments. SegmentIndex speeds up the last test: its constructor files segments under the grid
 * cells of their boxes, and a query gathers those around the edge and leaves the decision to
 * edge_covered_by. Both take their tolerance from tolerance_of, so the search box is widened by
 * the same distance the test allows.
 */
#include "csg/consolidate/preservation.hpp"

#include <algorithm>
#include <cmath>

#include "csg/consolidate/emit.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/mesh_weld.hpp"

namespace korvo::geometry::csg::consolidate::preservation {

namespace {

double length(const P3& v) noexcept { return std::sqrt(dot(v, v)); }

// Grows with the largest absolute coordinate of the two points, not with their distance: for
// coordinates up to 1000 it is 1000 * 3e-7 + 2e-4 = 5e-4.
double tolerance_of(const P3& a, const P3& b) noexcept {
  double m = 0.0;
  for (int k = 0; k < 3; ++k) m = std::max({m, std::fabs(a[k]), std::fabs(b[k])});
  return m * 3e-7 + 2e-4;
}

}  // namespace

// Counts the uses of each welded edge in each direction; a closed, consistently oriented surface
// has exactly one each way. Empty, non-finite or wrongly indexed input is refused before the weld.
bool public_weld_closed(const Mesh& mesh) {
  if (mesh.positions.empty() || mesh.positions.size() % 3 != 0 || mesh.indices.size() % 3 != 0) return false;
  for (const float v : mesh.positions) {
    if (!std::isfinite(v)) return false;
  }
  const std::size_t vc = mesh.vertex_count();
  for (const std::uint32_t i : mesh.indices) {
    if (i >= vc) return false;
  }
  const Mesh welded = mesh_position_weld::weld_impl(mesh, true, 1e-4F);
  if (welded.indices.empty()) return false;
  struct Uses {
    std::uint8_t forward = 0, backward = 0;
  };
  detail::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, Uses, detail::SeededKeyHash> edges;
  edges.reserve(welded.indices.size());
  for (std::size_t t = 0; t + 3 <= welded.indices.size(); t += 3) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = welded.indices[t + static_cast<std::size_t>(e)];
      const std::uint32_t b = welded.indices[t + static_cast<std::size_t>((e + 1) % 3)];
      if (a == b) continue;
      // The smaller index comes first, so 7 to 3 and 3 to 7 share the entry {3, 7}, one as
      // backward and one as forward. Stopping at a second use in one direction also keeps the
      // 8-bit counts from wrapping.
      Uses& u = edges[{std::min(a, b), std::max(a, b)}];
      std::uint8_t& n = a < b ? u.forward : u.backward;
      if (++n >= 2) return false;
    }
  }
  bool closed = true;
  edges.for_each([&](const auto&, const Uses& u) { closed = closed && u.forward == 1 && u.backward == 1; });
  return closed;
}

// Equal counts are not worse, and a gain on one grid does not offset a loss on the other.
bool signed_boundary_worse(const Mesh& a, const Mesh& b) {
  for (const double scale : {1000.0, 10000.0}) {
    if (conform::open_edges::count_open_boundary_edges_at(a, scale) >
        conform::open_edges::count_open_boundary_edges_at(b, scale)) {
      return true;
    }
  }
  return false;
}

bool edge_covered_by(const P3& a, const P3& b, const std::vector<const Segment*>& segments) {
  const double tol = tolerance_of(a, b);
  const P3 d = sub(b, a);
  const double len = length(d);
  // An edge this short has no reliable direction, so only its end a is tested, against the closest
  // point of each segment; a zero-length segment counts as its first end.
  if (len <= tol) {
    for (const Segment* s : segments) {
      const P3 sd = sub((*s)[1], (*s)[0]);
      const double l2 = dot(sd, sd);
      double t = l2 > 0 ? dot(sub(a, (*s)[0]), sd) / l2 : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const P3 c{(*s)[0][0] + t * sd[0], (*s)[0][1] + t * sd[1], (*s)[0][2] + t * sd[2]};
      if (length(sub(a, c)) <= tol) return true;
    }
    return false;
  }
  // The tolerance as a fraction of the edge, because positions below run from 0 at a to 1 at b:
  // 5e-4 on an edge of length 10 gives 5e-5.
  const double j = tol / len;
  std::vector<std::pair<double, double>> intervals;
  for (const Segment* s : segments) {
    bool near = true;
    double t[2];
    for (int k = 0; k < 2; ++k) {
      const P3 q = sub((*s)[k], a);
      near = near && length(cross(q, d)) / len <= tol;
      t[k] = dot(q, d) / (len * len);
    }
    if (!near) continue;
    const double lo = std::min(t[0], t[1]), hi = std::max(t[0], t[1]);
    if (hi >= -j && lo <= 1 + j) intervals.emplace_back(lo, hi);
  }
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const auto& x, const auto& y) { return std::strong_order(x.first, y.first) < 0; });
  // The intervals are sorted by start, so reach is how far the cover runs from a without a gap.
  // With a small j, 0 to 0.6 and 0.5 to 1 cover the edge; 0 to 0.4 and 0.6 to 1 fail at the
  // second.
  double reach = 0.0;
  for (const auto& [lo, hi] : intervals) {
    if (lo > reach + j) return false;
    if (!std::isnan(hi)) reach = std::max(reach, hi);
    if (reach >= 1 - j) return true;
  }
  return reach >= 1 - j;
}

SegmentIndex::SegmentIndex(std::vector<Segment> segments) : segments_(std::move(segments)) {
  // Cells about the mean segment length; a segment spanning many cells is always checked.
  double total = 0.0;
  std::size_t counted = 0;
  for (const Segment& s : segments_) {
    const double l = length(sub(s[1], s[0]));
    if (std::isfinite(l)) {
      total += l;
      ++counted;
    }
  }
  cell_ = counted > 0 && total > 0 ? std::max(total / static_cast<double>(counted), 1e-3) : 1.0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    std::array<std::int64_t, 3> lo, hi;
    bool ok = true;
    std::int64_t span = 1;
    for (int k = 0; k < 3; ++k) {
      const double a = std::min(s[0][k], s[1][k]) / cell_, b = std::max(s[0][k], s[1][k]) / cell_;
      if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > 1e15 || std::fabs(b) > 1e15) {
        ok = false;
        break;
      }
      lo[k] = static_cast<std::int64_t>(std::floor(a));
      hi[k] = static_cast<std::int64_t>(std::floor(b));
      span *= hi[k] - lo[k] + 1;
    }
    // A box of 4 by 4 by 4 cells is still filed cell by cell; larger ones go to big_, which bounds
    // the entries per segment.
    if (!ok || span > 64) {
      big_.push_back(i);
      continue;
    }
    for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
      for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
        for (std::int64_t z = lo[2]; z <= hi[2]; ++z) cells_.push_back({{x, y, z}, i});
      }
    }
  }
  std::sort(cells_.begin(), cells_.end());
}

bool SegmentIndex::covers(const P3& a, const P3& b) const {
  // A covering segment has both ends within tol of the edge's line and overlaps its span, or (for
  // a short edge) passes within tol of a: either way it meets the edge's box widened by tol. An
  // edge whose box spans too many cells is checked against every segment.
  const double tol = tolerance_of(a, b);
  std::array<std::int64_t, 3> lo, hi;
  std::int64_t span = 1;
  bool ok = true;
  for (int k = 0; k < 3; ++k) {
    const double x = (std::min(a[k], b[k]) - tol) / cell_, y = (std::max(a[k], b[k]) + tol) / cell_;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e15 || std::fabs(y) > 1e15) {
      ok = false;
      break;
    }
    lo[k] = static_cast<std::int64_t>(std::floor(x));
    hi[k] = static_cast<std::int64_t>(std::floor(y));
    span *= hi[k] - lo[k] + 1;
  }
  std::vector<const Segment*> near;
  if (!ok || span > 4096) {
    for (const Segment& s : segments_) near.push_back(&s);
    return edge_covered_by(a, b, near);
  }
  std::vector<std::size_t> ids(big_);
  for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
    for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
      for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
        const std::array<std::int64_t, 3> c{x, y, z};
        // Index 0 sorts before any other, so this finds the first entry of the cell.
        auto it = std::lower_bound(cells_.begin(), cells_.end(), std::pair{c, std::size_t{0}});
        for (; it != cells_.end() && it->first == c; ++it) ids.push_back(it->second);
      }
    }
  }
  // A segment filed under several cells is gathered several times; sorting and removing repeats
  // leaves each once, in source order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::size_t i : ids) near.push_back(&segments_[i]);
  return edge_covered_by(a, b, near);
}

}  // namespace korvo::geometry::csg::consolidate::preservation
