/*
 * Turns a triangulated face set entity into a flat-shaded mesh in two stages. The lower function
 * reads points, indices and flags into a plan; evaluating the plan then applies the PnIndex, turns
 * an inward closed set outward and builds the mesh. Direct processing runs both stages at once,
 * while lower_owned stops after the first and hands the plan on inside a constructor. Reading
 * errors are returned to the caller, but a triangle with a corner beyond the point list is just
 * left out of the mesh.
 */
#include "processors/tessellated/triangulated.hpp"

#include <cmath>

#include "korvo/core/decoder.hpp"
#include "processors/tessellated/point_lists.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace triangulated_plan {

Result<TriangulatedFaceSetPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                      const std::optional<Vector3>& offset) {
  // Attribute 0 is dereferenced right below, so an entity without attributes has to be turned away
  // first.
  if (item.size() == 0) return std::unexpected(Error::geometry("TriangulatedFaceSet missing Coordinates"));
  const auto coordinates = item.get(0)->as_entity_ref();
  if (!coordinates) return std::unexpected(Error::geometry("Expected entity reference for Coordinates"));
  TriangulatedFaceSetPlan plan;
  auto points = tessellated::read_point_list(decoder, *coordinates, offset);
  if (!points) return std::unexpected(std::move(points.error()));
  plan.points = std::move(*points);
  auto indices = tessellated::indices::read_triangle_coord_index(item, decoder);
  if (!indices) return std::unexpected(std::move(indices.error()));
  plan.coord_index = std::move(*indices);
  if (item.size() >= 5) plan.pn_index = tessellated::indices::read_pn_index(item, 4);
  // With fewer than three attributes the set counts as open, and oriented() will not try to flip
  // it.
  plan.closed = item.size() >= 3 && tessellated::orients_outward(item.get(2));
  // Records that an offset was passed, whatever its value; an offset of zero still marks the plan
  // as rebased.
  plan.rebased = offset.has_value();
  return plan;
}

}  // namespace triangulated_plan

bool faces_inward(std::span<const float> points, std::span<const std::uint32_t> triangles) {
  const std::size_t count = points.size() / 3;
  if (count == 0) return false;
  double cx = 0.0, cy = 0.0, cz = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    cx += points[3 * i];
    cy += points[3 * i + 1];
    cz += points[3 * i + 2];
  }
  const double inv = 1.0 / static_cast<double>(count);
  // The mean of all points in the list, including those that no triangle uses.
  const Vector3 centroid{cx * inv, cy * inv, cz * inv};
  double s = 0.0;
  double a = 0.0;
  const auto point = [&](std::uint32_t i) {
    return Vector3{points[3 * std::size_t(i)], points[3 * std::size_t(i) + 1], points[3 * std::size_t(i) + 2]};
  };
  // Adding 2 to t, rather than subtracting it from the size, keeps an empty list from wrapping and
  // leaves out an incomplete last triple.
  for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const std::uint32_t i = triangles[t], j = triangles[t + 1], k = triangles[t + 2];
    if (i >= count || j >= count || k >= count) continue;
    const Vector3 p0 = point(i), p1 = point(j), p2 = point(k);
    // Left unnormalised on purpose of the weighting: its length is twice the triangle's area, so
    // large triangles count for more in both sums.
    const Vector3 n = (p1 - p0).cross(p2 - p0);
    const Vector3 d = (p0 + p1 + p2) / 3.0 - centroid;
    s += n.dot(d);
    a += n.norm() * d.norm();
  }
  // For a cube of side 2 wound inward, each of the 12 triangles adds -4 to s and about 4.42 to a,
  // so -48 is far below the limit of about -0.0005. A flat sheet has offsets at right angles to
  // its normals, so s stays near zero and the sheet is not flipped.
  return s < -1e-5 * a;
}

void flip_triangles(std::vector<std::uint32_t>& triangles) noexcept {
  for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) std::swap(triangles[t + 1], triangles[t + 2]);
}

// Consumes the plan: the points and indices are moved out, so the plan's vectors must not be used
// afterwards.
TriangulatedFaceSetPlan::Oriented TriangulatedFaceSetPlan::oriented() && {
  Oriented out;
  out.points = std::move(points);
  if (pn_index) {
    // Copied before the loop overwrites the indices, because texture lookup needs the original
    // ones. With a PnIndex of [5, 7, 9], index 2 becomes 9 in the triangles but stays 2 in this
    // copy.
    out.unmapped = coord_index;
    for (std::uint32_t& i : coord_index) i = i < pn_index->size() ? (*pn_index)[i] : tessellated::kIndexSentinel;
  }
  out.triangles = std::move(coord_index);
  // More than 8 floats means at least three points, and more than 2 indices at least one triangle.
  // The test runs after the indirection, since only then do the indices refer to the points.
  if (closed && out.points.size() > 8 && out.triangles.size() > 2 && faces_inward(out.points, out.triangles)) {
    flip_triangles(out.triangles);
    // Flipped in step with the triangles, so that a given corner is the same corner in both lists.
    if (out.unmapped) flip_triangles(*out.unmapped);
    out.flipped = true;
  }
  return out;
}

Mesh TriangulatedFaceSetPlan::evaluate() && {
  const bool was_rebased = rebased;
  Oriented o = std::move(*this).oriented();
  Mesh mesh = build_flat_shaded_mesh(o.points, o.triangles);
  mesh.validate_indices();
  mesh.rtc_rebased = was_rebased;
  return mesh;
}

Mesh build_flat_shaded_mesh(std::span<const float> points, std::span<const std::uint32_t> triangles) {
  Mesh mesh;
  // Rounds down to complete triples: 7 indices become 6.
  const std::size_t whole = triangles.size() / 3 * 3;
  mesh.positions.resize(3 * whole);
  mesh.normals.resize(3 * whole);
  mesh.indices.resize(whole);
  const std::size_t count = points.size() / 3;
  float* pos = mesh.positions.data();
  float* nor = mesh.normals.data();
  std::uint32_t* idx = mesh.indices.data();
  // Counts the vertices written. A skipped triangle does not advance it, so the output has no
  // gaps.
  std::uint32_t k = 0;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
    if (a >= count || b >= count || c >= count) continue;
    const float* p0 = &points[3 * std::size_t(a)];
    const float* p1 = &points[3 * std::size_t(b)];
    const float* p2 = &points[3 * std::size_t(c)];
    const double e1x = double(p1[0]) - double(p0[0]), e1y = double(p1[1]) - double(p0[1]),
                 e1z = double(p1[2]) - double(p0[2]);
    const double e2x = double(p2[0]) - double(p0[0]), e2y = double(p2[1]) - double(p0[1]),
                 e2z = double(p2[2]) - double(p0[2]);
    const double nx = e1y * e2z - e1z * e2y;
    const double ny = e1z * e2x - e1x * e2z;
    const double nz = e1x * e2y - e1y * e2x;
    const double len = std::sqrt((nx * nx + ny * ny) + nz * nz);
    // A triangle with almost no area keeps this fallback normal, which avoids dividing by zero. It
    // is still written out, and the textured path relies on that when it adds coordinates for
    // every triangle whose corners exist.
    float n0 = 0.0f, n1 = 0.0f, n2 = 1.0f;
    if (len > 1e-12) {
      n0 = static_cast<float>(nx / len);
      n1 = static_cast<float>(ny / len);
      n2 = static_cast<float>(nz / len);
    }
    for (const float* p : {p0, p1, p2}) {
      pos[0] = p[0];
      pos[1] = p[1];
      pos[2] = p[2];
      nor[0] = n0;
      nor[1] = n1;
      nor[2] = n2;
      pos += 3;
      nor += 3;
    }
    idx[0] = k;
    idx[1] = k + 1;
    idx[2] = k + 2;
    idx += 3;
    k += 3;
  }
  // Cuts the buffers from their upper bound to what was written: 4 triangles with 1 skipped leave
  // k at 9, so 27 position floats and 9 indices.
  mesh.positions.resize(3 * std::size_t(k));
  mesh.normals.resize(3 * std::size_t(k));
  mesh.indices.resize(k);
  return mesh;
}

Result<Mesh> TriangulatedFaceSetProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                   const core::IfcSchema&, TessellationQuality) {
  auto plan = triangulated_plan::lower(item, decoder, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::move(*plan).evaluate();
}

LowerOutcome TriangulatedFaceSetProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                       TessellationQuality, std::optional<Vector3> rebase) {
  auto plan = triangulated_plan::lower(item, decoder, rebase);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The mesh is not built here; the plan owns its data, so it can be evaluated later without the
  // entity or the decoder.
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> TriangulatedFaceSetProcessor::supported_types() const {
  return {core::IfcType::IfcTriangulatedFaceSet, core::IfcType::IfcTriangulatedIrregularNetwork};
}

}  // namespace korvo::geometry::processors
