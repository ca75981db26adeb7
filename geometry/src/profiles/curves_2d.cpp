// Indexed poly curves (point lists with line and arc indices) sampled in the profile plane and in
// space.
#include "profiles/curves_2d.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "profiles/outline.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry {

using core::AttributeValue;

namespace profiles::curves_2d {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Brings an angle into [-pi, pi]. fmod leaves a value strictly within one turn of zero, so a
// single correction is enough; 3*pi/2 becomes -pi/2.
double wrap(double x) noexcept {
  double r = std::fmod(x, kTwoPi);
  if (r > kPi) r -= kTwoPi;
  if (r < -kPi) r += kTwoPi;
  return r;
}
}  // namespace

// Sorts one Segments item into arc or straight. Only a typed list whose name contains ARC is an
// arc; a bare list, or a typed single value seen as a list of one, is straight. Other items give
// nothing and callers skip them. The indices view the item's storage, so the item must outlive the
// result.
std::optional<IndexedSegment> indexed_segment(const AttributeValue& item) {
  if (const auto* list = item.as_list()) return IndexedSegment{false, *list};
  if (const auto* typed = item.get_if<core::attr::TypedValue>()) {
    const AttributeValue& inner = *typed->inner;
    if (const auto* list = inner.as_list()) {
      return IndexedSegment{typed->name.find("ARC") != std::string::npos, *list};
    }
    return IndexedSegment{false, std::span<const AttributeValue>(&inner, 1)};
  }
  return std::nullopt;
}

std::uint32_t arc_index_segments(double chord, double sagitta) noexcept {
  const double theta = chord > 1e-10 ? 4.0 * std::atan(2.0 * sagitta / chord) : 0.5;
  // Rounding noise in the estimate of an exact quarter turn must not add a segment.
  const double n = std::ceil(theta / (kPi / 2.0) * 8.0 - 1e-9);
  // The negated test also catches NaN, and the cap below keeps the conversion in range.
  if (!(n > 0.0)) return 0;
  if (n >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(n);
}

// Samples the circle through three points, from p1 by way of p2 to p3, as n + 1 points; n must not
// be 0. Shapes too flat for a usable circle come back as the three given points, so the result's
// size need not be n + 1.
std::vector<Point2> approximate_arc_3pt(Point2 p1, Point2 p2, Point2 p3, std::uint32_t n) {
  const double chord = (p3 - p1).norm();
  const double d = 2.0 * (p1.x * (p2.y - p3.y) + p2.x * (p3.y - p1.y) + p3.x * (p1.y - p2.y));
  // d is four times the signed triangle area and the divisor for the centre, so nearly collinear
  // or coincident points must leave before the division. The test scales with the chord squared,
  // with a floor for a tiny chord.
  if (std::max(chord * chord, 1e-10) * 1e-6 > std::fabs(d)) return {p1, p2, p3};
  const double s1 = p1.norm_squared();
  const double s2 = p2.norm_squared();
  const double s3 = p3.norm_squared();
  const Point2 c{(s1 * (p2.y - p3.y) + s2 * (p3.y - p1.y) + s3 * (p1.y - p2.y)) / d,
                 (s1 * (p3.x - p2.x) + s2 * (p1.x - p3.x) + s3 * (p2.x - p1.x)) / d};
  const double r = (p1 - c).norm();
  const double a0 = std::atan2(p1.y - c.y, p1.x - c.x);
  const double am = std::atan2(p2.y - c.y, p2.x - c.x);
  const double a1 = std::atan2(p3.y - c.y, p3.x - c.x);
  // e is the short way from start to end and m the short way from start to the middle point. If m
  // lies inside e the arc goes that way, otherwise the other way round: start 0, end 90 and middle
  // 45 degrees sweep 90, while middle 180 sweeps -270.
  const double e = wrap(a1 - a0);
  const double m = wrap(am - a0);
  double sweep = 0.0;
  if (e > 0.0) {
    sweep = (0.0 < m && m < e) ? e : e - kTwoPi;
  } else {
    sweep = (e < m && m < 0.0) ? e : e + kTwoPi;
  }
  // A bow so flat that its radius dwarfs the chord is drawn by its three points; a nearly full
  // circle has the same ratio and is sampled.
  if (r > 100.0 * chord && std::fabs(sweep) <= kPi) return {p1, p2, p3};
  std::vector<Point2> out;
  out.reserve(std::size_t{n} + 1);
  for (std::uint32_t i = 0; i <= n; ++i) {
    const double angle = a0 + (static_cast<double>(i) / static_cast<double>(n)) * sweep;
    out.push_back({c.x + r * std::cos(angle), c.y + r * std::sin(angle)});
  }
  return out;
}

}  // namespace profiles::curves_2d

namespace {

std::unexpected<Error> fail(const char* text) { return std::unexpected(Error::geometry(text)); }

// 1-based index values turned into 0-based indices; values that are not whole numbers of at least
// 1 are dropped.
void zero_based(std::span<const AttributeValue> values, std::vector<std::size_t>& out) {
  out.clear();
  for (const AttributeValue& v : values) {
    const auto k = v.kind();
    if (k != AttributeValue::Kind::Integer && k != AttributeValue::Kind::Float &&
        k != AttributeValue::Kind::TypedValue) {
      continue;
    }
    const auto x = v.as_float();
    // A dropped index shortens the list: 1, 2.5, 3 becomes 0, 2. An arc that loses an index this
    // way no longer has three, and the callers join its remaining points straight.
    if (!x || !std::isfinite(*x) || *x < 1.0 || *x != std::floor(*x)) continue;
    // Beyond any list the file can hold; kept out of range rather than converted.
    out.push_back(*x >= 1.8e19 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(*x) - 1);
  }
}

// Rounds half away from zero.
std::uint32_t scaled(std::uint32_t n, double factor) noexcept {
  return static_cast<std::uint32_t>(std::round(static_cast<double>(n) * factor));
}

// The Points attribute of an indexed poly curve, resolved.
Result<core::DecodedEntity> point_list(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  if (curve.size() == 0) return fail("IndexedPolyCurve missing Points");
  return curve_source::resolve_or(curve.get(0), decoder, "Failed to resolve Points list");
}

// The Segments items, nothing for "all points in order", or the error for another value.
Result<std::optional<std::span<const AttributeValue>>> segment_items(const core::DecodedEntity& curve) {
  using Out = std::optional<std::span<const AttributeValue>>;
  const AttributeValue* segments = curve.get(1);
  if (segments == nullptr || segments->is_null() || segments->is_derived()) return Out{};
  const auto* list = segments->as_list();
  if (list == nullptr) return fail("Expected segments list");
  return Out(std::span<const AttributeValue>(*list));
}

}  // namespace

// Loads the point list, then either returns it whole or builds the curve from the segments'
// indices. Rows and indices are both charged before use, so a small list that is indexed many
// times still runs into the allowance.
Result<std::vector<Point2>> ProfileProcessor::process_indexed_polycurve(const core::DecodedEntity& curve,
                                                                        core::EntityDecoder& decoder) {
  auto list = point_list(curve, decoder);
  if (!list) return std::unexpected(std::move(list.error()));
  if (list->size() == 0) return fail("CartesianPointList2D missing CoordList");
  const auto* rows = list->get(0)->as_list();
  if (rows == nullptr) return fail("Expected coordinate list");
  if (auto spent = spend_points(rows->size()); !spent) return std::unexpected(std::move(spent.error()));
  std::vector<Point2> points;
  points.reserve(rows->size());
  for (const AttributeValue& row : *rows) {
    const auto* values = row.as_list();
    if (values == nullptr || values->size() < 2) continue;
    const auto x = (*values)[0].as_float();
    const auto y = (*values)[1].as_float();
    if (!x || !y) continue;
    points.push_back({*x, *y});
  }
  // Checked before the segments are read, so both the early return of the whole list and the
  // indexed path work on admitted points.
  if (auto admitted = curve_source::admit_f32_range(std::span<const Point2>(points)); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  auto items = segment_items(curve);
  if (!items) return std::unexpected(std::move(items.error()));
  if (!*items) return points;

  std::vector<Point2> out;
  auto append = [&out](Point2 p) {
    if (!out.empty() && out.back().x == p.x && out.back().y == p.y) return;
    out.push_back(p);
  };
  std::vector<std::size_t> idx;
  for (const AttributeValue& item : **items) {
    const auto segment = profiles::curves_2d::indexed_segment(item);
    if (!segment) continue;
    if (auto spent = spend_points(segment->indices.size()); !spent) return std::unexpected(std::move(spent.error()));
    zero_based(segment->indices, idx);
    if (segment->is_arc && idx.size() == 3) {
      // An arc with one index out of range is dropped whole, whereas a straight segment below
      // loses just the bad index.
      if (idx[0] >= points.size() || idx[1] >= points.size() || idx[2] >= points.size()) continue;
      const Point2 p1 = points[idx[0]];
      const Point2 p2 = points[idx[1]];
      const Point2 p3 = points[idx[2]];
      // The distance from p2 to the chord's midpoint serves as the sagitta; it is exact when p2 is
      // the middle of the arc and an estimate otherwise.
      std::uint32_t n = profiles::curves_2d::arc_index_segments((p3 - p1).norm(), (p2 - (p1 + p3) * 0.5).norm());
      // Scaling comes before the clamp, so the floor of 4 holds at each level: a half circle gets
      // 16, then 8 at level 1 and 4 at level 0, while a quarter turn gets 8, then 4, then 2 raised
      // to 4.
      if (quality().level() == 1) n = scaled(n, 0.5);
      if (quality().level() == 0) n = scaled(n, 0.25);
      n = std::clamp<std::uint32_t>(n, 4, 16);
      const auto arc = profiles::curves_2d::approximate_arc_3pt(p1, p2, p3, n);
      if (auto spent = spend_points(arc.size()); !spent) return std::unexpected(std::move(spent.error()));
      for (const Point2& p : arc) append(p);
      continue;
    }
    for (const std::size_t i : idx) {
      if (i < points.size()) append(points[i]);
    }
  }
  return out;
}

// Spatial counterpart that accepts both 2D and 3D point lists. A row whose length does not match
// the list type fails the curve, which keeps point i equal to row i for the indices used later.
Result<std::vector<Point3>> ProfileProcessor::process_indexed_polycurve_3d(const core::DecodedEntity& curve,
                                                                           core::EntityDecoder& decoder) {
  auto list = point_list(curve, decoder);
  if (!list) return std::unexpected(std::move(list.error()));
  const auto* rows = list->size() > 0 ? list->get(0)->as_list() : nullptr;
  if (rows == nullptr) return fail("CartesianPointList missing CoordList");
  const std::string_view type = list->ifc_type.as_str();
  std::size_t width = 0;
  if (type == "IFCCARTESIANPOINTLIST2D") {
    width = 2;
  } else if (type == "IFCCARTESIANPOINTLIST3D") {
    width = 3;
  } else {
    return fail("Expected CartesianPointList2D or CartesianPointList3D");
  }
  if (auto spent = spend_points(rows->size()); !spent) return std::unexpected(std::move(spent.error()));
  std::vector<Point3> points;
  points.reserve(rows->size());
  for (const AttributeValue& row : *rows) {
    const auto* values = row.as_list();
    if (values == nullptr || values->size() != width) return fail("Invalid CartesianPointList row dimensions");
    auto p = curve_source::point_values(*values);
    if (!p) return std::unexpected(std::move(p.error()));
    points.push_back(*p);
  }
  auto items = segment_items(curve);
  if (!items) return std::unexpected(std::move(items.error()));
  if (!*items) return points;

  std::vector<Point3> out;
  auto append = [&out](Point3 p) {
    if (!out.empty()) {
      const Point3 q = out.back();
      // The tolerance applies to each axis, so neighbouring points that differ only by rounding
      // are stored once.
      if (std::fabs(q.x - p.x) <= 1e-9 && std::fabs(q.y - p.y) <= 1e-9 && std::fabs(q.z - p.z) <= 1e-9) return;
    }
    out.push_back(p);
  };
  std::vector<std::size_t> idx;
  for (const AttributeValue& item : **items) {
    const auto segment = profiles::curves_2d::indexed_segment(item);
    if (!segment) continue;
    if (auto spent = spend_points(segment->indices.size()); !spent) return std::unexpected(std::move(spent.error()));
    zero_based(segment->indices, idx);
    if (segment->is_arc && idx.size() == 3) {
      if (idx[0] >= points.size() || idx[1] >= points.size() || idx[2] >= points.size()) continue;
      const Point3 p1 = points[idx[0]];
      const Point3 p2 = points[idx[1]];
      const Point3 p3 = points[idx[2]];
      const std::uint32_t base =
          profiles::curves_2d::arc_index_segments((p3 - p1).norm(), (p2 - (p1 + p3) * 0.5).norm());
      const std::uint32_t n = tessellation::scale_segments(base, 4, 16, quality());
      const auto arc = profiles::approximate_arc_3pt_3d(p1, p2, p3, n);
      if (auto spent = spend_points(arc.size()); !spent) return std::unexpected(std::move(spent.error()));
      for (const Point3& p : arc) append(p);
      continue;
    }
    for (const std::size_t i : idx) {
      if (i < points.size()) append(points[i]);
    }
  }
  return out;
}

}  // namespace korvo::geometry
