// Curves sampled in space: directrices trimmed by parameter, composite curves (IFC4X3 curve
// segments included), circles, lines, polylines and trimmed conics.
#include <algorithm>
#include <cmath>

#include "analytic/curve.hpp"
#include "curve_segment/curve_segment.hpp"
#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/geometry/placement.hpp"
#include "profiles/outline.hpp"
#include "profiles/profile_processor.hpp"
#include "trimmed_curve/trimmed_curve.hpp"

namespace korvo::geometry {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Returning std::unexpected<Error> instead of a Result lets one helper serve functions with
// different value types, since it converts to each of them.
std::unexpected<Error> fail(const char* text) { return std::unexpected(Error::geometry(text)); }

// A composite member's ParentCurve, with the member's own messages.
Result<core::DecodedEntity> parent_curve(const core::DecodedEntity& member, core::EntityDecoder& decoder) {
  // Both composite walkers read attribute 1, the sense flag, right after this call succeeds, so
  // the size check here covers that read too.
  if (member.size() < 3) return fail("CompositeCurveSegment missing ParentCurve");
  return curve_source::resolve_or(member.get(2), decoder, "Failed to resolve ParentCurve");
}

}  // namespace

// Resets the sampling state, then picks a sampler by curve kind. Without trims the whole curve
// goes to the general sampler. With at least one trim the parameter means something different for
// each kind: an angle for conics, a multiple of the direction vector for lines, a vertex index for
// polylines and a running sum of member spans for composites.
Result<std::vector<Point3>> ProfileProcessor::get_directrix_points(const core::DecodedEntity& curve,
                                                                   core::EntityDecoder& decoder,
                                                                   std::optional<double> start,
                                                                   std::optional<double> end,
                                                                   TessellationQuality quality) {
  // Quality and both limits are members that outlive the call, so they are set anew here;
  // otherwise what one curve used up would count against the next.
  auto restart = [&] {
    quality_ = quality;
    curve_budget = kCurveBudget;
    curve_point_allowance = kCurvePointAllowance;
  };
  restart();
  if (!start && !end) return get_curve_points_with_depth(curve, decoder, 0);
  const Kind kind = curve.ifc_type.kind();
  if (curve.ifc_type.is_subtype_of(core::IfcType::IfcCompositeCurve) || kind == Kind::Ifc2DCompositeCurve) {
    return get_composite_curve_points_trimmed(curve, decoder, start, end);
  }
  if (kind == Kind::IfcCircle || kind == Kind::IfcEllipse) {
    // Conic trims are in the file's plane angle unit and become radians here. An end before the
    // start means the arc passes through angle zero: 270 to 90 degrees gives s = 4.712 and e =
    // 1.571, raised to 7.854, a half turn. The sweep is capped at one full turn. A NaN end fails
    // the finite test and yields no points.
    const double k = decoder.plane_angle_to_radians();
    const double s = start ? *start * k : 0.0;
    const double e = end ? *end * k : kTwoPi;
    if (!std::isfinite(s)) return std::vector<Point3>{};
    const double e2 = e < s ? e + kTwoPi : e;
    const double w = std::min(e2, s + kTwoPi);
    if (!std::isfinite(w) || s >= w) return std::vector<Point3>{};
    // An untrimmed-looking circle, from 0 to a full turn within 1e-9, takes the closed circle
    // sampler and its own segment count. An ellipse over the same range continues to the arc
    // sampler below.
    if (kind == Kind::IfcCircle && std::fabs(s) <= 1e-9 && std::fabs(w - kTwoPi) <= 1e-9) {
      return process_circle_3d(curve, decoder);
    }
    const auto a = curve.get_float(1);
    if (!a) return fail("Conic missing radius");
    const double b = kind == Kind::IfcCircle ? *a : curve.get_float(2).value_or(*a);
    auto frame = read_conic_placement_3d(curve, decoder);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return sample_conic_arc_3d(*frame, decoder, *a, b, s, w);
  }
  // get_line_points_3d is a free function without access to the point budget, so its two points
  // are charged here. A missing trim falls back to parameter 0 or 1.
  if (kind == Kind::IfcLine) {
    auto points = get_line_points_3d(curve, decoder, start.value_or(0.0), end.value_or(1.0));
    if (!points) return points;
    if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
    return points;
  }
  // The charge is made from the raw list length, before any point reference is resolved, so an
  // oversized list stops before the decoding work.
  if (kind == Kind::IfcPolyline) {
    if (const auto* list = curve.size() > 0 ? curve.get(0)->as_list() : nullptr) {
      if (auto spent = spend_points(list->size()); !spent) return std::unexpected(std::move(spent.error()));
    }
    return get_polyline_points_trimmed(curve, decoder, start, end);
  }
  // Trims have no meaning here for the remaining kinds, which are sampled whole.
  restart();
  return get_curve_points_with_depth(curve, decoder, 0);
}

// Works in two passes. The first resolves each parent and its parameter span; the second lays the
// spans end to end and cuts the window [lo, hi] out of them. With spans 3, 2 and 4, start 2 and
// end 6, the first member gives its last third, the second all of itself and the third its first
// quarter.
Result<std::vector<Point3>> ProfileProcessor::get_composite_curve_points_trimmed(const core::DecodedEntity& curve,
                                                                                 core::EntityDecoder& decoder,
                                                                                 std::optional<double> start,
                                                                                 std::optional<double> end) {
  if (curve.size() == 0) return fail("CompositeCurve missing Segments");
  if (const auto* list = curve.get(0)->as_list()) {
    if (auto spent = spend_points(list->size()); !spent) return std::unexpected(std::move(spent.error()));
  }
  auto members = decoder.resolve_ref_list(*curve.get(0));
  if (!members) return std::unexpected(Error(std::move(members.error())));
  if (members->empty()) return std::vector<Point3>{};

  // Holds what the second pass needs, so that no parent is resolved twice. The span is in the
  // parent's own parameter units, or 1 for every member once one span is unknown.
  struct Entry {
    core::DecodedEntity parent;
    bool same_sense = true;
    double span = 0.0;
  };
  std::vector<Entry> entries;
  entries.reserve(members->size());
  bool all_known = true;
  // Only polylines and trimmed curves have a span; a failed or absent span counts alike here. Each
  // parent is walked once: many members naming one long curve (or curves that name it) would
  // otherwise walk it again for every member.
  core::IdMap<std::optional<double>> spans;
  for (const core::DecodedEntity& member : *members) {
    auto parent = parent_curve(member, decoder);
    if (!parent) return std::unexpected(std::move(parent.error()));
    Entry entry{std::move(*parent), !curve_source::sense_is_false(member.get(1)), 0.0};
    const Kind parent_kind = entry.parent.ifc_type.kind();
    std::optional<double> span;
    if (parent_kind == Kind::IfcPolyline || parent_kind == Kind::IfcTrimmedCurve) {
      // A stored empty span is a hit as well, which keeps a failed walk from being repeated.
      if (const auto* known = spans.find(entry.parent.id)) {
        span = *known;
      } else {
        auto walked = analytic::composite_parent_parameter_span(entry.parent, decoder);
        if (walked) span = *walked;
        spans.insert_or_assign(entry.parent.id, span);
      }
    }
    if (span) {
      entry.span = *span;
    } else {
      all_known = false;
    }
    entries.push_back(std::move(entry));
  }

  double total = 0.0;
  double lo = 0.0;
  double hi = 0.0;
  // A negative or NaN start becomes 0, and the end is capped at the total. A NaN total gives way
  // to a given end; with no end it makes hi NaN, and the test below returns an empty curve.
  if (all_known) {
    for (const Entry& e : entries) total += e.span;
    lo = start && *start > 0.0 ? *start : 0.0;
    hi = end ? (std::isnan(total) ? *end : std::min(*end, total)) : total;
  } else {
    // One unknown span leaves no common scale to measure the trims on, so they are dropped and
    // each member counts as one unit, taken in full.
    for (Entry& e : entries) e.span = 1.0;
    total = static_cast<double>(entries.size());
    lo = 0.0;
    hi = total;
  }
  if (!(lo < hi)) return std::vector<Point3>{};

  std::vector<Point3> out;
  double acc = 0.0;
  for (const Entry& e : entries) {
    // a and b are the window's bounds measured from this member's start. The member is sampled
    // when the window opens before its end and closes after its start, so members outside the
    // window cost no sampling. The positive span test also guards the divisions below.
    const double a = lo - acc;
    const double b = hi - acc;
    if (e.span > a && b > 0.0 && e.span > 0.0) {
      auto points = get_curve_points_with_depth(e.parent, decoder, 1);
      if (!points) return points;
      // Reversal has to come before trimming, because f0 and f1 run in the composite's direction
      // and not in the parent's.
      if (!e.same_sense) std::reverse(points->begin(), points->end());
      if (points->size() >= 2) {
        // The bounds become fractions of the member. Snapping clamps values outside 0 to 1 and
        // also absorbs rounding within 1e-9 of either end, which makes the exact comparisons below
        // valid and drops slivers. A window of -1 to 3 on a span of 2 gives -0.5 and 1.5, hence 0
        // and 1, the whole member.
        double f0 = a / e.span;
        double f1 = b / e.span;
        if (f0 <= 1e-9) f0 = 0.0;
        if (f0 >= 0.999999999) f0 = 1.0;
        if (f1 <= 1e-9) f1 = 0.0;
        if (f1 >= 0.999999999) f1 = 1.0;
        if (f0 < f1) {
          std::vector<Point3> piece;
          if (f0 == 0.0 && f1 == 1.0) {
            piece = std::move(*points);
          } else {
            piece = profiles::trim_polyline(*points, f0, f1);
          }
          if (!piece.empty()) {
            if (auto spent = spend_points(piece.size()); !spent) return std::unexpected(std::move(spent.error()));
            std::size_t first = 0;
            // Adjoining members share their joint, so a first point within 1e-6 of the last one on
            // each axis is left out. Across a real gap both points stay, and the gap becomes a
            // straight edge.
            if (!out.empty()) {
              const Point3 q = out.back();
              const Point3 p = piece.front();
              if (std::fabs(q.x - p.x) <= 1e-6 && std::fabs(q.y - p.y) <= 1e-6 && std::fabs(q.z - p.z) <= 1e-6) {
                first = 1;
              }
            }
            out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(first), piece.end());
          }
        }
      }
    }
    // Skipped members advance the sum too; without that, later members would be cut at the wrong
    // place.
    acc += e.span;
  }
  return out;
}

// Joins the members in list order. Curve segments are sampled directly, or reduced to their start
// when that fails; other members recurse into their parent curve with depth + 1, so nesting stays
// counted.
Result<std::vector<Point3>> ProfileProcessor::process_composite_curve_3d_with_depth(const core::DecodedEntity& curve,
                                                                                    core::EntityDecoder& decoder,
                                                                                    std::uint32_t depth) {
  if (curve.size() == 0) return fail("CompositeCurve missing Segments");
  if (const auto* list = curve.get(0)->as_list()) {
    if (auto spent = spend_points(list->size()); !spent) return std::unexpected(std::move(spent.error()));
  }
  auto members = decoder.resolve_ref_list(*curve.get(0));
  if (!members) return std::unexpected(Error(std::move(members.error())));
  std::vector<Point3> out;
  std::optional<Point3> pending;
  // Merges points closer than 1e-9 to the last one, as happens where one segment ends on the start
  // of the next.
  auto append_apart = [&out](Point3 p) {
    if (!out.empty()) {
      const double d = (p - out.back()).norm();
      if (!(d > 1e-9)) return;  // a NaN distance is not appended either
    }
    out.push_back(p);
  };
  for (const core::DecodedEntity& member : *members) {
    // Cleared for each member, so an end marker survives the loop only if the last member set it.
    // Between members the next start takes its place.
    pending.reset();
    if (member.ifc_type.kind() == Kind::IfcCurveSegment) {
      if (auto points = curve_segment::sample_curve_segment(member, decoder)) {
        if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
        for (const Point3& p : *points) append_apart(p);
        continue;
      }
      // An unsampled segment still marks where it starts, and the last one where it ends.
      const auto placement_id = member.size() > 1 ? member.get(1)->as_entity_ref() : std::nullopt;
      // A segment with no placement reference, or one naming an unknown id, is passed over. Any
      // other decoding error ends the whole curve.
      if (!placement_id) continue;
      auto placement = decoder.decode_by_id(*placement_id);
      if (!placement) {
        if (curve_source::is_unknown_id(placement.error(), *placement_id)) continue;
        return std::unexpected(Error(std::move(placement.error())));
      }
      auto axes = Axis2Placement::read(*placement, decoder);
      if (!axes) return std::unexpected(Error(std::move(axes.error())));
      // Column 3 of the placement matrix is the segment's start and column 0, its x axis, the
      // direction in which it sets out.
      const Matrix4 m = axes->matrix();
      const Point3 position = m.column3(3);
      const Vector3 direction = m.column3(0);
      if (auto spent = spend_points(1); !spent) return std::unexpected(std::move(spent.error()));
      append_apart(position);
      if (member.size() > 3) {
        // The kind is tested first because as_float is dereferenced without a check of its own.
        const AttributeValue* length = member.get(3);
        const auto k = length->kind();
        const bool numeric = k == AttributeValue::Kind::Integer || k == AttributeValue::Kind::Float ||
                             (k == AttributeValue::Kind::TypedValue && length->as_float());
        // The end is estimated along a straight line: a start of (5, 0, 0), direction (1, 0, 0)
        // and length 3 give (8, 0, 0). Lengths of 1e-9 or less, negative ones included, add no
        // end.
        if (numeric && *length->as_float() > 1e-9) pending = position + direction * *length->as_float();
      }
      continue;
    }
    auto parent = parent_curve(member, decoder);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto points = get_curve_points_with_depth(*parent, decoder, depth + 1);
    if (!points) return points;
    if (curve_source::sense_is_false(member.get(1))) std::reverse(points->begin(), points->end());
    if (auto spent = spend_points(points->size()); !spent) return std::unexpected(std::move(spent.error()));
    // Parents are taken to join end to end, so from the second contribution on the first point
    // counts as the joint and is dropped without comparing positions. The trimmed variant does
    // compare them.
    const std::size_t first = out.empty() ? 0 : 1;
    if (points->size() > first) {
      out.insert(out.end(), points->begin() + static_cast<std::ptrdiff_t>(first), points->end());
    }
  }
  if (pending) append_apart(*pending);
  return out;
}

Result<std::vector<Point3>> ProfileProcessor::process_circle_3d(const core::DecodedEntity& circle,
                                                                core::EntityDecoder& decoder) {
  const auto r = circle.get_float(1);
  if (!r) return fail("Circle missing Radius");
  auto frame = read_conic_placement_3d(circle, decoder);
  if (!frame) return std::unexpected(std::move(frame.error()));
  const std::uint32_t n = tessellation::scale_segments(24, 8, 96, quality_);
  if (auto spent = spend_points(std::size_t{n} + 1); !spent) return std::unexpected(std::move(spent.error()));
  std::vector<Point3> out;
  out.reserve(std::size_t{n} + 1);
  // Runs to i = n inclusive, so the last point falls on the first again, up to rounding, and the
  // ring is closed by its own points.
  for (std::uint32_t i = 0; i <= n; ++i) {
    const double angle = static_cast<double>(i) * kTwoPi / static_cast<double>(n);
    out.push_back(frame->center + frame->x_axis * (*r * std::cos(angle)) + frame->y_axis * (*r * std::sin(angle)));
  }
  return out;
}

// Tries the primitive decoder for a circle and falls back to the ellipse routine when decoding
// fails; that routine treats a circle as an ellipse with b = a. A successful decode that gives no
// arc is an error.
Result<std::vector<Point3>> ProfileProcessor::process_trimmed_conic_3d(const core::DecodedEntity& curve,
                                                                       const core::DecodedEntity& basis,
                                                                       core::EntityDecoder& decoder) {
  if (basis.ifc_type.kind() == Kind::IfcEllipse) return process_trimmed_ellipse_3d(curve, basis, decoder);
  std::optional<trimmed_curve::TrimmedPrimitive> primitive;
  auto decoded = trimmed_curve::decode_trimmed_primitive(curve, basis, decoder,
                                                         trimmed_curve::TrimmedDecodeMode::MeshFastPoints, primitive);
  if (!decoded) return process_trimmed_ellipse_3d(curve, basis, decoder);
  const auto* arc = primitive ? std::get_if<trimmed_curve::ArcPrimitive>(&*primitive) : nullptr;
  if (arc == nullptr) return fail("Expected trimmed circle");
  const ConicFrame frame{arc->center, arc->x_axis, arc->y_axis};
  // The end is start plus sweep, not a normalised angle, so the sign of the sweep carries the
  // direction into the sampler.
  return sample_conic_arc_3d(frame, decoder, arc->radius, arc->radius, arc->start_angle,
                             arc->start_angle + arc->sweep);
}

Result<std::vector<Point3>> ProfileProcessor::process_trimmed_ellipse_3d(const core::DecodedEntity& curve,
                                                                         const core::DecodedEntity& basis,
                                                                         core::EntityDecoder& decoder) {
  // Missing radii are tolerated here, unlike in process_circle_3d: a falls back to 1 and b to a.
  const double a = basis.get_float(1).value_or(1.0);
  const double b = basis.ifc_type.kind() == Kind::IfcEllipse ? basis.get_float(2).value_or(a) : a;
  auto frame = read_conic_placement_3d(basis, decoder);
  if (!frame) return std::unexpected(std::move(frame.error()));
  const bool prefer = trimmed_curve::prefers_cartesian(curve);
  const trimmed_curve::Sense sense = trimmed_curve::read_sense(curve);
  const double k = decoder.plane_angle_to_radians();
  auto t1 = trim_to_angle_3d(curve.get(1), prefer, *frame, a, b, k, decoder);
  if (!t1) return std::unexpected(std::move(t1.error()));
  auto t2 = trim_to_angle_3d(curve.get(2), prefer, *frame, a, b, k, decoder);
  if (!t2) return std::unexpected(std::move(t2.error()));
  // An absent trim stands for the start or end of a full turn. The end is then moved by one turn
  // to agree with the sense: 5.5 to 1.0 runs forward to 7.283, while 1.0 to 5.5 with a false sense
  // runs back to -0.783. Any sense other than False counts as forward.
  const double start = t1->value_or(0.0);
  double end = t2->value_or(kTwoPi);
  if (sense != trimmed_curve::Sense::False) {
    if (start > end) end += kTwoPi;
  } else if (end > start) {
    end -= kTwoPi;
  }
  return sample_conic_arc_3d(*frame, decoder, a, b, start, end);
}

Result<std::vector<Point3>> ProfileProcessor::sample_conic_arc_3d(const ConicFrame& frame,
                                                                  core::EntityDecoder& decoder, double a, double b,
                                                                  double start, double end) {
  // Just the segment count uses the absolute sweep; the loop keeps the sign, so a negative sweep
  // is sampled backwards. The count must be at least 1, since it divides below.
  const std::uint32_t count = conic_arc_segment_count(std::fabs(end - start), a, b, decoder);
  if (auto spent = spend_points(std::size_t{count} + 1); !spent) return std::unexpected(std::move(spent.error()));
  std::vector<Point3> out;
  out.reserve(std::size_t{count} + 1);
  for (std::uint32_t i = 0; i <= count; ++i) {
    const double angle = start + (static_cast<double>(i) / static_cast<double>(count)) * (end - start);
    out.push_back(frame.center + frame.x_axis * (a * std::cos(angle)) + frame.y_axis * (b * std::sin(angle)));
  }
  return out;
}

Result<std::vector<Point3>> get_line_points_3d(const core::DecodedEntity& line, core::EntityDecoder& decoder,
                                               double t0, double t1) {
  auto basis = curve_source::mesh_line_basis(line, decoder);
  if (!basis) return std::unexpected(std::move(basis.error()));
  // The parameters count multiples of basis->vector from the origin, so 0 and 1 give the origin
  // and the vector's tip.
  return std::vector<Point3>{basis->origin + basis->vector * t0, basis->origin + basis->vector * t1};
}

// One point that fails to resolve or decode fails the polyline. No budget is charged here, which
// leaves that to the caller.
Result<std::vector<Point3>> process_polyline_3d(const core::DecodedEntity& polyline, core::EntityDecoder& decoder) {
  if (polyline.size() == 0) return fail("Polyline missing Points");
  auto refs = decoder.resolve_ref_list(*polyline.get(0));
  if (!refs) return std::unexpected(Error(std::move(refs.error())));
  std::vector<Point3> out;
  out.reserve(refs->size());
  for (const core::DecodedEntity& point : *refs) {
    auto p = decoder.point3_decoded(point);
    if (!p) return std::unexpected(Error(std::move(p.error())));
    out.push_back({(*p)[0], (*p)[1], (*p)[2]});
  }
  return out;
}

Result<std::vector<Point3>> get_polyline_points_trimmed(const core::DecodedEntity& polyline,
                                                        core::EntityDecoder& decoder, std::optional<double> start,
                                                        std::optional<double> end) {
  auto points = process_polyline_3d(polyline, decoder);
  if (!points || points->size() <= 1) return points;
  // Trims are vertex indices, clamped to the polyline and scaled to the 0 to 1 range of
  // trim_polyline. With four points, 0.5 to 2 becomes 1/6 to 2/3: the middle of the first edge,
  // vertex 1 and vertex 2. NaN passes through the clamp and ends in the empty result.
  const double last = static_cast<double>(points->size() - 1);
  const double s = std::clamp(start.value_or(0.0), 0.0, last);
  const double e = std::clamp(end.value_or(last), 0.0, last);
  if (!(s < e)) return std::vector<Point3>{};
  return profiles::trim_polyline(*points, s / last, e / last);
}

Result<std::vector<Point3>> process_trimmed_line_3d(const core::DecodedEntity& curve, const core::DecodedEntity& basis,
                                                    core::EntityDecoder& decoder) {
  std::optional<trimmed_curve::TrimmedPrimitive> primitive;
  auto decoded =
      trimmed_curve::decode_trimmed_primitive(curve, basis, decoder, trimmed_curve::TrimmedDecodeMode::Mesh, primitive);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The variant may hold another primitive or nothing, so both cases end in the same error.
  const auto* line = primitive ? std::get_if<trimmed_curve::LinePrimitive>(&*primitive) : nullptr;
  if (line == nullptr) return fail("Expected trimmed line");
  return std::vector<Point3>{line->start, line->end};
}

Result<ConicFrame> read_conic_placement_3d(const core::DecodedEntity& conic, core::EntityDecoder& decoder) {
  if (conic.size() == 0) return fail("Conic missing Position");
  auto position = curve_source::resolve_or(conic.get(0), decoder, "Failed to resolve conic position");
  if (!position) return std::unexpected(std::move(position.error()));
  auto axes = Axis2Placement::read(*position, decoder);
  if (!axes) return std::unexpected(Error(std::move(axes.error())));
  const Matrix4 m = axes->matrix();
  // Centre, x axis and y axis, in the order of ConicFrame's fields; the samplers need no normal.
  return ConicFrame{m.column3(3), m.column3(0), m.column3(1)};
}

// Reads one trim, a list that may hold a parameter, a point or both, and returns an angle in
// radians. An empty result means no usable trim and leaves the default to the caller. Where items
// of one sort repeat, the later one replaces the earlier.
Result<std::optional<double>> trim_to_angle_3d(const AttributeValue* trim, bool prefer_cartesian,
                                               const ConicFrame& frame, double a, double b, double angle_factor,
                                               core::EntityDecoder& decoder) {
  const auto* items = trim ? trim->as_list() : nullptr;
  if (items == nullptr || items->empty()) return std::optional<double>{};
  bool has_parameter = false;
  double parameter = 0.0;
  std::optional<Point3> point;
  for (const AttributeValue& item : *items) {
    if (const auto* typed = item.get_if<core::attr::TypedValue>()) {
      const AttributeValue& inner = *typed->inner;
      if (typed->name == "IFCPARAMETERVALUE") {
        const auto k = inner.kind();
        if (k == AttributeValue::Kind::Integer || k == AttributeValue::Kind::Float ||
            (k == AttributeValue::Kind::TypedValue && inner.as_float())) {
          has_parameter = true;
          parameter = *inner.as_float();
        } else {
          // A parameter value without a number inside also cancels a parameter read earlier in the
          // list.
          has_parameter = false;
        }
      } else if (const auto v = item.as_float()) {
        has_parameter = true;
        parameter = *v;
      }
      continue;
    }
    if (const auto id = item.as_entity_ref()) {
      // A point that cannot be decoded is an error even if the list holds a usable parameter as
      // well.
      auto p = decoder.point3(*id);
      if (!p) return std::unexpected(Error(std::move(p.error())));
      point = Point3{(*p)[0], (*p)[1], (*p)[2]};
      continue;
    }
    if (item.kind() == AttributeValue::Kind::Integer || item.kind() == AttributeValue::Kind::Float) {
      has_parameter = true;
      parameter = *item.as_float();
    }
  }
  // The point wins if the curve prefers it or if there is no parameter. Dividing by b and a gives
  // the angle used in a·cos, b·sin sampling, not the polar angle: with a = 4 and b = 2, the point
  // (2.828, 1.414) gives 45 degrees, where the polar angle is 26.6. The result is already in
  // radians, so angle_factor is not applied.
  if (point && (prefer_cartesian || !has_parameter)) {
    const Vector3 d = *point - frame.center;
    return std::optional<double>(std::atan2(d.dot(frame.y_axis) / b, d.dot(frame.x_axis) / a));
  }
  if (has_parameter) return std::optional<double>(parameter * angle_factor);
  return std::optional<double>{};
}

}  // namespace korvo::geometry
