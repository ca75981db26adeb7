#include <cmath>
#include <limits>

#include "korvo/geometry/safe_earcut.hpp"
#include "triangulation/earcut.hpp"
#include "triangulation/hole_overlap.hpp"
#include "triangulation/ring_geom.hpp"

namespace korvo::geometry::triangulation {
namespace {

constexpr const char* kNonFiniteText = "non-finite coordinate in polygon ring";
constexpr const char* kUnknownText = "Unknown";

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

  // General path: clean every ring, then sort the other rings into holes, separate pieces
  // and rings to drop.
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

  const RingBox outer_box = ring_box(outer.points);
  std::vector<std::size_t> candidates;
  std::vector<std::size_t> outside;
  std::size_t candidate_vertices = 0;
  for (std::size_t r = 1; r < rings.size(); ++r) {
    const CleanRing& ring = rings[r];
    if (ring.points.size() < 3) continue;
    if (boxes_apart(ring_box(ring.points), outer_box)) {
      outside.push_back(r);
      continue;
    }
    bool inside = false;
    for (const RingPoint& p : ring.points) {
      if (point_in_ring(outer.points, p.x, p.y)) {
        inside = true;
        break;
      }
    }
    if (inside) {
      candidates.push_back(r);
      candidate_vertices += ring.points.size();
    }
  }

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t per_vertex = candidate_vertices > kMax / 1024 ? kMax : candidate_vertices * 1024;
  const std::size_t budget = per_vertex > kMax - 4'194'304 ? kMax : per_vertex + 4'194'304;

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
