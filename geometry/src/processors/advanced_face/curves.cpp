/*
 * Reads B-spline curves into plain data and samples them, and supplies small readers for points,
 * trim parameters, vertices and optional references. Parsing tells a curve that is Unusable, which
 * the samplers answer with an empty list or the start point, from one that is Malformed, for which
 * they return no value. A parsed curve has more control points and more knots than its degree, and
 * sample_between relies on this when it indexes the knots. That function yields the start and
 * interior points; the whole-curve sampler then adds the end, while the edge sampler leaves it to
 * its caller.
 */
#include "processors/advanced_face/curves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"
#include "processors/advanced_face/bspline.hpp"

namespace korvo::geometry::advanced_face::curves {

namespace {

// Compares without regard to ASCII case. The length test comes first because the loop indexes both
// strings by the size of the first.
bool upper_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Point3> read_point(core::EntityDecoder& decoder, std::uint32_t id) {
  auto p = decoder.point3(id);
  if (!p) return std::nullopt;
  return Point3{(*p)[0], (*p)[1], (*p)[2]};
}

// The size limits are tested before any control point is decoded, so an oversized curve costs
// little. The order of the tests also decides the outcome: a curve with an unreadable point is
// Malformed even if its knots would have made it Unusable.
ParsedCurve parse_bspline_curve(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  std::size_t degree = 3;
  if (const auto* attr = curve.get(0)) {
    // The conversion truncates and saturates: 3.9 becomes 3, a negative degree 0, and a huge one
    // ends above the limit below.
    if (const auto value = attr->as_float()) degree = bspline_parse::saturating_size(*value);
  }
  if (degree > kMaxCurveDegree) {
    // The flag is raised just where a limit refuses the curve, which sets this case apart from
    // other Unusable results.
    bspline::set_curve_capped(true);
    return Unusable{};
  }
  const auto* list = curve.size() >= 2 ? curve.get(1)->as_list() : nullptr;
  if (!list) return Unusable{};
  if (list->size() > kMaxControlPoints) {
    bspline::set_curve_capped(true);
    return Unusable{};
  }
  BSplineCurve out;
  out.degree = degree;
  out.control_points.reserve(list->size());
  for (const auto& entry : *list) {
    const auto id = entry.as_entity_ref();
    if (!id) return Malformed{};
    const auto p = read_point(decoder, *id);
    if (!p) return Malformed{};
    out.control_points.push_back(*p);
  }
  if (curve.ifc_type == core::IfcType::IfcRationalBSplineCurveWithKnots) {
    // Comes after the points because the number of weights must equal the number of points read.
    out.weights = parse_curve_weights(curve, out.control_points.size());
    if (!out.weights) return Malformed{};
  }
  // A curve of degree p needs at least p + 1 control points, so a cubic needs 4.
  if (out.control_points.size() <= degree) return Unusable{};
  auto knots = parse_curve_knots(curve);
  if (std::holds_alternative<Malformed>(knots)) return Malformed{};
  if (std::holds_alternative<Unusable>(knots)) return Unusable{};
  auto& k = std::get<CurveKnots>(knots);
  // Values 0 and 1 with multiplicities 4 and 4 become 0, 0, 0, 0, 1, 1, 1, 1. A vector that would
  // be too long comes back empty and is refused by the next test.
  out.knots = bspline_parse::expand_knots(k.values, k.multiplicities);
  // Keeps both knots[degree] and knots[size - 1 - degree] in range for the samplers.
  if (out.knots.size() <= degree) return Unusable{};
  return out;
}

std::variant<CurveKnots, Unusable, Malformed> parse_curve_knots(const core::DecodedEntity& curve) {
  if (curve.size() < 6) return Unusable{};
  // A pair counts when both attributes are lists of the same non-zero length, so each multiplicity
  // has its knot value.
  const auto pair_at = [&](std::size_t i) -> std::pair<const std::vector<core::AttributeValue>*,
                                                       const std::vector<core::AttributeValue>*> {
    const auto* a = curve.get(i) ? curve.get(i)->as_list() : nullptr;
    const auto* b = curve.get(i + 1) ? curve.get(i + 1)->as_list() : nullptr;
    if (a && b && a->size() == b->size() && !a->empty()) return {a, b};
    return {nullptr, nullptr};
  };
  // Multiplicities and values are looked for at 5 and 6 first, then one place later.
  auto [mults, values] = pair_at(5);
  if (!mults && curve.size() > 7) std::tie(mults, values) = pair_at(6);
  if (!mults) return Unusable{};
  CurveKnots out;
  for (const auto& m : *mults) {
    const auto v = m.as_int();
    if (!v) return Malformed{};
    out.multiplicities.push_back(*v);
  }
  for (const auto& k : *values) {
    const auto v = k.as_float();
    if (!v) return Malformed{};
    out.values.push_back(*v);
  }
  return out;
}

std::optional<std::vector<double>> parse_curve_weights(const core::DecodedEntity& curve, std::size_t control_points) {
  const auto* list = curve.size() > 8 ? curve.get(8)->as_list() : nullptr;
  if (!list) return std::nullopt;
  std::vector<double> weights;
  weights.reserve(list->size());
  for (const auto& entry : *list) {
    const auto w = entry.as_float();
    // A positive finite weight keeps the rational sum from cancelling to zero through mixed signs.
    if (!w || !std::isfinite(*w) || !(*w > 0.0)) return std::nullopt;
    weights.push_back(*w);
  }
  if (weights.size() != control_points) return std::nullopt;
  return weights;
}

Polyline sample_between(const BSplineCurve& curve, const Point3& start, bool forward,
                        const std::optional<TrimRange>& trim, TessellationQuality quality) {
  const std::size_t p = curve.degree;
  const std::size_t len = curve.knots.size();
  // The curve is defined between these two knots. For degree 3 and the 8 knots 0, 0, 0, 0, 1, 1,
  // 1, 1 they are entries 3 and 4, giving 0 to 1.
  double v = curve.knots[p];
  double w = curve.knots[len - 1 - p];
  if (trim) {
    // NaN marks a bound not found yet. Taking the smaller and larger value makes the order of the
    // trims irrelevant, as the forward flag alone sets the direction.
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = lo;
    for (const double t : {trim->first, trim->second}) {
      if (std::isnan(t)) continue;
      lo = std::isnan(lo) ? t : std::min(lo, t);
      hi = std::isnan(hi) ? t : std::max(hi, t);
    }
    const double tv = std::isnan(lo) ? v : std::max(v, lo);
    const double tw = std::isnan(hi) ? w : std::min(w, hi);
    // Trims 0.8 and 0.2 on the range 0 to 1 leave 0.2 to 0.8. Trims 2 and 3 would leave 2 to 1,
    // which is not a positive width, so the full range stays.
    if (tw - tv > 1e-12) {
      v = tv;
      w = tw;
    }
  }
  const std::size_t n = curve.control_points.size();
  // Doubled in 64 bits and then capped, so a large count cannot wrap round in the 32-bit argument.
  const std::uint64_t base = 2ULL * n;
  const std::uint32_t c = tessellation::scale_segments(
      base > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(base),
      4, 16, quality);
  Polyline out;
  out.reserve(c + 1);
  out.push_back(start);
  const std::vector<double>* weights = curve.weights ? &*curve.weights : nullptr;
  for (std::uint32_t i = 1; i < c; ++i) {
    const double t = (static_cast<double>(i) / static_cast<double>(c)) * (w - v);
    // With 4 steps over 0 to 1, forward visits 0.25, 0.5, 0.75 and backward visits them in
    // reverse.
    double u = forward ? v + t : w - t;
    u = std::min(u, w - 1e-6);
    // Applied after the upper clamp on purpose of order: in a range narrower than 1e-6 the upper
    // clamp falls below v, and this brings u back to v.
    u = std::max(u, v);
    const Point3 point = bspline::evaluate_bspline_curve(p, curve.control_points, weights, u, curve.knots);
    // Drops a sample closer than 1e-6 to the last point kept, the given start included, so no
    // near-zero segments arise between them.
    if ((point - out.back()).norm_squared() < 1e-12) continue;
    out.push_back(point);
  }
  return out;
}

std::optional<Polyline> sample_bspline_curve_polyline(const core::DecodedEntity& curve, core::EntityDecoder& decoder,
                                                      TessellationQuality quality) {
  auto parsed = parse_bspline_curve(curve, decoder);
  if (std::holds_alternative<Malformed>(parsed)) return std::nullopt;
  if (std::holds_alternative<Unusable>(parsed)) return Polyline{};
  const auto& c = std::get<BSplineCurve>(parsed);
  const std::vector<double>* weights = c.weights ? &*c.weights : nullptr;
  // sample_between takes its start from outside, so the curve is evaluated at its first usable
  // knot to supply it.
  const Point3 p0 = bspline::evaluate_bspline_curve(c.degree, c.control_points, weights, c.knots[c.degree], c.knots);
  Polyline out = sample_between(c, p0, true, std::nullopt, quality);
  const Point3 p1 =
      bspline::evaluate_bspline_curve(c.degree, c.control_points, weights, c.knots[c.knots.size() - 1 - c.degree], c.knots);
  // The end is added unless it lies within 1e-9 of the last sample, which avoids a doubled final
  // point.
  if (out.empty() || !((p1 - out.back()).norm_squared() < 1e-18)) out.push_back(p1);
  return out;
}

std::optional<Polyline> sample_bspline_edge_curve_range(const core::DecodedEntity& curve, const Point3& start,
                                                        bool forward, const std::optional<TrimRange>& trim,
                                                        core::EntityDecoder& decoder, TessellationQuality quality) {
  auto parsed = parse_bspline_curve(curve, decoder);
  if (std::holds_alternative<Malformed>(parsed)) return std::nullopt;
  if (std::holds_alternative<Unusable>(parsed)) return Polyline{start};
  return sample_between(std::get<BSplineCurve>(parsed), start, forward, trim, quality);
}

// The last number in the list wins, and entity references are passed over, so a list holding a
// point and a parameter gives the parameter.
std::optional<double> read_trim_parameter(const core::AttributeValue& trim) {
  const auto* list = trim.as_list();
  if (!list) return std::nullopt;
  std::optional<double> found;
  for (const auto& item : *list) {
    if (const auto* i = item.get_if<core::attr::Integer>()) {
      found = static_cast<double>(i->value);
    } else if (const auto* f = item.get_if<core::attr::Float>()) {
      found = f->value;
    } else if (const auto* typed = item.get_if<core::attr::TypedValue>()) {
      const core::AttributeValue& inner = *typed->inner;
      if (upper_equals(typed->name, "IFCPARAMETERVALUE")) {
        if (const auto* ii = inner.get_if<core::attr::Integer>()) {
          found = static_cast<double>(ii->value);
        } else if (const auto* ff = inner.get_if<core::attr::Float>()) {
          found = ff->value;
        } else if (inner.get_if<core::attr::TypedValue>()) {
          found = inner.as_float();
        } else {
          // A parameter value without a number inside clears what was found earlier; other typed
          // values leave it alone when they hold none.
          found.reset();
        }
      } else if (const auto value = inner.as_float()) {
        found = value;
      }
    }
  }
  return found;
}

std::optional<TrimRange> trim_parameter_range(const core::DecodedEntity& trimmed) {
  if (trimmed.size() < 3) return std::nullopt;
  const auto t1 = read_trim_parameter(*trimmed.get(1));
  const auto t2 = read_trim_parameter(*trimmed.get(2));
  // Both parameters are needed; with one missing the caller gets no range and samples the full
  // knot range.
  if (!t1 || !t2) return std::nullopt;
  return TrimRange{*t1, *t2};
}

std::optional<Point3> extract_vertex_coords(const core::DecodedEntity& vertex, core::EntityDecoder& decoder) {
  if (vertex.size() < 1) return std::nullopt;
  const auto id = vertex.get(0)->as_entity_ref();
  if (!id) return std::nullopt;
  auto point = decoder.decode_by_id(*id);
  if (!point) return std::nullopt;
  return read_point(decoder, point->id);
}

// Keeps a reference that is not there apart from one that is there but does not decode, so the
// caller can treat the two differently.
Presence resolve_present(const core::AttributeValue* value, core::EntityDecoder& decoder) {
  if (!value) return Absent{};
  const auto id = value->as_entity_ref();
  if (!id) return Absent{};
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return Failed{};
  return std::move(*entity);
}

}  // namespace korvo::geometry::advanced_face::curves
