/*
 * Turns a trimmed circle or line into one exact primitive: an arc with a signed sweep, or a
 * segment. The sense and the trim preference are read first, then the basis is decoded and both
 * trims are resolved against it. The mode decides how strictly trims are read and what a missing
 * one means: Analytic leaves the result empty, the two mesh modes put a default in its place.
 */
#include "trimmed_curve/trimmed_curve.hpp"

#include <cmath>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::trimmed_curve {

using Kind = core::IfcType::Kind;
using curve_source::TrimPolicy;

namespace {

constexpr double kTwoPi = 6.283185307179586;

const core::AttributeValue* attribute(const core::DecodedEntity& e, std::size_t i) noexcept { return e.get(i); }

}  // namespace

Sense read_sense(const core::DecodedEntity& curve) noexcept {
  if (curve.size() < 4) return Sense::Unknown;
  const auto e = curve_source::enum_through(curve.get(3));
  if (!e) return Sense::Unknown;
  if (*e == "T" || *e == "TRUE") return Sense::True;
  if (*e == "F" || *e == "FALSE") return Sense::False;
  return Sense::Unknown;
}

bool prefers_cartesian(const core::DecodedEntity& curve) noexcept {
  if (curve.size() < 5) return false;
  const auto e = curve_source::enum_through(curve.get(4));
  return e && *e == "CARTESIAN";
}

Result<void> decode_trimmed_primitive(const core::DecodedEntity& curve, const core::DecodedEntity& basis,
                                      core::EntityDecoder& decoder, TrimmedDecodeMode mode,
                                      std::optional<TrimmedPrimitive>& primitive) {
  // Cleared first, so an early return cannot leave the primitive of an earlier call behind.
  primitive.reset();
  const bool prefer = prefers_cartesian(curve);
  const Sense sense = read_sense(curve);
  const TrimPolicy policy = mode == TrimmedDecodeMode::Analytic ? TrimPolicy::Strict
                            : mode == TrimmedDecodeMode::Mesh   ? TrimPolicy::Lenient
                                                                : TrimPolicy::FastPoint;
  const core::AttributeValue* trim1 = attribute(curve, 1);
  const core::AttributeValue* trim2 = attribute(curve, 2);
  const bool analytic = mode == TrimmedDecodeMode::Analytic;

  if (basis.ifc_type.kind() == Kind::IfcCircle) {
    auto circle = curve_source::circle_basis(basis, decoder);
    if (!circle) return std::unexpected(std::move(circle.error()));
    auto t1 = curve_source::trim_angle(trim1, circle->center, circle->x_axis, circle->y_axis, prefer, policy, decoder);
    if (!t1) return std::unexpected(std::move(t1.error()));
    auto t2 = curve_source::trim_angle(trim2, circle->center, circle->x_axis, circle->y_axis, prefer, policy, decoder);
    if (!t2) return std::unexpected(std::move(t2.error()));
    double start = 0.0;
    double sweep = 0.0;
    if (analytic) {
      if (!*t1 || !*t2) return {};
      // fmod keeps the sign of its dividend, so a negative remainder is lifted into [0, 2π). A
      // False sense then moves it to [-2π, 0): trims 0 and π/2 sweep π/2 forward but -3π/2
      // backward. Unknown counts as forward.
      double d = std::fmod(**t2 - **t1, kTwoPi);
      if (d < 0.0) d += kTwoPi;
      if (sense == Sense::False) d -= kTwoPi;
      // Coincident trims mean a full turn, not an empty arc.
      if (std::fabs(d) < 1e-12) d = sense == Sense::False ? -kTwoPi : kTwoPi;
      start = **t1;
      sweep = d;
    } else {
      start = t1->value_or(0.0);
      double end = t2->value_or(kTwoPi);
      // At most one turn is added or taken off: start 6 and end 1 sweep about 1.28; with False,
      // start 1 and end 6 sweep about -1.28.
      if (sense != Sense::False) {
        if (start > end) end += kTwoPi;
      } else if (end > start) {
        end -= kTwoPi;
      }
      sweep = end - start;
    }
    primitive = ArcPrimitive{circle->center, circle->normal, circle->x_axis, circle->y_axis, circle->radius, start,
                             sweep};
    return {};
  }

  if (basis.ifc_type.kind() == Kind::IfcLine) {
    auto line = analytic ? curve_source::line_basis(basis, decoder) : curve_source::mesh_line_basis(basis, decoder);
    if (!line) return std::unexpected(std::move(line.error()));
    auto p1 = curve_source::trim_point(trim1, line->origin, line->vector, prefer, policy, decoder);
    if (!p1) return std::unexpected(std::move(p1.error()));
    auto p2 = curve_source::trim_point(trim2, line->origin, line->vector, prefer, policy, decoder);
    if (!p2) return std::unexpected(std::move(p2.error()));
    if (analytic) {
      if (!*p1 || !*p2) return {};
      primitive = LinePrimitive{**p1, **p2};
      return {};
    }
    // The defaults are the line's points at parameters 0 and 1.
    primitive = LinePrimitive{p1->value_or(line->origin), p2->value_or(line->origin + line->vector)};
    return {};
  }
  return {};
}

}  // namespace korvo::geometry::trimmed_curve
