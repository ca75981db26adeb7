/*
 * Widens mesh triangles to self-contained double-precision records and narrows them back after
 * cutting. The records hold no indices, so a cutter can add or drop triangles freely; the price is
 * that the rebuilt mesh shares no vertices, and joining them is left to later steps.
 */
#include "router/voids/prism_cut/ptri.hpp"

#include <cmath>

namespace korvo::geometry::router::voids::prism_cut::ptri {

namespace {

// A NaN length fails the first comparison and an infinite one the second, so both take the
// fallback, as do vectors shorter than 1e-12.
Vector3 unit_or(const Vector3& v, const Vector3& fallback) {
  const double len = v.norm();
  if (len >= 1e-12 && std::isfinite(len)) return v / len;
  return fallback;
}

Vector3 face_normal(const std::array<Vector3, 3>& p) {
  return unit_or((p[1] - p[0]).cross(p[2] - p[0]), Vector3{0.0, 0.0, 1.0});
}

}  // namespace

Aabb PTri::aabb() const noexcept {
  Aabb b{p[0], p[0]};
  for (int k = 1; k < 3; ++k) {
    b.min = {std::fmin(b.min.x, p[k].x), std::fmin(b.min.y, p[k].y), std::fmin(b.min.z, p[k].z)};
    b.max = {std::fmax(b.max.x, p[k].x), std::fmax(b.max.y, p[k].y), std::fmax(b.max.z, p[k].z)};
  }
  return b;
}

std::optional<std::vector<PTri>> ptris_from_mesh(const Mesh& mesh) {
  if (mesh.positions.size() % 3 != 0 || mesh.indices.size() % 3 != 0) return std::nullopt;
  const std::size_t vc = mesh.vertex_count();
  // Normals are used only when there is exactly one per vertex; a partial array is ignored as a
  // whole.
  const bool normals = mesh.normals.size() == mesh.positions.size();
  std::vector<PTri> out;
  out.reserve(mesh.triangle_count());
  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    PTri tri;
    for (int k = 0; k < 3; ++k) {
      const std::size_t i = mesh.indices[t + k];
      // Must come before the pointers below are formed, since they index the arrays unchecked.
      if (i >= vc) return std::nullopt;
      const float* q = &mesh.positions[3 * i];
      tri.p[k] = {q[0], q[1], q[2]};
      if (!std::isfinite(tri.p[k].x) || !std::isfinite(tri.p[k].y) || !std::isfinite(tri.p[k].z)) return std::nullopt;
      if (normals) {
        const float* n = &mesh.normals[3 * i];
        tri.n[k] = {n[0], n[1], n[2]};
      }
    }
    if (!normals) tri.n.fill(face_normal(tri.p));
    out.push_back(tri);
  }
  return out;
}

Mesh mesh_from_ptris(std::span<const PTri> tris, const Mesh& reference) {
  Mesh m = Mesh::with_capacity(3 * tris.size(), 3 * tris.size());
  std::uint32_t next = 0;
  for (const PTri& t : tris) {
    const Vector3 f = face_normal(t.p);
    for (int k = 0; k < 3; ++k) {
      const Vector3 n = unit_or(t.n[k], f);
      m.add_vertex({t.p[k].x, t.p[k].y, t.p[k].z}, {n.x, n.y, n.z});
      // Corners are numbered in the order they are added, so two triangles get the indices 0 to 5.
      m.indices.push_back(next++);
    }
  }
  m.origin = reference.origin;
  m.rtc_rebased = reference.rtc_rebased;
  m.placed = false;
  return m;
}

std::vector<Aabb> boxes_of(std::span<const PTri> tris) {
  std::vector<Aabb> out;
  out.reserve(tris.size());
  for (const PTri& t : tris) out.push_back(t.aabb());
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::ptri
