// The leaves of every IFC curve read into double precision: references, Cartesian points,
// directions, the bases of IFCLINE and IFCCIRCLE and the trims of IFCTRIMMEDCURVE.
//
// The readers come in a strict form (every defect is an error), used by the exact curve walk, and
// a tolerant form (defaults instead of errors), used by the curve samplers of profiles and
// directrices. Failures are Error::geometry with fixed texts; decoder errors pass on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::curve_source {

// An IFCLINE: the point at parameter t is origin + t·vector (one parameter unit is one Magnitude).
struct LineBasis {
  Point3 origin;
  Vector3 vector;
};

// An IFCCIRCLE: orthonormal axes (y_axis = normal × x_axis), radius finite and above 0. Angles run
// from x_axis towards y_axis, in radians.
struct CircleBasis {
  Point3 center;
  Vector3 normal;
  Vector3 x_axis;
  Vector3 y_axis;
  double radius = 0.0;
};

// How the Cartesian point of a trim is read.
enum class TrimPolicy : std::uint8_t {
  Lenient,    // any failure makes the point absent
  Strict,     // every failure is an error
  FastPoint,  // the decoder's direct point reader, errors passed on
};

// The geometry processing error carrying the message.
[[nodiscard]] Error invalid(std::string message);

// The entity an optional attribute references: "missing curve reference" when absent, "curve
// reference cannot be resolved" when it is no reference.
[[nodiscard]] Result<core::DecodedEntity> resolve(const core::AttributeValue* value, core::EntityDecoder& decoder);

// The first two or three numbers of a coordinate list (z = 0 for two), each admitted to single
// precision.
[[nodiscard]] Result<Point3> point_values(std::span<const core::AttributeValue> items);
// The coordinates of the point an attribute references (any entity type).
[[nodiscard]] Result<Point3> point_from_ref(const core::AttributeValue& value, core::EntityDecoder& decoder);
// The unit vector of the direction an attribute references.
[[nodiscard]] Result<Vector3> vector_from_ref(const core::AttributeValue& value, core::EntityDecoder& decoder);

// Strict and tolerant readings of an IFCLINE.
[[nodiscard]] Result<LineBasis> line_basis(const core::DecodedEntity& line, core::EntityDecoder& decoder);
[[nodiscard]] Result<LineBasis> mesh_line_basis(const core::DecodedEntity& line, core::EntityDecoder& decoder);
[[nodiscard]] Result<CircleBasis> circle_basis(const core::DecodedEntity& circle, core::EntityDecoder& decoder);

// The Cartesian point of a trim, read under the policy.
[[nodiscard]] Result<std::optional<Point3>> trim_cartesian_point(std::uint32_t id, core::EntityDecoder& decoder,
                                                                 TrimPolicy policy);
// The angle of a circle trim (a point's polar angle, or a parameter in the plane-angle unit).
[[nodiscard]] Result<std::optional<double>> trim_angle(const core::AttributeValue* trim, Point3 center,
                                                       Vector3 x_axis, Vector3 y_axis, bool prefer_cartesian,
                                                       TrimPolicy policy, core::EntityDecoder& decoder);
// The point of a line trim (a point as given, or origin + t·vector).
[[nodiscard]] Result<std::optional<Point3>> trim_point(const core::AttributeValue* trim, Point3 origin, Vector3 vector,
                                                       bool prefer_cartesian, TrimPolicy policy,
                                                       core::EntityDecoder& decoder);

// Whether a value survives conversion to single precision (finite after rounding).
[[nodiscard]] bool fits_f32(double value) noexcept;
// "curve coordinate is non-finite or beyond f32 range" for the first value that does not fit.
[[nodiscard]] Result<void> admit_f32_range(std::span<const double> values);
[[nodiscard]] Result<void> admit_f32_range(std::span<const Point2> points);
[[nodiscard]] Result<void> admit_f32_range(std::span<const Point3> points);

// The sense of SenseAgreement-like attributes read through typed values: "F"/"FALSE" false,
// anything else true (composite segments and 2D trimmed curves).
[[nodiscard]] bool sense_is_false(const core::AttributeValue* value) noexcept;
// Whether a decoder error says that the file holds no record of the id.
[[nodiscard]] bool is_unknown_id(const core::Error& error, std::uint32_t id);
// The entity an attribute references; `unresolved` as a geometry error when the attribute is no
// reference or the file holds no record of it; other decoder errors pass on.
[[nodiscard]] Result<core::DecodedEntity> resolve_or(const core::AttributeValue* value, core::EntityDecoder& decoder,
                                                     const char* unresolved);

// The enumeration inside any nesting of typed values, or none.
[[nodiscard]] std::optional<std::string_view> enum_through(const core::AttributeValue* value) noexcept;

}  // namespace korvo::geometry::curve_source
