// Reading alignment axes: IFC4X1 horizontal and vertical layouts, polylines, composite curves and
// IFC4X3 gradient curves.
#include "alignment/alignment.hpp"

#include <cmath>

#include <fmt/format.h>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/decimal.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

// The bare std::unexpected converts to a failed Result of whatever value type the caller returns,
// so the parsers below can share this one helper although their results differ.
std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// A number where one is required: integer, real or typed number, and finite.
std::optional<double> required_number(const core::DecodedEntity& e, std::size_t i) noexcept {
  // NaN and infinity are treated like a missing value, so callers need one test for both. Each
  // caller decides what absence means: a default, as for the horizontal start distance, or a
  // failure.
  const auto v = e.get_float(i);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool is_reference(const AttributeValue* v) noexcept { return v != nullptr && v->as_entity_ref().has_value(); }

// A logical read as a boolean: true only for T/TRUE, unknown counts as false.
bool truthy(const AttributeValue* v) noexcept {
  // The comparison is exact, so a lower-case spelling counts as false, as does an attribute that
  // yields no enumeration text.
  const auto e = curve_source::enum_through(v);
  return e && (*e == "T" || *e == "TRUE");
}

// A curve sampled in space the way alignment axes are: a fresh processor at level 2.
Result<std::vector<Point3>> sample_axis_curve(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  // The schema is built once, on the first call, and then shared. The processor is local to each
  // call, so no sampling state passes from one axis to the next.
  static const core::IfcSchema schema;
  ProfileProcessor profiles(schema);
  // Level 2 has factor 1, so segment counts are not scaled. The quality is fixed here rather than
  // taken from the caller, because stations are sums of chord lengths and would shift if the
  // sampling density changed.
  profiles.prepare(TessellationQuality(2));
  auto points = profiles.get_curve_points_with_depth(curve, decoder, 0);
  if (!points) return points;
  // The range check runs on the finished points, before any caller derives stations from them; its
  // error replaces the points.
  if (auto admitted = curve_source::admit_f32_range(std::span<const Point3>(*points)); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return points;
}

}  // namespace

// Matches the upper-case enumeration text exactly. Any other text, including an unknown or
// differently cased name, falls back to the clothoid instead of failing, so a new kind must be
// added here to be told apart from it.
TransitionKind transition_kind_from_enum(std::string_view text) noexcept {
  if (text == "BLOSSCURVE") return TransitionKind::Bloss;
  if (text == "COSINECURVE") return TransitionKind::Cosine;
  if (text == "SINECURVE") return TransitionKind::Sine;
  if (text == "CUBICPARABOLA") return TransitionKind::CubicParabola;
  if (text == "BIQUADRATICPARABOLA") return TransitionKind::BiquadraticParabola;
  return TransitionKind::Clothoid;
}

// Chooses a reader by entity type and has three outcomes: a curve, an error for an axis that is
// malformed, or an empty optional for an axis that is no usable alignment. Callers must test both
// the Result and the optional inside it.
Result<std::optional<AlignmentCurve>> AlignmentCurve::parse_with_policy(const core::DecodedEntity& axis,
                                                                        core::EntityDecoder& decoder) {
  using Out = std::optional<AlignmentCurve>;
  switch (axis.ifc_type.kind()) {
    case Kind::IfcCompositeCurve: {
      auto points = sample_axis_curve(axis, decoder);
      if (!points) return std::unexpected(std::move(points.error()));
      // Too few sampled points give an empty result here, whereas a polyline listing fewer than
      // two points is an error. With two or more points, from_points may still fail when they all
      // coincide in plan.
      if (points->size() < 2) return Out{};
      auto curve = from_points(*points);
      if (!curve) return std::unexpected(std::move(curve.error()));
      return Out(std::move(*curve));
    }
    case Kind::IfcGradientCurve:
      return from_gradient_curve(axis, decoder);
    case Kind::IfcPolyline: {
      if (axis.size() == 0) return fail("IfcPolyline missing Points");
      const auto* items = axis.get(0)->as_list();
      if (items == nullptr) return fail("IfcPolyline Points is not a list");
      if (items->size() < 2) return fail("IfcPolyline directrix needs ≥ 2 points");
      std::vector<Point3> points;
      points.reserve(items->size());
      // One unreadable point fails the whole polyline. Skipping it would join its neighbours
      // directly and move every later station.
      for (const AttributeValue& item : *items) {
        const auto id = item.as_entity_ref();
        if (!id) return fail("Polyline point is not an entity ref");
        auto p = decoder.point3(*id);
        if (!p) return std::unexpected(Error(std::move(p.error())));
        points.push_back({(*p)[0], (*p)[1], (*p)[2]});
      }
      if (auto admitted = curve_source::admit_f32_range(std::span<const Point3>(points)); !admitted) {
        return std::unexpected(std::move(admitted.error()));
      }
      auto curve = from_points(points);
      if (!curve) return std::unexpected(std::move(curve.error()));
      return Out(std::move(*curve));
    }
    case Kind::IfcAlignmentCurve: {
      // Only the horizontal headings need this factor; vertical gradients are used as stored.
      const double angle_scale = decoder.plane_angle_to_radians();
      const auto horizontal_id = axis.size() > 0 ? axis.get(0)->as_entity_ref() : std::nullopt;
      if (!horizontal_id) return fail("IfcAlignmentCurve missing Horizontal");
      auto horizontal = parse_horizontal(*horizontal_id, decoder, angle_scale);
      if (!horizontal) return std::unexpected(std::move(horizontal.error()));
      AlignmentCurve out;
      // Only the first member of the pair is moved out. The second, the start distance, is still
      // needed for the vertical layout below.
      out.horizontal = std::move(horizontal->first);
      // The vertical layout is optional: when it is absent or not a reference, the curve keeps an
      // empty vertical list. One that is referenced but cannot be read fails the whole axis.
      if (const auto vertical_id = axis.size() > 1 ? axis.get(1)->as_entity_ref() : std::nullopt) {
        auto vertical = parse_vertical(*vertical_id, decoder, horizontal->second);
        if (!vertical) return std::unexpected(std::move(vertical.error()));
        out.vertical = std::move(*vertical);
      }
      // Runs after the vertical list is final, because later changes to the list would not be
      // reflected in the index.
      out.index_vertical();
      return Out(std::move(out));
    }
    default:
      return Out{};
  }
}

// Combines two sources: heights come from the gradient profile, and the plan line from sampling
// the base curve in attribute 2. No profile, no base reference or too few points give an empty
// result, while a base curve that fails to decode or sample is an error.
Result<std::optional<AlignmentCurve>> AlignmentCurve::from_gradient_curve(const core::DecodedEntity& curve,
                                                                          core::EntityDecoder& decoder) {
  using Out = std::optional<AlignmentCurve>;
  auto profile = gradient::GradientProfile::from_curve(curve, decoder);
  if (!profile) return Out{};
  if (curve.size() <= 2 || !is_reference(curve.get(2))) return Out{};
  auto base = decoder.decode_by_id(*curve.get(2)->as_entity_ref());
  if (!base) return std::unexpected(Error(std::move(base.error())));
  auto points = sample_axis_curve(*base, decoder);
  if (!points) return std::unexpected(std::move(points.error()));
  if (points->size() < 2) return Out{};
  // Only the plan position of the base curve counts. With heights at zero, the vertical segments
  // that from_points builds are flat placeholders, removed below. Stations are unaffected, since
  // they use x and y alone.
  for (Point3& p : *points) p.z = 0.0;
  auto plan = from_points(*points);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The gradient profile stands in for the vertical segments: their storage goes too, not only
  // their entries (a railway axis of some ten thousand points would keep 1.5 MB of it per curve
  // for the whole run).
  std::vector<VerticalSegment>().swap(plan->vertical);
  // from_points has already run index_vertical over the segments just released, so the flag and
  // the index are cleared to match the empty list.
  plan->vertical_sorted = false;
  plan->vertical_index.reset();
  plan->gradient = std::move(*profile);
  return Out(std::move(*plan));
}

// Turns each pair of neighbouring points into a horizontal line and a vertical line with the same
// index, station and length. Station is distance in plan: (0,0,0), (3,4,1), (6,8,1) gives two
// segments of length 5 at stations 0 and 5, with gradients 0.2 and 0.
Result<AlignmentCurve> AlignmentCurve::from_points(std::span<const Point3> points) {
  AlignmentCurve out;
  // One segment per pair of points at most: kept for the run, so at its length rather than at
  // whatever doubling left.
  if (points.size() > 1) {
    out.horizontal.reserve(points.size() - 1);
    out.vertical.reserve(points.size() - 1);
  }
  double station = 0.0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const Point3 a = points[i];
    const Point3 b = points[i + 1];
    const double d = std::hypot(b.x - a.x, b.y - a.y);
    // Repeated points and purely vertical steps have no heading and would divide by zero in the
    // gradient. The negated test also catches a NaN distance. A skipped pair adds no station, and
    // the next segment takes its height from its own first point, so a vertical step becomes a
    // jump in height.
    if (!(d >= 1e-12)) continue;
    HorizontalSegment h;
    h.kind = HorizontalSegment::Kind::Line;
    h.start = {a.x, a.y};
    h.heading = std::atan2(b.y - a.y, b.x - a.x);
    h.length = d;
    h.station = station;
    out.horizontal.push_back(h);
    VerticalSegment v;
    v.kind = VerticalSegment::Kind::Line;
    v.start_station = station;
    v.length = d;
    v.start_height = a.z;
    v.start_gradient = (b.z - a.z) / d;
    out.vertical.push_back(v);
    station += d;
  }
  // Reached with fewer than two points or when no pair is long enough in plan. The text names
  // IfcPolyline even when the points came from a sampled composite or base curve.
  if (out.horizontal.empty()) return fail("IfcPolyline directrix degenerated to zero horizontal length");
  out.index_vertical();
  return out;
}

// Reads the segments in list order and returns them with the layout's start distance. That
// distance is not added to the stations, which count from 0; parse_vertical subtracts it instead,
// so both layouts share one origin.
Result<std::pair<std::vector<HorizontalSegment>, double>> parse_horizontal(std::uint32_t id,
                                                                           core::EntityDecoder& decoder,
                                                                           double angle_scale) {
  auto horizontal = decoder.decode_by_id(id);
  if (!horizontal) return std::unexpected(Error(std::move(horizontal.error())));
  if (horizontal->ifc_type.kind() != Kind::IfcAlignment2DHorizontal) {
    return fail(fmt::format("AlignmentCurve.Horizontal #{} is not IfcAlignment2DHorizontal", id));
  }
  // A missing or non-finite start distance means 0, not an error.
  const double start_dist_along = required_number(*horizontal, 0).value_or(0.0);
  if (horizontal->size() < 2) return fail("IfcAlignment2DHorizontal missing Segments");
  const auto* items = horizontal->get(1)->as_list();
  if (items == nullptr) return fail("Horizontal Segments must be a list");

  std::vector<HorizontalSegment> out;
  out.reserve(items->size());
  double station = 0.0;
  for (const AttributeValue& item : *items) {
    const auto seg_id = item.as_entity_ref();
    if (!seg_id) return fail("Horizontal segment ref is not an entity reference");
    auto seg = decoder.decode_by_id(*seg_id);
    if (!seg) return std::unexpected(Error(std::move(seg.error())));
    if (seg->ifc_type.kind() != Kind::IfcAlignment2DHorizontalSegment) {
      return fail(fmt::format("#{} is not IfcAlignment2DHorizontalSegment", *seg_id));
    }
    // The size test comes first, so attribute 3 is looked up only when it exists. The segment
    // merely wraps the curve it refers to; all the geometry is read from that curve.
    if (seg->size() < 4 || !is_reference(seg->get(3))) {
      return fail(fmt::format("IfcAlignment2DHorizontalSegment #{} missing CurveGeometry", *seg_id));
    }
    const std::uint32_t curve_id = *seg->get(3)->as_entity_ref();
    auto curve = decoder.decode_by_id(curve_id);
    if (!curve) return std::unexpected(Error(std::move(curve.error())));

    HorizontalSegment h;
    if (!is_reference(curve->get(0))) return fail(fmt::format("CurveSegment #{} missing StartPoint", curve_id));
    const std::uint32_t point_id = *curve->get(0)->as_entity_ref();
    auto start = decoder.point3(point_id);
    if (!start) return std::unexpected(Error(std::move(start.error())));
    auto start_entity = decoder.decode_by_id(point_id);
    if (!start_entity) return std::unexpected(Error(std::move(start_entity.error())));
    // Only x and y are checked because the plan ignores any height of the point.
    if (!std::isfinite((*start)[0]) || !std::isfinite((*start)[1])) {
      return fail(fmt::format("CurveSegment #{} missing StartPoint", curve_id));
    }
    h.start = {(*start)[0], (*start)[1]};
    const auto direction = required_number(*curve, 1);
    if (!direction) return fail(fmt::format("CurveSegment #{} missing StartDirection", curve_id));
    h.heading = *direction * angle_scale;
    // Checked again after scaling, since a finite direction can still overflow when multiplied.
    if (!std::isfinite(h.heading)) return fail(fmt::format("CurveSegment #{} missing StartDirection", curve_id));
    // Read with get_float rather than required_number so that a missing length and a bad one get
    // different messages. A length of 0 is accepted and leaves the next segment at the same
    // station.
    const auto length = curve->get_float(2);
    if (!length) return fail(fmt::format("CurveSegment #{} missing SegmentLength", curve_id));
    if (*length < 0.0 || !std::isfinite(*length)) {
      return fail(fmt::format("CurveSegment #{} has negative/non-finite SegmentLength {}", curve_id, Decimal{*length}));
    }
    h.length = *length;

    switch (curve->ifc_type.kind()) {
      case Kind::IfcLineSegment2D:
        h.kind = HorizontalSegment::Kind::Line;
        break;
      case Kind::IfcCircularArcSegment2D: {
        h.kind = HorizontalSegment::Kind::CircularArc;
        const auto radius = required_number(*curve, 3);
        if (!radius) return fail(fmt::format("CircularArcSegment2D #{} missing Radius", curve_id));
        // Negative radii are refused as well as tiny ones: an arc's turning side comes from the
        // flag in attribute 4, not from the sign of the radius.
        if (*radius < 1e-12) {
          return fail(fmt::format("CircularArcSegment2D #{} has non-positive radius {}", curve_id, Decimal{*radius}));
        }
        h.radius = *radius;
        h.ccw = truthy(curve->get(4));
        break;
      }
      case Kind::IfcTransitionCurveSegment2D: {
        h.kind = HorizontalSegment::Kind::Transition;
        // Signed curvature, positive when the flag is true: radius 500 gives 0.002 with T and
        // -0.002 with F. A missing, non-finite or near-zero radius gives 0, which describes a
        // straight end, so the division stays finite.
        auto curvature = [&](std::size_t radius_index, std::size_t flag_index) {
          const auto r = required_number(*curve, radius_index);
          if (!r || !(std::fabs(*r) > 1e-12)) return 0.0;
          return (truthy(curve->get(flag_index)) ? 1.0 : -1.0) / *r;
        };
        // Both radii are stored before both flags, hence the index pairs 3 with 5 for the start
        // and 4 with 6 for the end.
        h.start_curvature = curvature(3, 5);
        h.end_curvature = curvature(4, 6);
        const auto e = curve_source::enum_through(curve->get(7));
        h.transition_kind = e ? transition_kind_from_enum(*e) : TransitionKind::Clothoid;
        break;
      }
      default:
        return fail(fmt::format("Unsupported horizontal curve geometry at #{}: {}", curve_id, curve->ifc_type.name()));
    }
    // The station is the sum of the stated lengths before this segment, not a distance measured
    // between start points: lengths 100, 50 and 30 give stations 0, 100 and 150.
    h.station = station;
    station += h.length;
    out.push_back(h);
  }
  return std::pair{std::move(out), start_dist_along};
}

// Reads each segment's own start distance instead of summing lengths, so gaps or overlaps in the
// file are kept, and the result stays in file order.
Result<std::vector<VerticalSegment>> parse_vertical(std::uint32_t id, core::EntityDecoder& decoder,
                                                    double horizontal_start) {
  auto vertical = decoder.decode_by_id(id);
  if (!vertical) return std::unexpected(Error(std::move(vertical.error())));
  if (vertical->ifc_type.kind() != Kind::IfcAlignment2DVertical) {
    return fail(fmt::format("AlignmentCurve.Vertical #{} is not IfcAlignment2DVertical", id));
  }
  if (vertical->size() == 0) return fail("IfcAlignment2DVertical missing Segments");
  const auto* items = vertical->get(0)->as_list();
  if (items == nullptr) return fail("Vertical Segments must be a list");
  std::vector<VerticalSegment> out;
  out.reserve(items->size());
  for (const AttributeValue& item : *items) {
    const auto seg_id = item.as_entity_ref();
    if (!seg_id) return fail("Vertical segment ref is not an entity reference");
    auto seg = decoder.decode_by_id(*seg_id);
    if (!seg) return std::unexpected(Error(std::move(seg.error())));
    VerticalSegment v;
    // Attributes 3 to 6 are read before the type is examined, so a missing one fails the layout
    // even for a segment that would otherwise be degraded to a line.
    const auto dist = required_number(*seg, 3);
    if (!dist) return fail(fmt::format("VerticalSegment #{} missing StartDistAlong", *seg_id));
    const auto length = seg->get_float(4);
    if (!length) return fail(fmt::format("VerticalSegment #{} missing HorizontalLength", *seg_id));
    if (*length < 0.0 || !std::isfinite(*length)) {
      return fail(
          fmt::format("VerticalSegment #{} has negative/non-finite HorizontalLength {}", *seg_id, Decimal{*length}));
    }
    const auto height = required_number(*seg, 5);
    if (!height) return fail(fmt::format("VerticalSegment #{} missing StartHeight", *seg_id));
    const auto grade = required_number(*seg, 6);
    if (!grade) return fail(fmt::format("VerticalSegment #{} missing StartGradient", *seg_id));
    switch (seg->ifc_type.kind()) {
      case Kind::IfcAlignment2DVerSegLine:
        v.kind = VerticalSegment::Kind::Line;
        break;
      case Kind::IfcAlignment2DVerSegParabolicArc:
      case Kind::IfcAlignment2DVerSegCircularArc: {
        const bool parabolic = seg->ifc_type.kind() == Kind::IfcAlignment2DVerSegParabolicArc;
        v.kind = parabolic ? VerticalSegment::Kind::ParabolicArc : VerticalSegment::Kind::CircularArc;
        const auto radius = required_number(*seg, 7);
        if (!radius) {
          return fail(parabolic ? fmt::format("ParabolicVerSeg #{} missing ParabolaConstant", *seg_id)
                                : fmt::format("CircularVerSeg #{} missing Radius", *seg_id));
        }
        v.radius = *radius;
        // The convexity flag is attribute 8, so it is looked up only when at least nine attributes
        // exist; a shorter record counts as not convex.
        v.is_convex = seg->size() >= 9 && truthy(seg->get(8));
        break;
      }
      default:
        // Unlike an unsupported horizontal curve, which fails the axis, an unknown vertical type
        // is reported and kept as a line, since the start height and gradient already read are
        // enough to define one.
        core::report_sink::emit_raw(fmt::format(
            "[korvo][alignment] vertical segment #{} has unsupported subtype {}; degrading to a straight gradient "
            "segment",
            *seg_id, seg->ifc_type.name()));
        v.kind = VerticalSegment::Kind::Line;
        break;
    }
    // Moves the distance to the zero-based stations of the horizontal layout: with a start of
    // 1000, a segment at 1250 begins at station 250. A segment placed before the start gets a
    // negative station.
    v.start_station = *dist - horizontal_start;
    v.length = *length;
    v.start_height = *height;
    v.start_gradient = *grade;
    out.push_back(v);
  }
  return out;
}

}  // namespace korvo::geometry
