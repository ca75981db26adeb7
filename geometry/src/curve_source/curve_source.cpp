/*
 * Reads lines, circles and trims from decoded entities into plain bases, points and angles,
 * reporting failures as results. Attribute references are resolved first, then their number lists
 * are checked and converted, and the basis readers build on those steps. Strict readers refuse
 * malformed input and coordinates that single precision cannot hold, while the mesh line reader
 * fills gaps with defaults. Trim readers share one scan that collects a point and a parameter, and
 * then choose between them by the caller's preference.
 */
#include "curve_source/curve_source.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"

namespace korvo::geometry::curve_source {

using core::AttributeValue;
using core::IfcType;
using Kind = core::IfcType::Kind;

namespace {

// The smallest magnitude that rounds to infinity in single precision: FLT_MAX plus half an ulp.
constexpr double kF32Overflow = 0x1.ffffffp127;

// Builds a geometry error from text, whereas core_error passes on the decoder's own error.
std::unexpected<Error> fail(std::string text) { return std::unexpected(invalid(std::move(text))); }
std::unexpected<Error> core_error(core::Error e) { return std::unexpected(Error(std::move(e))); }

// A number as the coordinate readers take it: integer, real, or a typed value holding one.
std::optional<double> number(const AttributeValue& v) noexcept { return v.as_float(); }

// The first three items of a list, each a number or 0.
Vector3 loose_triple(const std::vector<AttributeValue>& items) noexcept {
  double c[3] = {0.0, 0.0, 0.0};
  // Nothing fails here: (2, non-number) becomes (2, 0, 0), where point_values would return an
  // error.
  for (std::size_t i = 0; i < 3 && i < items.size(); ++i) c[i] = number(items[i]).value_or(0.0);
  return {c[0], c[1], c[2]};
}

// Both fields can be set, because a trim list may give the same end as a point and as a parameter.
// The choice is left to trim_angle and trim_point.
struct TrimScan {
  std::optional<Point3> point;
  std::optional<double> parameter;
};

// The trim list's last point and last parameter.
Result<TrimScan> scan_trim(const AttributeValue* trim, TrimPolicy policy, core::EntityDecoder& decoder) {
  TrimScan out;
  if (trim == nullptr) return out;
  const auto* items = trim->as_list();
  if (items == nullptr) return out;
  for (const AttributeValue& item : *items) {
    if (const auto id = item.as_entity_ref()) {
      // An error ends the scan. An empty result, possible when the policy tolerates bad points,
      // leaves a point found earlier in place.
      auto p = trim_cartesian_point(*id, decoder, policy);
      if (!p) return std::unexpected(std::move(p.error()));
      if (*p) out.point = **p;
      continue;
    }
    if (const auto* typed = item.get_if<core::attr::TypedValue>()) {
      // Type names are upper-cased by the decoder.
      if (typed->name == "IFCPARAMETERVALUE") {
        const AttributeValue& inner = *typed->inner;
        const auto k = inner.kind();
        // The kind is tested first, so that only an integer, a real or a further typed value
        // holding a number is accepted as the parameter.
        const bool numeric = k == AttributeValue::Kind::Integer || k == AttributeValue::Kind::Float ||
                             (k == AttributeValue::Kind::TypedValue && inner.as_float());
        if (numeric) {
          out.parameter = inner.as_float();
        } else {
          // The last parameter entry counts even when it is unusable, so it clears a number read
          // before it.
          out.parameter.reset();
        }
      }
      // Typed values with another name are ignored and do not fall through to the plain number
      // case.
      continue;
    }
    if (item.kind() == AttributeValue::Kind::Integer || item.kind() == AttributeValue::Kind::Float) {
      out.parameter = item.as_float();
    }
  }
  return out;
}

}  // namespace

Error invalid(std::string message) { return Error::geometry(std::move(message)); }

// Missing, null and derived attributes share one message, and a value that is not a reference gets
// another. Decoder failures are passed on unchanged, unlike in resolve_or.
Result<core::DecodedEntity> resolve(const AttributeValue* value, core::EntityDecoder& decoder) {
  if (value == nullptr || value->is_null() || value->is_derived()) return fail("missing curve reference");
  const auto id = value->as_entity_ref();
  if (!id) return fail("curve reference cannot be resolved");
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return core_error(std::move(entity.error()));
  return std::move(*entity);
}

// The bound is exclusive because a value exactly on it already rounds to infinity as a float. NaN
// and infinities fail the first test.
bool fits_f32(double value) noexcept { return std::isfinite(value) && std::fabs(value) < kF32Overflow; }

// The overloads stop at the first value out of range, and an empty span passes.
Result<void> admit_f32_range(std::span<const double> values) {
  for (const double v : values) {
    if (!fits_f32(v)) return fail("curve coordinate is non-finite or beyond f32 range");
  }
  return {};
}

Result<void> admit_f32_range(std::span<const Point2> points) {
  for (const Point2& p : points) {
    if (!fits_f32(p.x) || !fits_f32(p.y)) return fail("curve coordinate is non-finite or beyond f32 range");
  }
  return {};
}

Result<void> admit_f32_range(std::span<const Point3> points) {
  for (const Point3& p : points) {
    if (!fits_f32(p.x) || !fits_f32(p.y) || !fits_f32(p.z)) {
      return fail("curve coordinate is non-finite or beyond f32 range");
    }
  }
  return {};
}

// Two coordinates are enough and leave z at 0, so (4, 5) becomes (4, 5, 0). Items after the third
// are not looked at, and those read must be numbers within single-precision range.
Result<Point3> point_values(std::span<const AttributeValue> items) {
  if (items.size() < 2) return fail("Cartesian point has fewer than two coordinates");
  double c[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 3 && i < items.size(); ++i) {
    const auto v = number(items[i]);
    if (!v) return fail("invalid Cartesian coordinate");
    if (!fits_f32(*v)) return fail("curve coordinate is non-finite or beyond f32 range");
    c[i] = *v;
  }
  return Point3{c[0], c[1], c[2]};
}

// The entity's type is not tested; what matters is that its first attribute is a list that
// point_values accepts.
Result<Point3> point_from_ref(const AttributeValue& value, core::EntityDecoder& decoder) {
  const auto id = value.as_entity_ref();
  if (!id) return fail("curve reference cannot be resolved");
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return core_error(std::move(entity.error()));
  const auto* coords = entity->size() > 0 ? entity->get(0)->as_list() : nullptr;
  if (coords == nullptr) return fail("CartesianPoint missing Coordinates");
  return point_values(*coords);
}

Result<Vector3> vector_from_ref(const AttributeValue& value, core::EntityDecoder& decoder) {
  const auto id = value.as_entity_ref();
  if (!id) return fail("curve reference cannot be resolved");
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return core_error(std::move(entity.error()));
  const auto* ratios = entity->size() > 0 ? entity->get(0)->as_list() : nullptr;
  if (ratios == nullptr) return fail("Direction missing DirectionRatios");
  // Ratios pass through the coordinate reader, so they share its rules on count and range. Ratios
  // (3, 4) have length 5 and give (0.6, 0.8, 0).
  auto v = point_values(*ratios);
  if (!v) return std::unexpected(std::move(v.error()));
  const double len = v->norm();
  // A vector this short has no usable direction, and dividing by its length would blow up rounding
  // noise.
  if (!(len > 1e-12)) return fail("invalid zero Direction");
  return *v / len;
}

// Each part must be present and valid. The result's vector is the unit direction times Magnitude,
// so a line parameter multiplies it directly: orientation (0, 2) with magnitude 3 gives (0, 3, 0).
Result<LineBasis> line_basis(const core::DecodedEntity& line, core::EntityDecoder& decoder) {
  if (line.size() == 0) return fail("Line missing Pnt");
  auto origin = point_from_ref(*line.get(0), decoder);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto vec = resolve(line.get(1), decoder);
  if (!vec) return std::unexpected(std::move(vec.error()));
  if (vec->size() == 0) return fail("Vector missing Orientation");
  auto dir = vector_from_ref(*vec->get(0), decoder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto magnitude = vec->get_float(1);
  if (!magnitude) return fail("Vector missing Magnitude");
  if (!std::isfinite(*magnitude)) return fail("non-finite vector magnitude");
  return LineBasis{*origin, *dir * *magnitude};
}

// The tolerant counterpart of line_basis. Both references must still resolve and the point must
// have a coordinate list, but bad coordinates read as 0, a missing magnitude as 1, and an unusable
// orientation as +X.
Result<LineBasis> mesh_line_basis(const core::DecodedEntity& line, core::EntityDecoder& decoder) {
  auto pnt = resolve(line.get(0), decoder);
  if (!pnt) return std::unexpected(std::move(pnt.error()));
  const auto* coords = pnt->size() > 0 ? pnt->get(0)->as_list() : nullptr;
  if (coords == nullptr) return fail("Line Pnt missing coordinates");
  const Point3 origin = loose_triple(*coords);
  auto vec = resolve(line.get(1), decoder);
  if (!vec) return std::unexpected(std::move(vec.error()));
  double magnitude = 1.0;
  if (vec->size() >= 2) {
    if (const auto m = vec->get_float(1)) magnitude = *m;
  }
  Vector3 direction{1.0, 0.0, 0.0};
  if (vec->size() >= 1) {
    if (const auto id = vec->get(0)->as_entity_ref()) {
      if (auto d = decoder.decode_by_id(*id)) {
        if (const auto* ratios = d->size() > 0 ? d->get(0)->as_list() : nullptr) {
          const Vector3 v = loose_triple(*ratios);
          const double len = v.norm();
          // A near-zero direction keeps the +X default instead of failing.
          if (len > 1e-12) direction = v / len;
        }
      }
    }
  }
  return LineBasis{origin, direction * magnitude};
}

Result<CircleBasis> circle_basis(const core::DecodedEntity& circle, core::EntityDecoder& decoder) {
  auto position = resolve(circle.get(0), decoder);
  if (!position) return std::unexpected(std::move(position.error()));
  if (position->size() == 0) return fail("Placement missing Location");
  auto center = point_from_ref(*position->get(0), decoder);
  if (!center) return std::unexpected(std::move(center.error()));
  const auto radius = circle.get_float(1);
  // The negated comparison rejects zero, negative and NaN radii.
  if (!radius || !std::isfinite(*radius) || !(*radius > 0.0)) return fail("Circle has invalid Radius");
  CircleBasis out;
  out.center = *center;
  out.radius = *radius;
  switch (position->ifc_type.kind()) {
    case Kind::IfcAxis2Placement2D: {
      double x = 1.0;
      double y = 0.0;
      const AttributeValue* ref = position->get(1);
      // An omitted RefDirection means +X, but one that is given and cannot be read is an error.
      if (ref != nullptr && !ref->is_null() && !ref->is_derived()) {
        auto r = vector_from_ref(*ref, decoder);
        if (!r) return std::unexpected(std::move(r.error()));
        x = r->x;
        y = r->y;
      }
      // The direction was normalised in three dimensions, so it is normalised again in the plane.
      // Ratios (3, 0, 4) arrive as (0.6, 0, 0.8); d is 0.6 and the x axis becomes (1, 0). A
      // direction straight along z has d = 0 and is refused.
      const double d = std::sqrt(x * x + y * y);
      if (!(d > 1e-12)) return fail("invalid planar circle RefDirection");
      out.normal = {0.0, 0.0, 1.0};
      out.x_axis = {x / d, y / d, 0.0};
      // The x axis turned a quarter counter-clockwise, which with the +Z normal gives a
      // right-handed frame.
      out.y_axis = {-y / d, x / d, 0.0};
      return out;
    }
    case Kind::IfcAxis2Placement3D: {
      auto axes = Axis2Placement::read_3d(*position, decoder);
      if (!axes) return std::unexpected(Error(std::move(axes.error())));
      // Only the three axes are taken from the matrix; the centre was already read from the
      // Location above.
      const Matrix4 m = axes->matrix();
      out.x_axis = m.column3(0);
      out.y_axis = m.column3(1);
      out.normal = m.column3(2);
      return out;
    }
    default:
      return fail("Circle Position is not an Axis2Placement");
  }
}

// There are three outcomes: a point, an empty optional for a point to be ignored, and an error.
Result<std::optional<Point3>> trim_cartesian_point(std::uint32_t id, core::EntityDecoder& decoder,
                                                   TrimPolicy policy) {
  // This policy asks the decoder for the coordinates by id and makes no type test here. Its
  // failures are errors, never an empty result.
  if (policy == TrimPolicy::FastPoint) {
    auto p = decoder.point3(id);
    if (!p) return core_error(std::move(p.error()));
    for (const double c : *p) {
      if (!fits_f32(c)) return fail("curve coordinate is non-finite or beyond f32 range");
    }
    return std::optional<Point3>(Point3{(*p)[0], (*p)[1], (*p)[2]});
  }
  const bool strict = policy == TrimPolicy::Strict;
  // Decides what a bad point means on the slower path: an error under Strict, an absent point
  // otherwise.
  auto absent_or = [&](Error e) -> Result<std::optional<Point3>> {
    if (strict) return std::unexpected(std::move(e));
    return std::optional<Point3>{};
  };
  auto entity = decoder.decode_by_id(id);
  if (!entity) return absent_or(Error(std::move(entity.error())));
  if (entity->ifc_type.kind() != Kind::IfcCartesianPoint) return absent_or(invalid("Trim point is not an IfcCartesianPoint"));
  const auto* coords = entity->size() > 0 ? entity->get(0)->as_list() : nullptr;
  if (coords == nullptr) return absent_or(invalid("CartesianPoint missing Coordinates"));
  auto p = point_values(*coords);
  if (!p) return absent_or(std::move(p.error()));
  return std::optional<Point3>(*p);
}

// Returns radians in the frame of the given axes, or nothing if the trim holds neither form.
Result<std::optional<double>> trim_angle(const AttributeValue* trim, Point3 center, Vector3 x_axis, Vector3 y_axis,
                                         bool prefer_cartesian, TrimPolicy policy, core::EntityDecoder& decoder) {
  auto scan = scan_trim(trim, policy, decoder);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // The preference matters only when both forms are present; otherwise the one that exists is
  // used.
  const bool use_point = scan->point && (prefer_cartesian || !scan->parameter);
  if (use_point) {
    const Vector3 d = *scan->point - center;
    // Projecting onto the axes gives the angle even if the point is not exactly on the circle.
    // With centre (0, 0) and the standard axes, (0, 5) gives π/2. The result lies between -π and
    // π, while an angle from a parameter is not wrapped.
    return std::optional<double>(std::atan2(d.dot(y_axis), d.dot(x_axis)));
  }
  if (scan->parameter) return std::optional<double>(*scan->parameter * decoder.plane_angle_to_radians());
  return std::optional<double>{};
}

// A given point is returned as it is, without projection onto the line.
Result<std::optional<Point3>> trim_point(const AttributeValue* trim, Point3 origin, Vector3 vector,
                                         bool prefer_cartesian, TrimPolicy policy, core::EntityDecoder& decoder) {
  auto scan = scan_trim(trim, policy, decoder);
  if (!scan) return std::unexpected(std::move(scan.error()));
  const bool use_point = scan->point && (prefer_cartesian || !scan->parameter);
  if (use_point) return std::optional<Point3>(*scan->point);
  // The vector carries the magnitude, so origin (1, 0, 0), vector (0, 3, 0) and parameter 2 give
  // (1, 6, 0).
  if (scan->parameter) return std::optional<Point3>(origin + vector * *scan->parameter);
  return std::optional<Point3>{};
}

bool is_unknown_id(const core::Error& error, std::uint32_t id) {
  const auto* parse = std::get_if<core::Error::ParseError>(&error.variant());
  // The decoder's message is compared word for word. If its wording changes, this no longer
  // matches and resolve_or returns the decoder's error in place of the caller's text.
  return parse != nullptr && parse->message == fmt::format("Entity #{} not found", id);
}

// The caller's text covers a null pointer, a value that is not a reference and an id the decoder
// does not know. Other decoding errors keep their own content.
Result<core::DecodedEntity> resolve_or(const AttributeValue* value, core::EntityDecoder& decoder,
                                       const char* unresolved) {
  const auto id = value ? value->as_entity_ref() : std::nullopt;
  if (!id) return fail(unresolved);
  auto entity = decoder.decode_by_id(*id);
  if (!entity) {
    if (is_unknown_id(entity.error(), *id)) return fail(unresolved);
    return core_error(std::move(entity.error()));
  }
  return std::move(*entity);
}

// Lets callers pass an attribute pointer without testing it for null first.
std::optional<std::string_view> enum_through(const AttributeValue* value) noexcept {
  if (value == nullptr) return std::nullopt;
  return value->as_enum();
}

// Only an explicit F or FALSE counts as false. An absent attribute, a value that is no enum and
// other enum values return false here, so the sense is then taken as agreeing.
bool sense_is_false(const AttributeValue* value) noexcept {
  const auto e = enum_through(value);
  return e && (*e == "F" || *e == "FALSE");
}

}  // namespace korvo::geometry::curve_source
