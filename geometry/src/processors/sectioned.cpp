/*
 * Turns each cross-section position of a horizontal sectioned solid into numbers, then into a 3D
 * frame. parse reads either form of position into one PositionAlongDirectrix, whose
 * linear_placement flag decides later how offsets and axes are applied. subdivisions and
 * lerp_position fill the stretch between two positions, and compute_frame evaluates the directrix
 * at station_of and builds the frame. Nothing is kept between calls. The alignment and the
 * arc-length map are borrowed and may be null: the directrix is then straight along y, or lengths
 * stay unconverted.
 */
#include "processors/sectioned.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"

namespace korvo::geometry::processors::sectioned {

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

template <class T>
std::unexpected<Error> core_error(std::expected<T, core::Error>& r) {
  return std::unexpected(Error(std::move(r.error())));
}

// An optional offset: 0 (or `absent`) when not given; an error naming it when not finite.
Result<double> offset(const core::DecodedEntity& entity, std::size_t index, const char* form, const char* name,
                      double absent) {
  const auto value = entity.get_float(index);
  if (!value) return absent;
  if (!std::isfinite(*value)) return fail(fmt::format("{}.{} is required", form, name));
  return *value;
}

bool is_parameter_value(const core::AttributeValue* value) {
  // A null attribute or a plain number gives false, so only a typed value can change the unit of
  // the station.
  const auto* typed = value ? value->get_if<core::attr::TypedValue>() : nullptr;
  if (!typed) return false;
  std::string name = typed->name;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "IFCPARAMETERVALUE";
}

Vector3 normalised(Vector3 v) { return v / v.norm(); }

}  // namespace

Result<std::optional<Vector3>> read_direction(const core::DecodedEntity& entity, std::size_t index,
                                              core::EntityDecoder& decoder) {
  auto read = decoder.direction3_at(entity, index);
  if (!read) return core_error(read);
  if (!*read) return std::optional<Vector3>{};
  const Vector3 d{(**read)[0], (**read)[1], (**read)[2]};
  // Rescaled before norm(), because squaring very large components would overflow. The quotient
  // below uses the same scaled vector, so the factor cancels out.
  const Vector3 scaled = math::v3::unoverflowed(d);
  const double length = scaled.norm();
  // Written as a negated comparison so that a NaN length is refused as well.
  if (!(length > 1e-12)) return fail("IfcAxis2PlacementLinear direction has zero length");
  return std::optional<Vector3>{scaled / length};
}

Result<PositionAlongDirectrix> PositionAlongDirectrix::parse(const core::DecodedEntity& position,
                                                             core::EntityDecoder& decoder,
                                                             std::uint32_t directrix_id) {
  PositionAlongDirectrix out;
  if (position.ifc_type != core::IfcType::IfcAxis2PlacementLinear) {
    constexpr const char* kForm = "IfcDistanceExpression";
    const auto along = position.get_float(0);
    if (!along || !std::isfinite(*along)) return fail("IfcDistanceExpression.DistanceAlong is required");
    out.distance_along = *along;
    auto lateral = offset(position, 1, kForm, "OffsetLateral", 0.0);
    if (!lateral) return std::unexpected(std::move(lateral.error()));
    auto vertical = offset(position, 2, kForm, "OffsetVertical", 0.0);
    if (!vertical) return std::unexpected(std::move(vertical.error()));
    auto longitudinal = offset(position, 3, kForm, "OffsetLongitudinal", 0.0);
    if (!longitudinal) return std::unexpected(std::move(longitudinal.error()));
    out.offset_lateral = *lateral;
    out.offset_vertical = *vertical;
    out.offset_longitudinal = *longitudinal;
    // Only an explicit F or FALSE makes the distance a 3D length; a missing flag leaves it
    // measured along the plan.
    const auto flag = curve_source::enum_through(position.get(4));
    out.along_horizontal = !(flag && (*flag == "F" || *flag == "FALSE"));
    out.linear_placement = false;
    return out;
  }

  const auto location_id = position.size() > 0 ? position.get(0)->as_entity_ref() : std::nullopt;
  if (!location_id) return fail("IfcAxis2PlacementLinear missing Location");
  auto location = decoder.decode_by_id(*location_id);
  if (!location) return core_error(location);
  if (location->ifc_type != core::IfcType::IfcPointByDistanceExpression) {
    return fail(fmt::format("IfcAxis2PlacementLinear.Location must be IfcPointByDistanceExpression, got {}",
                            location->ifc_type.name()));
  }
  constexpr const char* kForm = "IfcPointByDistanceExpression";
  const auto along = location->get_float(0);
  if (!along || !std::isfinite(*along)) return fail("IfcPointByDistanceExpression.DistanceAlong is required");
  const auto basis_id = location->size() >= 5 ? location->get(4)->as_entity_ref() : std::nullopt;
  if (!basis_id) return fail("IfcPointByDistanceExpression.BasisCurve is required");
  auto basis = decoder.decode_by_id(*basis_id);
  if (!basis) return core_error(basis);
  // Compared by id, so a curve of the same shape under another id is refused too.
  if (basis->id != directrix_id) return fail("CrossSectionPosition BasisCurve differs from Directrix");

  double distance = *along;
  // A parameter counts in units of the basis curve and must become a length. On a circle it is an
  // angle: 90 with degrees as the file's unit and radius 100 gives 90 · 0.0174533 · 100 ≈ 157.08.
  // On a line it is a multiple of the vector's magnitude: 3 with magnitude 2 gives 6.
  if (is_parameter_value(location->get(0))) {
    if (basis->ifc_type == core::IfcType::IfcCircle) {
      const auto radius = basis->get_float(1);
      if (!radius) return fail("IfcCircle missing Radius");
      distance = *along * decoder.plane_angle_to_radians() * *radius;
    } else if (basis->ifc_type == core::IfcType::IfcLine) {
      const auto dir_id = basis->size() > 1 ? basis->get(1)->as_entity_ref() : std::nullopt;
      if (!dir_id) return fail("IfcLine missing Dir");
      auto vector = decoder.decode_by_id(*dir_id);
      if (!vector) return core_error(vector);
      const auto magnitude = vector->get_float(1);
      if (!magnitude) return fail("IfcVector missing Magnitude");
      distance = *along * *magnitude;
    } else {
      return fail(fmt::format("IfcParameterValue station on {} is unsupported", basis->ifc_type.name()));
    }
    // A radius or magnitude out of range leaves no station to place the section at.
    if (!std::isfinite(distance)) return fail("IfcPointByDistanceExpression.DistanceAlong is required");
  }
  out.distance_along = distance;
  auto axis = read_direction(position, 1, decoder);
  if (!axis) return std::unexpected(std::move(axis.error()));
  auto ref = read_direction(position, 2, decoder);
  if (!ref) return std::unexpected(std::move(ref.error()));
  out.axis = *axis;
  out.ref_direction = *ref;
  auto lateral = offset(*location, 1, kForm, "OffsetLateral", 0.0);
  if (!lateral) return std::unexpected(std::move(lateral.error()));
  auto vertical = offset(*location, 2, kForm, "OffsetVertical", 0.0);
  if (!vertical) return std::unexpected(std::move(vertical.error()));
  auto longitudinal = offset(*location, 3, kForm, "OffsetLongitudinal", 0.0);
  if (!longitudinal) return std::unexpected(std::move(longitudinal.error()));
  // Negated because compute_frame adds this along the lateral vector n, while a positive
  // OffsetLateral points against it: 2 is stored as -2.
  out.offset_lateral = -*lateral;
  out.offset_vertical = *vertical;
  out.offset_longitudinal = *longitudinal;
  // On a gradient curve the distance already is the plan station; on other basis curves station_of
  // converts it through the map.
  out.along_horizontal = basis->ifc_type == core::IfcType::IfcGradientCurve;
  out.linear_placement = true;
  return out;
}

double station_of(const PositionAlongDirectrix& position, const ArcLengthMap* map) noexcept {
  if (!position.along_horizontal && map) return map->horizontal_station(position.distance_along);
  return position.distance_along;
}

std::uint32_t subdivisions(const PositionAlongDirectrix& a, const PositionAlongDirectrix& b,
                           const AlignmentCurve* curve, const ArcLengthMap* map, TessellationQuality quality) {
  if (!curve) return 1;
  // Tested on the raw distances, so two sections at one place get a single interval without
  // evaluating the curve.
  if (std::fabs(b.distance_along - a.distance_along) < 1e-9) return 1;
  const double sa = station_of(a, map);
  const double span = station_of(b, map) - sa;
  constexpr int kSamples = 16;
  double total = 0.0;
  // Angles are summed without sign, so a left bend followed by a right one adds up instead of
  // cancelling.
  Vector3 previous = curve->evaluate(sa).tangent;
  for (int i = 1; i <= kSamples; ++i) {
    const Vector3 tangent = curve->evaluate(sa + (static_cast<double>(i) / kSamples) * span).tangent;
    // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN.
    total += std::acos(std::clamp(previous.dot(tangent), -1.0, 1.0));
    previous = tangent;
  }
  // A quarter turn sums to about 1.5708, and 1.5708 / 0.0349 ≈ 45.01 rounds up to 46 intervals
  // before the quality is applied.
  const double steps = std::ceil(total / 0.0349);
  std::uint32_t m = 0;
  if (steps > 0.0) {
    // Converting a double beyond the integer's range is undefined, hence the cap before the cast.
    // A NaN count fails the test above and leaves m at 0.
    m = steps >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(steps);
  }
  return tessellation::scale_segments(m, 1, 256, quality);
}

PositionAlongDirectrix lerp_position(const PositionAlongDirectrix& a, const PositionAlongDirectrix& b, double t) {
  const auto blend_direction = [t](const std::optional<Vector3>& p, const std::optional<Vector3>& q) {
    if (p && q) {
      const Vector3 v = *p * (1.0 - t) + *q * t;
      const double len = v.norm();
      // Opposite directions cancel halfway: (1,0,0) and (-1,0,0) at t = 0.5 give length 0, and the
      // first direction is kept instead of dividing by it.
      return std::optional<Vector3>{len > 1e-12 ? v / len : *p};
    }
    // With one side unset the other's direction holds over the whole interval; with both unset the
    // result stays empty.
    return p ? p : q;
  };
  const auto blend = [t](double p, double q) { return (1.0 - t) * p + t * q; };
  PositionAlongDirectrix out;
  out.axis = blend_direction(a.axis, b.axis);
  out.ref_direction = blend_direction(a.ref_direction, b.ref_direction);
  out.distance_along = blend(a.distance_along, b.distance_along);
  out.offset_lateral = blend(a.offset_lateral, b.offset_lateral);
  out.offset_vertical = blend(a.offset_vertical, b.offset_vertical);
  out.offset_longitudinal = blend(a.offset_longitudinal, b.offset_longitudinal);
  // Flags cannot be blended, so the earlier position decides how the blended distance and offsets
  // are read.
  out.along_horizontal = a.along_horizontal;
  out.linear_placement = a.linear_placement;
  return out;
}

Result<SectionFrame> compute_frame(const AlignmentCurve* curve, const ArcLengthMap* map,
                                   const PositionAlongDirectrix& position, bool fixed_axis_vertical) {
  const double s = station_of(position, map);
  Point3 p{0, s, 0};
  Vector3 n{1, 0, 0};
  Vector3 u{0, 0, 1};
  Vector3 t{0, 1, 0};
  if (curve) {
    const AlignmentFrame frame = curve->evaluate(s);
    p = frame.position;
    n = frame.lateral;
    u = frame.up;
    t = frame.tangent;
  }
  Vector3 l = n;
  Vector3 v = u;
  // Builds a level sideways axis from the tangent and z, then an axis square to both: t = (0,1,0)
  // gives l = (1,0,0) and v = (0,0,1). A vertical tangent has no sideways direction, so the x axis
  // stands in.
  if (!fixed_axis_vertical) {
    const Vector3 across = t.cross({0, 0, 1});
    l = across.norm() > 1e-9 ? across / across.norm() : Vector3{1, 0, 0};
    v = normalised(l.cross(t));
  }
  // Linear placements measure their offsets along n and w whatever fixed_axis_vertical says; l and
  // v only orient their profile.
  const Vector3 w = normalised(n.cross(t));
  SectionFrame out;
  if (!position.linear_placement) {
    out.origin = ((p + t * position.offset_longitudinal) + l * position.offset_lateral) + v * position.offset_vertical;
    out.x_axis = l;
    out.y_axis = v;
    out.normal = t;
    return out;
  }
  // Without an alignment, distance 10 and OffsetLateral 2 (stored as -2) put the origin at (-2,
  // 10, 0).
  out.origin = ((p + t * position.offset_longitudinal) + n * position.offset_lateral) + w * position.offset_vertical;
  if (position.axis || position.ref_direction) {
    const auto axes = axis_projection::linear_placement_axes(t, -n, w, position.axis, position.ref_direction);
    if (!axes) return fail("IfcAxis2PlacementLinear Axis is parallel to its RefDirection");
    const auto& [x, y, z] = *axes;
    out.x_axis = y;
    out.y_axis = z;
    // Recomputed from the two profile axes, so it stays square to the profile when Axis or
    // RefDirection tilts it away from the tangent.
    out.normal = normalised(y.cross(z));
    (void)x;
    return out;
  }
  // Negating l alone turns the left-handed axes of the other form into right-handed ones.
  out.x_axis = -l;
  out.y_axis = v;
  out.normal = t;
  return out;
}

}  // namespace korvo::geometry::processors::sectioned
