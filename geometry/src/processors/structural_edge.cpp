/*
 * Turns a topological edge into a polyline, and the polyline into a flat ribbon of two triangles
 * per segment. The resolver follows oriented edges down to the edge that carries geometry, reads
 * its vertex points or samples its curve, and applies reversals on the way back up. The mesher
 * then gives the segments frames, widens the points along them and joins the resulting vertex
 * pairs. Direct processing does both steps at once, while lowering stops at the polyline and
 * leaves the meshing to the plan. Resolving reports bad input as an error; meshing answers
 * unusable points with an empty mesh.
 */
#include "processors/structural_edge.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "processors/advanced_face/edge_loop.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace structural_edge {

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// There is no guard for a zero vector, so callers must pass one that cannot vanish, such as a
// direction already scaled to a largest component of 1.
Vector3 unit(Vector3 v) { return v / v.norm(); }

}  // namespace

Result<std::vector<Point3>> resolve_edge_points(const core::DecodedEntity& edge, core::EntityDecoder& decoder,
                                                TessellationQuality quality, std::uint32_t depth,
                                                core::IdHashSet& visited) {
  // The depth limit bounds the recursion on long chains without a cycle; with the walk starting at
  // 0, an edge reached at depth 64 is refused.
  if (depth >= kMaxDepth) return fail(fmt::format("Ifc edge reference walk exceeded {} levels at #{}", kMaxDepth, edge.id));
  // An oriented edge whose element leads back to itself fails here on its second visit instead of
  // recursing up to the depth limit.
  if (!visited.insert(edge.id).second) return fail(fmt::format("Ifc edge reference cycle at #{}", edge.id));
  const core::IfcType& type = edge.ifc_type;
  // Edge curves and oriented edges are themselves kinds of IfcEdge, so both are tested before the
  // general branch below, which would read an edge curve as a straight line between its vertices.
  if (type == core::IfcType::IfcEdgeCurve) {
    auto sample = advanced_face::edge_loop::sample_edge_curve_points_or_refuse(edge, true, decoder, quality);
    if (auto* points = std::get_if<advanced_face::curves::Polyline>(&sample)) return std::move(*points);
    if (std::holds_alternative<advanced_face::edge_loop::RefusedEdge>(sample)) {
      return fail(fmt::format("IfcEdgeCurve #{} has a curve whose points do not resolve", edge.id));
    }
    return fail(fmt::format("IfcEdgeCurve #{} has no resolvable endpoints", edge.id));
  }
  if (type == core::IfcType::IfcOrientedEdge) {
    // The size is checked first because the attribute pointer is dereferenced unchecked. An
    // oriented edge's own start and end are derived in IFC, so the points come from its element.
    const auto element_id = edge.size() >= 3 ? edge.get(2)->as_entity_ref() : std::nullopt;
    if (!element_id) return fail(fmt::format("IfcOrientedEdge #{} missing EdgeElement", edge.id));
    auto element = decoder.decode_by_id(*element_id);
    if (!element) return std::unexpected(Error(std::move(element.error())));
    if (!element->ifc_type.is_subtype_of(core::IfcType::IfcEdge)) {
      return fail(fmt::format("IfcOrientedEdge #{} EdgeElement #{} is {}, expected IfcEdge", edge.id, element->id,
                              element->ifc_type.name()));
    }
    auto points = resolve_edge_points(*element, decoder, quality, depth + 1, visited);
    if (!points) return points;
    // Only an explicit false reverses; a missing or unreadable flag keeps the element's order.
    // Nested flags combine as the recursion returns, so two false ones restore the original
    // direction.
    if (edge.get_bool(3) == false) std::ranges::reverse(*points);
    return points;
  }
  if (type.is_subtype_of(core::IfcType::IfcEdge)) {
    auto start = resolve_vertex_point(edge, 0, decoder);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = resolve_vertex_point(edge, 1, decoder);
    if (!end) return std::unexpected(std::move(end.error()));
    // A straight edge gives exactly two points. If they coincide this still succeeds, and the
    // ribbon comes out empty.
    return std::vector<Point3>{*start, *end};
  }
  return fail(fmt::format("Expected IfcEdge, got {} #{}", type.name(), edge.id));
}

// Follows edge to vertex to Cartesian point, checking the type at both steps, so that a reference
// to another kind of entity becomes an error naming both ids rather than misread attributes.
Result<Point3> resolve_vertex_point(const core::DecodedEntity& edge, std::size_t index, core::EntityDecoder& decoder) {
  const auto* attr = edge.get(index);
  const auto vertex_id = attr ? attr->as_entity_ref() : std::nullopt;
  if (!vertex_id) return fail(fmt::format("IfcEdge #{} missing vertex reference at attribute {}", edge.id, index));
  auto vertex = decoder.decode_by_id(*vertex_id);
  if (!vertex) return std::unexpected(Error(std::move(vertex.error())));
  if (vertex->ifc_type != core::IfcType::IfcVertexPoint) {
    return fail(fmt::format("IfcEdge #{} vertex #{} is {}, expected IfcVertexPoint", edge.id, vertex->id,
                            vertex->ifc_type.name()));
  }
  const auto point_id = vertex->size() > 0 ? vertex->get(0)->as_entity_ref() : std::nullopt;
  if (!point_id) return fail(fmt::format("IfcVertexPoint #{} missing VertexGeometry", vertex->id));
  auto point = decoder.decode_by_id(*point_id);
  if (!point) return std::unexpected(Error(std::move(point.error())));
  if (point->ifc_type != core::IfcType::IfcCartesianPoint) {
    return fail(fmt::format("IfcVertexPoint #{} VertexGeometry #{} is {}, expected IfcCartesianPoint", vertex->id,
                            point->id, point->ifc_type.name()));
  }
  const auto* coordinates = point->size() > 0 ? point->get(0)->as_list() : nullptr;
  if (!coordinates) return fail(fmt::format("IfcCartesianPoint #{} missing coordinates", point->id));
  if (coordinates->size() != 2 && coordinates->size() != 3) {
    return fail(fmt::format("IfcCartesianPoint #{} must be 2D or 3D", point->id));
  }
  // A 2D point leaves z at 0. The count check above also keeps the loop within these three slots.
  double xyz[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < coordinates->size(); ++i) {
    const auto value = (*coordinates)[i].as_float();
    // A coordinate beyond single precision would become an infinite vertex.
    if (!value || !curve_source::fits_f32(*value)) {
      return fail(fmt::format("IfcCartesianPoint #{} has a non-finite coordinate", point->id));
    }
    xyz[i] = *value;
  }
  return Point3{xyz[0], xyz[1], xyz[2]};
}

Mesh ribbon_mesh(std::span<const Point3> polyline) {
  constexpr double kHalfWidth = 0.1;
  std::vector<Point3> points;
  points.reserve(polyline.size());
  for (const Point3& p : polyline) {
    // Exact consecutive repeats are dropped, since a zero-length segment has no direction and
    // would empty the whole ribbon further down.
    if (points.empty() || !(p == points.back())) points.push_back(p);
  }
  std::size_t n = points.size();
  if (n < 2) return Mesh{};
  // A closed polyline loses its repeated last point, and its last segment wraps to the first: a
  // square given as 5 points becomes 4 points and 4 segments, while 4 open points have 3 segments.
  const bool closed = n >= 3 && points.front() == points.back();
  if (closed) points.pop_back();
  n = points.size();
  const std::size_t segments = closed ? n : n - 1;

  std::vector<Vector3> a_frames(segments);
  std::vector<Vector3> b_frames(segments);
  for (std::size_t j = 0; j < segments; ++j) {
    // The modulo matters only for the closing segment of a closed polyline, which runs from the
    // last point to point 0.
    const Vector3 d = points[(j + 1) % n] - points[j];
    const double m = std::max({std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)});
    if (m == 0.0 || !std::isfinite(m)) return Mesh{};
    // Dividing by the largest component first keeps the squares inside the norm from overflowing
    // or vanishing for very long or very short segments.
    const Vector3 t = unit(d / m);
    bool framed = false;
    // The previous segment's normal is carried over by removing its part along the new direction,
    // which keeps the ribbon from twisting suddenly between segments.
    if (j > 0) {
      const Vector3 ap = a_frames[j - 1] - t * a_frames[j - 1].dot(t);
      if (ap.norm() > 1e-9) {
        a_frames[j] = ap / ap.norm();
        b_frames[j] = unit(t.cross(a_frames[j]));
        framed = true;
      } else {
        // The new direction runs along the old normal, so the old width axis is carried over
        // instead. Going along x and then straight up, the normal (0,0,1) vanishes, the width axis
        // (0,-1,0) stays and the new normal is (-1,0,0).
        const Vector3 bp = b_frames[j - 1] - t * b_frames[j - 1].dot(t);
        if (bp.norm() > 1e-9) {
          b_frames[j] = bp / bp.norm();
          a_frames[j] = b_frames[j].cross(t);
          framed = true;
        }
      }
    }
    if (!framed) {
      // The first segment takes its width axis horizontally, so a segment along x gets width axis
      // (0,-1,0) and normal (0,0,1). A vertical segment has no cross product with z and uses x
      // instead.
      Vector3 s = t.cross({0, 0, 1});
      s = s.norm() > 1e-9 ? s / s.norm() : unit(t.cross({1, 0, 0}));
      a_frames[j] = s.cross(t);
      b_frames[j] = s;
    }
  }

  Mesh mesh = Mesh::with_capacity(2 * n, 6 * segments);
  for (std::size_t i = 0; i < n; ++i) {
    Vector3 w;
    Vector3 normal;
    if (!closed && i == 0) {
      w = b_frames[0] * kHalfWidth;
      normal = a_frames[0];
    } else if (!closed && i == n - 1) {
      w = b_frames[segments - 1] * kHalfWidth;
      normal = a_frames[segments - 1];
    } else {
      // Segments before and after the point. In a closed ribbon of 4 segments, point 0 lies
      // between segments 3 and 0.
      const std::size_t p = (i + segments - 1) % segments;
      const std::size_t c = i % segments;
      const Vector3 m = b_frames[p] + b_frames[c];
      const double ml = m.norm();
      // The width axes cancel where the path folds straight back on itself, leaving no mitre
      // direction, so the incoming segment's axis is used.
      if (ml <= 1e-9) {
        w = b_frames[p] * kHalfWidth;
      } else {
        const Vector3 mh = m / ml;
        const double k = std::fabs(b_frames[p].dot(mh));
        // Dividing by the cosine keeps the edges parallel to the segments: a right-angle bend has
        // k about 0.707 and a half-width of about 0.141. The cap of 0.4 takes over below k = 0.25,
        // so sharp bends do not grow long spikes.
        w = k <= 1e-9 ? b_frames[p] * kHalfWidth : mh * std::min(kHalfWidth / k, 4 * kHalfWidth);
      }
      const Vector3 sum = a_frames[p] + a_frames[c];
      normal = sum.norm() > 1e-9 ? sum / sum.norm() : a_frames[p];
    }
    const Point3 lo = points[i] - w;
    const Point3 hi = points[i] + w;
    // Point i owns vertices 2i and 2i + 1, an order the index loop below relies on.
    mesh.add_vertex({lo.x, lo.y, lo.z}, {normal.x, normal.y, normal.z});
    mesh.add_vertex({hi.x, hi.y, hi.z}, {normal.x, normal.y, normal.z});
  }
  for (std::size_t l = 1; l <= segments; ++l) {
    const auto a = static_cast<std::uint32_t>(2 * (l - 1));
    // Wraps to point 0 for the last segment of a closed ribbon; in an open one l stays below n.
    // The winding is counter-clockwise seen from the side the normals point to.
    const auto r = static_cast<std::uint32_t>(l % n);
    mesh.indices.insert(mesh.indices.end(), {a, a + 1, 2 * r + 1, a, 2 * r + 1, 2 * r});
  }
  return mesh;
}

}  // namespace structural_edge

Result<std::vector<Point3>> IfcEdgeProcessor::lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                    TessellationQuality quality) {
  // The visited set lasts for one call, so separate items may share an edge without being taken
  // for a cycle.
  core::IdHashSet visited;
  return structural_edge::resolve_edge_points(entity, decoder, quality, 0, visited);
}

Result<Mesh> IfcEdgeProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                       const core::IfcSchema&, TessellationQuality quality) {
  auto polyline = lower(item, decoder, quality);
  if (!polyline) return std::unexpected(std::move(polyline.error()));
  return structural_edge::ribbon_mesh(*polyline);
}

LowerOutcome IfcEdgeProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                           TessellationQuality quality, std::optional<Vector3> rebase) {
  // Declining is a successful result with an empty optional, which differs from the error returned
  // when the edge does not resolve.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto polyline = lower(item, decoder, quality);
  if (!polyline) return std::unexpected(std::move(polyline.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{StructuralEdgePlan{std::move(*polyline)}}};
}

std::vector<core::IfcType> IfcEdgeProcessor::supported_types() const {
  return {core::IfcType::IfcEdge, core::IfcType::IfcEdgeCurve, core::IfcType::IfcOrientedEdge};
}

}  // namespace korvo::geometry::processors
