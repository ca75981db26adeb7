/*
 * Turns a closed mesh into a planar outline and prepares that outline for use as a prism profile.
 * The section is found by crossing triangle edges with the plane, joining the resulting segments
 * at bit-identical points and walking them into one loop. The other functions work on such a ring:
 * two edit it in place, and the last triangulates it without changing it.
 */
#include "router/voids/prism_cut/profile.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/cdt.hpp"
#include "router/voids/prism_cut/keys.hpp"
#include "router/voids/prism_cut/plane2.hpp"

namespace korvo::geometry::router::voids::prism_cut::profile {

namespace {

// The segments incident to one section point; more than two make the section unusable.
struct Incidence {
  // Goes on counting past two, although only the first two segments are stored, so that branching
  // points can be recognised.
  std::uint32_t count = 0;
  std::array<std::uint32_t, 2> seg{};
  std::array<Vector3, 2> other{};
};

}  // namespace

std::optional<Ring> cross_section_ring(std::span<const Vector3> positions,
                                       std::span<const std::array<std::size_t, 3>> triangles,
                                       const Vector3& axis, double depth, const Vector3& u, const Vector3& v) {
  if (triangles.empty()) return std::nullopt;
  // Keyed by the edge's vertex pair, so the triangles sharing an edge get the very same crossing
  // point; the bitwise joining further down depends on that.
  WordsMap<2, Vector3> crossings;
  std::vector<std::array<Vector3, 2>> segments;
  for (const auto& tri : triangles) {
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = axis.dot(positions[tri[k]]);
    Vector3 found[2];
    int count = 0;
    for (int k = 0; k < 3; ++k) {
      const int a = k, b = (k + 1) % 3;
      // A corner exactly at the depth counts as not above it, so a triangle has either no crossing
      // edge or two, never one or three.
      const bool da = depth < d[a], db = depth < d[b];
      if (da == db) continue;
      std::size_t lo = tri[a], hi = tri[b];
      double slo = d[a] - depth, shi = d[b] - depth;
      // Ordering the ends by index makes the interpolation independent of the direction in which a
      // triangle runs along the edge.
      if (lo > hi) {
        std::swap(lo, hi);
        std::swap(slo, shi);
      }
      auto [slot, fresh] = crossings.try_emplace({lo, hi}, Vector3{});
      if (fresh) {
        // With heights 1 and 5 and depth 2, slo is -1 and shi is 3, giving t = -1 / -4 = 0.25. The
        // ends lie on different sides of the test above, so the divisor is not zero.
        const double t = std::clamp(slo / (slo - shi), 0.0, 1.0);
        *slot = positions[lo] + (positions[hi] - positions[lo]) * t;
      }
      if (count < 2) found[count] = *slot;
      ++count;
    }
    if (count == 2) segments.push_back({found[0], found[1]});
  }
  if (segments.size() < 3) return std::nullopt;

  WordsMap<3, Incidence> adjacency;
  adjacency.reserve(2 * segments.size());
  auto add = [&](const Vector3& p, std::uint32_t seg, const Vector3& other) {
    Incidence& in = adjacency[bits_of(p)];
    if (in.count < 2) {
      in.seg[in.count] = seg;
      in.other[in.count] = other;
    }
    ++in.count;
  };
  for (std::uint32_t k = 0; k < segments.size(); ++k) {
    add(segments[k][0], k, segments[k][1]);
    add(segments[k][1], k, segments[k][0]);
  }
  bool ok = true;
  std::array<std::uint64_t, 3> start{};
  bool have_start = false;
  adjacency.for_each([&](const std::array<std::uint64_t, 3>& key, const Incidence& in) {
    if (in.count != 2) ok = false;
    // Taking the smallest key makes the starting point independent of the map's iteration order.
    if (!have_start || key < start) {
      start = key;
      have_start = true;
    }
  });
  if (!ok) return std::nullopt;

  std::vector<char> visited(segments.size(), 0);
  std::vector<Vector3> walk;
  walk.push_back(std::bit_cast<Vector3>(start));
  std::array<std::uint64_t, 3> at = start;
  for (;;) {
    const Incidence& in = *adjacency.find(at);
    int pick = -1;
    for (int k = 0; k < 2; ++k) {
      if (!visited[in.seg[k]]) {
        pick = k;
        break;
      }
    }
    if (pick < 0) break;
    visited[in.seg[pick]] = 1;
    const Vector3 next = in.other[pick];
    const auto key = bits_of(next);
    // Stops before adding the start again, since rings are closed implicitly.
    if (key == start) break;
    walk.push_back(next);
    at = key;
  }
  // A segment left unvisited belongs to another loop. The section of a tube, for example, has an
  // outer and an inner loop, and the walk covers just one.
  if (std::find(visited.begin(), visited.end(), 0) != visited.end()) return std::nullopt;
  Ring ring;
  ring.reserve(walk.size());
  for (const Vector3& p : walk) ring.push_back({u.dot(p), v.dot(p)});
  return ring;
}

// After a removal the index stays put, so the vertex that moved into the place is tested next;
// another pass follows because a removal also changes the neighbours of vertices already tested.
void simplify_collinear(Ring& ring, double tolerance) {
  bool removed = true;
  while (removed && ring.size() > 3) {
    removed = false;
    std::size_t i = 0;
    while (i < ring.size() && ring.size() > 3) {
      const std::size_t n = ring.size();
      const Point2 p = ring[(i + n - 1) % n];
      const Point2 s = ring[(i + 1) % n];
      const Point2 e = s - p;
      const double len = e.norm();
      const Point2 d = ring[i] - p;
      const double dist = std::fabs(plane2::cross(e, d)) / len;
      const double t = d.dot(e) / e.norm_squared();
      // For p = (0, 0), s = (4, 0) and a vertex at (1, 0.01), dist is 0.04 / 4 = 0.01 and t is 4 /
      // 16 = 0.25, so a tolerance of 0.02 removes it. The length test rejects coinciding
      // neighbours, whose dist and t mean nothing.
      if (len > 1e-12 && dist <= tolerance && t >= 0.0 && t <= 1.0) {
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
      } else {
        ++i;
      }
    }
  }
}

std::optional<double> ccw_area(Ring& ring) {
  if (ring.size() < 2) return std::nullopt;
  Ring kept;
  kept.reserve(ring.size());
  for (const Point2& p : ring) {
    if (!kept.empty() && std::fabs(p.x - kept.back().x) < 1e-9 && std::fabs(p.y - kept.back().y) < 1e-9) continue;
    kept.push_back(p);
  }
  ring = std::move(kept);
  if (ring.size() < 2) return std::nullopt;
  // The loop above compares neighbours in list order only, so repeats across the closing edge are
  // dropped here.
  while (ring.size() >= 2 && std::fabs(ring.back().x - ring.front().x) < 1e-9 &&
         std::fabs(ring.back().y - ring.front().y) < 1e-9) {
    ring.pop_back();
  }
  if (ring.size() < 3) return std::nullopt;
  // Shoelace sum: the unit square gives 2 when counter-clockwise and -2 when clockwise, hence an
  // area of 1 either way, with the order reversed in the second case.
  double twice = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point2 a = ring[i], b = ring[(i + 1) % ring.size()];
    twice += a.x * b.y - a.y * b.x;
  }
  if (twice < 0.0) std::reverse(ring.begin(), ring.end());
  const double area = std::fabs(twice) * 0.5;
  if (area >= 1e-8 || std::isnan(area)) return area;
  return std::nullopt;
}

std::optional<Point2> ring_interior(std::span<const Point2> ring) {
  const auto tri = cdt::triangulate_constrained(ring, {});
  if (!tri) return std::nullopt;
  // Starting at zero with a strict comparison leaves the result absent when no triangle has any
  // area.
  double best = 0.0;
  std::optional<Point2> out;
  for (std::size_t t = 0; t + 2 < tri->indices.size(); t += 3) {
    const Point2 a = tri->points[tri->indices[t]], b = tri->points[tri->indices[t + 1]],
                 c = tri->points[tri->indices[t + 2]];
    const double x = std::fabs(plane2::cross(b - a, c - a));
    if (x > best) {
      best = x;
      out = Point2{(a.x + b.x + c.x) / 3.0, (a.y + b.y + c.y) / 3.0};
    }
  }
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::profile
