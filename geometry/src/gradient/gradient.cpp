/*
 * Builds a vertical profile from a curve's segments and evaluates height and slope along it.
 * from_curve reads and checks each decoded segment, sorts them by start distance and rejects the
 * whole profile if one is unusable. at then searches that order, so the segments must stay sorted.
 * A segment with a successor gets its shape from the successor's start and gradient, while the
 * last one relies on its own radius and length.
 */
#include "gradient/gradient.hpp"

#include <algorithm>
#include <cmath>

#include "curve_segment/curve_segment.hpp"
#include "korvo/core/decoder.hpp"

namespace korvo::geometry::gradient {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

std::optional<double> finite_number(const AttributeValue* v) noexcept {
  if (v == nullptr) return std::nullopt;
  const auto x = v->as_float();
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// Exactly n finite numbers, or nothing.
std::optional<std::vector<double>> numbers(const AttributeValue* v) {
  const auto* list = v ? v->as_list() : nullptr;
  if (list == nullptr) return std::nullopt;
  std::vector<double> out;
  for (const AttributeValue& item : *list) {
    const auto x = finite_number(&item);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

// The coefficients are checked but not kept: at rebuilds the parabola from the gradients at both
// ends.
bool polynomial_ok(const core::DecodedEntity& parent) {
  if (parent.size() < 3) return false;
  const auto xs = numbers(parent.get(1));
  if (!xs || xs->size() != 2 || !(std::fabs((*xs)[1]) > 1e-12)) return false;
  const auto ys = numbers(parent.get(2));
  return ys && (ys->size() == 2 || ys->size() == 3);
}

// One segment, or nothing when it is unusable.
std::optional<Segment> read_segment(const core::DecodedEntity& seg, core::EntityDecoder& decoder) {
  if (seg.ifc_type.kind() != Kind::IfcCurveSegment || seg.size() < 2) return std::nullopt;
  const auto placement_id = seg.get(1)->as_entity_ref();
  if (!placement_id) return std::nullopt;
  auto placement = decoder.decode_by_id(*placement_id);
  if (!placement || placement->ifc_type.kind() != Kind::IfcAxis2Placement2D) return std::nullopt;
  auto location = decoder.point3_at(*placement, 0);
  if (!location || !*location) return std::nullopt;
  const double x = (**location)[0];
  const double y = (**location)[1];
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // An empty outer result rejects the segment, whereas an empty inner one means no direction was
  // given and leaves the gradient at 0.
  auto ref = decoder.direction3_at(*placement, 1);
  if (!ref) return std::nullopt;
  double g = 0.0;
  if (*ref) {
    const double rx = (**ref)[0];
    const double ry = (**ref)[1];
    // A vertical direction has no finite gradient. The negated comparison also rejects a NaN rx.
    if (!(std::fabs(rx) >= 1e-12) || !std::isfinite(ry)) return std::nullopt;
    g = ry / rx;
    if (!std::isfinite(g)) return std::nullopt;
  }
  // Attributes 3 and 4 are read below, so at least five must be present.
  if (seg.size() <= 4) return std::nullopt;
  const auto parent_id = seg.get(4)->as_entity_ref();
  if (!parent_id) return std::nullopt;
  auto parent = decoder.decode_by_id(*parent_id);
  if (!parent) return std::nullopt;

  Segment out;
  out.start_distance = x;
  out.elevation = y;
  out.gradient = g;
  switch (parent->ifc_type.kind()) {
    case Kind::IfcLine:
      out.kind = SegmentKind::Line;
      break;
    case Kind::IfcCircle: {
      const auto r = finite_number(parent->get(1));
      if (!r) return std::nullopt;
      out.kind = SegmentKind::Circle;
      out.radius = *r;
      break;
    }
    case Kind::IfcPolynomialCurve:
      if (!polynomial_ok(*parent)) return std::nullopt;
      out.kind = SegmentKind::Polynomial;
      break;
    default:
      return std::nullopt;
  }
  // On a circle a SegmentLength written as a parameter value is an angle.
  std::optional<double> length;
  // Converting an angle to a length needs a usable positive radius; otherwise the length must be a
  // plain finite number.
  if (out.kind == SegmentKind::Circle && *out.radius > 1e-12) {
    length = curve_segment::segment_measure(seg.get(3), curve_segment::Parent{curve_segment::CircleParent{*out.radius}},
                                            decoder);
  } else {
    length = finite_number(seg.get(3));
  }
  if (!length) return std::nullopt;
  out.length = *length;
  return out;
}

}  // namespace

std::optional<GradientProfile> GradientProfile::from_curve(const core::DecodedEntity& curve,
                                                           core::EntityDecoder& decoder) {
  const auto ids = curve.get_refs(0);
  if (!ids) return std::nullopt;
  GradientProfile out;
  for (const std::uint32_t id : *ids) {
    auto seg = decoder.decode_by_id(id);
    // A reference that decodes to nothing is skipped, unlike a decoded segment that cannot be
    // read, which voids the profile.
    if (!seg) continue;
    auto segment = read_segment(*seg, decoder);
    if (!segment) return std::nullopt;
    out.segments.push_back(*segment);
  }
  if (out.segments.empty()) return std::nullopt;
  std::stable_sort(out.segments.begin(), out.segments.end(), [](const Segment& a, const Segment& b) {
    return std::strong_order(a.start_distance, b.start_distance) < 0;
  });
  const Segment& last = out.segments.back();
  // A final parabola has no following gradient to bend towards. One of near-zero length is
  // accepted, and at treats it as a straight line.
  if (last.kind == SegmentKind::Polynomial && std::fabs(last.length) > 1e-9) return std::nullopt;
  return out;
}

Elevation GradientProfile::at(double s) const noexcept {
  if (segments.empty()) return {};
  const Segment& first = segments.front();
  // Stations count from the first segment, while the segments store absolute distances.
  const double d = s + first.start_distance;
  // At or before the start, the first gradient is extended backwards. This return also ensures
  // that upper_bound below cannot yield begin(), so subtracting 1 from the index does not wrap.
  if (d <= first.start_distance) return {first.elevation + first.gradient * s, first.gradient};
  // The last segment whose start distance is at most d.
  auto it = std::upper_bound(segments.begin(), segments.end(), d,
                             [](double v, const Segment& seg) { return v < seg.start_distance; });
  const std::size_t i = static_cast<std::size_t>(it - segments.begin()) - 1;
  const Segment& seg = segments[i];
  const double e = d - seg.start_distance;
  const double z0 = seg.elevation;
  const double g0 = seg.gradient;
  auto line = [&]() -> Elevation { return {z0 + g0 * e, g0}; };
  if (i + 1 < segments.size()) {
    const Segment& next = segments[i + 1];
    const double L = next.start_distance - seg.start_distance;
    // Avoids dividing by a vanishing span between two nearly coincident starts.
    if (L <= 1e-9) return {z0, g0};
    switch (seg.kind) {
      case SegmentKind::Polynomial: {
        // The gradient changes linearly over L. From 0.02 to -0.02 over 100, k is -0.0004; at e =
        // 50 the height is z0 + 1 - 0.5 and the gradient 0.
        const double k = (next.gradient - g0) / L;
        return {z0 + g0 * e + k * e * e / 2.0, g0 + k * e};
      }
      case SegmentKind::Circle: {
        const double a0 = std::atan(g0);
        const double a1 = std::atan(next.gradient);
        // Along an arc the sine of the slope angle grows linearly with horizontal distance, so the
        // end gradients and L fix a signed R; the stored radius is not used here. With g0 = 0,
        // next gradient 0.75 and L = 60, delta is 0.6 and R is 100; at e = 60 the height is z0 +
        // 20.
        const double delta = std::sin(a1) - std::sin(a0);
        // Equal end gradients would make R infinite, so the span is straight.
        if (std::fabs(delta) < 1e-12) return line();
        const double R = L / delta;
        // The clamp keeps rounding from pushing the sine past 1, which would make the square root
        // NaN.
        const double sb = std::clamp(std::sin(a0) + e / R, -1.0, 1.0);
        const double c = std::sqrt(1.0 - sb * sb);
        return {z0 - R * (c - std::cos(a0)), sb / c};
      }
      case SegmentKind::Line:
        return line();
    }
  }
  // A vanishing radius would divide by zero: such an arc is taken as straight.
  if (seg.kind == SegmentKind::Circle && seg.radius && std::fabs(*seg.radius) > 1e-12 &&
      std::fabs(seg.length) > 1e-9) {
    // The sign of the length picks the bend: positive curves upwards, negative downwards.
    const double R = std::copysign(std::fabs(*seg.radius), seg.length);
    const double a0 = std::atan(g0);
    // X is the arc's horizontal extent, since the arc length divided by R is the angle turned.
    // Radius 100 and length 50 from a level start turn 0.5 rad, so X is about 47.9.
    const double X = R * (std::sin(a0 + std::fabs(seg.length) / R) - std::sin(a0));
    // Past the arc's end the point stays at X, and the return below continues along the end
    // tangent. If X is NaN, e is used and the later e > X test is false, so no tangent is added.
    const double e1 = std::isnan(X) ? e : std::min(e, X);
    const double sb = std::clamp(std::sin(a0) + e1 / R, -1.0, 1.0);
    const double c = std::sqrt(1.0 - sb * sb);
    const double z1 = z0 + R * (std::cos(a0) - c);
    const double g1 = sb / c;
    return {e > X ? z1 + (e - X) * g1 : z1, g1};
  }
  // The last segment runs on at its start gradient without regard to its length.
  return line();
}

}  // namespace korvo::geometry::gradient
