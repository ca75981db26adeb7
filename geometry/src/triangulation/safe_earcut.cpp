#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "korvo/geometry/safe_earcut.hpp"
#include "triangulation/earcut.hpp"
#include "triangulation/hole_overlap.hpp"
#include "triangulation/ring_geom.hpp"

namespace korvo::geometry::triangulation {
namespace {

constexpr const char* kNonFiniteText = "non-finite coordinate in polygon ring";
constexpr const char* kUnknownText = "Unknown";
constexpr const char* kHoleOutsideText = "hole lies outside outer boundary";
constexpr const char* kBudgetText = "profile holes exceed the overlap-check work budget";
constexpr std::size_t kFixedAllowance = 4'194'304;
constexpr std::size_t kAllowancePerVertex = 1024;

std::size_t saturating_allowance(std::size_t vertices) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t per_vertex = vertices > kMax / kAllowancePerVertex ? kMax : vertices * kAllowancePerVertex;
  return per_vertex > kMax - kFixedAllowance ? kMax : per_vertex + kFixedAllowance;
}

struct CleanRing {
  std::vector<RingPoint> points;
  std::vector<std::size_t> vertex;  // input vertex number of each kept point
};

// Drops every vertex equal to the last kept one, then a closing repeat of the first.
CleanRing clean_ring(std::span<const double> coords, std::size_t dim, std::size_t begin, std::size_t end) {
  CleanRing ring;
  for (std::size_t k = begin; k < end; ++k) {
    const RingPoint p{coords[k * dim], coords[k * dim + 1]};
    if (!ring.points.empty() && ring.points.back().x == p.x && ring.points.back().y == p.y) continue;
    ring.points.push_back(p);
    ring.vertex.push_back(k);
  }
  if (ring.points.size() >= 2 && ring.points.back().x == ring.points.front().x &&
      ring.points.back().y == ring.points.front().y) {
    ring.points.pop_back();
    ring.vertex.pop_back();
  }
  return ring;
}

bool boxes_apart(const RingBox& a, const RingBox& b) {
  return a.max_x < b.min_x || a.min_x > b.max_x || a.max_y < b.min_y || a.min_y > b.max_y;
}

std::vector<double> flatten(std::span<const RingPoint> points) {
  std::vector<double> flat;
  flat.reserve(points.size() * 2);
  for (const RingPoint& p : points) {
    flat.push_back(p.x);
    flat.push_back(p.y);
  }
  return flat;
}


// Points of separate holes that lie on one line (a grid of holes) meet in triangles whose third
// corner sits on the segment between the other two but for rounding: a triangle of no area,
// which storage in single precision flattens to nothing. Such a sliver (a, b, c), with b the
// corner off its longest side a-c, is flipped with its neighbour (c, a, d) across that side
// into (a, b, d) and (b, c, d): the same region, every side still shared. A sliver on the
// boundary, or one whose flip would not give two proper triangles, is dropped; it covers
// nothing. Indices are positions in `xy`.
void settle_slivers(std::span<const double> xy, std::vector<std::size_t>& tris) {
  const std::size_t count = tris.size() / 3;
  if (count == 0) return;
  double scale = 0.0;
  for (const double v : xy) scale = std::max(scale, std::abs(v));
  const auto cross = [&](std::size_t a, std::size_t b, std::size_t c) {
    return (xy[2 * b] - xy[2 * a]) * (xy[2 * c + 1] - xy[2 * a + 1]) -
           (xy[2 * b + 1] - xy[2 * a + 1]) * (xy[2 * c] - xy[2 * a]);
  };
  const auto length_sq = [&](std::size_t a, std::size_t b) {
    const double dx = xy[2 * b] - xy[2 * a];
    const double dy = xy[2 * b + 1] - xy[2 * a + 1];
    return dx * dx + dy * dy;
  };
  // Whether triangle t is a sliver: its height over its longest side is within 1e-9 of the
  // coordinates' magnitude. When it is, and `turn` is set, it is rotated so that the longest
  // side is its third (c-a); other triangles are left as they are.
  const auto sliver = [&](std::size_t t, bool turn) {
    std::size_t* v = &tris[3 * t];
    const double l0 = length_sq(v[0], v[1]), l1 = length_sq(v[1], v[2]), l2 = length_sq(v[2], v[0]);
    const double longest = std::sqrt(std::max({l0, l1, l2}));
    if (!(std::abs(cross(v[0], v[1], v[2])) <= 1e-9 * scale * longest)) return false;
    if (turn && l0 >= l1 && l0 >= l2) {
      std::rotate(v, v + 1, v + 3);  // (a, b, c) -> (b, c, a): side a-b becomes the third
    } else if (turn && l1 > l2) {
      std::rotate(v, v + 2, v + 3);  // (a, b, c) -> (c, a, b): side b-c becomes the third
    }
    return true;
  };
  std::vector<std::size_t> slivers;
  for (std::size_t t = 0; t < count; ++t) {
    if (sliver(t, false)) slivers.push_back(t);
  }
  if (slivers.empty()) return;

  // Directed sides, sorted, to find the neighbour across a side.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> sides;  // from, to, triangle
  sides.reserve(3 * count);
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t k = 0; k < 3; ++k) sides.emplace_back(tris[3 * t + k], tris[3 * t + (k + 1) % 3], t);
  }
  std::sort(sides.begin(), sides.end());
  const auto side_of = [&](std::size_t from, std::size_t to) -> std::size_t {
    const auto it = std::lower_bound(sides.begin(), sides.end(), std::make_tuple(from, to, std::size_t{0}));
    return it != sides.end() && std::get<0>(*it) == from && std::get<1>(*it) == to ? std::get<2>(*it) : count;
  };
  constexpr std::size_t kGone = std::numeric_limits<std::size_t>::max();
  const auto retarget = [&](std::size_t from, std::size_t to, std::size_t t) {
    const auto it = std::lower_bound(sides.begin(), sides.end(), std::make_tuple(from, to, std::size_t{0}));
    if (it != sides.end() && std::get<0>(*it) == from && std::get<1>(*it) == to) std::get<2>(*it) = t;
  };

  // A flip leaves two proper triangles or a new sliver, which is queued again; the budget only
  // bounds the work should flips chase each other.
  std::size_t budget = 4 * count;
  while (!slivers.empty() && budget-- > 0) {
    const std::size_t t = slivers.back();
    slivers.pop_back();
    if (tris[3 * t] == kGone || !sliver(t, true)) continue;
    const std::size_t a = tris[3 * t], b = tris[3 * t + 1], c = tris[3 * t + 2];
    const std::size_t u = side_of(a, c);  // the neighbour holds side a-c in this direction
    bool flipped = false;
    if (u < count && u != t && tris[3 * u] != kGone) {
      std::size_t* w = &tris[3 * u];
      // The record may be stale (its side flipped away): the neighbour must still hold a-c.
      for (int r = 0; r < 3 && !(w[0] == a && w[1] == c); ++r) std::rotate(w, w + 1, w + 3);
      const std::size_t d = w[2];
      if (w[0] == a && w[1] == c && cross(a, b, d) > 0.0 && cross(b, c, d) > 0.0) {
        tris[3 * t] = a, tris[3 * t + 1] = b, tris[3 * t + 2] = d;
        w[0] = b, w[1] = c, w[2] = d;
        // Sides b-c and c-d now belong to u, a-b and d-a to t. The new diagonal b-d is not
        // recorded: a later sliver along it finds no neighbour and is dropped.
        retarget(b, c, u);
        retarget(c, d, u);
        retarget(a, b, t);
        retarget(d, a, t);
        flipped = true;
        for (const std::size_t n : {t, u}) {
          if (sliver(n, false)) slivers.push_back(n);
        }
      }
    }
    if (!flipped) tris[3 * t] = kGone;
  }
  std::size_t out = 0;
  for (std::size_t t = 0; t < count; ++t) {
    if (tris[3 * t] == kGone) continue;
    for (std::size_t k = 0; k < 3; ++k) tris[3 * out + k] = tris[3 * t + k];
    ++out;
  }
  tris.resize(3 * out);
}

}  // namespace

std::expected<std::vector<std::size_t>, std::string> safe_earcut(std::span<const double> coords,
                                                                 std::span<const std::size_t> hole_starts,
                                                                 std::size_t dim) {
  for (const double v : coords) {
    if (!std::isfinite(v)) return std::unexpected(std::string(kNonFiniteText));
  }
  if (dim < 2) return std::unexpected(std::string(kUnknownText));
  const std::size_t n = coords.size() / dim;
  // Hole starts are built by the callers; inconsistent ones must not read out of bounds.
  std::size_t previous = 0;
  for (const std::size_t s : hole_starts) {
    if (s < previous || s > n) return std::unexpected(std::string(kUnknownText));
    previous = s;
  }

  // Fast path: a clean ring without holes goes to the triangulator as it is.
  if (hole_starts.empty()) {
    bool clean = true;
    if (n > 1) {
      const auto same = [&](std::size_t a, std::size_t b) {
        return coords[a * dim] == coords[b * dim] && coords[a * dim + 1] == coords[b * dim + 1];
      };
      if (same(0, n - 1)) clean = false;
      for (std::size_t k = 1; clean && k < n; ++k) clean = !same(k - 1, k);
    }
    if (clean) {
      auto triangles = earcut(coords, {}, dim);
      if (!triangles) return std::unexpected(std::string(kUnknownText));
      return std::move(*triangles);
    }
  }

  // General path: clean every ring, then sort the other rings into holes and separate pieces.
  std::vector<CleanRing> rings;
  rings.reserve(hole_starts.size() + 1);
  {
    std::size_t begin = 0;
    for (std::size_t k = 0; k <= hole_starts.size(); ++k) {
      const std::size_t end = k < hole_starts.size() ? hole_starts[k] : n;
      rings.push_back(clean_ring(coords, dim, begin, end));
      begin = end;
    }
  }
  const CleanRing& outer = rings.front();
  if (outer.points.size() < 3) return std::vector<std::size_t>{};

  // Every other ring is a hole inside the outer ring, a piece of its own far from it, or refused: a
  // hole that is not inside its outer ring cannot be left out (the solid or face it bounds would
  // keep its sides but lose its cap), and no rule makes the outer ring its hole instead. The
  // inside test costs the outer ring's size per vertex tried, and a hole lying outside would try
  // them all, so these tests share a budget that grows with the input like the overlap check's.
  const RingBox outer_box = ring_box(outer.points);
  std::size_t ring_vertices = 0;
  for (const CleanRing& ring : rings) ring_vertices += ring.points.size();
  const std::size_t test_budget = saturating_allowance(ring_vertices);
  std::size_t test_work = 0;
  std::vector<std::size_t> candidates;
  std::vector<std::size_t> outside;
  std::size_t candidate_vertices = 0;
  for (std::size_t r = 1; r < rings.size(); ++r) {
    const CleanRing& ring = rings[r];
    if (ring.points.size() < 3) continue;
    const RingBox box = ring_box(ring.points);
    if (boxes_apart(box, outer_box)) {
      outside.push_back(r);
      continue;
    }
    // A ring around the whole outer ring is settled by one test of an outer vertex.
    const bool around = box.min_x < outer_box.min_x && box.max_x > outer_box.max_x && box.min_y < outer_box.min_y &&
                        box.max_y > outer_box.max_y;
    if (around) {
      test_work += ring.points.size();
      if (point_in_ring(ring.points, outer.points.front().x, outer.points.front().y)) {
        return std::unexpected(std::string(kHoleOutsideText));
      }
    }
    bool inside = false;
    for (const RingPoint& p : ring.points) {
      test_work += outer.points.size();
      if (test_work > test_budget) return std::unexpected(std::string(kBudgetText));
      if (point_in_ring(outer.points, p.x, p.y)) {
        inside = true;
        break;
      }
    }
    if (!inside) return std::unexpected(std::string(kHoleOutsideText));
    candidates.push_back(r);
    candidate_vertices += ring.points.size();
  }

  const std::size_t budget = saturating_allowance(candidate_vertices);

  std::vector<std::vector<RingPoint>> ring_points;
  ring_points.reserve(rings.size());
  for (const CleanRing& ring : rings) ring_points.push_back(ring.points);
  if (auto settled = settle_holes(ring_points, candidates, budget); !settled) return std::unexpected(settled.error());

  // Assemble the outer ring and the surviving holes.
  std::vector<double> flat = flatten(outer.points);
  std::vector<std::size_t> vertex_map = outer.vertex;
  std::vector<std::size_t> starts;
  for (const std::size_t r : candidates) {
    starts.push_back(vertex_map.size());
    const std::vector<double> hole = flatten(rings[r].points);
    flat.insert(flat.end(), hole.begin(), hole.end());
    vertex_map.insert(vertex_map.end(), rings[r].vertex.begin(), rings[r].vertex.end());
  }
  auto main = earcut(flat, starts, 2);
  if (!main) return std::unexpected(std::string(kUnknownText));
  if (!starts.empty()) settle_slivers(flat, *main);
  std::vector<std::size_t> result;
  result.reserve(main->size());
  for (const std::size_t i : *main) result.push_back(vertex_map[i]);

  // Rings wholly outside the outer ring's box are pieces of their own.
  for (const std::size_t r : outside) {
    const std::vector<double> piece_flat = flatten(rings[r].points);
    auto piece = earcut(piece_flat, {}, 2);
    if (!piece) return std::unexpected(std::string(kUnknownText));
    for (const std::size_t i : *piece) result.push_back(rings[r].vertex[i]);
  }
  return result;
}

}  // namespace korvo::geometry::triangulation
