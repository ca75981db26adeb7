/*
 * Triangulates an outer ring with holes into a flat cap. triangulate_rings joins all rings into
 * one point list and runs ear clipping; cap::recover_missing_boundaries then looks for a result
 * that lacks triangles and has one that collapses or flips in single precision. In that case it
 * rebuilds the area around the affected vertices with a constrained triangulation, and its answer
 * replaces the ears only if it passes complete_cap and unrepresentable_face. Otherwise the ear
 * result stands. Triangles and rings are index lists into the one point list, so its order must
 * not change along the way.
 */
#include "profiles/profile_cap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "korvo/geometry/triangulation.hpp"

namespace korvo::geometry::profile_generic {

namespace {

using Pair = std::pair<std::size_t, std::size_t>;

// Gives an edge one key whichever way it is walked, so neighbouring triangles find the same entry.
Pair unordered(std::size_t a, std::size_t b) noexcept { return a < b ? Pair{a, b} : Pair{b, a}; }

Point2 at(std::span<const double> c, std::size_t i) noexcept { return {c[2 * i], c[2 * i + 1]}; }

// Exact comparison without tolerance: points that differ in the last bit stay separate, even if
// they become equal as floats.
bool same(std::span<const double> c, std::size_t i, std::size_t j) noexcept {
  return c[2 * i] == c[2 * j] && c[2 * i + 1] == c[2 * j + 1];
}

double orient(Point2 a, Point2 b, Point2 c) noexcept { return math::geom2d::orient2d(a, b, c); }

// A coordinate as a mesh stores it. Kept out of line: g++ 12's SLP vectoriser folds a pair of
// double -> float -> double round trips into nothing at -O2, which would hide every fold.
[[gnu::noinline]] double stored_as_f32(double v) noexcept { return static_cast<double>(static_cast<float>(v)); }

// Ring spans [start, end) from the hole starts; none when the starts are not ordered or out of range.
std::optional<std::vector<Pair>> ring_spans(std::size_t count, std::span<const std::size_t> hole_starts) {
  // With 10 points and starts 4 and 7 the spans are [0, 4), [4, 7) and [7, 10). Equal starts give
  // an empty span, which the caller refuses.
  std::vector<Pair> spans;
  std::size_t start = 0;
  for (std::size_t s : hole_starts) {
    if (s < start || s > count) return std::nullopt;
    spans.push_back({start, s});
    start = s;
  }
  spans.push_back({start, count});
  return spans;
}

// Drops consecutive repeats and a closing copy of the first point, keeping the index of the first
// in each run. Points A, A, B, C, A give indices 0, 2, 3.
std::vector<std::size_t> cleaned_ring(std::span<const double> c, Pair span) {
  std::vector<std::size_t> ring;
  for (std::size_t i = span.first; i < span.second; ++i) {
    if (!ring.empty() && same(c, ring.back(), i)) continue;
    ring.push_back(i);
  }
  if (ring.size() > 1 && same(c, ring.back(), ring.front())) ring.pop_back();
  return ring;
}

// The modulo adds the closing edge from last to first, and edges keep the ring's direction. An
// empty ring yields none.
template <class F>
void for_each_ring_edge(const std::vector<std::vector<std::size_t>>& rings, F&& f) {
  for (const auto& ring : rings) {
    for (std::size_t k = 0; k < ring.size(); ++k) f(ring[k], ring[(k + 1) % ring.size()]);
  }
}

// Borders count as inside. Together with a zero orient this means that c lies on the segment from
// a to b.
bool in_box(Point2 a, Point2 b, Point2 c) noexcept {
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
         c.y <= std::max(a.y, b.y);
}

}  // namespace

// Points are numbered outer ring first, then the holes in order. An outer ring of 4 with two holes
// of 3 gives hole starts 4 and 7. Only the outer ring's size is checked here.
std::expected<TriangulationOf, Error> triangulate_rings(std::span<const Point2> outer,
                                                        std::span<const std::vector<Point2>> holes) {
  if (outer.size() < 3) return std::unexpected(Error::invalid_profile("Profile must have at least 3 vertices"));
  TriangulationOf out;
  std::size_t total = outer.size();
  for (const auto& hole : holes) total += hole.size();
  out.points.reserve(total);
  std::vector<double> coords;
  coords.reserve(2 * total);
  std::vector<std::size_t> hole_starts;
  hole_starts.reserve(holes.size());
  // Both lists grow together, so point i is always the pair at 2i and 2i + 1 in coords.
  auto push = [&](Point2 p) {
    out.points.push_back(p);
    coords.push_back(p.x);
    coords.push_back(p.y);
  };
  for (Point2 p : outer) push(p);
  for (const auto& hole : holes) {
    hole_starts.push_back(out.points.size());
    for (Point2 p : hole) push(p);
  }
  auto ear = triangulation::safe_earcut(coords, hole_starts, 2);
  if (!ear) return std::unexpected(Error::triangulation_failed(std::move(ear.error())));
  // An empty result means "keep the ears", not an error. The repair reads the ear list, so that
  // list is moved out only afterwards.
  if (auto repaired = cap::recover_missing_boundaries(coords, hole_starts, *ear)) {
    out.indices = std::move(*repaired);
  } else {
    out.indices = std::move(*ear);
  }
  return out;
}

namespace cap {

// Invalid wins over Unrepresentable wherever it occurs, because it returns at once while a fold
// only sets a flag until all triangles are seen. An empty list is Representable.
FaceVerdict unrepresentable_face(std::span<const double> coords, std::span<const std::size_t> triangles) {
  if (triangles.size() % 3 != 0) return FaceVerdict::Invalid;
  const std::size_t count = coords.size() / 2;
  bool unrepresentable = false;
  for (std::size_t t = 0; t < triangles.size(); t += 3) {
    Point2 p[3];
    Point2 r[3];
    for (int k = 0; k < 3; ++k) {
      const std::size_t i = triangles[t + k];
      if (i >= count) return FaceVerdict::Invalid;
      p[k] = at(coords, i);
      if (!std::isfinite(p[k].x) || !std::isfinite(p[k].y)) return FaceVerdict::Invalid;
      r[k] = {stored_as_f32(p[k].x), stored_as_f32(p[k].y)};
      // A finite double can exceed the float range and become infinite here.
      if (!std::isfinite(r[k].x) || !std::isfinite(r[k].y)) return FaceVerdict::Invalid;
    }
    // Written as a negated comparison so that NaN fails along with clockwise and flat triangles.
    if (!(orient(p[0], p[1], p[2]) > 0.0)) return FaceVerdict::Invalid;
    // Near 100000, floats are about 0.008 apart, so a triangle thinner than that can become flat
    // or turn over once stored.
    if (!(orient(r[0], r[1], r[2]) > 0.0)) unrepresentable = true;
  }
  return unrepresentable ? FaceVerdict::Unrepresentable : FaceVerdict::Representable;
}

// Counts how often each side is used and in which direction. A ring edge must be used exactly
// once, any other side once each way, which rules out gaps and doubled triangles. For the square
// 0, 1, 2, 3 cut into 0 1 2 and 0 2 3, the diagonal is walked 2 to 0 and then 0 to 2.
bool complete_cap(std::span<const std::size_t> triangles, const std::vector<std::vector<std::size_t>>& rings,
                  std::span<const double> coords) {
  if (triangles.size() % 3 != 0) return false;
  std::map<Pair, int> boundary;
  for_each_ring_edge(rings, [&](std::size_t a, std::size_t b) { boundary.emplace(unordered(a, b), 0); });
  const std::size_t count = coords.size() / 2;
  std::map<Pair, std::pair<int, int>> uses;  // forward, backward
  for (std::size_t t = 0; t < triangles.size(); t += 3) {
    const std::size_t c[3] = {triangles[t], triangles[t + 1], triangles[t + 2]};
    for (std::size_t i : c) {
      if (i >= count) return false;
    }
    if (!(orient(at(coords, c[0]), at(coords, c[1]), at(coords, c[2])) > 0.0)) return false;
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = c[k];
      const std::size_t b = c[(k + 1) % 3];
      auto& u = uses[unordered(a, b)];
      if (a < b) {
        ++u.first;
      } else {
        ++u.second;
      }
    }
  }
  for (const auto& [pair, unused] : boundary) {
    const auto it = uses.find(pair);
    if (it == uses.end() || it->second.first + it->second.second != 1) return false;
  }
  for (const auto& [pair, u] : uses) {
    if (boundary.contains(pair)) continue;  // checked above
    if (u.first != 1 || u.second != 1) return false;
  }
  return true;
}

// Even-odd test with a ray towards +x; each edge crossed flips the answer. Using orient avoids
// dividing to find the crossing point.
bool contains(std::span<const std::size_t> ring, std::span<const double> coords, double x, double y) {
  bool inside = false;
  const Point2 p{x, y};
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const Point2 a = at(coords, ring[k]);
    const Point2 b = at(coords, ring[(k + 1) % ring.size()]);
    // The half-open comparison counts a vertex at the ray's height for one of two rising edges,
    // not both, and skips horizontal edges.
    if ((y < a.y) != (y < b.y)) {
      const double o = orient(a, b, p);
      // A rising edge is crossed when p lies to its left, a falling one when p is not. For (1, 1)
      // in a square from 0 to 2, only the right side flips the result.
      if ((a.y < b.y) == (o > 0.0)) inside = !inside;
    }
  }
  return inside;
}

// Compares every pair of edges, so the cost grows with the square of the edge count; the 256-point
// limit in recover_missing_boundaries bounds it there.
bool simple_domain(const std::vector<std::vector<std::size_t>>& rings, std::span<const double> coords) {
  std::vector<Pair> edges;
  for_each_ring_edge(rings, [&](std::size_t a, std::size_t b) { edges.push_back({a, b}); });
  for (std::size_t i = 0; i < edges.size(); ++i) {
    for (std::size_t j = i + 1; j < edges.size(); ++j) {
      const auto [ia, ib] = edges[i];
      const auto [ic, id] = edges[j];
      const Point2 a = at(coords, ia), b = at(coords, ib), c = at(coords, ic), d = at(coords, id);
      // Neighbouring edges share a point and would count as intersecting, so they are tested only
      // for folding back over each other. The next branch does the same for a ring's first and
      // last edge.
      if (ib == ic) {
        if ((in_box(a, b, d) && orient(a, b, d) == 0.0) || (in_box(b, d, a) && orient(b, d, a) == 0.0)) return false;
      } else if (ia == id) {
        if ((in_box(a, b, c) && orient(a, b, c) == 0.0) || (in_box(c, a, b) && orient(c, a, b) == 0.0)) return false;
      } else if (math::geom2d::segments_intersect(a, b, c, d)) {
        return false;
      }
    }
  }
  if (rings.empty()) return true;
  // Testing one vertex of each hole is enough because the loop above has shown that no edges
  // cross. A hole must lie in the outer ring and in no other hole.
  for (std::size_t h = 1; h < rings.size(); ++h) {
    if (rings[h].empty()) return false;
    const Point2 first = at(coords, rings[h].front());
    if (!contains(rings[0], coords, first.x, first.y)) return false;
    for (std::size_t o = 1; o < rings.size(); ++o) {
      if (o != h && contains(rings[o], coords, first.x, first.y)) return false;
    }
  }
  return true;
}

// Each early return leaves the ear result in place. The steps go from cheap checks to costly ones,
// and nothing is rebuilt until the input rings are known to be simple.
std::optional<std::vector<std::size_t>> recover_missing_boundaries(std::span<const double> coords,
                                                                   std::span<const std::size_t> hole_starts,
                                                                   std::span<const std::size_t> triangles) {
  // 1. Only regions with holes.
  if (hole_starts.empty()) return std::nullopt;
  const std::size_t count = coords.size() / 2;
  const auto spans = ring_spans(count, hole_starts);
  if (!spans) return std::nullopt;

  // 2. Every ring needs 3 distinct points.
  std::size_t v = 0;
  for (const Pair& span : *spans) {
    if (span.first == span.second) return std::nullopt;
    std::size_t distinct = 1;
    for (std::size_t k = span.first; k + 1 < span.second; ++k) {
      if (!(coords[2 * k] == coords[2 * k + 2] && coords[2 * k + 1] == coords[2 * k + 3])) ++distinct;
    }
    // A ring that repeats its first point at the end has counted it twice.
    if (distinct >= 2 && same(coords, span.first, span.second - 1)) --distinct;
    if (distinct < 3) return std::nullopt;
    v += distinct;
  }

  // 3. Trigger: a small region, a gap in the ear result, and a triangle that folds in f32.
  const std::size_t h = hole_starts.size();
  // A region with v vertices and h holes splits into v + 2h - 2 triangles. A square with a square
  // hole has v = 8 and h = 1, so 8.
  const std::size_t expected = v + 2 * h - 2;
  if (v > 256) return std::nullopt;
  if (triangles.size() / 3 >= expected) return std::nullopt;
  // An Invalid ear result also ends here, so the repair handles only triangles that are sound in
  // double precision.
  if (unrepresentable_face(coords, triangles) != FaceVerdict::Unrepresentable) return std::nullopt;

  // 4-6. Cleaned rings; nothing to do for a complete cap or a domain that is not simple.
  std::vector<std::vector<std::size_t>> rings;
  rings.reserve(spans->size());
  for (const Pair& span : *spans) rings.push_back(cleaned_ring(coords, span));
  if (complete_cap(triangles, rings, coords)) return std::nullopt;
  if (!simple_domain(rings, coords)) return std::nullopt;

  // 7. The constraint graph's points: o[j] is the input index of graph point j.
  constexpr std::size_t kNoPoint = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> o;
  // The inverse of o. Points dropped by the cleaning keep kNoPoint, which step 9 checks for.
  std::vector<std::size_t> graph_of(count, kNoPoint);
  for (const auto& ring : rings) {
    for (std::size_t i : ring) {
      graph_of[i] = o.size();
      o.push_back(i);
    }
  }

  // 8. Freed vertices: corners of triangles that fold in f32, ends of ring edges the ears missed.
  std::vector<bool> freed(count, false);
  const std::size_t usable = triangles.size() - triangles.size() % 3;
  for (std::size_t t = 0; t < usable; t += 3) {
    if (unrepresentable_face(coords, triangles.subspan(t, 3)) == FaceVerdict::Unrepresentable) {
      for (int k = 0; k < 3; ++k) {
        if (triangles[t + k] < count) freed[triangles[t + k]] = true;
      }
    }
  }
  std::vector<Pair> sides;
  for (std::size_t t = 0; t < usable; t += 3) {
    for (int k = 0; k < 3; ++k) sides.push_back(unordered(triangles[t + k], triangles[t + (k + 1) % 3]));
  }
  // Sorted for the binary search below; a side listed by two triangles does no harm.
  std::sort(sides.begin(), sides.end());
  for_each_ring_edge(rings, [&](std::size_t a, std::size_t b) {
    if (!std::binary_search(sides.begin(), sides.end(), unordered(a, b))) freed[a] = freed[b] = true;
  });

  // 9. Segments: every ring edge, then the sides of every ear triangle that keeps all its corners.
  std::vector<cdt::Segment> segments;
  for_each_ring_edge(rings, [&](std::size_t a, std::size_t b) {
    const Pair s = unordered(graph_of[a], graph_of[b]);
    segments.push_back({s.first, s.second});
  });
  for (std::size_t t = 0; t < usable; t += 3) {
    const std::size_t c[3] = {triangles[t], triangles[t + 1], triangles[t + 2]};
    if (c[0] >= count || c[1] >= count || c[2] >= count) return std::nullopt;
    if (freed[c[0]] || freed[c[1]] || freed[c[2]]) continue;
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = graph_of[c[k]];
      const std::size_t b = graph_of[c[(k + 1) % 3]];
      // A corner dropped by the cleaning as a repeat has no graph point: keep the ear result.
      if (a == kNoPoint || b == kNoPoint) return std::nullopt;
      const Pair s = unordered(a, b);
      segments.push_back({s.first, s.second});
    }
  }
  // A diagonal shared by two kept triangles was added twice. Each pair is already in ascending
  // order, so sorting brings the copies together and unique removes them.
  std::sort(segments.begin(), segments.end());
  segments.erase(std::unique(segments.begin(), segments.end()), segments.end());

  // 10. Constrained triangulation of the graph.
  std::vector<cdt::Point> graph_points;
  graph_points.reserve(o.size());
  for (std::size_t i : o) graph_points.push_back({coords[2 * i], coords[2 * i + 1]});
  const auto cdt_result = cdt::triangulate_pslg(graph_points, segments);
  if (!cdt_result) return std::nullopt;

  // 12a. The output must be exactly the graph's points.
  if (cdt_result->points.size() != o.size()) return std::nullopt;
  for (std::size_t j = 0; j < o.size(); ++j) {
    if (!(cdt_result->points[j].x == coords[2 * o[j]] && cdt_result->points[j].y == coords[2 * o[j] + 1])) {
      return std::nullopt;
    }
  }

  // 11. Keep the triangles whose centroid lies in the domain.
  std::vector<std::size_t> kept;
  const auto& tri = cdt_result->indices;
  for (std::size_t t = 0; t + 2 < tri.size(); t += 3) {
    if (tri[t] >= o.size() || tri[t + 1] >= o.size() || tri[t + 2] >= o.size()) return std::nullopt;
    const auto& p0 = cdt_result->points[tri[t]];
    const auto& p1 = cdt_result->points[tri[t + 1]];
    const auto& p2 = cdt_result->points[tri[t + 2]];
    const double cx = ((p0.x + p1.x) + p2.x) / 3.0;
    const double cy = ((p0.y + p1.y) + p2.y) / 3.0;
    if (!contains(rings[0], coords, cx, cy)) continue;
    bool in_hole = false;
    for (std::size_t r = 1; r < rings.size() && !in_hole; ++r) in_hole = contains(rings[r], coords, cx, cy);
    if (in_hole) continue;
    // 13. Back to input point indices.
    kept.push_back(o[tri[t]]);
    kept.push_back(o[tri[t + 1]]);
    kept.push_back(o[tri[t + 2]]);
  }

  // 12b, 14. Accept only a complete cap that is safe in single precision.
  if (kept.size() / 3 != expected) return std::nullopt;
  if (!complete_cap(kept, rings, coords)) return std::nullopt;
  if (unrepresentable_face(coords, kept) != FaceVerdict::Representable) return std::nullopt;
  return kept;
}

}  // namespace cap
}  // namespace korvo::geometry::profile_generic
