/*
 * Lowers an item to a plan of regions, placed directrix points and a section reference, which
 * evaluate then turns into a mesh. lower settles the regions first, then the directrix, and asks
 * for the reference last, because extrusion_normals returns one normal per point of the cleaned
 * and placed directrix. Failures in the area, directrix or placement end the item, while a failed
 * reference is only reported and the sweep goes on without it. process evaluates the plan at once;
 * lower_owned passes it on unevaluated.
 */
#include "processors/swept/surface_curve.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/swept/disk.hpp"
#include "processors/swept/limits.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

using Kind = core::IfcType::Kind;

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// Turns a failed decoder result into a geometry error. The error is moved out, so r's error must
// not be read afterwards.
template <class T>
std::unexpected<Error> core_error(std::expected<T, core::Error>& r) {
  return std::unexpected(Error(std::move(r.error())));
}

}  // namespace

namespace swept {

Result<bool> section_is_round(const core::DecodedEntity& area, core::EntityDecoder& decoder) {
  if (area.ifc_type != core::IfcType::IfcCircleProfileDef && area.ifc_type != core::IfcType::IfcCircleHollowProfileDef) {
    return false;
  }
  auto position = decoder.resolve_optional(area, 2);
  if (!position) return core_error(position);
  // A circle without a position sits on the origin. One whose position lacks a location counts as
  // not round below, so lower then goes on to read the reference.
  if (!*position) return true;
  auto location = decoder.point3_at(**position, 0);
  if (!location) return core_error(location);
  if (!*location) return false;
  return std::fabs((**location)[0]) <= 1e-9 && std::fabs((**location)[1]) <= 1e-9;
}

Result<std::optional<core::DecodedEntity>> swept_curve(const core::DecodedEntity& surface,
                                                       core::EntityDecoder& decoder) {
  auto profile = decoder.resolve_optional(surface, 0);
  if (!profile) return core_error(profile);
  // An empty optional means that the surface offers no usable curve, and is kept apart from a
  // decoding error: section_roll answers the first with no reference and passes the second on.
  if (!*profile) return std::optional<core::DecodedEntity>{};
  const core::IfcType& type = (*profile)->ifc_type;
  if (!type.is_subtype_of(core::IfcType::IfcArbitraryOpenProfileDef) &&
      !type.is_subtype_of(core::IfcType::IfcArbitraryClosedProfileDef)) {
    return std::optional<core::DecodedEntity>{};
  }
  auto curve = decoder.resolve_optional(**profile, 2);
  if (!curve) return core_error(curve);
  return std::move(*curve);
}

// The attribute index depends on the surface type: section_roll passes 0 for a plane and 1 for an
// extrusion surface.
Result<Matrix4> surface_position(const core::DecodedEntity& surface, std::size_t index, core::EntityDecoder& decoder) {
  auto placement = decoder.resolve_optional(surface, index);
  if (!placement) return core_error(placement);
  if (!*placement) return Matrix4::identity();
  auto axes = Axis2Placement::read_3d(**placement, decoder);
  if (!axes) return std::unexpected(Error(std::move(axes.error())));
  return axes->matrix();
}

Result<std::optional<std::vector<Vector3>>> extrusion_normals(std::span<const Point3> curve, Vector3 direction,
                                                              std::span<const Point3> directrix) {
  using Out = std::optional<std::vector<Vector3>>;
  // The negated test also turns away a NaN direction.
  if (!(direction.norm() > 1e-9)) return Out{};
  const Vector3 d = direction / direction.norm();
  // Removes the part along the extrusion, since the surface has the same normal at every height.
  // With d = (0, 0, 1), the segment from (0, 0, 3) to (4, 0, 7) becomes e = (4, 0, 0), and e × d
  // gives the unit normal (0, -1, 0).
  const auto project = [&](Point3 p) { return p - d * p.dot(d); };
  struct Segment {
    Point3 q0;
    Vector3 e;
    Vector3 normal;
  };
  std::vector<Segment> segments;
  for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
    const Point3 q0 = project(curve[i]);
    const Vector3 e = project(curve[i + 1]) - q0;
    const Vector3 n = e.cross(d);
    const double len = n.norm();
    // A segment running along the direction projects to a point and has no normal. Skipping it
    // also keeps the divisor seg.e.dot(seg.e) above zero in the search below.
    if (!(len > 1e-9)) continue;
    const Vector3 unit = n / len;
    if (!std::isfinite(unit.x) || !std::isfinite(unit.y) || !std::isfinite(unit.z)) continue;
    segments.push_back({q0, e, unit});
  }
  if (segments.empty()) return Out{};
  // Every directrix point looks at every segment: hostile files could make that quadratic.
  const std::uint64_t visits = sweep::times(directrix.size(), segments.size());
  if (visits > kNormalSearchBudget) {
    return fail(fmt::format("surface normal search would take {} segment visits, over {}", visits,
                            kNormalSearchBudget));
  }
  std::vector<Vector3> out;
  out.reserve(directrix.size());
  for (const Point3& p : directrix) {
    const Point3 q = project(p);
    std::size_t best = 0;
    double best_distance = INFINITY;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const Segment& seg = segments[s];
      // Clamping keeps the nearest point on the segment itself, not on its extended line. For a
      // segment from (0, 0) to (4, 0) and q = (6, 1), 24 / 16 = 1.5 becomes 1, and the distance is
      // measured to (4, 0).
      const double t = std::clamp((q - seg.q0).dot(seg.e) / seg.e.dot(seg.e), 0.0, 1.0);
      const double distance = (q - (seg.q0 + seg.e * t)).norm();
      // The strict comparison lets the earlier segment win a tie, so a point nearest to a shared
      // corner takes the normal of the segment before it.
      if (distance < best_distance) {
        best_distance = distance;
        best = s;
      }
    }
    out.push_back(segments[best].normal);
  }
  return Out{std::move(out)};
}

}  // namespace swept

// Attribute 5 holds the reference for both item types: a direction for the fixed one, otherwise a
// surface. The directrix must already be placed by the same position, because the reference is
// moved into that space before it is compared or returned. An absent or unsupported reference
// gives none, while one that cannot be decoded gives an error.
Result<SurfaceCurveSweepPlan::Reference> SurfaceCurveSweptAreaSolidProcessor::section_roll(
    const core::DecodedEntity& entity, core::EntityDecoder& decoder, const Matrix4& position,
    std::span<const Point3> directrix, TessellationQuality quality) {
  using Reference = SurfaceCurveSweepPlan::Reference;
  const Reference none = SurfaceCurveSweepPlan::NoReference{};
  if (entity.ifc_type == core::IfcType::IfcFixedReferenceSweptAreaSolid) {
    auto fixed = decoder.direction3_at(entity, 5);
    if (!fixed) return core_error(fixed);
    if (!*fixed) return none;
    // Transformed as a vector, so the translation of the placement does not affect the direction.
    return Reference{position.transform_vector({(**fixed)[0], (**fixed)[1], (**fixed)[2]})};
  }
  auto surface = decoder.resolve_optional(entity, 5);
  if (!surface) return core_error(surface);
  if (!*surface) return none;
  const core::IfcType& type = (*surface)->ifc_type;
  if (type == core::IfcType::IfcPlane) {
    auto s = swept::surface_position(**surface, 0, decoder);
    if (!s) return std::unexpected(std::move(s.error()));
    // A plane's normal is the z axis of its own placement, which is applied first and the item's
    // position second.
    return Reference{(position * *s).transform_vector({0, 0, 1})};
  }
  if (type != core::IfcType::IfcSurfaceOfLinearExtrusion) return none;
  auto extruded = decoder.direction3_at(**surface, 2);
  if (!extruded) return core_error(extruded);
  if (!*extruded) return none;
  auto curve = swept::swept_curve(**surface, decoder);
  if (!curve) return std::unexpected(std::move(curve.error()));
  if (!*curve) return none;
  auto s = swept::surface_position(**surface, 1, decoder);
  if (!s) return std::unexpected(std::move(s.error()));
  // Sampled without trim parameters, so the whole surface curve takes part in the search; the
  // item's own start and end values apply to the directrix alone.
  auto points = profiles_.get_directrix_points(**curve, decoder, std::nullopt, std::nullopt, quality);
  if (!points) return std::unexpected(std::move(points.error()));
  const Matrix4 m = position * *s;
  for (Point3& p : *points) p = m.transform_point(p);
  const Vector3 direction = m.transform_vector({(**extruded)[0], (**extruded)[1], (**extruded)[2]});
  auto normals = swept::extrusion_normals(*points, direction, directrix);
  if (!normals) return std::unexpected(std::move(normals.error()));
  if (!*normals) return none;
  return Reference{std::move(**normals)};
}

Result<SurfaceCurveSweepPlan> SurfaceCurveSweptAreaSolidProcessor::lower(const core::DecodedEntity& entity,
                                                                         core::EntityDecoder& decoder,
                                                                         TessellationQuality quality) {
  // Returned where there is nothing to sweep, as opposed to an error for input that is missing or
  // cannot be read.
  const SurfaceCurveSweepPlan empty{SurfaceCurveSweepPlan::Empty{}};
  if (entity.size() == 0) return fail("SurfaceCurveSweptAreaSolid missing SweptArea");
  const auto area_id = entity.get(0)->as_entity_ref();
  if (!area_id) return fail("Failed to resolve SweptArea");
  auto area = decoder.decode_by_id(*area_id);
  if (!area) return core_error(area);
  profiles_.prepare(quality);
  auto regions = profiles_.regions_with_depth(*area, decoder, 0, false);
  if (!regions) return std::unexpected(std::move(regions.error()));
  std::erase_if(*regions, [](const Profile2D& r) { return r.outer.size() < 3; });
  if (regions->empty()) return empty;

  if (entity.size() < 3) return fail("SurfaceCurveSweptAreaSolid missing Directrix");
  const auto directrix_id = entity.get(2)->as_entity_ref();
  if (!directrix_id) return fail("Failed to resolve Directrix");
  auto directrix = decoder.decode_by_id(*directrix_id);
  if (!directrix) return core_error(directrix);
  auto points = profiles_.get_directrix_points(*directrix, decoder, entity.get_float(3), entity.get_float(4), quality);
  if (!points) return std::unexpected(std::move(points.error()));
  auto sweepable = swept::directrix_is_sweepable(*points);
  if (!sweepable) return std::unexpected(std::move(sweepable.error()));
  if (!*sweepable) return empty;

  std::vector<Point3> kept;
  kept.reserve(points->size());
  // Compares with the last kept point, not the previous sample, so tiny steps add up: at 0, 0.6e-9
  // and 1.2e-9 the second point is dropped and the third kept. Neighbours end up more than 1e-9
  // apart. A closed directrix keeps its last point, since that is not compared with the first.
  for (const Point3& p : *points) {
    if (kept.empty() || (p - kept.back()).norm() > 1e-9) kept.push_back(p);
  }
  if (kept.size() < 2) return empty;

  Matrix4 position = Matrix4::identity();
  if (const auto* attr = entity.get(1)) {
    if (const auto ref = attr->as_entity_ref()) {
      auto placement = decoder.decode_by_id(*ref);
      if (!placement) return core_error(placement);
      auto axes = Axis2Placement::read_3d(*placement, decoder);
      if (!axes) return std::unexpected(Error(std::move(axes.error())));
      position = axes->matrix();
    }
  }
  // Placed before the reference is read, so that the nearest-segment search works in one space.
  // The sweepable check is repeated because the transform produces new coordinates.
  for (Point3& p : kept) p = position.transform_point(p);
  sweepable = swept::directrix_is_sweepable(kept);
  if (!sweepable) return std::unexpected(std::move(sweepable.error()));
  if (!*sweepable) return empty;

  SurfaceCurveSweepPlan::Reference reference = SurfaceCurveSweepPlan::NoReference{};
  auto round = swept::section_is_round(*area, decoder);
  // Starts as no reference, and a round section leaves it so without reading the reference, whose
  // turning it would not show. An error from either call lands in roll and is reported below
  // instead of being returned, so a bad reference costs the section its orientation but not the
  // item its geometry.
  Result<SurfaceCurveSweepPlan::Reference> roll = reference;
  if (!round) {
    roll = std::unexpected(std::move(round.error()));
  } else if (!*round) {
    roll = section_roll(entity, decoder, position, kept, quality);
  }
  if (roll) {
    reference = std::move(*roll);
  } else {
    core::report_sink::emit_raw(
        fmt::format("[korvo][surface_curve] #{}: section reference not read ({}); keeping the rotation-minimising frame",
                    entity.id, roll.error().message()));
  }
  // The reference may hold one normal per point of kept, so the two must go into the plan
  // unchanged and together.
  return SurfaceCurveSweepPlan{
      SurfaceCurveSweepPlan::Sweep{std::move(reference), std::move(*regions), std::move(kept), entity.id}};
}

Result<Mesh> SurfaceCurveSweptAreaSolidProcessor::process(const core::DecodedEntity& item,
                                                          core::EntityDecoder& decoder, const core::IfcSchema&,
                                                          TessellationQuality quality) {
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome SurfaceCurveSweptAreaSolidProcessor::lower_owned(const core::DecodedEntity& item,
                                                              core::EntityDecoder& decoder,
                                                              TessellationQuality quality,
                                                              std::optional<Vector3> rebase) {
  // An empty optional declines the item and is not an error; a plan that lower found empty is
  // still returned as a constructor.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> SurfaceCurveSweptAreaSolidProcessor::supported_types() const {
  // Both types share lower and differ only in how section_roll reads attribute 5.
  return {core::IfcType::IfcSurfaceCurveSweptAreaSolid, core::IfcType::IfcFixedReferenceSweptAreaSolid};
}

}  // namespace korvo::geometry::processors
