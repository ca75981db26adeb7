/*
 * Turns curve entities into point lists in two ways: along an edge between two given points, and
 * over a curve as a whole. The edge samplers read a placement into a frame, convert both end
 * points to angles in it, choose the sweep for the wanted direction and step through it, leaving
 * the end point to the caller. The whole-curve sampler branches on the type name and sends a
 * trimmed curve either to an edge sampler with its trim points or back into itself with the basis.
 * No value reports broken data, while an empty or one-point list is still a result that callers
 * here pass on or extend.
 */
#include "processors/advanced_face/conics.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/placement.hpp"

namespace korvo::geometry::advanced_face {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Changes a to z alone and leaves other bytes as they are, so the type comparisons below do not
// depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The attribute as a number above zero. Writing the test as a negated comparison also turns away
// NaN, so the radii are fit to divide by in the angle computation.
std::optional<double> positive_number(const core::DecodedEntity& e, std::size_t i) {
  const auto* attr = e.get(i);
  if (!attr) return std::nullopt;
  const auto v = attr->as_float();
  if (!v || !(*v > 0.0)) return std::nullopt;
  return v;
}

// ceil(sweep / 12 degrees), saturated, scaled into [2, 32].
std::uint32_t arc_segments(double sweep, TessellationQuality quality) {
  // The divisor is 12 degrees in radians: a quarter turn gives 90 / 12 = 7.5, hence 8 segments
  // before scaling.
  const double k = std::ceil(sweep / 0.20943951023931953);
  std::uint32_t base = 0;
  // A NaN sweep fails the first comparison and leaves 0. The upper test comes before the cast
  // because converting a double too large for 32 bits is undefined.
  if (k > 0.0) base = k >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(k);
  return tessellation::scale_segments(base, 2, 32, quality);
}

// Brings an angle difference into one positive turn. fmod keeps the sign of its first argument, so
// -90 degrees stays -90 and needs a full turn added to become 270.
double ccw_mod(double a) {
  double r = std::fmod(a, kTwoPi);
  if (r < 0.0) r += kTwoPi;
  return r;
}

// Shared by circles (a = b = r) and ellipses: the parametric angle of a point and the points on
// the conic at angle phi.
std::optional<curves::Polyline> sample_conic_edge(const core::DecodedEntity& conic, double a, double b,
                                                  const Point3& s, const Point3& e, bool forward,
                                                  core::EntityDecoder& decoder, TessellationQuality quality) {
  const auto position_id = conic.get(0) ? conic.get(0)->as_entity_ref() : std::nullopt;
  // Without a placement reference the edge shrinks to its start point; a reference that does not
  // decode fails the edge instead.
  if (!position_id) return curves::Polyline{s};
  auto position = decoder.decode_by_id(*position_id);
  if (!position) return std::nullopt;
  const auto frame = conics::read_axis2_placement_frame(*position, decoder);
  if (!frame) return std::nullopt;
  const Vector3 x = frame->x;
  // z cross x completes a right-handed frame, which makes growing angles run counter-clockwise
  // seen from the tip of z.
  const Vector3 y = frame->z.cross(frame->x);
  const auto angle = [&](const Point3& p) {
    const Vector3 d = p - frame->origin;
    // Dividing by the semi-axes gives the parameter of the ellipse, not the geometric angle. With
    // a = 2 and b = 1 the point (1.414, 0.707) has parameter 45 degrees, though it is seen at
    // about 27; the loop below needs the parameter to land on the same point again.
    return std::atan2(y.dot(d) / b, x.dot(d) / a);
  };
  const double ts = angle(s);
  const double te = angle(e);
  double ccw = ccw_mod(te - ts);
  double cw = 0.0;
  // Ends that coincide mean a closed edge, so the sweep is a full turn in either direction rather
  // than zero. The distance test catches an end just behind the start, or one just ahead of it;
  // its tolerance grows with the conic, 5e-6 for a radius of 5, and does not drop below 1e-6.
  if (ccw < 1e-9 || (s - e).norm() < std::max(std::max(a, b), 1.0) * 1e-6) {
    ccw = kTwoPi;
    cw = kTwoPi;
  } else {
    cw = ccw_mod(ts - te);
  }
  // For a start at 0 and an end at 90 degrees, forward sweeps 90 and backward sweeps 270.
  const double sweep = forward ? ccw : cw;
  const std::uint32_t count = arc_segments(sweep, quality);
  curves::Polyline out;
  out.reserve(count);
  // The start goes in exactly as given, not recomputed from its angle, so neighbouring edges that
  // share the vertex can meet without a gap.
  out.push_back(s);
  // Runs from 1 to count - 1: both ends are left out, the first because it is already stored and
  // the last because the caller supplies it.
  for (std::uint32_t i = 1; i < count; ++i) {
    const double step = static_cast<double>(i) * sweep / static_cast<double>(count);
    const double phi = forward ? ts + step : ts - step;
    out.push_back(frame->origin + x * (a * std::cos(phi)) + y * (b * std::sin(phi)));
  }
  return out;
}

// A whole circle or ellipse, n + 1 points from the x axis round to it.
std::optional<curves::Polyline> whole_conic(const core::DecodedEntity& conic, double a, double b,
                                            core::EntityDecoder& decoder, TessellationQuality quality) {
  const auto* attr = conic.get(0);
  const auto position_id = attr ? attr->as_entity_ref() : std::nullopt;
  if (!position_id) return curves::Polyline{};
  auto position = decoder.decode_by_id(*position_id);
  if (!position) return std::nullopt;
  const auto frame = conics::read_axis2_placement_frame(*position, decoder);
  if (!frame) return std::nullopt;
  const Vector3 y = frame->z.cross(frame->x);
  const std::uint32_t n = tessellation::scale_segments(24, 8, 96, quality);
  curves::Polyline out;
  out.reserve(n + 1);
  // The inclusive bound repeats the first point at 360 degrees, up to rounding, which closes the
  // outline.
  for (std::uint32_t i = 0; i <= n; ++i) {
    const double phi = kTwoPi * static_cast<double>(i) / static_cast<double>(n);
    out.push_back(frame->origin + frame->x * (a * std::cos(phi)) + y * (b * std::sin(phi)));
  }
  return out;
}

// The first entity reference of a trim list read as a point: none when absent, an error when it
// does not read.
struct TrimPoint {
  bool broken = false;
  std::optional<Point3> point;
};
TrimPoint trim_point(const core::DecodedEntity& trimmed, std::size_t index, core::EntityDecoder& decoder) {
  const auto* attr = trimmed.get(index);
  const auto* list = attr ? attr->as_list() : nullptr;
  if (!list) return {};
  // The first reference decides the result; parameter values before it are skipped and later
  // references are not looked at.
  for (const auto& item : *list) {
    if (const auto id = item.as_entity_ref()) {
      const auto p = curves::read_point(decoder, *id);
      if (!p) return {true, std::nullopt};
      return {false, p};
    }
  }
  return {};
}

}  // namespace

namespace conics {

std::optional<ConicFrame> read_axis2_placement_frame(const core::DecodedEntity& placement,
                                                     core::EntityDecoder& decoder) {
  auto read = Axis2Placement::read(placement, decoder);
  if (!read) return std::nullopt;
  const Matrix4 m = read->matrix();
  // Column 3 holds the origin, column 2 the z axis and column 0 the x axis. The y axis is not
  // kept, since the samplers rebuild it from the other two.
  return ConicFrame{m.column3(3), m.column3(2), m.column3(0)};
}

std::optional<curves::Polyline> sample_circle_edge_curve(const core::DecodedEntity& circle, const Point3& start,
                                                         const Point3& end, bool forward, core::EntityDecoder& decoder,
                                                         TessellationQuality quality) {
  const auto r = circle.size() >= 2 ? positive_number(circle, 1) : std::nullopt;
  // A missing or non-positive radius is not an error here: the edge becomes its start point, and a
  // caller that appends the end gets a straight chord.
  if (!r) return curves::Polyline{start};
  return sample_conic_edge(circle, *r, *r, start, end, forward, decoder, quality);
}

std::optional<curves::Polyline> sample_ellipse_edge_curve(const core::DecodedEntity& ellipse, const Point3& start,
                                                          const Point3& end, bool forward, core::EntityDecoder& decoder,
                                                          TessellationQuality quality) {
  const auto a = positive_number(ellipse, 1);
  const auto b = positive_number(ellipse, 2);
  if (!a || !b) return curves::Polyline{start};
  return sample_conic_edge(ellipse, *a, *b, start, end, forward, decoder, quality);
}

}  // namespace conics

namespace polyline {

std::optional<curves::Polyline> polyline_points(const std::vector<core::AttributeValue>& entries,
                                                core::EntityDecoder& decoder) {
  curves::Polyline out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto id = entry.as_entity_ref();
    // One bad entry rejects the whole list, so a result has exactly as many points as there are
    // entries.
    if (!id) return std::nullopt;
    const auto p = curves::read_point(decoder, *id);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

std::optional<curves::Polyline> try_sample_curve_polyline(const core::DecodedEntity& curve,
                                                          core::EntityDecoder& decoder, TessellationQuality quality) {
  // The set lives for one top-level call, so the same curve can be sampled again by a later call.
  core::IdHashSet visited;
  return sample_curve_polyline_guarded(curve, decoder, quality, 0, visited);
}

std::optional<curves::Polyline> sample_curve_polyline_guarded(const core::DecodedEntity& curve,
                                                              core::EntityDecoder& decoder, TessellationQuality quality,
                                                              std::uint32_t depth,
                                                              core::IdHashSet& visited) {
  // Depths 0 to 31 are accepted. Inserting the id before any branch stops a trimmed curve that
  // leads back to itself, and the repeat gives an empty list rather than a failure.
  if (depth > kMaxDepth || !visited.insert(curve.id).second) return curves::Polyline{};
  const std::string type = upper(curve.ifc_type.as_str());
  if (type == "IFCLINE") {
    auto pnt = decoder.point3_at(curve, 0);
    if (!pnt || !*pnt) return std::nullopt;
    const auto dir_id = curve.get(1) ? curve.get(1)->as_entity_ref() : std::nullopt;
    if (!dir_id) return std::nullopt;
    auto vector = decoder.decode_by_id(*dir_id);
    if (!vector || upper(vector->ifc_type.as_str()) != "IFCVECTOR") return std::nullopt;
    auto orientation = decoder.direction3_at(*vector, 0);
    if (!orientation || !*orientation) return std::nullopt;
    const Vector3 d{(**orientation)[0], (**orientation)[1], (**orientation)[2]};
    const double length = d.norm();
    // Guards the division below; a NaN length is turned away as well.
    if (!(length > 1e-12)) return std::nullopt;
    const double magnitude = vector->get_float(1).value_or(1.0);
    const Point3 p{(**pnt)[0], (**pnt)[1], (**pnt)[2]};
    // The direction is normalised before the magnitude is applied: direction (0, 0, 2) with
    // magnitude 5 ends 5 units from the point, not 10.
    return curves::Polyline{p, p + d * (magnitude / length)};
  }
  if (type == "IFCCIRCLE") {
    const auto r = positive_number(curve, 1);
    if (!r) return curves::Polyline{};
    return whole_conic(curve, *r, *r, decoder, quality);
  }
  if (type == "IFCELLIPSE") {
    const auto a = positive_number(curve, 1);
    const auto b = positive_number(curve, 2);
    if (!a || !b) return curves::Polyline{};
    return whole_conic(curve, *a, *b, decoder, quality);
  }
  if (type == "IFCPOLYLINE") {
    const auto* list = curve.get(0) ? curve.get(0)->as_list() : nullptr;
    if (!list) return curves::Polyline{};
    return polyline_points(*list, decoder);
  }
  if (type == "IFCBSPLINECURVEWITHKNOTS" || type == "IFCRATIONALBSPLINECURVEWITHKNOTS") {
    return curves::sample_bspline_curve_polyline(curve, decoder, quality);
  }
  if (type != "IFCTRIMMEDCURVE") return curves::Polyline{};

  const auto basis_id = curve.get(0) ? curve.get(0)->as_entity_ref() : std::nullopt;
  if (!basis_id) return curves::Polyline{};
  auto basis = decoder.decode_by_id(*basis_id);
  if (!basis) return std::nullopt;
  // Anything but a flag that reads as false keeps the direction of the basis.
  const bool sense = curve.get_bool(3) != false;
  const TrimPoint t1 = trim_point(curve, 1, decoder);
  const TrimPoint t2 = trim_point(curve, 2, decoder);
  // Checked before the basis type, so an unreadable trim point also fails bases that would not use
  // it.
  if (t1.broken || t2.broken) return std::nullopt;
  const std::string basis_type = upper(basis->ifc_type.as_str());
  if (basis_type == "IFCLINE" && t1.point && t2.point) {
    return sense ? curves::Polyline{*t1.point, *t2.point} : curves::Polyline{*t2.point, *t1.point};
  }
  if (basis_type == "IFCCIRCLE" && t1.point && t2.point) {
    auto arc = conics::sample_circle_edge_curve(*basis, *t1.point, *t2.point, sense, decoder, quality);
    if (!arc) return std::nullopt;
    // The edge sampler stops short of the end, so the second trim point closes the arc exactly as
    // written.
    arc->push_back(*t2.point);
    return arc;
  }
  // The first point is enough here, because the extent comes from the trim parameters or, without
  // them, from the knots.
  if ((basis_type == "IFCBSPLINECURVEWITHKNOTS" || basis_type == "IFCRATIONALBSPLINECURVEWITHKNOTS") && t1.point) {
    auto samples = curves::sample_bspline_edge_curve_range(*basis, *t1.point, sense, curves::trim_parameter_range(curve),
                                                           decoder, quality);
    if (!samples) return std::nullopt;
    if (t2.point) samples->push_back(*t2.point);
    return samples;
  }
  // Passing on the same set and a greater depth keeps both limits in force along a chain of
  // trimmed curves.
  return sample_curve_polyline_guarded(*basis, decoder, quality, depth + 1, visited);
}

}  // namespace polyline

}  // namespace korvo::geometry::advanced_face
