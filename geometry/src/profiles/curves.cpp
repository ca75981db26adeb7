// The curve samplers of the profile front end: any curve that bounds a profile as 2D points, and
// the general sampler that turns any supported curve into 3D points.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "profiles/outline.hpp"
#include "processors/advanced_face/curves.hpp"
#include "profiles/profile_processor.hpp"
#include "trimmed_curve/trimmed_curve.hpp"

namespace korvo::geometry {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// The depth and visit guard every curve request passes through.
Result<void> guard(std::uint32_t depth, std::uint32_t& budget) {
  if (depth > ProfileProcessor::kMaxCurveDepth) {
    return fail(fmt::format("Curve nesting depth {} exceeds limit {}", depth, ProfileProcessor::kMaxCurveDepth));
  }
  if (budget == 0) {
    return fail(fmt::format("Curve traversal exceeded {} nested curves", ProfileProcessor::kCurveBudget));
  }
  // The guard only takes from the budget and nothing is given back on return, so it bounds the
  // total number of curve visits across sibling branches, which the depth limit alone would not.
  --budget;
  return {};
}

std::span<const AttributeValue> attributes_of(const core::DecodedEntity& e) noexcept {
  if (!e.attributes) return {};
  return std::span<const AttributeValue>(*e.attributes);
}

// Places plane points in space at z = 0, for curve kinds that the 3D sampler hands to the 2D one.
std::vector<Point3> lifted(const std::vector<Point2>& points) {
  std::vector<Point3> out;
  out.reserve(points.size());
  for (const Point2& p : points) out.push_back({p.x, p.y, 0.0});
  return out;
}

}  // namespace

// B-spline curves use the sampler of advanced-face edges, so a curve sampled here and the same
// curve on a face edge give the same points, under the same degree and control-point caps. A curve
// over those caps (or with too few control points to span a segment) gives no points: a composite
// curve then joins its neighbours straight, as an edge does, and the capped flag reports the curve.
Result<std::vector<Point3>> ProfileProcessor::bspline_curve_points(const core::DecodedEntity& curve,
                                                                   core::EntityDecoder& decoder) {
  auto points = advanced_face::curves::sample_bspline_curve_polyline(curve, decoder, quality_);
  if (!points) return fail(fmt::format("Malformed {} #{}", curve.ifc_type.name(), curve.id));
  if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
  return std::move(*points);
}

// Charges n points to the allowance that the samplers share. A request equal to the rest passes
// and leaves 0; a larger one fails and also sets the rest to 0. With 10 left, asking for 12 fails,
// and so does asking for 1 afterwards.
Result<void> ProfileProcessor::spend_points(std::size_t n) {
  if (n > curve_point_allowance) {
    curve_point_allowance = 0;
    return fail(fmt::format("Curve sampling exceeded {} points", kCurvePointAllowance));
  }
  curve_point_allowance -= static_cast<std::uint32_t>(n);
  return {};
}

// Charges the length of the point list before process_polyline_3d builds the points, so an
// oversized list is refused first. Without a list nothing is charged, and process_polyline_3d
// decides the outcome.
Result<std::vector<Point3>> ProfileProcessor::spent_polyline(const core::DecodedEntity& polyline,
                                                            core::EntityDecoder& decoder) {
  if (polyline.size() > 0) {
    if (const auto* list = polyline.get(0)->as_list()) {
      if (auto spent = spend_points(list->size()); !spent) return std::unexpected(std::move(spent.error()));
    }
  }
  return process_polyline_3d(polyline, decoder);
}

// Takes the larger of two counts: 8 segments per quarter turn, and the count that keeps each chord
// within 5e-4 of the arc at the larger scaled radius. Levels 0 and 1 keep a quarter or a half of
// it, and the result is held to 2..128. For a quarter turn at scaled radius 1 the first count is
// 8; theta is about 0.0632, so the second is ceil(24.8) = 25. Level 1 gives round(12.5) = 13 and
// level 0 gives 6.
std::uint32_t ProfileProcessor::conic_arc_segment_count(double sweep, double a, double b,
                                                        core::EntityDecoder& decoder) const {
  // Converting a double outside the integer's range is undefined, so NaN and negative values
  // become 0 and anything from 1.8e19, just under 2^64, becomes the maximum.
  auto to_count = [](double x) -> std::uint64_t {
    if (!(x > 0.0)) return 0;  // negative or NaN
    if (x >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
  };
  const std::uint64_t nq = to_count(std::ceil(sweep / (std::numbers::pi / 2.0) * 8.0));
  std::uint64_t n = nq;
  const double u = decoder.length_unit_scale();
  const double rm = std::fmax(std::fabs(a), std::fabs(b)) * u;
  if (rm > 5e-4) {
    // A chord spanning theta bows away from a circle of radius r by r * (1 - cos(theta / 2));
    // solving for theta gives the step. Capping x at 0.5 limits theta to a third of a turn.
    const double x = std::min(0.5, std::max(1e-9, 5e-4 / rm));
    const double theta = 2.0 * std::acos(1.0 - x);
    if (theta > 1e-9) n = std::max(nq, to_count(std::ceil(sweep / theta)));
  }
  if (quality_.level() <= 1) {
    const double f = quality_.level() == 0 ? 0.25 : 0.5;
    n = to_count(std::round(static_cast<double>(n) * f));
  }
  // The lower bound keeps a zero sweep from giving a count of 0, which
  // process_trimmed_curve_with_depth divides by; the upper bound limits the work for huge radii.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 2, 128));
}

// Reads one trim list, which may hold a parameter, a point or both; a later item of the same kind
// replaces an earlier one. With both 90 and a point present, prefer_cartesian returns the point,
// otherwise 90. A lone value is returned whatever the preference.
Result<TrimSelect> ProfileProcessor::extract_trim_select(const AttributeValue* trim, bool prefer_cartesian,
                                                         core::EntityDecoder& decoder) {
  const auto* items = trim ? trim->as_list() : nullptr;
  if (items == nullptr || items->empty()) return TrimSelect{};
  bool has_parameter = false;
  double parameter = 0.0;
  std::optional<Point2> point;
  for (const AttributeValue& item : *items) {
    if (const auto* typed = item.get_if<core::attr::TypedValue>()) {
      const AttributeValue& inner = *typed->inner;
      if (typed->name == "IFCPARAMETERVALUE") {
        const auto k = inner.kind();
        if (k == AttributeValue::Kind::Integer || k == AttributeValue::Kind::Float) {
          has_parameter = true;
          parameter = *inner.as_float();
        } else if (k == AttributeValue::Kind::TypedValue && inner.as_float()) {
          has_parameter = true;
          parameter = *inner.as_float();
        } else {
          // A parameter wrapper without a number inside also discards a parameter read earlier in
          // the list.
          has_parameter = false;
        }
      } else if (const auto v = item.as_float()) {
        has_parameter = true;
        parameter = *v;
      }
      continue;
    }
    if (const auto id = item.as_entity_ref()) {
      auto p = decoder.point3(*id);
      if (!p) return std::unexpected(Error(std::move(p.error())));
      point = Point2{(*p)[0], (*p)[1]};
      continue;
    }
    if (item.kind() == AttributeValue::Kind::Integer || item.kind() == AttributeValue::Kind::Float) {
      has_parameter = true;
      parameter = *item.as_float();
    }
  }
  if (prefer_cartesian && point) return TrimSelect{*point};
  if (has_parameter) return TrimSelect{parameter};
  if (point) return TrimSelect{*point};
  return TrimSelect{};
}

// The 2D dispatcher: it charges one visit, then samples the curve or hands it on. Composite and
// trimmed curves get the same depth because they have no guard of their own; they add 1 when they
// come back here for a parent or basis curve.
Result<std::vector<Point2>> ProfileProcessor::process_curve_with_depth(const core::DecodedEntity& curve,
                                                                       core::EntityDecoder& decoder,
                                                                       std::uint32_t depth) {
  if (auto g = guard(depth, curve_budget); !g) return std::unexpected(std::move(g.error()));
  const Kind kind = curve.ifc_type.kind();
  switch (kind) {
    case Kind::IfcCircle:
    case Kind::IfcEllipse: {
      const double a = curve.get_float(1).value_or(1.0);
      const double b = kind == Kind::IfcCircle ? a : curve.get_float(2).value_or(1.0);
      auto placement = get_placement_2d(attributes_of(curve), decoder);
      if (!placement) return std::unexpected(std::move(placement.error()));
      const std::uint32_t n = profiles::circle_segments(quality_);
      if (auto spent = spend_points(n); !spent) return std::unexpected(std::move(spent.error()));
      const double c = std::cos(placement->angle);
      const double s = std::sin(placement->angle);
      std::vector<Point2> out;
      out.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        // i stops at n - 1, so the ring is left open: with n = 8 the last point lies at 315
        // degrees and the first is not repeated.
        const double t = 2.0 * static_cast<double>(i) * std::numbers::pi / static_cast<double>(n);
        const double lx = a * std::cos(t);
        const double ly = b * std::sin(t);
        out.push_back({c * lx - s * ly + placement->origin.x, s * lx + c * ly + placement->origin.y});
      }
      return out;
    }
    case Kind::IfcLine: {
      auto basis = curve_source::mesh_line_basis(curve, decoder);
      if (!basis) return std::unexpected(std::move(basis.error()));
      if (auto spent = spend_points(2); !spent) return std::unexpected(std::move(spent.error()));
      // An untrimmed line has no ends, so it is drawn as one step of its vector from the origin.
      const Point3 q = basis->origin + basis->vector;
      return std::vector<Point2>{{basis->origin.x, basis->origin.y}, {q.x, q.y}};
    }
    case Kind::IfcPolyline: {
      auto points = spent_polyline(curve, decoder);
      if (!points) return std::unexpected(std::move(points.error()));
      std::vector<Point2> out;
      out.reserve(points->size());
      for (const Point3& p : *points) out.push_back({p.x, p.y});
      return out;
    }
    case Kind::IfcCompositeCurve:
    case Kind::Ifc2DCompositeCurve:
      return process_composite_curve_with_depth(curve, decoder, depth);
    case Kind::IfcIndexedPolyCurve:
      return process_indexed_polycurve(curve, decoder);
    case Kind::IfcTrimmedCurve:
      return process_trimmed_curve_with_depth(curve, decoder, depth);
    case Kind::IfcBSplineCurveWithKnots:
    case Kind::IfcRationalBSplineCurveWithKnots: {
      auto points = bspline_curve_points(curve, decoder);
      if (!points) return std::unexpected(std::move(points.error()));
      std::vector<Point2> out;
      out.reserve(points->size());
      for (const Point3& p : *points) out.push_back({p.x, p.y});
      return out;
    }
    default:
      return fail(fmt::format("Unsupported curve type: {}", curve.ifc_type.name()));
  }
}

// Joins the sampled parents of the segments in list order. An error in one segment fails the whole
// curve, while members that are not IfcCompositeCurveSegment are passed over.
Result<std::vector<Point2>> ProfileProcessor::process_composite_curve_with_depth(const core::DecodedEntity& curve,
                                                                                 core::EntityDecoder& decoder,
                                                                                 std::uint32_t depth) {
  if (curve.size() == 0) return fail("CompositeCurve missing Segments");
  if (const auto* list = curve.get(0)->as_list()) {
    if (auto spent = spend_points(list->size()); !spent) return std::unexpected(std::move(spent.error()));
  }
  auto members = decoder.resolve_ref_list(*curve.get(0));
  if (!members) return std::unexpected(Error(std::move(members.error())));
  std::vector<Point2> out;
  for (const core::DecodedEntity& member : *members) {
    if (member.ifc_type.kind() != Kind::IfcCompositeCurveSegment) continue;
    if (member.size() < 3) return fail("CompositeCurveSegment missing ParentCurve");
    auto parent = curve_source::resolve_or(member.get(2), decoder, "Failed to resolve ParentCurve");
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto points = process_curve_with_depth(*parent, decoder, depth + 1);
    if (!points) return points;
    // A parent that runs against the composite is turned round, so that its points follow the
    // composite's direction.
    if (curve_source::sense_is_false(member.get(1))) std::reverse(points->begin(), points->end());
    // These points were already charged while the parent was sampled; copying them is charged
    // again, so each level of nesting adds to the cost.
    if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
    for (const Point2& p : *points) {
      // Shared joints are stored once: (0,0),(1,0) followed by (1,0),(1,1) gives three points. The
      // comparison is exact and looks only at the last stored point, so a closing point equal to
      // the first stays.
      if (!out.empty() && out.back().x == p.x && out.back().y == p.y) continue;
      out.push_back(p);
    }
  }
  return out;
}

// Chooses by basis kind: lines go to the 3D line sampler and lose z, conics are sampled here as an
// arc, and other kinds return to the dispatcher one level deeper, so a chain of trimmed curves
// still meets the depth limit.
Result<std::vector<Point2>> ProfileProcessor::process_trimmed_curve_with_depth(const core::DecodedEntity& curve,
                                                                               core::EntityDecoder& decoder,
                                                                               std::uint32_t depth) {
  if (curve.size() == 0) return fail("TrimmedCurve missing BasisCurve");
  auto basis = curve_source::resolve_or(curve.get(0), decoder, "Failed to resolve BasisCurve");
  if (!basis) return std::unexpected(std::move(basis.error()));
  const bool prefer = trimmed_curve::prefers_cartesian(curve);
  TrimSelect trim1;
  TrimSelect trim2;
  if (curve.size() >= 2) {
    auto t = extract_trim_select(curve.get(1), prefer, decoder);
    if (!t) return std::unexpected(std::move(t.error()));
    trim1 = *t;
  }
  if (curve.size() >= 3) {
    auto t = extract_trim_select(curve.get(2), prefer, decoder);
    if (!t) return std::unexpected(std::move(t.error()));
    trim2 = *t;
  }
  const bool reversed = curve.size() >= 4 && curve_source::sense_is_false(curve.get(3));
  const Kind basis_kind = basis->ifc_type.kind();

  if (basis_kind == Kind::IfcLine) {
    auto ends = process_trimmed_line_3d(curve, *basis, decoder);
    if (!ends) return std::unexpected(std::move(ends.error()));
    if (auto spent = spend_points(ends->size()); !spent) return std::unexpected(std::move(spent.error()));
    std::vector<Point2> out;
    for (const Point3& p : *ends) out.push_back({p.x, p.y});
    return out;
  }
  if (basis_kind != Kind::IfcCircle && basis_kind != Kind::IfcEllipse) {
    return process_curve_with_depth(*basis, decoder, depth + 1);
  }

  // A conic arc in the plane of the conic's 2D placement.
  const double a = basis->get_float(1).value_or(1.0);
  const double b = basis_kind == Kind::IfcCircle ? a : basis->get_float(2).value_or(a);
  auto placement = get_placement_2d(attributes_of(*basis), decoder);
  if (!placement) return std::unexpected(std::move(placement.error()));
  const double k = decoder.plane_angle_to_radians();
  const double phi = placement->angle;
  const double hand = placement->handedness;
  const Point2 origin = placement->origin;
  // Parameters are scaled from the model's angle unit to radians. A point is moved into the
  // conic's local frame, then divided by the semi-axes, which gives the angle used by cos and sin
  // below rather than the polar angle. With a = 2, b = 1, hand 1 and the placement at zero, the
  // point (1.414, 0.707) gives 45 degrees, not 26.6. A trim holding neither uses the fallback: 0
  // for the start, a full turn for the end.
  auto angle_of = [&](const TrimSelect& t, double fallback) -> double {
    if (const auto* p = std::get_if<double>(&t)) return *p * k;
    if (const auto* q = std::get_if<Point2>(&t)) {
      const Point2 d = *q - origin;
      const double lx = d.x * std::cos(phi) + d.y * std::sin(phi);
      const double ly = (d.y * std::cos(phi) - d.x * std::sin(phi)) * hand;
      return std::atan2(ly / b, lx / a);
    }
    return fallback;
  };
  const double start = angle_of(trim1, 0.0);
  double end = angle_of(trim2, kTwoPi);
  // The end may lie on the wrong side of the start, so one turn is added or removed to make the
  // sweep follow the sense flag. From 270 to 90 degrees forward becomes 270 to 450; from 0 to 90
  // reversed becomes 0 to -270.
  if (reversed && end > start) {
    end -= kTwoPi;
  } else if (!reversed && start > end) {
    end += kTwoPi;
  }
  const std::uint32_t count = conic_arc_segment_count(std::fabs(end - start), a, b, decoder);
  if (auto spent = spend_points(std::size_t{count} + 1); !spent) return std::unexpected(std::move(spent.error()));
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  std::vector<Point2> out;
  out.reserve(std::size_t{count} + 1);
  for (std::uint32_t i = 0; i <= count; ++i) {
    // The difference is signed, so a reversed arc already comes out in its own direction and needs
    // no reversal afterwards.
    const double angle = start + (static_cast<double>(i) / static_cast<double>(count)) * (end - start);
    const double lx = a * std::cos(angle);
    const double ly = b * std::sin(angle) * hand;
    out.push_back({c * lx - s * ly + origin.x, s * lx + c * ly + origin.y});
  }
  return out;
}

// The 3D dispatcher, entered by sample_curve at depth 0. Kinds with no spatial branch here go
// through the 2D code and are lifted to z = 0.
Result<std::vector<Point3>> ProfileProcessor::get_curve_points_with_depth(const core::DecodedEntity& curve,
                                                                          core::EntityDecoder& decoder,
                                                                          std::uint32_t depth) {
  if (auto g = guard(depth, curve_budget); !g) return std::unexpected(std::move(g.error()));
  const Kind kind = curve.ifc_type.kind();
  switch (kind) {
    case Kind::IfcCircle:
      return process_circle_3d(curve, decoder);
    case Kind::IfcCompositeCurve:
    case Kind::Ifc2DCompositeCurve:
      return process_composite_curve_3d_with_depth(curve, decoder, depth);
    case Kind::IfcGradientCurve: {
      // When attribute 2 refers to a curve, that curve is sampled in place of this one's own
      // segments; a null, derived or empty reference falls back to the segments.
      if (curve.size() > 2 && !curve.get(2)->is_null() && !curve.get(2)->is_derived()) {
        auto base = decoder.resolve_ref(*curve.get(2));
        if (!base) return std::unexpected(Error(std::move(base.error())));
        if (*base) return get_curve_points_with_depth(**base, decoder, depth + 1);
      }
      return process_composite_curve_3d_with_depth(curve, decoder, depth);
    }
    case Kind::IfcIndexedPolyCurve:
      return process_indexed_polycurve_3d(curve, decoder);
    case Kind::IfcLine: {
      auto points = get_line_points_3d(curve, decoder, 0.0, 1.0);
      if (!points) return points;
      if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
      return points;
    }
    case Kind::IfcPolyline:
      return spent_polyline(curve, decoder);
    case Kind::IfcBSplineCurveWithKnots:
    case Kind::IfcRationalBSplineCurveWithKnots:
      return bspline_curve_points(curve, decoder);
    case Kind::IfcTrimmedCurve: {
      if (const auto id = curve.size() > 0 ? curve.get(0)->as_entity_ref() : std::nullopt) {
        auto basis = decoder.decode_by_id(*id);
        // An id the decoder does not know is not fatal here: control drops to the flat path below,
        // which resolves the basis again with its own error text. Other decoding errors are
        // returned at once.
        if (!basis && !curve_source::is_unknown_id(basis.error(), *id)) {
          return std::unexpected(Error(std::move(basis.error())));
        }
        if (basis) {
          const Kind bk = basis->ifc_type.kind();
          if (bk == Kind::IfcCircle || bk == Kind::IfcEllipse) return process_trimmed_conic_3d(curve, *basis, decoder);
          if (bk == Kind::IfcLine) {
            auto points = process_trimmed_line_3d(curve, *basis, decoder);
            if (!points) return points;
            if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
            return points;
          }
        }
      }
      auto flat = process_trimmed_curve_with_depth(curve, decoder, depth);
      if (!flat) return std::unexpected(std::move(flat.error()));
      return lifted(*flat);
    }
    default: {
      // The guard runs again here at the same depth, so a kind such as IfcEllipse costs two visits
      // from curve_budget.
      auto flat = process_curve_with_depth(curve, decoder, depth);
      if (!flat) return std::unexpected(std::move(flat.error()));
      return lifted(*flat);
    }
  }
}

}  // namespace korvo::geometry
