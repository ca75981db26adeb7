/*
 * Turns a decoded profile entity into Profile2D regions. regions_with_depth is the recursive
 * entry: it unwraps derived, mirrored and composite profiles until it meets simple ones, which
 * process_with_depth builds from parametric dimensions or from bounding curves. Results travel
 * back up through the same recursion, so each derived level transforms regions its parent has
 * already finished. The region and point budgets are members shared by the whole walk and are not
 * reset here, so prepare must run before each top-level request. Errors from the decoder are
 * wrapped in Error and end the walk at once.
 */
#include "profiles/profile_processor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/router/transforms.hpp"
#include "profiles/parametric.hpp"
#include "profiles/simplify.hpp"

namespace korvo::geometry {

using core::IfcType;
using Kind = core::IfcType::Kind;

namespace {

// The unexpected value converts to a Result of any value type, so functions with different return
// types can all return it directly.
std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// Must cover each kind the schema classes as parametric: a kind that falls to the default makes
// process_parametric fail with "Unsupported parametric profile".
std::optional<profiles::ParametricShape> parametric_shape(const IfcType& type) noexcept {
  using profiles::ParametricShape;
  switch (type.kind()) {
    case Kind::IfcRectangleProfileDef:
      return ParametricShape::Rectangle;
    case Kind::IfcRoundedRectangleProfileDef:
      return ParametricShape::RoundedRectangle;
    case Kind::IfcRectangleHollowProfileDef:
      return ParametricShape::RectangleHollow;
    case Kind::IfcCircleProfileDef:
      return ParametricShape::Circle;
    case Kind::IfcCircleHollowProfileDef:
      return ParametricShape::CircleHollow;
    case Kind::IfcIShapeProfileDef:
      return ParametricShape::IShape;
    case Kind::IfcAsymmetricIShapeProfileDef:
      return ParametricShape::AsymmetricIShape;
    case Kind::IfcUShapeProfileDef:
      return ParametricShape::UShape;
    case Kind::IfcCShapeProfileDef:
      return ParametricShape::CShape;
    case Kind::IfcLShapeProfileDef:
      return ParametricShape::LShape;
    case Kind::IfcTShapeProfileDef:
      return ParametricShape::TShape;
    case Kind::IfcZShapeProfileDef:
      return ParametricShape::ZShape;
    default:
      return std::nullopt;
  }
}

// The amount charged to the point budget. Points are counted as stored, so a repeated closing
// point counts too.
std::size_t region_points(const Profile2D& region) noexcept {
  std::size_t n = region.outer.size();
  for (const auto& hole : region.holes) n += hole.size();
  return n;
}

}  // namespace

// Depth grows by one for each derived, mirrored or composite level, and this check is what ends a
// cyclic reference. A profile naming itself as parent passes at depths 0 to 16 and fails at 17.
Result<std::vector<Profile2D>> ProfileProcessor::regions_with_depth(const core::DecodedEntity& profile,
                                                                    core::EntityDecoder& decoder, std::uint32_t depth,
                                                                    bool inside_composite) {
  if (depth > kMaxDepth) {
    return fail(fmt::format("Profile nesting depth {} exceeds limit {} at #{}", depth, kMaxDepth, profile.id));
  }
  const Kind kind = profile.ifc_type.kind();

  // Derived and mirrored profiles: the parent's regions, transformed one by one.
  if (kind == Kind::IfcDerivedProfileDef || kind == Kind::IfcMirroredProfileDef) {
    auto parent = derived_parent(profile, decoder);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // inside_composite is handed on unchanged, so a derived profile within a composite still
    // charges its parent's regions to the budgets. The parent is complete before this level's
    // operator runs, so nested operators apply from the innermost outwards.
    auto regions = regions_with_depth(*parent, decoder, depth + 1, inside_composite);
    if (!regions) return regions;
    for (Profile2D& region : *regions) {
      auto applied = apply_derived_operator(profile.ifc_type, profile, decoder, region);
      if (!applied) return std::unexpected(std::move(applied.error()));
    }
    return regions;
  }

  // Composite profiles: the regions of every sub-profile, depth first.
  if (schema_.profile_category(profile.ifc_type) == core::ProfileCategory::Composite) {
    if (profile.size() < 3) return fail("Composite profile missing Profiles");
    auto subs = decoder.resolve_ref_list(*profile.get(2));
    if (!subs) return std::unexpected(Error(std::move(subs.error())));
    // Refusing an empty list here keeps the promise that a successful result holds at least one
    // region.
    if (subs->empty()) return fail("Composite profile has no sub-profiles");
    std::vector<Profile2D> out;
    for (const core::DecodedEntity& sub : *subs) {
      // The flag stays true for everything below, whatever the caller passed. The depth limit
      // alone would not bound the work: composites with two members each at depths 0 to 15 lead to
      // 65536 simple profiles at depth 16, but the region budget stops the walk after 4096.
      auto regions = regions_with_depth(sub, decoder, depth + 1, true);
      if (!regions) return regions;
      for (Profile2D& r : *regions) out.push_back(std::move(r));
    }
    return out;
  }

  // A profile that is not part of a composite spends neither budget, so its point count is not
  // limited here.
  if (!inside_composite) {
    auto region = process_with_depth(profile, decoder, depth);
    if (!region) return std::unexpected(std::move(region.error()));
    std::vector<Profile2D> out;
    out.push_back(std::move(*region));
    return out;
  }

  // A simple region inside a composite: the region budget is spent before it is built, the point
  // budget after.
  if (region_budget == 0) {
    return fail(fmt::format("Composite profile exceeds {} regions at #{}", kRegionBudget, profile.id));
  }
  --region_budget;
  auto region = process_with_depth(profile, decoder, depth);
  if (!region) return std::unexpected(std::move(region.error()));
  const std::size_t points = region_points(*region);
  // Clamped before narrowing, because a plain cast would wrap a huge count to a small one and let
  // it pass the check below.
  const std::uint32_t count =
      static_cast<std::uint32_t>(std::min<std::size_t>(points, std::numeric_limits<std::uint32_t>::max()));
  // Compared before subtracting, since the unsigned budget would otherwise wrap. A region that
  // uses up exactly what is left is accepted.
  if (point_budget < count) {
    return fail(fmt::format("Composite profile exceeds {} points at #{}", kPointBudget, profile.id));
  }
  point_budget -= count;
  std::vector<Profile2D> out;
  out.push_back(std::move(*region));
  return out;
}

// Builds exactly one region, so a composite passed here directly ends in the "Unsupported profile
// type" error. The depth is only checked; curves start their own depth count in bounding_ring.
Result<Profile2D> ProfileProcessor::process_with_depth(const core::DecodedEntity& profile,
                                                       core::EntityDecoder& decoder, std::uint32_t depth) {
  if (depth > kMaxDepth) {
    return fail(fmt::format("Profile nesting depth {} exceeds limit {} at #{}", depth, kMaxDepth, profile.id));
  }
  const auto category = schema_.profile_category(profile.ifc_type);
  if (category == core::ProfileCategory::Parametric) return process_parametric(profile, decoder);
  if (category == core::ProfileCategory::Arbitrary) {
    // The size check has to come first because get(2) is dereferenced without a test; the same
    // pattern guards the other attribute reads.
    if (profile.size() < 3) return fail("Arbitrary profile missing OuterCurve");
    const auto outer = profile.get(2)->as_entity_ref();
    if (!outer) return fail("Failed to resolve OuterCurve");
    auto curve = decoder.decode_by_id(*outer);
    if (!curve) return std::unexpected(Error(std::move(curve.error())));
    const double unit = decoder.length_unit_scale();
    auto outer_ring = bounding_ring(*curve, decoder, unit);
    if (!outer_ring) return std::unexpected(std::move(outer_ring.error()));
    Profile2D region(std::move(*outer_ring));
    // A profile of this kind with fewer than four attributes is accepted as a region without
    // holes.
    if (profile.ifc_type.kind() == Kind::IfcArbitraryProfileDefWithVoids && profile.size() >= 4) {
      auto inner = decoder.resolve_ref_list(*profile.get(3));
      if (!inner) return std::unexpected(Error(std::move(inner.error())));
      for (const core::DecodedEntity& hole_curve : *inner) {
        auto hole = bounding_ring(hole_curve, decoder, unit);
        if (!hole) return std::unexpected(std::move(hole.error()));
        region.add_hole(std::move(*hole));
      }
    }
    return region;
  }
  return fail(fmt::format("Unsupported profile type: {}", profile.ifc_type.as_str()));
}

Result<Profile2D> ProfileProcessor::process_parametric(const core::DecodedEntity& profile,
                                                       core::EntityDecoder& decoder) {
  const auto shape = parametric_shape(profile.ifc_type);
  if (!shape) return fail(fmt::format("Unsupported parametric profile: {}", profile.ifc_type.as_str()));
  // dims keeps the entity's own attribute numbering, so the builder finds attribute i at dims[i],
  // and an attribute without a numeric value stays an empty slot instead of shifting the later
  // ones.
  std::vector<std::optional<double>> dims(profile.size());
  for (std::size_t i = 0; i < dims.size(); ++i) dims[i] = profile.get_float(i);
  auto region = profiles::build_parametric_profile(*shape, dims, quality_);
  if (!region) return fail(std::move(region.error()));

  // Position: only an IFCAXIS2PLACEMENT2D places the outline.
  if (profile.size() >= 3) {
    // Without a reference here the outline stays where the builder put it. A reference that cannot
    // be decoded is an error, not a missing position.
    if (const auto ref = profile.get(2)->as_entity_ref()) {
      auto position = decoder.decode_by_id(*ref);
      if (!position) return std::unexpected(Error(std::move(position.error())));
      if (position->ifc_type.kind() == Kind::IfcAxis2Placement2D) {
        auto axes = Axis2Placement::read(*position, decoder);
        if (!axes) return std::unexpected(Error(std::move(axes.error())));
        profiles::apply_profile_position(*region, axes->matrix());
      }
    }
  }
  return std::move(*region);
}

Result<void> ProfileProcessor::apply_derived_operator(const core::IfcType& type, const core::DecodedEntity& profile,
                                                      core::EntityDecoder& decoder, Profile2D& region) {
  // Mirroring needs no operator entity, so attribute 3 is not read for this kind.
  if (type.kind() == Kind::IfcMirroredProfileDef) {
    profiles::mirror_profile_about_y_axis(region);
    return {};
  }
  // A missing operator leaves the region unchanged and counts as success.
  if (profile.size() < 4) return {};
  const auto ref = profile.get(3)->as_entity_ref();
  if (!ref) return {};
  auto op = decoder.decode_by_id(*ref);
  if (!op) return std::unexpected(Error(std::move(op.error())));
  auto matrix = router::transforms::parse_transformation_operator(*op, decoder);
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  const Matrix4& m = *matrix;
  // Profile points have z = 0, so the matrix's third column cannot contribute and only the 2D
  // linear part and the translation are used.
  auto transform = [&m](std::vector<Point2>& ring) {
    for (Point2& q : ring) {
      q = Point2{m(0, 0) * q.x + m(0, 1) * q.y + m(0, 3), m(1, 0) * q.x + m(1, 1) * q.y + m(1, 3)};
    }
  };
  transform(region.outer);
  for (auto& hole : region.holes) transform(hole);
  // A reflecting operator would turn every ring the other way round.
  if (m(0, 1) * m(1, 0) > m(1, 1) * m(0, 0)) {
    std::reverse(region.outer.begin(), region.outer.end());
    for (auto& hole : region.holes) std::reverse(hole.begin(), hole.end());
  }
  return {};
}

Result<std::vector<Point2>> ProfileProcessor::bounding_ring(const core::DecodedEntity& curve,
                                                             core::EntityDecoder& decoder, double length_unit_scale) {
  // Starts at curve depth 0 however deep the profile is nested, but still draws on the request's
  // shared curve budgets.
  auto points = process_curve_with_depth(curve, decoder, 0);
  if (!points) return points;
  // Checked before thinning, so a coordinate outside the range is reported even if simplification
  // would have dropped its point.
  if (auto admitted = curve_source::admit_f32_range(std::span<const Point2>(*points)); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return profiles::simplify_smooth_curve_polyline(*points, length_unit_scale);
}

Result<Placement2D> ProfileProcessor::get_placement_2d(std::span<const core::AttributeValue> attributes,
                                                       core::EntityDecoder& decoder) {
  Placement2D out;
  // An absent Position, or one that is not a reference, gives the default placement: origin 0,
  // angle 0, handedness 1.
  if (attributes.empty()) return out;
  const auto ref = attributes[0].as_entity_ref();
  if (!ref) return out;
  auto entity = decoder.decode_by_id(*ref);
  if (!entity) return std::unexpected(Error(std::move(entity.error())));
  auto axes = Axis2Placement::read(*entity, decoder);
  if (!axes) return std::unexpected(Error(std::move(axes.error())));
  const Matrix4 m = axes->matrix();
  out.origin = {m(0, 3), m(1, 3)};
  const auto& r = axes->ref_direction;
  const double len = r ? r->norm() : 0.0;
  // The stored direction is used as it is when it lies in the plane and has a usable length; atan2
  // needs no unit vector, so (0, 5) gives π/2. Otherwise the angle comes from the x axis of the
  // matrix.
  if (r && entity->ifc_type.kind() == Kind::IfcAxis2Placement2D && r->z == 0.0 && std::isfinite(len) && len > 1e-9) {
    out.angle = std::atan2(r->y, r->x);
  } else {
    out.angle = std::atan2(m(1, 0), m(0, 0));
  }
  // A negative 2D determinant means the y axis lies clockwise from the x axis. A zero determinant
  // counts as right-handed.
  out.handedness = m(0, 1) * m(1, 0) > m(0, 0) * m(1, 1) ? -1.0 : 1.0;
  return out;
}

// Only fetches the entity; its kind is checked when regions_with_depth recurses into it.
Result<core::DecodedEntity> derived_parent(const core::DecodedEntity& profile, core::EntityDecoder& decoder) {
  if (profile.size() < 3) return fail("Derived profile missing ParentProfile");
  const auto ref = profile.get(2)->as_entity_ref();
  if (!ref) return fail("Derived profile ParentProfile not found");
  auto parent = decoder.decode_by_id(*ref);
  if (!parent) return std::unexpected(Error(std::move(parent.error())));
  return std::move(*parent);
}

Result<void> check_sweep_vertices(std::size_t count, bool several, std::uint32_t id) {
  constexpr std::size_t kLimit = 131072;
  // Exactly 131072 vertices still pass, and a sweep that is not marked as several is accepted at
  // any count.
  if (several && count > kLimit) {
    return fail(fmt::format("Sweep would place {} ring vertices, over {}, at #{}", count, kLimit, id));
  }
  return {};
}

}  // namespace korvo::geometry
