// Helpers of the exact curve walk: lines by parameter, arcs through three points, and the spans of
// a parent curve's pieces in its own parameter.
#include <cmath>

#include "analytic/curve.hpp"
#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"

namespace korvo::geometry::analytic {

using Kind = core::IfcType::Kind;

namespace {
constexpr double kTwoPi = 6.283185307179586;

double reduce_positive(double a) noexcept {
  // fmod keeps the sign of its dividend, so a negative remainder moves up one turn: -π/2 becomes
  // 3π/2.
  double r = std::fmod(a, kTwoPi);
  if (r < 0.0) r += kTwoPi;
  return r;
}
}  // namespace

Result<LineSegment> line(const core::DecodedEntity& entity, core::EntityDecoder& decoder, double t0, double t1) {
  auto basis = curve_source::line_basis(entity, decoder);
  if (!basis) return std::unexpected(std::move(basis.error()));
  // One unit of parameter covers the full length of the basis vector: with a vector of length 2,
  // t0 = 0 and t1 = 3 give a segment 6 long. t0 > t1 gives the reversed segment.
  return LineSegment{basis->origin + basis->vector * t0, basis->origin + basis->vector * t1};
}

std::optional<ArcSegment> arc_through(Point3 p0, Point3 p1, Point3 p2) noexcept {
  const Vector3 a = p1 - p0;
  const Vector3 b = p2 - p0;
  const Vector3 n = a.cross(b);
  const double n_len = n.norm();
  // n_len is twice the triangle's area, so collinear or coincident points stop here, before the
  // divisions by n. The negated test also catches NaN.
  if (!(n_len > 1e-12)) return std::nullopt;
  // Circumcentre in the plane of the three points.
  const Vector3 offset = (b.cross(n) * a.norm_squared() + n.cross(a) * b.norm_squared()) / (2.0 * n.norm_squared());
  const Point3 c = p0 + offset;
  const double radius = (p0 - c).norm();
  if (!(radius > 0.0) || !std::isfinite(radius)) return std::nullopt;
  ArcSegment arc;
  arc.center = c;
  arc.radius = radius;
  arc.normal = n / n_len;
  arc.x_axis = (p0 - c) / radius;
  arc.start_angle = 0.0;
  const Vector3 y = arc.normal.cross(arc.x_axis);
  auto angle = [&](Point3 p) {
    const Vector3 d = p - c;
    return reduce_positive(std::atan2(d.dot(y), d.dot(arc.x_axis)));
  };
  const double a1 = angle(p1);
  const double a2 = angle(p2);
  // The normal comes from a x b, so the points run counter-clockwise around it and, rounding
  // aside, a1 <= a2: (1,0), (0,1), (-1,0) give the angles 0, π/2, π and a sweep of π.
  arc.sweep = a1 <= a2 ? a2 : a2 - kTwoPi;
  return arc;
}

Result<std::optional<std::vector<double>>> parent_piece_spans(const core::DecodedEntity& parent,
                                                              const Segments& segments, core::EntityDecoder& decoder) {
  using Out = std::optional<std::vector<double>>;
  if (parent.ifc_type.kind() == Kind::IfcPolyline) return Out(std::vector<double>(segments.size(), 1.0));
  // An empty optional means that no spans can be given, which is not an error. Past this line
  // there is exactly one segment, so front() is valid.
  if (parent.ifc_type.kind() != Kind::IfcTrimmedCurve || segments.size() != 1) return Out{};
  auto basis = curve_source::resolve(parent.get(0), decoder);
  if (!basis) return std::unexpected(std::move(basis.error()));
  if (const auto* arc = std::get_if<ArcSegment>(&segments.front())) {
    if (basis->ifc_type.kind() != Kind::IfcCircle) return Out{};
    const double f = decoder.plane_angle_to_radians();
    if (!std::isfinite(f) || !(f > 0.0)) return Out{};
    // Dividing by the radians per angle unit returns to the parent's unit: a sweep of π/2 with f =
    // π/180 gives 90. The direction is dropped.
    return Out(std::vector<double>{std::fabs(arc->sweep) / f});
  }
  const auto& l = std::get<LineSegment>(segments.front());
  if (basis->ifc_type.kind() != Kind::IfcLine) return Out{};
  auto line_basis = curve_source::line_basis(*basis, decoder);
  if (!line_basis) return std::unexpected(std::move(line_basis.error()));
  const double v = line_basis->vector.norm();
  if (!(v > 1e-12)) return Out{};
  // This inverts line(): a segment 6 long on a vector of length 2 spans 3.
  return Out(std::vector<double>{(l.end - l.start).norm() / v});
}

}  // namespace korvo::geometry::analytic
