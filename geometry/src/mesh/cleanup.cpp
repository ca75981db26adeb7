// Degenerate and thin-triangle cleanup of the mesh record.
#include <array>
#include <cmath>
#include <cstring>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "mesh_tjunction/tjunction.hpp"

namespace korvo::geometry {

namespace {

using V3 = std::array<double, 3>;

V3 corner(const Mesh& m, std::uint32_t i) {
  const float* p = &m.positions[3 * std::size_t{i}];
  return {p[0], p[1], p[2]};
}
double dist(const V3& a, const V3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Longest edge (NaN ignored) and the height of the opposite corner above it.
struct Shape {
  double longest;
  double height;
};
Shape shape_of(const V3& p0, const V3& p1, const V3& p2) {
  const double longest = std::fmax(std::fmax(dist(p0, p1), dist(p1, p2)), dist(p2, p0));
  const double ux = p1[0] - p0[0], uy = p1[1] - p0[1], uz = p1[2] - p0[2];
  const double vx = p2[0] - p0[0], vy = p2[1] - p0[1], vz = p2[2] - p0[2];
  const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
  return {longest, std::sqrt(cx * cx + cy * cy + cz * cz) / longest};
}

constexpr double kCleanupHeight = 1.52587890625e-05;  // 2^-16

}  // namespace

bool exact_collinear(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2) {
  for (const auto* p : {&p0, &p1, &p2}) {
    for (double c : *p) {
      if (!std::isfinite(c)) return false;
    }
  }
  // Collinear in space exactly when collinear in all three coordinate planes.
  constexpr int kPlanes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  for (const auto& pl : kPlanes) {
    const double a[2] = {p0[pl[0]], p0[pl[1]]}, b[2] = {p1[pl[0]], p1[pl[1]]}, c[2] = {p2[pl[0]], p2[pl[1]]};
    if (robust::orient2d(a, b, c) != 0.0) return false;
  }
  return true;
}

bool Mesh::is_degenerate_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
  const std::size_t vc = vertex_count();
  if (a >= vc || b >= vc || c >= vc) return true;
  const float* pa = &positions[3 * std::size_t{a}];
  const float* pb = &positions[3 * std::size_t{b}];
  const float* pc = &positions[3 * std::size_t{c}];
  if (std::memcmp(pa, pb, 12) == 0 || std::memcmp(pb, pc, 12) == 0 || std::memcmp(pa, pc, 12) == 0) return true;
  const V3 p0 = corner(*this, a), p1 = corner(*this, b), p2 = corner(*this, c);
  const double e0 = dist(p0, p1), e1 = dist(p1, p2), e2 = dist(p2, p0);
  const double shortest = std::fmin(std::fmin(e0, e1), e2);
  const double longest = std::fmax(std::fmax(e0, e1), e2);
  if (!(shortest > 0.0)) return false;
  return longest / shortest > 100000.0;
}

bool Mesh::needs_degenerate_cleanup() const {
  if (indices.size() % 3 != 0) return true;
  if (indices.size() < 3) return false;
  const std::size_t vc = vertex_count();
  for (std::size_t t = 0; t < indices.size(); t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) return true;
    const Shape s = shape_of(corner(*this, a), corner(*this, b), corner(*this, c));
    if (s.longest <= 0.0) return true;
    if (s.height < kCleanupHeight) return true;
  }
  return false;
}

void Mesh::drop_degenerate_triangles() {
  if (indices.size() < 3) return;
  const std::size_t before = indices.size();
  std::size_t out = 0;
  const std::size_t whole = indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    if (!is_degenerate_triangle(a, b, c)) {
      indices[out++] = a;
      indices[out++] = b;
      indices[out++] = c;
    }
  }
  indices.resize(out);
  if (indices.capacity() > before) indices.shrink_to_fit();
}

void Mesh::drop_degenerate_triangles_unless_closed() {
  if (indices.size() % 3 == 0) {
    if (indices.size() < 3) return;
    bool found = false;
    for (std::size_t t = 0; t < indices.size() && !found; t += 3) {
      found = is_degenerate_triangle(indices[t], indices[t + 1], indices[t + 2]);
    }
    if (!found) return;
  }
  // A closed solid keeps even its needles.
  if (exact_topology::strict_closed_mesh(*this)) return;
  drop_degenerate_triangles();
}

void Mesh::drop_thin_triangles_inner(std::uint8_t mode, double min_height) {
  if (indices.size() < 3) return;
  const std::size_t vc = vertex_count();
  std::vector<std::uint32_t> kept;
  kept.reserve(indices.size());
  std::vector<std::array<std::uint32_t, 3>> dropped;
  const std::size_t whole = indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) continue;
    const V3 p0 = corner(*this, a), p1 = corner(*this, b), p2 = corner(*this, c);
    const Shape s = shape_of(p0, p1, p2);
    if (s.longest <= 0.0) continue;
    if (s.height < min_height) {
      if (mode != 2 || exact_collinear(p0, p1, p2)) dropped.push_back({a, b, c});
      continue;
    }
    kept.push_back(a);
    kept.push_back(b);
    kept.push_back(c);
  }
  if (mode != 0 && !dropped.empty()) mesh_tjunction::split_across_dropped_slivers(*this, kept, dropped, mode, min_height);
  indices = std::move(kept);
}

}  // namespace korvo::geometry
