/*
 * Meshes a finished plan of placed sections into caps and side walls. evaluate takes the
 * handedness from the first frame and applies it to the whole solid, then walks the stations in
 * order: neighbours of equal topology are joined by walls, others are closed with a cap each.
 * Triangulation and winding are decided on the 2D profiles, while vertices come from the placed
 * points, so both must list their rings and points in the same order.
 */
#include "processors/sectioned_mesh.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/triangulation.hpp"
#include "processors/swept/disk.hpp"

namespace korvo::geometry::processors {

namespace sectioned_mesh {

namespace {

Vec3d as_vec(Vector3 v) { return {v.x, v.y, v.z}; }

// Twice the signed area, positive for a counter-clockwise ring: the unit square gives 2. An empty
// ring gives 0.
double shoelace(const std::vector<Point2>& ring) {
  double s = 0.0;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const Point2 a = ring[k];
    const Point2 b = ring[(k + 1) % ring.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return s;
}

}  // namespace

Result<void> emit_caps(Mesh& mesh, const CrossSection& section, const PlacedSection& placed, Vector3 normal,
                       bool counter_clockwise) {
  const std::size_t count = std::min(section.size(), placed.size());
  for (std::size_t p = 0; p < count; ++p) {
    const Profile2D& profile = section[p];
    auto triangles = triangulation::triangulate_polygon_with_holes(profile.outer, profile.holes);
    if (!triangles) return std::unexpected(std::move(triangles.error()));
    // The triangle indices run through the outer ring and then the holes, so this list and the
    // vertices added below follow that order.
    std::vector<Point2> points(profile.outer);
    for (const auto& hole : profile.holes) points.insert(points.end(), hole.begin(), hole.end());
    const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
    for (const auto& ring : placed[p]) {
      for (const Point3& q : ring) mesh.add_vertex(as_vec(q), as_vec(normal));
    }
    for (std::size_t t = 0; t + 2 < triangles->size(); t += 3) {
      const std::size_t i0 = (*triangles)[t], i1 = (*triangles)[t + 1], i2 = (*triangles)[t + 2];
      const double c = (points[i1] - points[i0]).perp_dot(points[i2] - points[i0]);
      // The clockwise test is the exact complement of the other, so even a zero or NaN area gives
      // opposite windings for the two settings.
      const bool keep = counter_clockwise ? c >= 0.0 : c < 0.0 || std::isnan(c);
      const auto a = static_cast<std::uint32_t>(base + i0);
      const auto b = static_cast<std::uint32_t>(base + (keep ? i1 : i2));
      const auto d = static_cast<std::uint32_t>(base + (keep ? i2 : i1));
      mesh.indices.insert(mesh.indices.end(), {a, b, d});
    }
  }
  return {};
}

void emit_side_walls(Mesh& mesh, const CrossSection& later, const PlacedSection& earlier_placed,
                     const PlacedSection& later_placed, bool mirrored) {
  const std::size_t count = std::min({later.size(), earlier_placed.size(), later_placed.size()});
  for (std::size_t p = 0; p < count; ++p) {
    if (earlier_placed[p].empty()) continue;
    const Profile2D& profile = later[p];
    const std::size_t rings = std::min({1 + profile.holes.size(), earlier_placed[p].size(), later_placed[p].size()});
    for (std::size_t r = 0; r < rings; ++r) {
      const bool hole = r > 0;
      const std::vector<Point2>& ring = hole ? profile.holes[r - 1] : profile.outer;
      // True when walking the ring keeps the material on the left: a counter-clockwise outer ring
      // or a clockwise hole.
      const bool outward = (shoelace(ring) >= 0.0) != hole;
      const auto& a = earlier_placed[p][r];
      const auto& b = later_placed[p][r];
      const std::size_t n = a.size();
      if (b.size() != n || n <= 1 || ring.size() != n) continue;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t m = (j + 1) % n;
        // A repeated point, such as a closing one, would give a wall without width.
        if ((ring[m] - ring[j]).norm_squared() < 1e-20) continue;
        // A left-handed frame mirrors the profile; swapping the edge's ends undoes that for both
        // normal and winding.
        const std::size_t l = mirrored ? m : j;
        const std::size_t g = mirrored ? j : m;
        Vector3 normal = (a[g] - a[l]).cross(b[g] - a[l]);
        const double len = normal.norm();
        normal = len > 1e-12 ? normal / len : Vector3{0, 0, 1};
        if (!outward) normal = -normal;
        // Each quad gets its own four vertices, since shared ones could not carry a separate flat
        // normal per wall.
        const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
        for (const Point3& q : {a[l], a[g], b[g], b[l]}) mesh.add_vertex(as_vec(q), as_vec(normal));
        if (outward) {
          mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        } else {
          mesh.indices.insert(mesh.indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
        }
      }
    }
  }
}

}  // namespace sectioned_mesh

Result<Mesh> SectionedPlan::evaluate() const {
  Mesh mesh;
  const std::size_t n = std::min({sections.size(), placed_sections.size(), frames.size()});
  if (n == 0) return mesh;
  const sectioned::SectionFrame& first = frames.front();
  const double d = first.x_axis.cross(first.y_axis).dot(first.normal);
  // Axes (1,0,0) and (0,0,1) with travel (0,1,0) give d = -1, hence mirrored. A zero or NaN d
  // counts as mirrored too.
  const bool mirrored = !(d > 0.0);
  const bool right_handed = d > 0.0;
  auto cap = [&](std::size_t i, Vector3 normal, bool ccw) {
    return sectioned_mesh::emit_caps(mesh, sections[i], placed_sections[i], normal, ccw);
  };
  // The start cap faces against travel, so in a right-handed frame its triangles must run
  // clockwise.
  if (auto done = cap(0, -frames[0].normal, mirrored); !done) return std::unexpected(std::move(done.error()));
  for (std::size_t i = 1; i < n; ++i) {
    if (sectioned::same_topology(sections[i - 1], sections[i])) {
      sectioned_mesh::emit_side_walls(mesh, sections[i], placed_sections[i - 1], placed_sections[i], mirrored);
      continue;
    }
    // Points of unlike sections cannot be paired, so the loft ends here and starts anew at station
    // i.
    if (auto done = cap(i - 1, frames[i - 1].normal, right_handed); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = cap(i, -frames[i].normal, mirrored); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto done = cap(n - 1, frames[n - 1].normal, right_handed); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto admitted = swept::admit_positions(mesh); !admitted) return std::unexpected(std::move(admitted.error()));
  return mesh;
}

}  // namespace korvo::geometry::processors
