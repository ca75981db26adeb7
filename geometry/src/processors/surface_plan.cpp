/*
 * Reads a swept curve, its placement and its extrusion into a LinearExtrusionSurfacePlan, then
 * turns that plan into a strip of triangles. Curve reading is recursive: curve_points_guarded
 * dispatches on the curve type, and composite curves call back into it for each segment's parent
 * curve. One CurveGuard is passed by reference through the whole recursion and bounds nesting,
 * visits and gathered points. lower does the checking, so evaluate can place and index the points
 * without reporting errors.
 */
#include "processors/surface_plan.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/decimal.hpp"
#include "korvo/geometry/placement.hpp"

namespace korvo::geometry::processors {

using Kind = core::IfcType::Kind;

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// The spacing of doubles just above 1, used in lower as a relative tolerance when comparing a
// cross product with the lengths that went into it.
constexpr double kEpsilon = 2.220446049250313e-16;

}  // namespace

namespace surface {

namespace {

// Takes n points from the allowance shared by the whole curve reading. A request that is too large
// also empties the allowance, so a later non-empty request with the same guard fails too. The
// narrowing cast loses nothing, because n is at most points_left by then.
Result<void> spend_points(CurveGuard& guard, std::size_t n) {
  if (n > guard.points_left) {
    guard.points_left = 0;
    return fail(fmt::format("Curve sampling exceeded {} points", CurveGuard::kPointAllowance));
  }
  guard.points_left -= static_cast<std::uint32_t>(n);
  return {};
}

Result<std::vector<Point2>> polyline_points(std::uint32_t polyline_id, core::EntityDecoder& decoder,
                                            CurveGuard& guard) {
  const auto ids = decoder.get_polyloop_point_ids_fast(polyline_id);
  if (!ids || ids->empty()) return fail("Failed to get polyline points");
  // The charge comes before the reserve and the loop, so an oversized list is refused before its
  // output is allocated or its points are resolved.
  if (auto spent = spend_points(guard, ids->size()); !spent) return std::unexpected(std::move(spent.error()));
  std::vector<Point2> out;
  out.reserve(ids->size());
  for (const std::uint32_t id : *ids) {
    const auto p = decoder.get_cartesian_point_fast(id);
    if (!p) return fail(fmt::format("Polyline point #{} did not resolve", id));
    // Written as a negated equality so that a NaN z is rejected along with non-zero ones; z != 0.0
    // would do the same, but z < 0 or z > 0 would let NaN pass.
    if (!((*p)[2] == 0.0)) {
      return fail(fmt::format("Polyline point #{} lies off the profile plane (z = {})", id, Decimal{(*p)[2]}));
    }
    out.push_back({(*p)[0], (*p)[1]});
  }
  return out;
}

}  // namespace

Result<std::vector<Point2>> get_profile_curve_points(std::uint32_t profile_id, core::EntityDecoder& decoder) {
  auto profile = decoder.decode_by_id(profile_id);
  if (!profile) return std::unexpected(Error(std::move(profile.error())));
  if (profile->size() < 3) return fail("Profile missing curve");
  const auto curve_id = profile->get(2)->as_entity_ref();
  if (!curve_id) return fail("Expected entity reference for curve");
  CurveGuard guard;
  auto points = curve_points_guarded(*curve_id, decoder, 0, guard);
  if (!points) return points;
  // The range check runs once on the joined result, after all nested segments have been read in
  // double precision.
  if (auto admitted = curve_source::admit_f32_range(std::span<const Point2>(*points)); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return points;
}

Result<std::vector<Point2>> curve_points_guarded(std::uint32_t curve_id, core::EntityDecoder& decoder,
                                                 std::uint32_t depth, CurveGuard& guard) {
  if (depth >= CurveGuard::kMaxDepth) {
    return fail(fmt::format("Curve nesting exceeds {} at #{}", CurveGuard::kMaxDepth, curve_id));
  }
  // visited holds the current nesting path, not the whole history. A composite may use the same
  // parent curve in two sibling segments, but A containing B containing A fails at the second A.
  // That failure leaves the entry in place, because it belongs to the outer call, which erases it
  // itself.
  if (!guard.visited.insert(curve_id).second) return fail(fmt::format("Cyclic curve reference at #{}", curve_id));
  if (guard.budget == 0) {
    guard.visited.erase(curve_id);
    return fail(fmt::format("Curve traversal exceeded {} nested curves", CurveGuard::kVisitBudget));
  }
  // Unlike the path entry, the budget is not given back on return. It counts repeated visits too,
  // which limits curves that are shallow but reuse the same children many times over.
  --guard.budget;
  auto curve = decoder.decode_by_id(curve_id);
  if (!curve) {
    guard.visited.erase(curve_id);
    return std::unexpected(Error(std::move(curve.error())));
  }
  Result<std::vector<Point2>> out = std::vector<Point2>{};
  switch (curve->ifc_type.kind()) {
    // An IFC2X3 2D composite curve is a composite curve in every respect that matters here.
    case Kind::IfcCompositeCurve:
    case Kind::Ifc2DCompositeCurve: out = extract_composite_curve_points(*curve, decoder, depth, guard); break;
    case Kind::IfcPolyline: out = polyline_points(curve_id, decoder, guard); break;
    default:
      out = fail(fmt::format("SurfaceOfLinearExtrusion SweptCurve: unsupported curve {}", curve->ifc_type.name()));
  }
  // Success and failure of the switch both reach this line, so the id leaves the path before the
  // result goes back. Returning early from a case would make a later sibling use look like a
  // cycle.
  guard.visited.erase(curve_id);
  return out;
}

Result<std::vector<Point2>> extract_composite_curve_points(const core::DecodedEntity& curve,
                                                           core::EntityDecoder& decoder, std::uint32_t depth,
                                                           CurveGuard& guard) {
  if (curve.size() == 0) return fail("CompositeCurve missing Segments");
  const auto* segments = curve.get(0)->as_list();
  if (!segments) return fail("Expected segment list");
  std::vector<Point2> out;
  for (const core::AttributeValue& item : *segments) {
    const auto segment_id = item.as_entity_ref();
    if (!segment_id) return fail("Expected entity reference for segment");
    auto segment = decoder.decode_by_id(*segment_id);
    if (!segment) return std::unexpected(Error(std::move(segment.error())));
    if (segment->size() < 3) return fail("Segment missing ParentCurve");
    const auto parent_id = segment->get(2)->as_entity_ref();
    if (!parent_id) return fail("Expected entity reference for parent curve");
    const bool reversed = curve_source::sense_is_false(segment->get(1));
    auto points = curve_points_guarded(*parent_id, decoder, depth + 1, guard);
    if (!points) return points;
    // The reversal has to precede the join test below, since that test looks at the point where
    // this segment really begins. With parent points (0,0), (1,0), a reversed segment starts at
    // (1,0).
    if (reversed && points->size() >= 2) std::ranges::reverse(*points);
    auto first = points->begin();
    // A segment starting where the previous one ended, within 1e-9 on both axes, drops its
    // duplicate first point: (0,0), (1,0) followed by (1,0), (1,1) gives three points. Across a
    // wider gap both points stay and a straight edge joins them. Dropped points have already been
    // charged to the allowance.
    if (!out.empty() && !points->empty() && std::fabs(out.back().x - first->x) < 1e-9 &&
        std::fabs(out.back().y - first->y) < 1e-9) {
      ++first;
    }
    out.insert(out.end(), first, points->end());
  }
  return out;
}

namespace plan {

Result<Matrix4> placement_matrix(const core::DecodedEntity& entity, core::EntityDecoder& decoder) {
  const auto* attr = entity.get(1);
  // The null check lets an item with too few attributes take the identity path. A reference that
  // is present but cannot be read is an error instead.
  const auto ref = attr ? attr->as_entity_ref() : std::nullopt;
  if (!ref) return Matrix4::identity();
  auto axes = Axis2Placement::read_id(*ref, decoder);
  if (!axes) return std::unexpected(Error(std::move(axes.error())));
  return axes->matrix();
}

Result<LinearExtrusionSurfacePlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                         std::optional<Vector3> offset) {
  if (entity.size() == 0) return fail("SurfaceOfLinearExtrusion missing SweptCurve");
  const auto curve_id = entity.get(0)->as_entity_ref();
  if (!curve_id) return fail("Expected entity reference for SweptCurve");
  auto matrix = placement_matrix(entity, decoder);
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  auto direction = decoder.direction3_at(entity, 2);
  if (!direction) return std::unexpected(Error(std::move(direction.error())));
  // The read has two layers: a failed decode was returned above, while a successful read that
  // holds no direction ends here.
  if (!*direction) {
    (void)decoder.refuse_malformed(entity.id);
    return fail("SurfaceOfLinearExtrusion missing ExtrudedDirection");
  }
  const auto depth = entity.get_float(3);
  if (!depth) return fail("SurfaceOfLinearExtrusion missing Depth");
  if (!std::isfinite(*depth) || !(*depth > 0.0)) {
    return fail(fmt::format("SurfaceOfLinearExtrusion Depth {} is not a positive length", Decimal{*depth}));
  }
  auto points = get_profile_curve_points(*curve_id, decoder);
  if (!points) return std::unexpected(std::move(points.error()));
  if (points->size() < 2) return fail(fmt::format("SurfaceOfLinearExtrusion SweptCurve has {} point(s)", points->size()));
  const Vector3 d{(**direction)[0], (**direction)[1], (**direction)[2]};
  // This has to come before the division by d.norm() below.
  if (d.norm_squared() == 0.0) return fail("SurfaceOfLinearExtrusion ExtrudedDirection has zero length");
  // The direction is brought to the length of Depth in the item's own coordinates and only then
  // transformed. Direction (0, 0, 2) with Depth 3 is multiplied by 1.5 and becomes (0, 0, 3)
  // before the placement acts on it.
  const Vector3 vector = matrix->transform_vector(d * (*depth / d.norm()));

  const double vector_length = vector.norm();
  bool sweeps_area = false;
  for (std::size_t i = 0; i + 1 < points->size() && !sweeps_area; ++i) {
    const Point2 a = (*points)[i];
    const Point2 b = (*points)[i + 1];
    const Vector3 e = matrix->transform_vector({b.x - a.x, b.y - a.y, 0.0});
    // The cross product is the area swept by this edge, compared relative to both lengths so that
    // the test does not depend on the model's scale. Under an identity placement, edge (1, 0, 0)
    // and vector (0, 0, 3) give 3 and pass. A zero-length edge compares 0 > 0 and does not count.
    // One edge with area is enough, so a curve may contain edges parallel to the extrusion.
    sweeps_area = e.cross(vector).norm() > kEpsilon * e.norm() * vector_length;
  }
  if (!sweeps_area) return fail("SurfaceOfLinearExtrusion sweeps no area");

  LinearExtrusionSurfacePlan out;
  if (offset) out.rtc_offset = std::array<double, 3>{offset->x, offset->y, offset->z};
  out.curve_points = std::move(*points);
  out.placement_matrix = *matrix;
  out.extrusion_vector = vector;
  // Both rows must survive single precision, or the strip would carry infinite vertices.
  const Vector3 shift = offset ? *offset : Vector3{};
  for (const Point2& p : out.curve_points) {
    // The check uses the shifted position because that is what gets stored: a point far from the
    // origin can be admitted once the offset brings it near.
    const Point3 bottom = out.placement_matrix.transform_point({p.x, p.y, 0.0}) - shift;
    const Point3 rows[] = {bottom, bottom + out.extrusion_vector};
    if (auto admitted = curve_source::admit_f32_range(std::span<const Point3>(rows)); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  return out;
}

}  // namespace plan
}  // namespace surface

Mesh LinearExtrusionSurfacePlan::evaluate() const {
  const std::size_t n = curve_points.size();
  Mesh mesh;
  mesh.positions.reserve(6 * n);
  // The test for n < 2 keeps n - 1 from wrapping around to a huge unsigned value when there are no
  // points.
  mesh.indices.reserve(n < 2 ? 0 : 6 * (n - 1));
  const Vector3 shift = rtc_offset ? Vector3{(*rtc_offset)[0], (*rtc_offset)[1], (*rtc_offset)[2]} : Vector3{};
  const auto& m = placement_matrix.m;
  auto place = [&](Point2 p) {
    Point3 q = placement_matrix.transform_point({p.x, p.y, 0.0});
    // The homogeneous coordinate of (x, y, 0, 1), with the matrix stored column by column; the z
    // term is missing because z is 0. An affine placement gives 1 and the division changes
    // nothing, and a w of 0 skips the division.
    const double w = (m[3] * p.x + m[7] * p.y) + m[15];
    if (w != 0.0) q = q / w;
    return q;
  };
  for (int row = 0; row < 2; ++row) {
    for (const Point2& p : curve_points) {
      Point3 q = place(p);
      if (row == 1) q += extrusion_vector;
      // The offset is subtracted in double precision, before the cast to float. Casting first
      // would already have rounded away the small digits of large coordinates.
      q -= shift;
      mesh.positions.insert(mesh.positions.end(),
                            {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z)});
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto a = static_cast<std::uint32_t>(i);
    const auto top = static_cast<std::uint32_t>(i + n);
    // Vertex i + n lies above vertex i. For n = 3 the first edge gives (0, 1, 3) and (1, 4, 3);
    // the two triangles run along their shared edge 1-3 in opposite directions, so both face the
    // same way.
    mesh.indices.insert(mesh.indices.end(), {a, a + 1, top, a + 1, top + 1, top});
  }
  mesh.rtc_rebased = rtc_offset.has_value();
  return mesh;
}

}  // namespace korvo::geometry::processors
