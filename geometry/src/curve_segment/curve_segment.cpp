/*
 * Samples one curve segment in a chain of steps that gives up with no result as soon as a needed
 * input is unusable. Placement and parent are decoded first, then start and length are read as arc
 * lengths, and the parent is evaluated along that range. Each sample is taken relative to the
 * start point, rotated and shifted into place. The parent reader's limits on radius and clothoid
 * constant protect the later divisions, and one Simpson integrator serves both single evaluations
 * and the running clothoid sum.
 */
#include "curve_segment/curve_segment.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::curve_segment {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

constexpr std::size_t kMaxIntervals = 4096;
// Even, so rounding an odd step count up to even cannot pass the cap.
constexpr double kMaxSimpsonSteps = 20000.0;

// Multiplying |a| by a keeps the sign: a = 10 gives 0.005 and a = -10 gives -0.005, which bends
// the curve the other way.
double clothoid_k(double a) noexcept { return 1.0 / (2.0 * std::fabs(a) * a); }

bool numeric(const AttributeValue& v) noexcept { return v.as_float().has_value(); }

// ceil(|d|·per_unit) clamped into [lo, hi] without converting a non-finite value to an integer.
std::size_t clamped_count(double d, double per_unit, double lo, double hi) noexcept {
  // A width of 2.3 at 4 per unit gives ceil(9.2) = 10. The bounds are tested while n is still a
  // double, because converting an out-of-range double to an integer is undefined.
  const double n = std::ceil(std::fabs(d) * per_unit);
  if (!(n >= lo)) return static_cast<std::size_t>(lo);  // NaN included
  if (n >= hi) return static_cast<std::size_t>(hi);
  return static_cast<std::size_t>(n);
}

}  // namespace

std::pair<double, double> clothoid_interval(double sa, double sb, double k) noexcept {
  const double d = sb - sa;
  // The interval may run backwards: a negative d makes h negative and flips the sign of both
  // integrals, as negative segment lengths need.
  if (d == 0.0 || !std::isfinite(d)) return {0.0, 0.0};
  std::size_t n = clamped_count(d, 4.0, 2.0, kMaxSimpsonSteps);
  // Simpson's rule works on pairs of steps. A width of 0.6 gives 3 steps, raised to 4, so h is
  // 0.15.
  if (n % 2 == 1) ++n;
  const double h = d / static_cast<double>(n);
  auto fc = [k](double t) { return std::cos(k * t * t); };
  auto fs = [k](double t) { return std::sin(k * t * t); };
  double sc = fc(sa) + fc(sb);
  double ss = fs(sa) + fs(sb);
  for (std::size_t i = 1; i < n; ++i) {
    const double t = sa + static_cast<double>(i) * h;
    // Interior points alternate between weights 4 and 2, starting and ending with 4; the two ends,
    // added above, have weight 1.
    const double w = i % 2 == 1 ? 4.0 : 2.0;
    sc += w * fc(t);
    ss += w * fs(t);
  }
  return {sc * h / 3.0, ss * h / 3.0};
}

Parent::Eval Parent::eval(double s) const noexcept {
  return std::visit(
      [s](const auto& p) -> Eval {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, LineParent>) {
          return {s, 0.0, 0.0};
        } else if constexpr (std::is_same_v<T, CircleParent>) {
          const double r = p.radius;
          // Arc length s is the angle s / r from the x axis, and the tangent is a quarter turn
          // ahead. With r = 2 and s = π the point is (0, 2) and the tangent angle π.
          return {r * std::cos(s / r), r * std::sin(s / r), s / r + std::numbers::pi / 2.0};
        } else {
          const double k = clothoid_k(p.constant);
          const auto [x, y] = clothoid_interval(0.0, s, k);
          return {x, y, k * s * s};
        }
      },
      kind);
}

std::optional<Parent> read_parent(const core::DecodedEntity& parent) {
  switch (parent.ifc_type.kind()) {
    case Kind::IfcLine:
      return Parent{LineParent{}};
    case Kind::IfcCircle: {
      const auto r = parent.get_float(1);
      // The negated comparison also rejects NaN, and the limit keeps s / r defined.
      if (!r || !(*r > 1e-12) || !std::isfinite(*r)) return std::nullopt;
      return Parent{CircleParent{*r}};
    }
    case Kind::IfcClothoid: {
      const auto a = parent.get_float(1);
      if (!a || !(std::fabs(*a) > 1e-12) || !std::isfinite(*a)) return std::nullopt;
      return Parent{ClothoidParent{*a}};
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> segment_measure(const AttributeValue* value, const Parent& parent,
                                      core::EntityDecoder& decoder) {
  if (value == nullptr) return std::nullopt;
  const auto v = value->as_float();
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const auto* circle = std::get_if<CircleParent>(&parent.kind);
  const auto* typed = value->get_if<core::attr::TypedValue>();
  if (circle != nullptr && typed != nullptr && typed->name == "IFCPARAMETERVALUE") {
    // With degrees as the unit, a parameter of 90 on a radius of 10 becomes 90 · π/180 · 10, about
    // 15.7.
    const double length = *v * decoder.plane_angle_to_radians() * circle->radius;
    if (!std::isfinite(length)) return std::nullopt;
    return length;
  }
  return *v;
}

std::optional<std::vector<Point3>> sample_curve_segment(const core::DecodedEntity& segment,
                                                        core::EntityDecoder& decoder) {
  // 1. The placement.
  if (segment.ifc_type.kind() != Kind::IfcCurveSegment || segment.size() < 2) return std::nullopt;
  const auto placement_id = segment.get(1)->as_entity_ref();
  if (!placement_id) return std::nullopt;
  auto placement = decoder.decode_by_id(*placement_id);
  if (!placement) return std::nullopt;
  const Kind pk = placement->ifc_type.kind();
  if (pk != Kind::IfcAxis2Placement2D && pk != Kind::IfcAxis2Placement3D) return std::nullopt;

  // 2. Location.
  if (placement->size() < 1) return std::nullopt;
  const auto location_id = placement->get(0)->as_entity_ref();
  if (!location_id) return std::nullopt;
  auto location = decoder.decode_by_id(*location_id);
  if (!location) return std::nullopt;
  const auto* coords = location->size() > 0 ? location->get(0)->as_list() : nullptr;
  // Only the first coordinate is required; a missing or non-numeric second or third reads as 0.
  if (coords == nullptr || coords->empty() || !numeric((*coords)[0])) return std::nullopt;
  const double X = *(*coords)[0].as_float();
  const double Y = coords->size() > 1 ? (*coords)[1].as_float().value_or(0.0) : 0.0;
  const double Z = coords->size() > 2 ? (*coords)[2].as_float().value_or(0.0) : 0.0;

  // 3. Reference angle.
  double psi = 0.0;
  // In the 3D placement attribute 1 is the Axis, so RefDirection comes one place later. Only its
  // first two ratios are used, so the turn is about the z axis.
  const std::size_t ref_index = pk == Kind::IfcAxis2Placement2D ? 1 : 2;
  if (const auto* ref = placement->get(ref_index)) {
    if (const auto ref_id = ref->as_entity_ref()) {
      if (auto direction = decoder.decode_by_id(*ref_id)) {
        const auto* ratios = direction->size() > 0 ? direction->get(0)->as_list() : nullptr;
        if (ratios == nullptr || ratios->empty() || !numeric((*ratios)[0])) return std::nullopt;
        const double dx = *(*ratios)[0].as_float();
        const double dy = ratios->size() > 1 ? (*ratios)[1].as_float().value_or(0.0) : 0.0;
        psi = std::atan2(dy, dx);
      }
    }
  }

  // 5. The parent (read before the measures: a circle turns parameter values into lengths).
  if (segment.size() < 5) return std::nullopt;
  const auto parent_id = segment.get(4)->as_entity_ref();
  if (!parent_id) return std::nullopt;
  auto parent_entity = decoder.decode_by_id(*parent_id);
  if (!parent_entity) return std::nullopt;
  const auto parent = read_parent(*parent_entity);
  if (!parent) return std::nullopt;

  // 4. Start and length.
  double s0 = 0.0;
  const AttributeValue* start = segment.get(2);
  // A start that holds no number means 0, but a number that cannot be used rejects the segment.
  if (start != nullptr && start->as_float()) {
    const auto v = segment_measure(start, *parent, decoder);
    if (!v) return std::nullopt;
    s0 = *v;
  }
  const auto length = segment_measure(segment.get(3), *parent, decoder);
  if (!length) return std::nullopt;
  const double L = *length;

  // 6. The turn that carries the parent's start tangent onto the reference direction.
  const Parent::Eval e0 = parent->eval(s0);
  // A negative length walks against the parent's tangent, hence the extra half turn. On a line
  // with psi = 0 and L = -5, phi is -π and the end offset of -5 lands at +5 along the reference
  // direction.
  const double phi = L >= 0.0 ? psi - e0.theta : psi - (e0.theta + std::numbers::pi);
  const double c = std::cos(phi);
  const double s = std::sin(phi);

  // 7. Interval count.
  const bool is_line = std::holds_alternative<LineParent>(parent->kind);
  // A line needs only its two ends. Curves get one interval per unit of length: 7.2 gives 8
  // intervals and 9 points.
  const std::size_t n = is_line ? 1 : clamped_count(L, 1.0, 1.0, static_cast<double>(kMaxIntervals));

  // 8. The points.
  std::vector<Point3> out;
  out.reserve(n + 1);
  const auto* clothoid = std::get_if<ClothoidParent>(&parent->kind);
  const double k = clothoid ? clothoid_k(clothoid->constant) : 0.0;
  double cx = e0.x;
  double cy = e0.y;
  double previous = s0;
  for (std::size_t i = 0; i <= n; ++i) {
    const double si = s0 + (static_cast<double>(i) / static_cast<double>(n)) * L;
    double xi = 0.0;
    double yi = 0.0;
    if (clothoid != nullptr) {
      if (i > 0) {
        // Only the stretch since the previous sample is integrated and added, so the work does not
        // restart from the origin at each point.
        const auto [dx, dy] = clothoid_interval(previous, si, k);
        cx += dx;
        cy += dy;
      }
      previous = si;
      xi = cx;
      yi = cy;
    } else {
      const Parent::Eval e = parent->eval(si);
      xi = e.x;
      yi = e.y;
    }
    // Subtracting the start point makes the first sample's offset zero, which puts it on the
    // placement location.
    const double u = xi - e0.x;
    const double v = yi - e0.y;
    out.push_back({X + u * c - v * s, Y + u * s + v * c, Z});
  }
  for (const Point3& p : out) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return std::nullopt;
  }
  return out;
}

}  // namespace korvo::geometry::curve_segment
