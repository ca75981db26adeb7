// Grid placements: the intersection of two grid axes, moved by its offsets, turned towards a
// direction or a second intersection. The grid frame never tilts.
#include <cmath>

#include "alignment/curve_cache.hpp"
#include "korvo/core/decoder.hpp"
#include "placement/grid_linear.hpp"

namespace korvo::geometry::placement::grid {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

// Registers the refusal with the decoder and hands back the matching placement error, so callers
// can pass the result straight to std::unexpected. The value returned by refuse_malformed is
// dropped because the error built here also names the item that was lacking.
PlacementError missing(core::EntityDecoder& decoder, std::uint32_t id, std::string_view what) {
  (void)decoder.refuse_malformed(id);
  return PlacementError::Missing{id, what};
}

// Positive when b points to the left of a, zero when the two are parallel. The intersection uses
// it both as determinant and as numerator of the line parameter.
double cross(Vector2 a, Vector2 b) noexcept { return a.x * b.y - a.y * b.x; }

}  // namespace

// Reduces the axis curve to its chord in plan: first sampled point, direction to the last, z
// dropped, so bends in between have no effect. An error means decoding or sampling failed; an
// empty optional means the axis gives no usable line, which local_frame reports as an unresolvable
// intersection.
PlacementResult<std::optional<AxisLine>> grid_axis_line(const core::DecodedEntity& axis,
                                                        core::EntityDecoder& decoder) {
  using Out = std::optional<AxisLine>;
  auto curve = decoder.resolve_optional(axis, 1);
  if (!curve) return std::unexpected(PlacementError(std::move(curve.error())));
  if (!*curve) return Out{};
  auto points = placement::sampled(alignment_cache::sampled(**curve, decoder));
  if (!points) return std::unexpected(std::move(points.error()));
  if (!*points) return Out{};
  const std::vector<Point3>& p = (**points)->points;
  if (p.size() < 2 || !(**points)->admitted) return Out{};
  Vector2 d{p.back().x - p.front().x, p.back().y - p.front().y};
  // Written negated so that a NaN length is turned away together with a chord shorter than 1e-9,
  // such as that of a closed curve.
  if (!(d.norm() >= 1e-9)) return Out{};
  if (axis.size() > 2) {
    // Reversing keeps the same line but swaps its left side, and so the side to which an offset
    // moves it.
    if (const auto logical = axis.get(2)->as_logical(); logical && *logical == core::Logical::False) d = -d;
  }
  return Out(AxisLine{{p.front().x, p.front().y}, d});
}

// Absent offsets read as zeros, while nullopt stands for a list that cannot be used. Two values
// leave the elevation at 0: (1, 2) gives {1, 2, 0}.
std::optional<Offsets> grid_offsets(const core::DecodedEntity& intersection) {
  const AttributeValue* v = intersection.get(1);
  if (v == nullptr || v->is_null() || v->is_derived()) return Offsets{};
  const auto* list = v->as_list();
  if (list == nullptr || (list->size() != 2 && list->size() != 3)) return std::nullopt;
  double d[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto x = (*list)[i].as_float();
    if (!x || !std::isfinite(*x)) return std::nullopt;
    d[i] = *x;
  }
  return Offsets{d[0], d[1], d[2]};
}

// Shifts each line to its left, then intersects them. Example: origin (0,0) direction (10,0),
// origin (4,-5) direction (0,10), offsets (1,2,3). The shifted origins are (0,1) and (2,-5), denom
// is 100, t is 20/100, and the result is (2,1,3).
PlacementResult<std::optional<Point3>> grid_intersection_point(const core::DecodedEntity& intersection,
                                                               core::EntityDecoder& decoder) {
  using Out = std::optional<Point3>;
  if (intersection.size() == 0) return Out{};
  auto axes = decoder.resolve_ref_list(*intersection.get(0));
  if (!axes) return std::unexpected(PlacementError(std::move(axes.error())));
  if (axes->size() != 2 || (*axes)[0].ifc_type.kind() != Kind::IfcGridAxis ||
      (*axes)[1].ifc_type.kind() != Kind::IfcGridAxis) {
    return Out{};
  }
  auto line1 = grid_axis_line((*axes)[0], decoder);
  if (!line1) return std::unexpected(std::move(line1.error()));
  auto line2 = grid_axis_line((*axes)[1], decoder);
  if (!line2) return std::unexpected(std::move(line2.error()));
  if (!*line1 || !*line2) return Out{};
  const auto offsets = grid_offsets(intersection);
  if (!offsets) return Out{};
  const Vector2 v1 = (*line1)->direction;
  const Vector2 v2 = (*line2)->direction;
  const double denom = cross(v1, v2);
  // Directions are not normalised, so this threshold applies to the product of both chord lengths
  // and the sine of their angle.
  if (!(std::fabs(denom) >= 1e-9)) return Out{};
  auto left_normal = [](Vector2 v) {
    const double len = v.norm();
    return len < 1e-9 ? Vector2{0.0, 0.0} : Vector2{-v.y, v.x} / len;
  };
  const Point2 q1 = (*line1)->origin + left_normal(v1) * offsets->d1;
  const Point2 q2 = (*line2)->origin + left_normal(v2) * offsets->d2;
  const double t = cross(q2 - q1, v2) / denom;
  const Point2 p = q1 + v1 * t;
  return Out(Point3{p.x, p.y, offsets->d3});
}

PlacementResult<Matrix4> local_frame(const core::DecodedEntity& placement, const GridPlacementData& data,
                                     core::EntityDecoder& decoder) {
  if (!data.location) return std::unexpected(missing(decoder, placement.id, "PlacementLocation"));
  auto p = grid_intersection_point(*data.location, decoder);
  if (!p) return std::unexpected(std::move(p.error()));
  if (!*p) return std::unexpected(missing(decoder, placement.id, "a resolvable grid intersection"));
  const Point3 origin = **p;

  Vector2 x{1.0, 0.0};
  auto r = decoder.resolve_optional(placement, data.ref_direction_index);
  if (!r) return std::unexpected(PlacementError(std::move(r.error())));
  if (*r) {
    const core::DecodedEntity& ref = **r;
    Vector2 d;
    if (ref.ifc_type.kind() == Kind::IfcDirection) {
      auto dir = decoder.direction3(ref.id);
      if (!dir) return std::unexpected(PlacementError(std::move(dir.error())));
      d = {(*dir)[0], (*dir)[1]};
    } else if (ref.ifc_type.kind() == Kind::IfcVirtualGridIntersection) {
      auto q = grid_intersection_point(ref, decoder);
      if (!q) return std::unexpected(std::move(q.error()));
      if (!*q) return std::unexpected(missing(decoder, ref.id, "a resolvable grid intersection"));
      d = {(*q)->x - origin.x, (*q)->y - origin.y};
    } else {
      return std::unexpected(placement::unsupported(decoder, ref.id, ref.ifc_type));
    }
    // Tested before the length is taken, so that an infinite length below can only come from
    // overflow of finite components.
    if (!std::isfinite(d.x) || !std::isfinite(d.y)) {
      return std::unexpected(missing(decoder, ref.id, "a finite PlacementRefDirection"));
    }
    const double len = d.norm();
    // Dividing by the larger component first brings the vector into range: (1.5e308, 1.5e308)
    // becomes (1, 1) and then about (0.707, 0.707).
    if (std::isinf(len)) {
      const double m = std::fmax(std::fabs(d.x), std::fabs(d.y));
      x = d / m;
      x = x / x.norm();
    } else if (len >= 1e-9) {
      // A shorter direction, for instance towards a second intersection that coincides with the
      // origin, leaves x at (1, 0).
      x = d / len;
    }
  }
  Vector2 y{-x.y, x.x};
  y = y / y.norm();
  return Matrix4::from_columns({x.x, x.y, 0.0}, {y.x, y.y, 0.0}, {0.0, 0.0, 1.0}, origin);
}

}  // namespace korvo::geometry::placement::grid
