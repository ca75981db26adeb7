/*
 * Builds the triangle mesh of a swept-solid plan. evaluate chooses one section frame per directrix
 * point, checks the expected vertex count, sweeps each profile with those frames, joins the parts
 * and checks the final positions. The sweep stores one complete section after another, and both
 * the side walls and the caps find their vertices through that layout.
 */
#include "processors/swept/surface_plan.hpp"

#include <cmath>
#include <utility>

#include "processors/swept/disk.hpp"
#include "processors/swept/limits.hpp"
#include "profiles/profile_cap.hpp"

namespace korvo::geometry::processors {

namespace swept {

namespace {

// Twice the signed area, positive for a counter-clockwise ring. The unit square (0,0), (1,0),
// (1,1), (0,1) sums 0 + 1 + 1 + 0 = 2. An empty ring gives 0 because the loop, and so the modulo
// by its size, is not reached.
double shoelace(std::span<const Point2> ring) {
  double s = 0.0;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const Point2 a = ring[k];
    const Point2 b = ring[(k + 1) % ring.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return s;
}

}  // namespace

Mesh sweep_profile_along_frames(const Profile2D& profile, std::span<const Point3> directrix,
                                std::span<const Vector3> normals, std::span<const Vector3> binormals) {
  const std::size_t n = directrix.size();
  // With n at least 2, the unsigned n - 1 below cannot wrap.
  if (normals.size() != n || binormals.size() != n || n < 2) return Mesh{};
  // offset is the place of a ring's first point within one section. An outer ring of 4 points with
  // holes of 3 and 5 gives offsets 0, 4 and 7, and t = 12.
  struct RingRef {
    std::span<const Point2> points;
    bool hole;
    std::size_t offset;
  };
  std::vector<RingRef> rings{{profile.outer, false, 0}};
  std::size_t t = profile.outer.size();
  for (const auto& hole : profile.holes) {
    rings.push_back({hole, true, t});
    t += hole.size();
  }
  if (t <= 2) return Mesh{};
  Mesh mesh = Mesh::with_capacity(t * n, 6 * t * (n - 1) + 6 * t);
  for (std::size_t i = 0; i < n; ++i) {
    for (const RingRef& ring : rings) {
      for (const Point2& q : ring.points) {
        const Point3 p = directrix[i] + normals[i] * q.x + binormals[i] * q.y;
        mesh.positions.insert(mesh.positions.end(),
                              {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
      }
    }
  }
  // Vertex k of section i: with t = 12, point 5 of section 2 is vertex 29.
  const auto v = [&](std::size_t i, std::size_t k) { return static_cast<std::uint32_t>(i * t + k); };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (const RingRef& ring : rings) {
      const std::size_t len = ring.points.size();
      // Such a ring has no wall, but its points stay in the section so that the later offsets
      // hold.
      if (len < 2) continue;
      // In the right-handed frame (N, B, T) these triangles face out of a counter-clockwise ring.
      const bool outward = (shoelace(ring.points) >= 0.0) != ring.hole;
      for (std::size_t k = 0; k < len; ++k) {
        const std::size_t k2 = (k + 1) % len;
        const std::uint32_t a = v(i, ring.offset + k), b = v(i + 1, ring.offset + k2), c = v(i + 1, ring.offset + k),
                            d = v(i, ring.offset + k2);
        if (outward) {
          mesh.indices.insert(mesh.indices.end(), {a, b, c, a, d, b});
        } else {
          mesh.indices.insert(mesh.indices.end(), {a, c, b, a, b, d});
        }
      }
    }
  }
  // The cap indices are used directly as section positions, so this relies on triangulate_rings
  // numbering the outer points first and then the holes in order.
  if (auto cap = profile_generic::triangulate_rings(profile.outer, profile.holes)) {
    const auto last = static_cast<std::uint32_t>(t * (n - 1));
    for (std::size_t k = 0; k + 2 < cap->indices.size(); k += 3) {
      std::size_t a = cap->indices[k], b = cap->indices[k + 1], c = cap->indices[k + 2];
      // Counter-clockwise in the profile plane, whatever the ring's own winding.
      const double cross = (cap->points[b] - cap->points[a]).perp_dot(cap->points[c] - cap->points[a]);
      if (cross < 0.0) std::swap(b, c);
      const auto ua = static_cast<std::uint32_t>(a), ub = static_cast<std::uint32_t>(b),
                 uc = static_cast<std::uint32_t>(c);
      // The start cap reverses the counter-clockwise triangle to face against the tangent; the end
      // cap keeps it and shifts it to the last section.
      mesh.indices.insert(mesh.indices.end(), {ua, uc, ub, ua + last, ub + last, uc + last});
    }
  }
  if (mesh.vertex_count() > 0) smooth_normals(mesh);
  return mesh;
}

}  // namespace swept

Result<Mesh> SurfaceCurveSweepPlan::evaluate() const {
  const auto* sweep = std::get_if<Sweep>(&plan);
  if (!sweep) return Mesh{};
  const std::size_t n = sweep->directrix.size();
  // Built even when a reference is given: its tangents are needed for the projection, and its
  // normals remain as the fallback.
  swept::TubeFrames frames = swept::build_tube_rmf(sweep->directrix);

  const Vector3* fixed = std::get_if<Vector3>(&sweep->reference);
  const auto* list = std::get_if<std::vector<Vector3>>(&sweep->reference);
  if (fixed || (list && list->size() == n)) {
    std::vector<Vector3> normals(n);
    std::vector<Vector3> binormals(n);
    bool usable = true;
    for (std::size_t i = 0; i < n && usable; ++i) {
      const Vector3 r = fixed ? *fixed : (*list)[i];
      const Vector3 t = frames.tangents[i];
      // Removes the part of r along the unit tangent: r = (1,0,1) with t = (0,0,1) leaves (1,0,0).
      const Vector3 perpendicular = r - t * r.dot(t);
      const double len = perpendicular.norm();
      // A reference along the tangent anywhere leaves no section orientation to take from it.
      if (!(len > 1e-9)) {
        usable = false;
        break;
      }
      normals[i] = perpendicular / len;
      const Vector3 b = t.cross(normals[i]);
      binormals[i] = b / b.norm();
    }
    // The replacement is all or nothing, so one unusable point cannot leave a sweep with mixed
    // orientations.
    if (usable) {
      frames.normals = std::move(normals);
      frames.binormals = std::move(binormals);
    }
  }

  // Points are counted over all profiles before a mesh is built, so an excessive sweep is refused
  // before its vertices are allocated.
  std::uint64_t ring_points = 0;
  for (const Profile2D& profile : sweep->profiles) {
    ring_points = sweep::plus(ring_points, profile.outer.size());
    for (const auto& hole : profile.holes) ring_points = sweep::plus(ring_points, hole.size());
  }
  if (auto checked = sweep::check_ring_vertices(sweep::times(ring_points, n), sweep->profiles.size() >= 2,
                                                sweep->entity_id);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  Mesh mesh;
  for (const Profile2D& profile : sweep->profiles) {
    Mesh part = swept::sweep_profile_along_frames(profile, sweep->directrix, frames.normals, frames.binormals);
    if (sweep->profiles.size() == 1) {
      mesh = std::move(part);
    } else {
      mesh.merge(part);
    }
  }
  if (auto admitted = swept::admit_positions(mesh); !admitted) return std::unexpected(std::move(admitted.error()));
  return mesh;
}

}  // namespace korvo::geometry::processors
