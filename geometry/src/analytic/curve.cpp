/*
 * Reads an IFC curve into line and arc segments by recursive descent. extract dispatches on the
 * entity kind, and composite calls back into it for each parent curve, so nested curves share one
 * work counter and one set of ids in progress. Results have three outcomes: an error for malformed
 * input or an exceeded limit, an absent value for geometry that cannot be expressed, or the
 * segments. Either of the first two, met in a nested curve, ends the whole walk. The span function
 * runs such a walk and adds up the parameter length of its pieces.
 */
#include "analytic/curve.hpp"

#include <cmath>
#include <limits>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "trimmed_curve/trimmed_curve.hpp"

namespace korvo::geometry::analytic {

using core::AttributeValue;
using Kind = core::IfcType::Kind;
using curve_source::invalid;

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::unexpected<Error> fail(const char* text) { return std::unexpected(invalid(text)); }

// A segment run backwards.
AnalyticCurveSegment reversed(const AnalyticCurveSegment& s) {
  if (const auto* l = std::get_if<LineSegment>(&s)) return LineSegment{l->end, l->start};
  ArcSegment a = std::get<ArcSegment>(s);
  // The old end becomes the start, so this must precede the negation of sweep. Start 0.5 with
  // sweep 1.0 becomes start 1.5 with sweep -1.0, ending at 0.5; the normal and x_axis stay
  // unchanged.
  a.start_angle = a.start_angle + a.sweep;
  a.sweep = -a.sweep;
  return a;
}

// A 1-based index of an indexed poly curve, checked against the coordinate count.
Result<std::size_t> vertex_index(const AttributeValue& v, std::size_t count) {
  const auto k = v.kind();
  const bool numeric = k == AttributeValue::Kind::Integer || k == AttributeValue::Kind::Float ||
                       (k == AttributeValue::Kind::TypedValue && v.as_float());
  if (!numeric) return fail("invalid indexed vertex");
  const double x = *v.as_float();
  // Checked before the cast, because converting a NaN or out-of-range double to an integer is
  // undefined. With 4 points, 1 maps to 0 and 4 to 3, while 0, 5 and 2.5 fail; with no points
  // every index fails.
  if (!std::isfinite(x) || x != std::floor(x) || x < 1.0 || x > static_cast<double>(count)) {
    return fail("indexed vertex out of range");
  }
  return static_cast<std::size_t>(x) - 1;
}

}  // namespace

Result<std::optional<Segments>> CurveWalk::extract(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  // Work counts one per visit plus, further down, the segments each visit returns, so nesting
  // charges them again at each level. A composite around one polyline of 10 sides costs 2 visits +
  // 10 + 10 = 22.
  ++work_;
  if (work_ > kWorkBound || in_progress_.size() > kMaxInProgress) {
    return fail("analytic curve traversal exceeded work bound");
  }
  // The set holds only the curves on the current recursion path. Meeting an id again inside itself
  // is a cycle, while two sibling segments may share the same parent curve.
  if (!in_progress_.insert(curve.id).second) return fail("analytic curve reference cycle");

  Result<std::optional<Segments>> out = std::optional<Segments>{};
  switch (curve.ifc_type.kind()) {
    case Kind::IfcLine: {
      // An untrimmed line is read over parameters 0 to 1, which gives a segment one direction
      // vector long.
      auto l = line(curve, decoder, 0.0, 1.0);
      if (!l) {
        out = std::unexpected(std::move(l.error()));
      } else {
        out = std::optional<Segments>(Segments{*l});
      }
      break;
    }
    case Kind::IfcCircle: {
      auto c = curve_source::circle_basis(curve, decoder);
      if (!c) {
        out = std::unexpected(std::move(c.error()));
      } else {
        out = std::optional<Segments>(Segments{ArcSegment{c->center, c->normal, c->x_axis, c->radius, 0.0, kTwoPi}});
      }
      break;
    }
    case Kind::IfcPolyline:
      out = polyline(curve, decoder);
      break;
    case Kind::IfcIndexedPolyCurve:
      out = indexed(curve, decoder);
      break;
    case Kind::IfcTrimmedCurve:
      out = trimmed(curve, decoder);
      break;
    case Kind::IfcCompositeCurve:
    case Kind::IfcCompositeCurveOnSurface:
    case Kind::Ifc2DCompositeCurve:
      out = composite(curve, decoder);
      break;
    default:
      break;
  }
  // The cases store their result in out instead of returning, so that this runs on failures too.
  // An id left behind would make a later use of the same curve look like a cycle.
  in_progress_.erase(curve.id);

  if (out && *out) {
    const std::uint64_t n = (*out)->size();
    // The sum saturates rather than wraps, so a huge count still trips the bound.
    work_ = n > std::numeric_limits<std::uint64_t>::max() - work_ ? std::numeric_limits<std::uint64_t>::max()
                                                                 : work_ + n;
    if (work_ > kWorkBound) return fail("analytic curve output exceeded work bound");
  }
  return out;
}

Result<std::optional<Segments>> CurveWalk::composite(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  const auto* members = curve.size() > 0 ? curve.get(0)->as_list() : nullptr;
  if (members == nullptr) return fail("CompositeCurve missing Segments");
  if (members->size() > kListBound) return fail("CompositeCurve exceeds work bound");
  Segments out;
  for (const AttributeValue& member_ref : *members) {
    auto member = curve_source::resolve(&member_ref, decoder);
    if (!member) return std::unexpected(std::move(member.error()));
    if (member->ifc_type.kind() != Kind::IfcCompositeCurveSegment) return std::optional<Segments>{};
    // A segment without a sense attribute counts as running in its parent's direction.
    const bool same_sense = member->size() < 2 || !curve_source::sense_is_false(member->get(1));
    if (member->size() < 3) return fail("missing curve reference");
    auto parent = curve_source::resolve(member->get(2), decoder);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto pieces = extract(*parent, decoder);
    if (!pieces) return pieces;
    // One unreadable parent makes the whole composite absent, since skipping it would leave a gap
    // in the path.
    if (!*pieces) return std::optional<Segments>{};
    if (same_sense) {
      out.insert(out.end(), (*pieces)->begin(), (*pieces)->end());
    } else {
      // Both the order and each piece are flipped: A→B, B→C becomes C→B, B→A, which keeps the
      // chain connected.
      for (auto it = (*pieces)->rbegin(); it != (*pieces)->rend(); ++it) out.push_back(reversed(*it));
    }
  }
  return std::optional<Segments>(std::move(out));
}

Result<std::optional<Segments>> CurveWalk::polyline(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  const auto* points = curve.size() > 0 ? curve.get(0)->as_list() : nullptr;
  if (points == nullptr) return fail("Polyline missing Points");
  if (points->size() > kListBound) return fail("Polyline exceeds work bound");
  Segments out;
  if (points->size() >= 2) out.reserve(points->size() - 1);
  std::optional<Point3> previous;
  for (const AttributeValue& ref : *points) {
    auto p = curve_source::point_from_ref(ref, decoder);
    if (!p) return std::unexpected(std::move(p.error()));
    // The first point only seeds previous, so n points give n - 1 segments, and fewer than two
    // give a present but empty list. Repeated points stay as zero-length segments, which keeps one
    // segment per side.
    if (previous) out.push_back(LineSegment{*previous, *p});
    previous = *p;
  }
  return std::optional<Segments>(std::move(out));
}

Result<std::optional<Segments>> CurveWalk::indexed(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  auto list = curve_source::resolve(curve.get(0), decoder);
  if (!list) return std::unexpected(std::move(list.error()));
  const auto* rows = list->size() > 0 ? list->get(0)->as_list() : nullptr;
  if (rows == nullptr) return fail("IndexedPolyCurve missing CoordList");
  if (rows->size() > kListBound) return fail("IndexedPolyCurve exceeds work bound");
  std::vector<Point3> points;
  points.reserve(rows->size());
  for (const AttributeValue& row : *rows) {
    const auto* values = row.as_list();
    if (values == nullptr) return fail("invalid point list coordinate");
    auto p = curve_source::point_values(*values);
    if (!p) return std::unexpected(std::move(p.error()));
    points.push_back(*p);
  }

  Segments out;
  const AttributeValue* segments = curve.get(1);
  // Without a segment list, the points are joined by straight lines in list order.
  if (segments == nullptr || segments->is_null() || segments->is_derived()) {
    for (std::size_t i = 1; i < points.size(); ++i) out.push_back(LineSegment{points[i - 1], points[i]});
    return std::optional<Segments>(std::move(out));
  }
  const auto* items = segments->as_list();
  if (items == nullptr) return fail("invalid IndexedPolyCurve Segments");
  std::vector<std::size_t> idx;
  for (const AttributeValue& item : *items) {
    // Items are charged here as well, so a list of segments that yield no output still uses up the
    // budget.
    if (++work_ > kWorkBound) return fail("IndexedPolyCurve exceeds work bound");
    const auto* typed = item.get_if<core::attr::TypedValue>();
    if (typed == nullptr) return fail("invalid indexed segment");
    const auto* values = typed->inner->as_list();
    if (values == nullptr) return fail("invalid indexed segment indices");
    idx.clear();
    // Indices are validated before the segment type is looked at, so a bad index is an error even
    // in a type that would otherwise only make the curve absent.
    for (const AttributeValue& v : *values) {
      auto i = vertex_index(v, points.size());
      if (!i) return std::unexpected(std::move(i.error()));
      idx.push_back(*i);
    }
    if (typed->name == "IFCLINEINDEX") {
      // A line index may chain more than two vertices: (1, 2, 4) gives points[0]→points[1] and
      // points[1]→points[3].
      for (std::size_t k = 1; k < idx.size(); ++k) out.push_back(LineSegment{points[idx[k - 1]], points[idx[k]]});
    } else if (typed->name == "IFCARCINDEX" && idx.size() == 3) {
      auto arc = arc_through(points[idx[0]], points[idx[1]], points[idx[2]]);
      // Three points that define no circle make the curve absent; no straight line is substituted.
      if (!arc) return std::optional<Segments>{};
      out.push_back(*arc);
    } else {
      return std::optional<Segments>{};
    }
  }
  return std::optional<Segments>(std::move(out));
}

Result<std::optional<Segments>> CurveWalk::trimmed(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  auto basis = curve_source::resolve(curve.get(0), decoder);
  if (!basis) return std::unexpected(std::move(basis.error()));
  std::optional<trimmed_curve::TrimmedPrimitive> primitive;
  auto decoded = trimmed_curve::decode_trimmed_primitive(curve, *basis, decoder,
                                                         trimmed_curve::TrimmedDecodeMode::Analytic, primitive);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Decoding can succeed and still leave no primitive, which is reported as absent, unlike the
  // failure above.
  if (!primitive) return std::optional<Segments>{};
  if (const auto* l = std::get_if<trimmed_curve::LinePrimitive>(&*primitive)) {
    return std::optional<Segments>(Segments{LineSegment{l->start, l->end}});
  }
  const auto& a = std::get<trimmed_curve::ArcPrimitive>(*primitive);
  return std::optional<Segments>(Segments{ArcSegment{a.center, a.normal, a.x_axis, a.radius, a.start_angle, a.sweep}});
}

Result<std::optional<double>> composite_parent_parameter_span(const core::DecodedEntity& curve,
                                                              core::EntityDecoder& decoder) {
  // A new walk starts with its own budget and an empty set of ids, so work done by a caller's walk
  // does not count here.
  CurveWalk walk;
  auto segments = walk.extract(curve, decoder);
  if (!segments) return std::unexpected(std::move(segments.error()));
  if (!*segments) return std::optional<double>{};
  auto spans = parent_piece_spans(curve, **segments, decoder);
  if (!spans) return std::unexpected(std::move(spans.error()));
  if (!*spans) return std::optional<double>{};
  // Negative zero is the exact identity of floating-point addition: adding it to -0.0 keeps the
  // sign, which a start of 0.0 would lose. Three polyline sides add up to 3.
  double sum = -0.0;
  for (const double s : **spans) sum += s;
  // A sum that overflows or turns into NaN is reported as unknown, not as an error.
  if (!std::isfinite(sum)) return std::optional<double>{};
  return std::optional<double>(sum);
}

}  // namespace korvo::geometry::analytic
