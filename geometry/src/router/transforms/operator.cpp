/*
 * Builds the matrix of a Cartesian transformation operator, 2D or 3D, uniform or not. Scales and
 * axes fall back to defaults when unset, but the origin is required and a failed read ends the
 * parse. The axes are made orthogonal first and scaled last, and the origin stays in file units.
 */
#include <cmath>

#include <fmt/format.h>

#include "korvo/geometry/router/transforms.hpp"
#include "router/transforms/leaf_reads.hpp"

namespace korvo::geometry::router::transforms {
namespace {

using core::IfcType;

// Missing and non-finite numbers take the fallback; zero and negative ones pass through.
double number_or(const core::DecodedEntity& e, std::size_t i, double fallback) {
  const auto v = e.get_float(i);
  return v && std::isfinite(*v) ? *v : fallback;
}

}  // namespace

std::expected<Matrix4, Error> parse_transformation_operator(const core::DecodedEntity& op,
                                                            core::EntityDecoder& decoder) {
  const IfcType& type = op.ifc_type;
  const bool two_d = type == IfcType::IfcCartesianTransformationOperator2D ||
                     type == IfcType::IfcCartesianTransformationOperator2DnonUniform;
  const bool three_d = type == IfcType::IfcCartesianTransformationOperator3D ||
                       type == IfcType::IfcCartesianTransformationOperator3DnonUniform;
  if (!two_d && !three_d) {
    (void)decoder.refuse_malformed(op.id);
    return std::unexpected(Error::geometry(fmt::format("#{}: unsupported placement record {}", op.id, type.name())));
  }

  auto origin = detail::point3_at(decoder, op, 2);
  if (!origin) return std::unexpected(Error(std::move(origin.error())));
  if (!*origin) return std::unexpected(Error(decoder.refuse_malformed(op.id)));

  const double s = number_or(op, 3, 1.0);
  double s2 = s;
  double s3 = s;
  if (type == IfcType::IfcCartesianTransformationOperator2DnonUniform) {
    s2 = number_or(op, 4, s);
  } else if (type == IfcType::IfcCartesianTransformationOperator3DnonUniform) {
    // The 3D form holds its third axis at index 4, so its extra scales start at 5, one later than
    // in 2D.
    s2 = number_or(op, 5, s);
    s3 = number_or(op, 6, s);
  }

  auto axis1 = detail::direction3_at(decoder, op, 0);
  if (!axis1) return std::unexpected(Error(std::move(axis1.error())));
  Vector3 axis1_hint = axis1->value_or(Vector3{1, 0, 0});
  auto axis2 = detail::direction3_at(decoder, op, 1);
  if (!axis2) return std::unexpected(Error(std::move(axis2.error())));
  if (two_d && *axis2) {
    const core::AttributeValue* a1 = op.get(0);
    const bool axis1_unset = !a1 || a1->is_null() || a1->is_derived();
    const Vector3 a = **axis2;
    // With only the second axis given in 2D, the first is that axis turned a quarter clockwise:
    // (0, 1) gives (1, 0). The length check skips a vector too short to give a direction.
    if (axis1_unset && std::sqrt(a.x * a.x + a.y * a.y) > 1e-9) axis1_hint = Vector3{a.y, -a.x, 0};
  }
  Vector3 axis3_hint{0, 0, 1};
  if (three_d) {
    auto axis3 = detail::direction3_at(decoder, op, 4);
    if (!axis3) return std::unexpected(Error(std::move(axis3.error())));
    axis3_hint = axis3->value_or(Vector3{0, 0, 1});
  }

  const auto [x, z] = axis_projection::operator_xz_axes(axis3_hint, axis1_hint);
  Vector3 y = z.cross(x);
  y = y / y.norm();
  if (three_d || *axis2) {
    Vector3 a = *axis2 ? **axis2 : Vector3{0, 1, 0};
    // Removes the parts along z and x, leaving what is perpendicular to both. If almost nothing is
    // left, the cross product stays as y.
    a = a - z * a.dot(z);
    a = a - x * a.dot(x);
    const double len = a.norm();
    if (len > 1e-6) {
      a = a / len;
      // What is left points along y or against it, so this keeps mirroring: with x and z at their
      // defaults, a second axis of (0, -1, 0) has dot product -1 and flips y.
      if (a.dot(y) < 0.999999999) y = a;
    }
  }
  return Matrix4::from_columns(x * s, y * s2, z * s3, **origin);
}

}  // namespace korvo::geometry::router::transforms
