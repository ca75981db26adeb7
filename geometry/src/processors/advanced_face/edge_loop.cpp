/*
 * Turns the edge loops of a face into points. Control runs down from the face's bounds to each
 * edge loop, then to each oriented edge and the curve under it, where the curve's type picks the
 * sampler. Samplers hand back points from the start vertex without the end, and the end vertex is
 * added in one place, so joints between edges use the vertex coordinates themselves. A failure at
 * any depth travels up as an empty result or a refusal, and the face level turns it into an error.
 */
#include "processors/advanced_face/edge_loop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "processors/advanced_face/conics.hpp"

namespace korvo::geometry::advanced_face::edge_loop {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale; the type names it is
// compared with are all upper case.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Every failure, from a missing attribute to an undecodable vertex, becomes none, which the edge
// sampler reports as MissingVertex.
std::optional<Point3> vertex_point(const core::DecodedEntity& edge, std::size_t index, core::EntityDecoder& decoder) {
  const auto* attr = edge.get(index);
  const auto id = attr ? attr->as_entity_ref() : std::nullopt;
  if (!id) return std::nullopt;
  auto vertex = decoder.decode_by_id(*id);
  if (!vertex) return std::nullopt;
  return curves::extract_vertex_coords(*vertex, decoder);
}

bool is_bspline(std::string_view type) {
  return type == "IFCBSPLINECURVEWITHKNOTS" || type == "IFCRATIONALBSPLINECURVEWITHKNOTS";
}

}  // namespace

bool flag(const core::DecodedEntity& entity, std::size_t index) {
  const auto* attr = entity.get(index);
  if (!attr) return true;
  const auto name = attr->as_enum();
  return !(name && (*name == "F" || *name == "FALSE"));
}

EdgeSample sample_edge_curve_points_or_refuse(const core::DecodedEntity& edge, bool orientation,
                                              core::EntityDecoder& decoder, TessellationQuality quality) {
  auto start = vertex_point(edge, 0, decoder);
  auto end = vertex_point(edge, 1, decoder);
  if (!start || !end) return MissingVertex{};
  // From here on s is where the traversal begins, whichever way the edge is stored.
  if (!orientation) std::swap(start, end);
  const Point3 s = *start;
  const Point3 e = *end;
  // Two reversals cancel: orientation false on an edge whose own flag is false gives false ==
  // false, so the curve is followed forward.
  const bool forward = orientation == flag(edge, 3);

  // The samples from S (without E); [S] is a straight connection.
  std::optional<curves::Polyline> samples;
  // No curve reference leaves the samples unset and gives a straight connection, while a reference
  // that does not decode refuses the edge.
  const auto geometry_id = edge.size() >= 3 ? edge.get(2)->as_entity_ref() : std::nullopt;
  if (geometry_id) {
    auto geometry = decoder.decode_by_id(*geometry_id);
    if (!geometry) return RefusedEdge{};
    const std::string type = upper(geometry->ifc_type.as_str());
    if (type == "IFCCIRCLE") {
      samples = conics::sample_circle_edge_curve(*geometry, s, e, forward, decoder, quality);
      if (!samples) return RefusedEdge{};
    } else if (type == "IFCELLIPSE") {
      samples = conics::sample_ellipse_edge_curve(*geometry, s, e, forward, decoder, quality);
      if (!samples) return RefusedEdge{};
    } else if (type == "IFCPOLYLINE") {
      if (const auto* list = geometry->get(0) ? geometry->get(0)->as_list() : nullptr) {
        auto points = polyline::polyline_points(*list, decoder);
        if (!points) return RefusedEdge{};
        // Yields none for fewer than two points, which leaves the samples unset and so falls back
        // to the straight connection.
        auto oriented = orient_and_trim_edge_polyline(std::move(*points), s, forward);
        if (oriented && !oriented->empty()) samples = std::move(oriented);
      }
    } else if (type == "IFCTRIMMEDCURVE") {
      const auto basis_id = geometry->size() > 0 ? geometry->get(0)->as_entity_ref() : std::nullopt;
      if (basis_id) {
        auto basis = decoder.decode_by_id(*basis_id);
        if (!basis) return RefusedEdge{};
        const bool agreement = flag(*geometry, 3);
        // The trimmed curve may itself run against its basis, so its agreement flag is folded in
        // the same way as the edge's.
        const bool trimmed_forward = forward == agreement;
        const std::string basis_type = upper(basis->ifc_type.as_str());
        if (basis_type == "IFCCIRCLE") {
          samples = conics::sample_circle_edge_curve(*basis, s, e, trimmed_forward, decoder, quality);
          if (!samples) return RefusedEdge{};
        } else if (basis_type == "IFCELLIPSE") {
          samples = conics::sample_ellipse_edge_curve(*basis, s, e, trimmed_forward, decoder, quality);
          if (!samples) return RefusedEdge{};
        } else if (is_bspline(basis_type)) {
          // Only the B-spline sampler receives the trim range; the conic samplers above are given
          // both vertices instead.
          samples = curves::sample_bspline_edge_curve_range(*basis, s, trimmed_forward,
                                                            curves::trim_parameter_range(*geometry), decoder, quality);
          if (!samples) return RefusedEdge{};
        }
      }
    } else if (type == "IFCCOMPOSITECURVE") {
      if (const auto* segments = geometry->get(0) ? geometry->get(0)->as_list() : nullptr) {
        curves::Polyline collected;
        for (const auto& item : *segments) {
          const auto segment_id = item.as_entity_ref();
          if (!segment_id) return RefusedEdge{};
          auto segment = decoder.decode_by_id(*segment_id);
          if (!segment || segment->size() < 3) return RefusedEdge{};
          const auto parent_id = segment->get(2)->as_entity_ref();
          if (!parent_id) return RefusedEdge{};
          auto parent = decoder.decode_by_id(*parent_id);
          if (!parent) return RefusedEdge{};
          auto sample = polyline::try_sample_curve_polyline(*parent, decoder, quality);
          if (!sample) return RefusedEdge{};
          if (sample->empty()) continue;
          // Reversing must come before the joint test below, which expects front() to be the end
          // that meets the previous segment.
          if (!flag(*segment, 1) && sample->size() > 1) std::reverse(sample->begin(), sample->end());
          auto first = sample->begin();
          // The limit is on the squared distance, so it means 1e-6 in length: a gap of 5e-7 gives
          // 2.5e-13 and drops the repeated point, a gap of 2e-6 gives 4e-12 and keeps both.
          if (!collected.empty() && (sample->front() - collected.back()).norm_squared() <= 1e-12) ++first;
          collected.insert(collected.end(), first, sample->end());
        }
        auto oriented = orient_and_trim_edge_polyline(std::move(collected), s, forward);
        if (oriented && !oriented->empty()) samples = std::move(oriented);
      }
    } else if (is_bspline(type)) {
      samples = curves::sample_bspline_edge_curve_range(*geometry, s, forward, std::nullopt, decoder, quality);
      if (!samples) return RefusedEdge{};
    }
  }
  curves::Polyline out = samples ? std::move(*samples) : curves::Polyline{s};
  // The comparison is exact, so a sample merely close to the end stays and the vertex follows it.
  // The result is never empty, but holds a single point when a straight edge starts and ends at
  // the same place.
  if (out.empty() || !(out.back() == e)) out.push_back(e);
  return out;
}

std::optional<curves::Polyline> orient_and_trim_edge_polyline(curves::Polyline points,
                                                              const std::optional<Point3>& start, bool forward) {
  if (points.size() <= 1) return std::nullopt;
  bool reverse = !forward;
  if (start) {
    const double to_first = (points.front() - *start).norm_squared();
    const double to_last = (points.back() - *start).norm_squared();
    // The nearer end becomes the start: squared distances of 9 to the first point and 1 to the
    // last reverse the list. On a closed polyline both are equal, and only then does the direction
    // flag decide.
    reverse = to_first > to_last || (to_first == to_last && !forward);
  }
  if (reverse) std::reverse(points.begin(), points.end());
  // The edge sampler appends the end vertex itself, so keeping this point could leave a near
  // duplicate beside it.
  points.pop_back();
  return points;
}

std::optional<curves::Polyline> extract_edge_loop_points(const core::DecodedEntity& loop, core::EntityDecoder& decoder,
                                                         TessellationQuality quality) {
  const auto* edges = loop.get(0) ? loop.get(0)->as_list() : nullptr;
  if (!edges) return std::nullopt;
  curves::Polyline out;
  for (const auto& item : *edges) {
    const auto id = item.as_entity_ref();
    if (!id) return std::nullopt;
    auto oriented = decoder.decode_by_id(*id);
    if (!oriented || oriented->size() < 3) return std::nullopt;
    const auto element_id = oriented->get(2)->as_entity_ref();
    if (!element_id) return std::nullopt;
    auto element = decoder.decode_by_id(*element_id);
    if (!element) return std::nullopt;
    // MissingVertex and RefusedEdge are treated alike here: either one gives up the whole loop.
    auto sample = sample_edge_curve_points_or_refuse(*element, flag(*oriented, 3), decoder, quality);
    auto* points = std::get_if<curves::Polyline>(&sample);
    if (!points) return std::nullopt;
    // The last point is left out because the next edge starts there. Four straight edges of a
    // square return two points each and add one each, giving a ring of four. Stepping back from
    // end() relies on the sample never being empty.
    out.insert(out.end(), points->begin(), points->end() - 1);
  }
  return out;
}

Result<curves::Polyline> extract_edge_loop_points_for_bounds(const core::DecodedEntity& face,
                                                              core::EntityDecoder& decoder,
                                                              TessellationQuality quality) {
  const auto* bounds_list = face.get(0) ? face.get(0)->as_list() : nullptr;
  curves::Polyline out;
  // A face without a bounds list is a success with no points, not an error.
  if (!bounds_list) return out;
  for (const auto& item : *bounds_list) {
    auto resolved = bounds::resolve_bound_loop(face, item, decoder);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Loops of other kinds are passed over without refusing the face.
    if (resolved->loop.ifc_type != core::IfcType::IfcEdgeLoop) continue;
    auto points = extract_edge_loop_points(resolved->loop, decoder, quality);
    if (!points) {
      bounds::note_face_refused(face.ifc_type);
      return std::unexpected(Error::geometry(fmt::format(
          "face #{} loop #{} does not resolve; refusing the face rather than drop the loop (D14)", face.id,
          resolved->loop.id)));
    }
    // Loops are joined end to end with no mark between them, so the result cannot be read as one
    // ring.
    out.insert(out.end(), points->begin(), points->end());
  }
  return out;
}

}  // namespace korvo::geometry::advanced_face::edge_loop
