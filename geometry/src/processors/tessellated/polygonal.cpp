/*
 * Turns polygonal face sets into flat-shaded meshes in two stages. The lower function reads the
 * records into a plan that owns its points and faces, and evaluate then thins straight corners
 * over the whole set, triangulates face by face into one index list, orients a closed set and
 * builds the mesh. process runs both stages at once, while lower_owned returns the plan for later
 * evaluation. Face entries stay 1-based, with 0 for unusable, until a triangle is emitted with
 * 0-based indices.
 */
#include "processors/tessellated/polygonal.hpp"

#include <cmath>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/straight_corners.hpp"
#include "korvo/geometry/triangulation.hpp"
#include "processors/tessellated/point_lists.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "program/constructor.hpp"
#include "router/decode_util.hpp"

namespace korvo::geometry::processors {

namespace {

using advanced_face::bounds::note_face_refused;

// 1-based entries of a CoordIndex list: v for an integer 1 <= v <= 4294967295 (through the PnIndex
// when there is one), else 0.
std::vector<std::uint32_t> convert_face_indices(const std::vector<core::AttributeValue>& list,
                                                const std::optional<std::vector<std::uint32_t>>& pn_index) {
  // The result has one entry per input item. With a PnIndex read as the 0-based list 4, 8, 1, the
  // value 3 selects the entry 1 and gives 2, while the value 4 lies past the end and gives 0.
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (const core::AttributeValue& item : list) {
    const std::uint32_t zero_based = tessellated::convert_index(item);
    if (zero_based == tessellated::kIndexSentinel) {
      // The 0 holds the place of the bad entry, so the face is later refused as a whole instead of
      // losing a corner unnoticed.
      out.push_back(0);
      continue;
    }
    if (!pn_index) {
      out.push_back(zero_based + 1);
      continue;
    }
    // PnIndex[v - 1] + 1 in 32 bits: a sentinel entry wraps to 0.
    out.push_back(zero_based < pn_index->size() ? (*pn_index)[zero_based] + 1u : 0u);
  }
  return out;
}

// The ring of a 1-based index list as points; none when an entry is 0 or names no point.
std::optional<triangulation::Ring3> resolve_ring(const std::vector<std::uint32_t>& entries,
                                                 const std::vector<float>& points) {
  triangulation::Ring3 ring;
  ring.reserve(entries.size());
  const std::uint64_t count = points.size() / 3;
  for (const std::uint32_t v : entries) {
    // Returning none here does not refuse the face; it just keeps the ring out of the
    // straight-corner filter. triangulate_polygon makes its own check of the entries.
    if (v == 0 || v > count) return std::nullopt;
    const std::size_t at = 3 * std::size_t(v - 1);
    ring.push_back(Point3{points[at], points[at + 1], points[at + 2]});
  }
  return ring;
}

// An entry is usable when it is not 0, 3(v - 1) fits in 32 bits and 3(v - 1) + 2 lies inside the
// point list; computed in 64 bits so that no sum wraps.
bool usable(std::uint32_t v, std::size_t point_floats) noexcept {
  if (v == 0) return false;
  const std::uint64_t i = std::uint64_t(v) - 1;
  // The limit is 4294967295 / 3, the largest i for which 3i still fits in 32 bits.
  if (i > 1'431'655'765ull) return false;
  // With 12 floats, v = 4 needs position 11 and passes, while v = 5 needs position 14 and fails.
  return 3 * i + 2 < point_floats;
}

}  // namespace

namespace polygonal_plan {

// Errors in the set itself or in a face record that exists fail the whole set. A face whose record
// cannot be found, or with too few corners, is left out and the remaining faces are kept.
Result<PolygonalFaceSetPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                   const std::optional<Vector3>& offset) {
  if (item.size() == 0) return std::unexpected(Error::geometry("PolygonalFaceSet missing Coordinates"));
  const auto coordinates = item.get(0)->as_entity_ref();
  if (!coordinates) return std::unexpected(Error::geometry("Expected entity reference for Coordinates"));
  auto points = tessellated::read_point_list(decoder, *coordinates, offset);
  if (!points) return std::unexpected(std::move(points.error()));
  PolygonalFaceSetPlan plan;
  // Returned before the Faces attribute is examined, so with an empty point list a missing face
  // list is not an error.
  if (points->empty()) return plan;
  plan.empty = false;
  plan.points = std::move(*points);
  if (item.size() < 3) return std::unexpected(Error::geometry("PolygonalFaceSet missing Faces"));
  const auto* faces = item.get(2)->as_list();
  if (faces == nullptr) return std::unexpected(Error::geometry("Expected faces list"));
  const auto pn_index = tessellated::indices::read_pn_index(item, 3);
  // Room for two triangles per face, which fits quads; larger polygons simply make the list grow.
  plan.index_capacity = 6 * faces->size();
  plan.faces.reserve(faces->size());
  for (const core::AttributeValue& entry : *faces) {
    const auto face_id = entry.as_entity_ref();
    if (!face_id) return std::unexpected(Error::geometry("Expected entity reference for face"));
    auto face = decoder.decode_by_id(*face_id);
    if (!face) {
      // A face that has a record but fails to decode is an error for the set. Without a record,
      // the face is noted as refused and skipped.
      if (decode_util::record_span(decoder, *face_id)) return std::unexpected(Error(std::move(face.error())));
      note_face_refused(core::IfcType::IfcIndexedPolygonalFace);
      continue;
    }
    if (face->size() == 0) return std::unexpected(Error::geometry("IndexedPolygonalFace missing CoordIndex"));
    const auto* coord_index = face->get(0)->as_list();
    if (coord_index == nullptr) return std::unexpected(Error::geometry("Expected coord index list"));
    PolygonalFace record;
    record.type = face->ifc_type;
    record.outer = convert_face_indices(*coord_index, pn_index);
    // The conversion keeps the length, so this counts unusable entries as well. A shorter face is
    // dropped without being noted.
    if (record.outer.size() < 3) continue;
    if (face->ifc_type == core::IfcType::IfcIndexedPolygonalFaceWithVoids && face->size() >= 2) {
      if (const auto* inner = face->get(1)->as_list()) {
        for (const core::AttributeValue& loop : *inner) {
          const auto* loop_list = loop.as_list();
          if (loop_list == nullptr || loop_list->empty()) continue;
          auto hole = convert_face_indices(*loop_list, pn_index);
          // A loop of one or two entries encloses nothing and is left out, while the face keeps
          // its other holes.
          if (hole.size() >= 3) record.holes.push_back(std::move(hole));
        }
      }
    }
    plan.faces.push_back(std::move(record));
  }
  plan.closed = item.size() >= 2 && tessellated::orients_outward(item.get(1));
  // Remembered so that the mesh can be marked as already reduced by the offset.
  plan.rebased = offset.has_value();
  return plan;
}

}  // namespace polygonal_plan

// Works in separate passes: every resolvable ring is noted in the corner filter, the filter is
// settled, and only then are faces triangulated. Thinning a face before the others are noted could
// drop a corner that a neighbouring face still needs, leaving a gap along their common edge.
Mesh PolygonalFaceSetPlan::evaluate() && {
  if (empty) return Mesh{};
  std::vector<std::uint32_t> triangles;
  triangles.reserve(index_capacity);
  // Tolerance of the straight-corner filter from the coordinate range.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  // Ignores an incomplete point at the end: 11 floats give 9.
  const std::size_t whole = points.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; ++i) {
    const float v = points[i];
    if (std::isnan(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  // One range covers the three axes together. Coordinates from 0 to 20 give a tolerance of 0.0002.
  double tolerance = static_cast<double>(hi - lo) * 1e-5;
  // Without any number hi - lo is negative infinity, and infinite coordinates can make it infinite
  // or NaN; each of these ends as 0.
  if (!(tolerance > 0.0) || !std::isfinite(tolerance)) tolerance = 0.0;
  triangulation::StraightCorners corners(tolerance);
  std::vector<std::optional<triangulation::Ring3>> outer_rings(faces.size());
  std::vector<triangulation::Ring3> settle_rings;
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const PolygonalFace& face = faces[f];
    outer_rings[f] = resolve_ring(face.outer, points);
    // The flag is true for rings of faces with holes and for the holes themselves, the same rings
    // that are not thinned below.
    if (outer_rings[f]) corners.note_ring(*outer_rings[f], !face.holes.empty());
    for (const auto& hole : face.holes) {
      if (const auto ring = resolve_ring(hole, points)) corners.note_ring(*ring, true);
    }
  }
  for (std::size_t f = 0; f < faces.size(); ++f) {
    if (faces[f].holes.empty() && outer_rings[f]) settle_rings.push_back(*outer_rings[f]);
  }
  corners.settle(settle_rings);
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const PolygonalFace& face = faces[f];
    if (face.holes.empty() && outer_rings[f]) {
      // The thinned ring is used only if it still forms a polygon and has really lost a corner.
      if (const auto kept = corners.kept_corners(*outer_rings[f]);
          kept && kept->size() >= 3 && kept->size() < face.outer.size()) {
        std::vector<std::uint32_t> thinned;
        thinned.reserve(kept->size());
        // The kept values are positions in the ring, not point numbers: keeping 0, 2, 3 of the
        // entries 7, 8, 9, 10 gives 7, 9, 10.
        for (const std::size_t k : *kept) thinned.push_back(face.outer[k]);
        PolygonalFaceSetProcessor::triangulate_polygon(face.type, thinned, face.holes, points, triangles);
        continue;
      }
    }
    // Faces with an unresolved ring come here too, and are noted as refused inside the call.
    PolygonalFaceSetProcessor::triangulate_polygon(face.type, face.outer, face.holes, points, triangles);
  }
  // The size tests ask for at least one triangle and three points. The triangles are turned
  // together or not at all, so the winding of one face relative to another stays as it was.
  if (closed && triangles.size() > 2 && points.size() > 8 && faces_inward(points, triangles)) flip_triangles(triangles);
  Mesh mesh = build_flat_shaded_mesh(points, triangles);
  mesh.rtc_rebased = rebased;
  return mesh;
}

// Entries are checked before anything is appended, so a refused face leaves the triangle list as
// it was. A plain triangle, a plain quad and the general polygon then take separate routes, which
// all end in emit.
void PolygonalFaceSetProcessor::triangulate_polygon(const core::IfcType& type, const std::vector<std::uint32_t>& outer,
                                                    const std::vector<std::vector<std::uint32_t>>& holes,
                                                    const std::vector<float>& points,
                                                    std::vector<std::uint32_t>& triangles) {
  if (outer.size() < 3) return;
  for (const std::uint32_t v : outer) {
    if (!usable(v, points.size())) {
      note_face_refused(type);
      return;
    }
  }
  for (const auto& hole : holes) {
    for (const std::uint32_t v : hole) {
      if (!usable(v, points.size())) {
        note_face_refused(type);
        return;
      }
    }
  }
  // Takes a 1-based entry, and is valid only for entries that passed the checks above.
  const auto at = [&](std::uint32_t v) -> const float* { return &points[3 * std::size_t(v - 1)]; };
  // Newell's normal of the outer loop: coordinate sums and differences in single precision.
  double nx = 0.0, ny = 0.0, nz = 0.0;
  // Summing over all edges gives the right direction for concave loops too, where the cross
  // product at a single corner may point the other way. The counter-clockwise unit square at z = 0
  // gives nz = 2, twice its area.
  for (std::size_t i = 0; i < outer.size(); ++i) {
    const float* a = at(outer[i]);
    const float* b = at(outer[(i + 1) % outer.size()]);
    nx += double(a[1] - b[1]) * double(a[2] + b[2]);
    ny += double(a[2] - b[2]) * double(a[0] + b[0]);
    nz += double(a[0] - b[0]) * double(a[1] + b[1]);
  }
  // A loop with practically no area has no direction to follow, so its triangles are appended in
  // the order they arrive.
  const bool has_normal = std::fabs(nx) + std::fabs(ny) + std::fabs(nz) > 1e-12;
  const std::size_t point_count = points.size() / 3;
  // Converts the entries to 0-based indices and swaps the last two corners if the triangle faces
  // against the outer loop. With a loop normal of (0,0,2) and a triangle cross product of (0,0,-1)
  // the dot product is -2, so a, b, c is stored as a, c, b.
  const auto emit = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (a == 0 || b == 0 || c == 0) return;
    const std::uint32_t a0 = a - 1, b0 = b - 1, c0 = c - 1;
    if (has_normal && a0 < point_count && b0 < point_count && c0 < point_count) {
      const float* pa = at(a);
      const float* pb = at(b);
      const float* pc = at(c);
      const double e1x = pb[0] - pa[0], e1y = pb[1] - pa[1], e1z = pb[2] - pa[2];
      const double e2x = pc[0] - pa[0], e2y = pc[1] - pa[1], e2z = pc[2] - pa[2];
      const double cx = e1y * e2z - e1z * e2y;
      const double cy = e1z * e2x - e1x * e2z;
      const double cz = e1x * e2y - e1y * e2x;
      if ((nx * cx + ny * cy) + nz * cz < 0.0) {
        triangles.insert(triangles.end(), {a0, c0, b0});
        return;
      }
    }
    triangles.insert(triangles.end(), {a0, b0, c0});
  };
  if (holes.empty() && outer.size() == 3) {
    emit(outer[0], outer[1], outer[2]);
    return;
  }
  const auto ring_of = [&](const std::vector<std::uint32_t>& entries) {
    triangulation::Ring3 ring;
    ring.reserve(entries.size());
    for (const std::uint32_t v : entries) {
      const float* p = at(v);
      ring.push_back(Point3{p[0], p[1], p[2]});
    }
    return ring;
  };
  // Outer entries first, then each hole in order, to translate triangulation positions back into
  // point numbers. With 4 outer entries and one hole of 3, position 5 is the hole's second entry.
  // The order must match that of the rings passed to the triangulation.
  std::vector<std::uint32_t> combined(outer);
  for (const auto& hole : holes) combined.insert(combined.end(), hole.begin(), hole.end());
  const triangulation::Ring3 outer_ring = ring_of(outer);
  if (holes.empty() && outer.size() == 4) {
    // The split returns six corner positions, three for each of the two triangles.
    const auto split = triangulation::quad_split_3d(outer_ring[0], outer_ring[1], outer_ring[2], outer_ring[3]);
    emit(combined[split[0]], combined[split[1]], combined[split[2]]);
    emit(combined[split[3]], combined[split[4]], combined[split[5]]);
    return;
  }
  std::vector<triangulation::Ring3> hole_rings;
  hole_rings.reserve(holes.size());
  for (const auto& hole : holes) hole_rings.push_back(ring_of(hole));
  const auto result = triangulation::triangulate_planar_face(outer_ring, hole_rings);
  if (!result) {
    note_face_refused(type);
    return;
  }
  for (std::size_t t = 0; t + 2 < result->size(); t += 3) {
    const std::uint32_t i = (*result)[t], j = (*result)[t + 1], k = (*result)[t + 2];
    // A triangle with a position outside the combined list is skipped, and the rest of the face is
    // kept.
    if (i >= combined.size() || j >= combined.size() || k >= combined.size()) continue;
    emit(combined[i], combined[j], combined[k]);
  }
}

Mesh PolygonalFaceSetProcessor::build_flat_shaded_mesh(std::span<const float> points,
                                                      std::span<const std::uint32_t> triangles) {
  // The namespace qualifier is needed: the bare name would find this member first and call itself
  // without end.
  return processors::build_flat_shaded_mesh(points, triangles);
}

Result<Mesh> PolygonalFaceSetProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                const core::IfcSchema&, TessellationQuality) {
  // No offset is passed, so the mesh keeps the file's own coordinates and is not marked as
  // rebased.
  auto plan = polygonal_plan::lower(item, decoder, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::move(*plan).evaluate();
}

LowerOutcome PolygonalFaceSetProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                    TessellationQuality, std::optional<Vector3> rebase) {
  auto plan = polygonal_plan::lower(item, decoder, rebase);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The plan is moved into the constructor unevaluated. It owns its data, so evaluating it later
  // does not need the decoder.
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> PolygonalFaceSetProcessor::supported_types() const {
  return {core::IfcType::IfcPolygonalFaceSet};
}

}  // namespace korvo::geometry::processors
