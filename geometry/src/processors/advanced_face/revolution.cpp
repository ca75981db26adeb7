/*
 * Turns a face on a surface of revolution into a RevolutionPlan and later into triangles.
 * lower_revolution samples the profile, reads the axis, moves both by the surface's Position, and
 * measures in a (u, v) frame about that axis which angles the face's edge points cover. The plan
 * stores the profile in that frame, so RevolutionPlan::evaluate needs no decoder: it rotates the
 * profile ring by ring and joins neighbouring rings. The Position must be applied before the frame
 * is built, because the angles, the stored profile and the plan's origin all rely on it.
 */
#include "processors/advanced_face/revolution.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/advanced_face/conics.hpp"
#include "processors/advanced_face/edge_loop.hpp"
#include "processors/advanced_face/surfaces.hpp"

namespace korvo::geometry::advanced_face {

namespace revolution {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The length of a vector without overflow for very large components.
double safe_length(const Vector3& v) { return std::hypot(v.x, v.y, v.z); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

// Measures each point's angle from u towards v, lifting atan2's negative half by a full turn, and
// leaves the choice of range to angular_range. With u = X and v = Y, a point at (0, -1, 0) from
// the origin gives -pi/2 and is stored as 3pi/2. An empty list yields the full turn.
std::pair<double, double> angular_extent(const std::vector<Point3>& points, const Point3& origin, const Vector3& u,
                                         const Vector3& v) {
  std::vector<double> angles;
  angles.reserve(points.size());
  for (const Point3& p : points) {
    const Vector3 d = p - origin;
    double a = std::atan2(v.dot(d), u.dot(d));
    if (a < 0.0) a += kTwoPi;
    angles.push_back(a);
  }
  return surfaces::angular_range(std::move(angles));
}

Result<FaceGeometry> lower_revolution(const core::DecodedEntity& face, const core::DecodedEntity& surface,
                                      core::EntityDecoder& decoder, TessellationQuality quality,
                                      const Vector3& offset) {
  // Notes the face's type before building the error, so the refusal also shows in the per-thread
  // list that take_face_refused drains.
  const auto refuse = [&]() -> Result<FaceGeometry> {
    bounds::note_face_refused(face.ifc_type);
    return std::unexpected(Error::geometry(
        fmt::format("surface of revolution face #{} has data that does not resolve; refusing the face", face.id)));
  };

  // 1. The profile.
  std::optional<core::DecodedEntity> profile;
  // A missing reference is tolerated and leaves the profile empty, which leads to the planar
  // fallback once the axis has been read; a reference that does not decode refuses the face.
  if (const auto id = surface.get(0) ? surface.get(0)->as_entity_ref() : std::nullopt) {
    auto decoded = decoder.decode_by_id(*id);
    if (!decoded) return refuse();
    profile = std::move(*decoded);
  }
  // 2-4. The axis.
  const auto axis_id = surface.get(2) ? surface.get(2)->as_entity_ref() : std::nullopt;
  if (!axis_id) {
    (void)decoder.refuse_malformed(surface.id);
    return refuse();
  }
  auto axis_entity = decoder.decode_by_id(*axis_id);
  if (!axis_entity) return refuse();
  auto axis_placement = Axis1Placement::read(*axis_entity, decoder);
  if (!axis_placement) {
    // The placement's own error is passed on instead of the generic message, so the type is noted
    // here rather than through refuse.
    bounds::note_face_refused(face.ifc_type);
    return std::unexpected(Error(std::move(axis_placement.error())));
  }
  Point3 origin = axis_placement->location;
  Vector3 axis = axis_placement->axis.value_or(Vector3{0, 0, 1});
  // An axis no longer than 1e-12 becomes Z, which avoids dividing by zero. An axis of (0, 0, 2)
  // has length 2 and becomes (0, 0, 1).
  const double length = safe_length(axis);
  axis = length > 1e-12 ? axis / length : Vector3{0, 0, 1};

  // 5. Profile points.
  std::optional<curves::Polyline> points = curves::Polyline{};
  if (profile) {
    if (equals_ignoring_case(profile->ifc_type.as_str(), "IFCARBITRARYOPENPROFILEDEF")) {
      const auto curve = curves::resolve_present(profile->get(2), decoder);
      // A failed curve refuses the face, while a result that is neither failed nor an entity
      // leaves the polyline empty for the planar fallback.
      if (std::holds_alternative<curves::Failed>(curve)) return refuse();
      if (const auto* c = std::get_if<core::DecodedEntity>(&curve)) {
        points = polyline::try_sample_curve_polyline(*c, decoder, quality);
      }
    } else {
      core::IdHashSet visited;
      points = polyline::sample_curve_polyline_guarded(*profile, decoder, quality, 0, visited);
    }
    // No polyline at all means the sampling failed; an empty one is merely a short profile and
    // passes on to the size test.
    if (!points) return refuse();
  }
  // 6. Too short a profile: flat from the bounds.
  if (points->size() < 2) return surfaces::lower_planar(face, decoder, quality, offset);

  // 7. The surface's Position.
  if (const auto position_id = surface.get(1) ? surface.get(1)->as_entity_ref() : std::nullopt) {
    auto position = decoder.decode_by_id(*position_id);
    if (!position) return refuse();
    auto placement = bounds::noting_refusal(face.ifc_type, Axis2Placement::read_3d(*position, decoder));
    if (!placement) return std::unexpected(Error(std::move(placement.error())));
    const Matrix4 m = placement->matrix();
    // Points, origin and axis must move by the same matrix, or the profile would be swept about
    // the wrong line. The axis is a direction and so goes through transform_vector.
    for (Point3& p : *points) p = m.transform_point(p);
    origin = m.transform_point(origin);
    axis = m.transform_vector(axis);
  }

  // 8. The frame about the axis.
  const Vector3 s = std::fabs(axis.x) < 0.9 ? Vector3{1, 0, 0} : Vector3{0, 1, 0};
  // Removing the part of s that lies along the axis leaves a direction at right angles to it. For
  // axis (0, 0, 1), s is (1, 0, 0), so u is (1, 0, 0) and v is (0, 1, 0).
  Vector3 u = s - axis * s.dot(axis);
  const double ul = u.norm();
  u = ul > 1e-12 ? u / ul : Vector3{1, 0, 0};
  const Vector3 v = axis.cross(u);

  // 9-11. Angular range from the edges.
  auto edge_points = edge_loop::extract_edge_loop_points_for_bounds(face, decoder, quality);
  if (!edge_points) return std::unexpected(std::move(edge_points.error()));
  RevolutionPlan plan;
  std::tie(plan.start, plan.extent) = angular_extent(*edge_points, origin, u, v);
  // One step per started ten degrees before scaling: an extent of 95 degrees gives 9.5, rounded up
  // to 10.
  plan.segments = tessellation::scale_segments(surfaces::saturating_u32(std::ceil(plan.extent / 0.17453292519943295)),
                                               4, 48, quality);

  // 12-13. The profile in the axis frame and the angle of its first off-axis point.
  plan.profile.reserve(points->size());
  bool angled = false;
  for (const Point3& p : *points) {
    const Vector3 d = p - origin;
    const Vector3 t{u.dot(d), v.dot(d), axis.dot(d)};
    plan.profile.push_back(t);
    // A point on the axis has no usable angle, so the reference is the first point more than 1e-9
    // away from it. If there is none, profile_angle stays 0.
    if (!angled && std::hypot(t.x, t.y) > 1e-9) {
      plan.profile_angle = std::atan2(t.y, t.x);
      angled = true;
    }
  }
  plan.origin = origin;
  plan.u = u;
  plan.v = v;
  plan.axis = axis;
  plan.offset = offset;
  return FaceGeometry{std::move(plan)};
}

}  // namespace revolution

// Lays out segments + 1 rings of n points, with point j of ring k at vertex k * n + j. A full turn
// keeps its last ring as separate vertices on top of the first. segments must be at least 1, since
// it divides the angle.
FaceTriangles RevolutionPlan::evaluate() const {
  FaceTriangles out;
  const std::size_t n = profile.size();
  const std::size_t s = segments;
  out.positions.reserve(3 * (s + 1) * n);
  for (std::size_t k = 0; k <= s; ++k) {
    // Subtracting profile_angle puts the first off-axis point exactly at start on ring 0. With t =
    // (0, 2, 5), profile_angle = pi/2 and start = 0, theta is -pi/2, which gives x = 2, y = 0 and
    // an unchanged height of 5.
    const double theta = start + static_cast<double>(k) * extent / static_cast<double>(s) - profile_angle;
    const double c = std::cos(theta);
    const double sn = std::sin(theta);
    for (const Vector3& t : profile) {
      const double x = t.x * c - t.y * sn;
      const double y = t.y * c + t.x * sn;
      const Point3 p = origin + u * x + v * y + axis * t.z - offset;
      out.positions.insert(out.positions.end(),
                           {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
    }
  }
  // The guard also keeps n - 1 from wrapping round when the profile is empty.
  if (n >= 2) {
    out.indices.reserve(6 * s * (n - 1));
    for (std::size_t k = 0; k < s; ++k) {
      for (std::size_t j = 0; j + 1 < n; ++j) {
        const auto c = static_cast<std::uint32_t>(k * n + j);
        const auto w = static_cast<std::uint32_t>(n);
        // Splits the quad between two rings along one diagonal. With n = 3, k = 1 and j = 0, c is
        // 3 and the triangles are (3, 6, 7) and (3, 7, 4).
        out.indices.insert(out.indices.end(), {c, c + w, c + w + 1, c, c + w + 1, c + 1});
      }
    }
  }
  return out;
}

}  // namespace korvo::geometry::advanced_face
