/*
 * Turns an IFC annotation fill area into a flat triangle mesh in two stages. admit_fill checks the
 * presentation style, then read_rings copies the boundary points out of the decoder into
 * AnnotationRings, so evaluate needs no decoder and can run later. evaluate passes the rings to
 * triangulate, which fits a plane through the outer ring, flattens and thins the rings, has
 * validate check them, and maps the triangles back to the 3D points. Ring 0 is the outer boundary
 * throughout and the rest are holes. Failures travel back as Result errors, and the two budgets
 * are counters that shrink as lists are read.
 */
#include "router/annotation.hpp"

#include <cmath>

#include "korvo/geometry/triangulation.hpp"

namespace korvo::geometry::program::detail {
// Releases the object that admit_fill creates with new; a null pointer is fine, since delete
// ignores it.
void opaque_delete(AnnotationRings* p) noexcept { delete p; }
}  // namespace korvo::geometry::program::detail

namespace korvo::geometry::router {

namespace {

std::unexpected<Error> fail(const char* text) { return std::unexpected(Error::geometry(text)); }

// An INTEGER, a REAL or a typed value holding one, finite.
std::optional<double> finite_number(const core::AttributeValue* value) {
  // Accepting null lets callers pass the result of entity.get(i) straight in; an absent attribute
  // and a non-number then fail alike.
  if (!value) return std::nullopt;
  const auto v = value->as_float();
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

namespace annotation_style {

// Reads attribute `index` as a non-empty list of entity references. The budget belongs to the
// caller and is shared between calls, so many short lists are limited as well as one long one:
// with 512 at the start, two lists of 60 leave 392. Repeated ids are kept and each one is charged.
Result<std::vector<std::uint32_t>> references(const core::DecodedEntity& entity, std::size_t index,
                                              std::size_t& budget) {
  const auto* list = entity.get(index) ? entity.get(index)->as_list() : nullptr;
  if (!list) return fail("missing presentation references");
  const std::size_t n = list->size();
  if (n == 0 || n > annotation::kMaxReferences || n > budget) {
    return fail("presentation reference budget or cardinality invalid");
  }
  // Charged before the entries are looked at, so the cost depends on the list's length and not on
  // what it holds.
  budget -= n;
  std::vector<std::uint32_t> ids;
  ids.reserve(n);
  for (const auto& item : *list) {
    const auto id = item.as_entity_ref();
    if (!id) return fail("invalid presentation reference");
    ids.push_back(*id);
  }
  return ids;
}

// Accepts an IfcFillAreaStyle whose single paint is an IfcColourRgb. The colour is only checked,
// not returned, and the paint list draws on the same budget as the lists that led to this style.
Result<void> check_fill(const core::DecodedEntity& style, core::EntityDecoder& decoder, std::size_t& budget) {
  if (style.ifc_type != core::IfcType::IfcFillAreaStyle) return fail("unsupported annotation presentation style");
  auto paints = references(style, 1, budget);
  if (!paints) return std::unexpected(std::move(paints.error()));
  if (paints->size() != 1) return fail("mixed fill paint is unsupported");
  auto paint = decoder.decode_by_id(paints->front());
  if (!paint) return std::unexpected(Error(std::move(paint.error())));
  if (paint->ifc_type != core::IfcType::IfcColourRgb) return fail("hatch/tile or non-RGB fill paint is unsupported");
  // Attribute 0 of IfcColourRgb is its name, so the red, green and blue components sit at 1 to 3.
  for (std::size_t i = 1; i <= 3; ++i) {
    const auto c = finite_number(paint->get(i));
    if (!c || *c < 0.0 || *c > 1.0) return fail("invalid RGB fill component");
  }
  return {};
}

}  // namespace annotation_style

namespace annotation_polygon {

double orient(const Point2& a, const Point2& b, const Point2& c) { return math::geom2d::orient2d(a, b, c); }

// Winding number test: edges crossing the height of p upwards with p on their positive side add
// one, and downward edges with p on their negative side take one away. A nonzero sum means inside,
// whichever way the ring runs.
bool inside(const std::vector<Point2>& ring, const Point2& p) {
  int winding = 0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& s = ring[i];
    const Point2& e = ring[(i + 1) % n];
    // The half-open height ranges count a vertex lying exactly at p.y for one of its two edges
    // only, and horizontal edges never count. With edges (4,0)-(4,2) and (4,2)-(4,5) and p.y = 2,
    // only the second matches.
    if (s.y <= p.y && p.y < e.y && orient(s, e, p) > 0) ++winding;
    if (s.y > p.y && p.y >= e.y && orient(s, e, p) < 0) --winding;
  }
  return winding != 0;
}

// Expects rings of at least three points, which triangulate ensures before calling. Edge pairs are
// compared one by one, so the cost grows with the square of the vertex count; the vertex budget in
// read_rings keeps that to about two million pairs.
Result<void> validate(const std::vector<std::vector<Point2>>& rings) {
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const auto& ring = rings[r];
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point2& a = ring[i];
      const Point2& b = ring[(i + 1) % n];
      const Point2& c = ring[(i + 2) % n];
      // Adjacent edges share b, so the intersection test below has to leave them out; this catches
      // the one way they can overlap. A positive dot product means both edges leave b in the same
      // direction, as with (0,0), (5,0), (2,0).
      if (orient(a, b, c) == 0.0 && (a - b).dot(c - b) > 0) return fail("backtracking adjacent boundary edges");
      if (a == b) return fail("duplicate boundary vertex");
      // Later edges of this ring that are not adjacent, then every edge of later rings.
      for (std::size_t j = i + 2; j < n; ++j) {
        // The first and the last edge meet at vertex 0, so they are neighbours although their
        // indices are far apart.
        if (i == 0 && j == n - 1) continue;
        if (math::geom2d::segments_intersect(a, b, ring[j], ring[(j + 1) % n])) {
          return fail("intersecting or touching boundaries");
        }
      }
      for (std::size_t s = r + 1; s < rings.size(); ++s) {
        const auto& other = rings[s];
        for (std::size_t j = 0; j < other.size(); ++j) {
          if (math::geom2d::segments_intersect(a, b, other[j], other[(j + 1) % other.size()])) {
            return fail("intersecting or touching boundaries");
          }
        }
      }
    }
  }
  for (std::size_t h = 1; h < rings.size(); ++h) {
    // One vertex is enough to place a whole hole, but only because the loops above have already
    // ruled out crossing and touching boundaries. The order of the two passes therefore matters.
    if (!inside(rings[0], rings[h].front())) return fail("hole lies outside outer boundary");
    for (std::size_t g = h + 1; g < rings.size(); ++g) {
      // Tested both ways, since either hole could be the one that contains the other.
      if (inside(rings[g], rings[h].front()) || inside(rings[h], rings[g].front())) return fail("nested holes");
    }
  }
  return {};
}

namespace {

// The ring without points repeated one after the other (the closing edge included).
std::vector<Point3> without_repeats(const std::vector<Point3>& ring) {
  std::vector<Point3> out;
  out.reserve(ring.size());
  for (const Point3& p : ring) {
    // Exact comparison: A, A, B, C, A becomes A, B, C once the trailing loop has removed the
    // closing repeat.
    if (out.empty() || !(out.back() == p)) out.push_back(p);
  }
  while (out.size() >= 2 && out.back() == out.front()) out.pop_back();
  return out;
}

// The indices of the points that shape a ring, in ring order. A point equal to the one before it,
// and a point that a straight edge passes through (exactly collinear with its neighbours and
// between them), add nothing to the outline, and the triangulation would give them triangles of
// zero area. An edge that doubles back stays, for validate to refuse.
std::vector<std::size_t> shaping_points(const std::vector<Point2>& ring) {
  // A negative dot product puts a and c on opposite sides of b. For (0,0), (2,0), (5,0) it is -6,
  // so b is dropped; for (0,0), (2,0), (1,0) it is 2, so b stays as a turning point.
  const auto through = [](const Point2& a, const Point2& b, const Point2& c) {
    return orient(a, b, c) == 0.0 && (a - b).dot(c - b) < 0.0;
  };
  std::vector<std::size_t> kept;
  kept.reserve(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // Points that differ in 3D can still coincide here after projection, so removing repeats in 3D
    // does not make this check redundant.
    if (!kept.empty() && ring[kept.back()] == ring[i]) continue;
    while (kept.size() >= 2 && through(ring[kept[kept.size() - 2]], ring[kept.back()], ring[i])) kept.pop_back();
    kept.push_back(i);
  }
  // Around the closing edge: the last points against the first ones, each removal once.
  std::size_t first = 0;
  // Each pass removes one point or ends the loop. Points at the front are skipped by advancing
  // `first` rather than erased. For (1,0), (2,0), (2,2), (0,2), (0,0) the start lies in the middle
  // of an edge, so `first` becomes 1 and the four corners remain.
  for (bool changed = true; changed && kept.size() - first >= 2;) {
    changed = true;
    const Point2& head = ring[kept[first]];
    if (ring[kept.back()] == head) {
      kept.pop_back();
    } else if (kept.size() - first < 3) {
      changed = false;
    } else if (through(ring[kept[kept.size() - 2]], ring[kept.back()], head)) {
      kept.pop_back();
    } else if (through(ring[kept.back()], head, ring[kept[first + 1]])) {
      ++first;
    } else {
      changed = false;
    }
  }
  return {kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end()};
}

// True when every point of the ring lies on one line (or all are one point): a ring without area.
bool on_one_line(const std::vector<Point2>& ring) {
  if (ring.empty()) return true;
  const Point2& a = ring.front();
  std::size_t k = 1;
  while (k < ring.size() && ring[k] == a) ++k;
  // With no second distinct point there is no direction to test against, so the ring counts as
  // having no area.
  if (k == ring.size()) return true;
  const Point2& b = ring[k];
  for (const Point2& p : ring) {
    if (orient(a, b, p) != 0.0) return false;
  }
  return true;
}

}  // namespace

// Needs at least one ring, because rings.front() is read without a check; evaluate refuses an
// empty set first. Vertices keep their original 3D positions, and the plane coordinates serve only
// for checking and triangulating.
Result<Mesh> triangulate(const std::vector<std::vector<Point3>>& input_rings) {
  std::vector<std::vector<Point3>> rings;
  rings.reserve(input_rings.size());
  // Repeats must go before the axes are chosen, because the x axis runs from outer[0] to outer[1]
  // and a repeated first point would give it no length.
  for (const auto& ring : input_rings) rings.push_back(without_repeats(ring));
  const auto& outer = rings.front();
  if (outer.size() < 3) return fail("collinear boundary");
  const Point3 p0 = outer[0];
  double extent = 0.0;
  for (const auto& ring : rings) {
    for (const Point3& p : ring) extent = std::max(extent, (p - p0).norm());
  }
  // Written as a negated comparison so that NaN would fail too; distances that overflow show up as
  // an infinite extent.
  if (!(extent > 0.0) || !std::isfinite(extent)) return fail("degenerate extent");
  // The tolerance follows the size of the figure: an extent of 100 allows 1e-8 off the plane.
  const double tolerance = extent * 1e-10;
  const Vector3 d = outer[1] - p0;
  if (!(d.norm() > tolerance)) return fail("duplicate boundary vertex");
  const Vector3 x = d / d.norm();
  Vector3 c;
  double longest = -1.0;
  // The length of each cross product is that vertex's distance from the line through p0 along x,
  // so the farthest vertex gives the steadiest normal. For the rectangle (0,0,0), (4,0,0),
  // (4,2,0), (0,2,0) the longest is 2 and n is (0,0,1).
  for (std::size_t k = 2; k < outer.size(); ++k) {
    const Vector3 ck = x.cross(outer[k] - p0);
    if (ck.norm() >= longest) {
      longest = ck.norm();
      c = ck;
    }
  }
  if (!(longest > tolerance)) return fail("collinear boundary");
  const Vector3 n = c / c.norm();
  // This makes x, y, n a right-handed frame in which the farthest vertex has a positive y
  // coordinate.
  const Vector3 y = n.cross(x);
  // Each ring in the plane, reduced to its shaping points (the matching 3D points kept beside it);
  // holes without area are left out.
  std::vector<std::vector<Point2>> flat;
  std::vector<std::vector<Point3>> kept3;
  flat.reserve(rings.size());
  kept3.reserve(rings.size());
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const auto& ring = rings[r];
    std::vector<Point2> all;
    all.reserve(ring.size());
    for (const Point3& p : ring) {
      const Vector3 e = p - p0;
      // Holes are measured against the outer ring's plane as well, and points that shaping_points
      // drops later must still lie on it.
      if (std::fabs(n.dot(e)) > tolerance) return fail("nonplanar boundaries");
      all.push_back({e.dot(x), e.dot(y)});
    }
    const std::vector<std::size_t> keep = shaping_points(all);
    std::vector<Point2> r2;
    std::vector<Point3> r3;
    r2.reserve(keep.size());
    r3.reserve(keep.size());
    for (const std::size_t k : keep) {
      r2.push_back(all[k]);
      r3.push_back(ring[k]);
    }
    if (r2.size() < 3 || on_one_line(r2)) {
      // The outer ring may not be skipped like a hole: flat[0] has to be the outer boundary for
      // validate and for the triangulation.
      if (r == 0) return fail("collinear boundary");
      continue;
    }
    flat.push_back(std::move(r2));
    kept3.push_back(std::move(r3));
  }
  if (auto valid = validate(flat); !valid) return std::unexpected(std::move(valid.error()));
  const std::vector<triangulation::Ring2> holes(flat.begin() + 1, flat.end());
  auto indices = triangulation::triangulate_polygon_with_holes(flat[0], holes);
  if (!indices) return std::unexpected(std::move(indices.error()));
  Mesh mesh;
  std::vector<Point2> plane;
  for (std::size_t r = 0; r < kept3.size(); ++r) {
    // Vertices are added ring by ring in the order of flat, and plane is filled in the same order,
    // so one index means the same point in the triangulation, in plane and in the mesh.
    for (const Point3& p : kept3[r]) mesh.add_vertex({p.x, p.y, p.z}, {n.x, n.y, n.z});
    plane.insert(plane.end(), flat[r].begin(), flat[r].end());
  }
  mesh.indices.reserve(indices->size());
  for (std::size_t t = 0; t + 3 <= indices->size(); t += 3) {
    const std::size_t a = (*indices)[t], b = (*indices)[t + 1], e = (*indices)[t + 2];
    // A triangle over three points of one line covers nothing; the others cover the fill.
    if (orient(plane[a], plane[b], plane[e]) == 0.0) continue;
    for (const std::size_t i : {a, b, e}) mesh.indices.push_back(static_cast<std::uint32_t>(i));
  }
  return mesh;
}

}  // namespace annotation_polygon

namespace annotation {

// Attribute 0 is the outer boundary and attribute 1 the optional list of inner ones. The vertex
// budget is shared by all rings and includes closing points, so after two rings of 1000 points
// only 48 are left.
Result<program::detail::AnnotationRings> read_rings(const core::DecodedEntity& item, core::EntityDecoder& decoder) {
  const auto outer = item.get(0) ? item.get(0)->as_entity_ref() : std::nullopt;
  if (!outer) return fail("missing outer boundary");
  std::vector<std::uint32_t> boundaries{*outer};
  // A null or derived attribute means there are no holes; any other value that is not a list is an
  // error.
  if (const auto* inner = item.get(1); inner && !inner->is_null() && !inner->is_derived()) {
    const auto* list = inner->as_list();
    if (!list) return fail("invalid inner boundaries");
    if (list->size() > kMaxInnerBoundaries) return fail("ring budget exceeded");
    for (const auto& entry : *list) {
      const auto id = entry.as_entity_ref();
      if (!id) return fail("invalid boundary reference");
      boundaries.push_back(*id);
    }
  }
  program::detail::AnnotationRings out;
  std::size_t budget = kVertexBudget;
  for (const std::uint32_t id : boundaries) {
    auto polyline = decoder.decode_by_id(id);
    if (!polyline) return std::unexpected(Error(std::move(polyline.error())));
    if (polyline->ifc_type != core::IfcType::IfcPolyline) return fail("only closed IfcPolyline boundaries are supported");
    const auto* points = polyline->get(0) ? polyline->get(0)->as_list() : nullptr;
    if (!points) return fail("missing polyline points");
    const std::size_t n = points->size();
    // Four is the least because the closing point is listed: a triangle reads A, B, C, A.
    if (n < 4 || n > budget) return fail("vertex budget or ring size invalid");
    budget -= n;
    std::vector<Point3> ring;
    ring.reserve(n);
    for (const auto& entry : *points) {
      const auto point_id = entry.as_entity_ref();
      if (!point_id) return fail("invalid point reference");
      auto point = decoder.decode_by_id(*point_id);
      if (!point) return std::unexpected(Error(std::move(point.error())));
      if (point->ifc_type != core::IfcType::IfcCartesianPoint) return fail("boundary point has wrong type");
      const auto* coords = point->get(0) ? point->get(0)->as_list() : nullptr;
      if (!coords) return fail("missing point coordinates");
      if (coords->size() != 2 && coords->size() != 3) return fail("point must be 2D or 3D");
      // A 2D point keeps z at 0, so 2D and 3D points can be handled alike.
      double xyz[3] = {0.0, 0.0, 0.0};
      for (std::size_t k = 0; k < coords->size(); ++k) {
        const auto v = finite_number(&(*coords)[k]);
        if (!v) return fail("nonfinite point");
        xyz[k] = *v;
      }
      ring.push_back({xyz[0], xyz[1], xyz[2]});
    }
    // The first and last points must have equal coordinates but may be separate entities. The
    // closing point is then dropped, since later steps wrap from the last vertex to the first.
    if (!(ring.front() == ring.back())) return fail("boundary must be explicitly closed");
    ring.pop_back();
    out.rings.push_back(std::move(ring));
  }
  return out;
}

// An item without any style is admitted. One reference budget covers the styled items, the style
// assignments and the paint lists together.
Result<program::Opaque<program::detail::AnnotationRings>> admit_fill(const core::DecodedEntity& item,
                                                                     core::EntityDecoder& decoder) {
  // The style: at most one solid RGB fill, read within the reference budget.
  auto styled = decoder.styled_item_ids(item.id);
  if (!styled) return std::unexpected(Error(std::move(styled.error())));
  const std::vector<std::uint32_t> styled_ids(styled->begin(), styled->end());
  std::size_t budget = kReferenceBudget;
  std::size_t fills = 0;
  for (const std::uint32_t id : styled_ids) {
    auto styled_item = decoder.decode_by_id(id);
    if (!styled_item) return std::unexpected(Error(std::move(styled_item.error())));
    auto styles = annotation_style::references(*styled_item, 1, budget);
    if (!styles) return std::unexpected(std::move(styles.error()));
    for (const std::uint32_t style_id : *styles) {
      auto style = decoder.decode_by_id(style_id);
      if (!style) return std::unexpected(Error(std::move(style.error())));
      if (decoder.record_is(style_id, "IFCPRESENTATIONSTYLEASSIGNMENT")) {
        auto inner = annotation_style::references(*style, 0, budget);
        if (!inner) return std::unexpected(std::move(inner.error()));
        // The whole assignment is counted first, but its fills are checked before the limit below,
        // so an unsupported style is reported ahead of there being too many.
        fills += inner->size();
        for (const std::uint32_t inner_id : *inner) {
          auto fill = decoder.decode_by_id(inner_id);
          if (!fill) return std::unexpected(Error(std::move(fill.error())));
          if (auto ok = annotation_style::check_fill(*fill, decoder, budget); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
        }
      } else {
        if (auto ok = annotation_style::check_fill(*style, decoder, budget); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        ++fills;
      }
      if (fills > 1) return fail("multiple fill styles are unsupported");
    }
  }
  auto rings = read_rings(item, decoder);
  if (!rings) return std::unexpected(std::move(rings.error()));
  return program::Opaque<program::detail::AnnotationRings>(new program::detail::AnnotationRings(std::move(*rings)));
}

// Scaling happens in float after triangulation, so shape checks run on the unscaled doubles and
// the loops below test again what was actually stored.
Result<Mesh> evaluate(const program::detail::AnnotationRings& rings, double unit_scale) {
  if (rings.rings.empty()) return fail("missing outer boundary");
  auto mesh = annotation_polygon::triangulate(rings.rings);
  if (!mesh) return mesh;
  if (unit_scale != 1.0) {
    const auto s = static_cast<float>(unit_scale);
    for (float& v : mesh->positions) v *= s;
  }
  for (const float v : mesh->positions) {
    if (!std::isfinite(v)) return fail("coordinates exceed mesh storage range");
  }
  for (std::size_t t = 0; t + 3 <= mesh->indices.size(); t += 3) {
    const auto at = [&](std::uint32_t i) {
      return Vector3{mesh->positions[3 * i], mesh->positions[3 * i + 1], mesh->positions[3 * i + 2]};
    };
    const Vector3 a = at(mesh->indices[t]);
    const Vector3 e1 = at(mesh->indices[t + 1]) - a;
    const Vector3 e2 = at(mesh->indices[t + 2]) - a;
    // Corners that are distinct in double can merge in float: near 100000000 the spacing is 8, so
    // 100000001 is stored as 100000000 and the triangle loses its area.
    if (e1.cross(e2).norm_squared() == 0.0) return fail("mesh storage precision collapses a fill triangle");
  }
  return mesh;
}

}  // namespace annotation

}  // namespace korvo::geometry::router
