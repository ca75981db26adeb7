// The epsilon plane clip and smooth vertex normals.
#include <cmath>
#include <limits>

#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg {

namespace {

// The offset along the normal is multiplied by the normal's length, which is not divided out here.
// With a normal of length 2, a point 0.5 in front of the plane gives 1.0, and the eps it is
// compared with is on that same scale. Positive values lie on the kept side.
double distance(const Vec3d& p, const Plane& plane) noexcept {
  return ((p[0] - plane.point[0]) * plane.normal[0] + (p[1] - plane.point[1]) * plane.normal[1]) +
         (p[2] - plane.point[2]) * plane.normal[2];
}

// The share t of the way from a to c comes from the two offsets: da = 3 and dc = -1 give t = 3 /
// 4. A kept corner may lie slightly behind the plane, so da = -0.1 and dc = -1 give t = -0.11,
// which is clamped to 0 and returns a itself instead of a point outside the edge. Nearly equal
// offsets also return a, avoiding a division by almost zero.
Vec3d crossing(const Vec3d& a, const Vec3d& c, double da, double dc) noexcept {
  const double denom = da - dc;
  double t = 0.0;
  if (!(std::fabs(denom) < 1e-12)) {
    t = da / denom;
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
  }
  return {a[0] + t * (c[0] - a[0]), a[1] + t * (c[1] - a[1]), a[2] + t * (c[2] - a[2])};
}

}  // namespace

// Only a Split fills the split array and count; for Keep the caller goes on using its own
// triangle.
TriangleClip clip_triangle_with_epsilon(const Triangle& triangle, const Plane& plane, double eps) {
  const std::array<double, 3> d{distance(triangle.p[0], plane), distance(triangle.p[1], plane),
                                distance(triangle.p[2], plane)};
  // A corner up to eps behind the plane still counts as kept, so triangles lying on the plane
  // survive whole. A NaN offset fails the comparison and counts as dropped.
  const std::array<bool, 3> kept{d[0] >= -eps, d[1] >= -eps, d[2] >= -eps};
  const int kept_count = int(kept[0]) + int(kept[1]) + int(kept[2]);
  TriangleClip out;
  if (kept_count == 0) {
    out.kind = TriangleClip::Kind::Discard;
    return out;
  }
  if (kept_count == 3) {
    out.kind = TriangleClip::Kind::Keep;
    return out;
  }
  out.kind = TriangleClip::Kind::Split;
  if (kept_count == 1) {
    // Starting from the kept corner and taking the other two in cyclic order preserves the
    // winding. If only corner 1 is kept, the order is 1, 2, 0.
    int ia = kept[0] ? 0 : (kept[1] ? 1 : 2);
    const int ib = (ia + 1) % 3;
    const int ic = (ia + 2) % 3;
    const Vec3d& a = triangle.p[ia];
    const Vec3d x_ab = crossing(a, triangle.p[ib], d[ia], d[ib]);
    const Vec3d x_ac = crossing(a, triangle.p[ic], d[ia], d[ic]);
    out.split[0] = Triangle{{a, x_ab, x_ac}};
    out.count = 1;
    return out;
  }
  // Here c is the dropped corner and a, b follow it cyclically: with corner 1 dropped, a is 2 and
  // b is 0. The remaining quad a, b, x_bc, x_ac is cut along the diagonal from b to x_ac, and both
  // halves keep the winding.
  const int ic = !kept[0] ? 0 : (!kept[1] ? 1 : 2);
  const int ia = (ic + 1) % 3;
  const int ib = (ic + 2) % 3;
  const Vec3d& a = triangle.p[ia];
  const Vec3d& b = triangle.p[ib];
  const Vec3d& c = triangle.p[ic];
  const Vec3d x_ac = crossing(a, c, d[ia], d[ic]);
  const Vec3d x_bc = crossing(b, c, d[ib], d[ic]);
  out.split[0] = Triangle{{a, b, x_ac}};
  out.split[1] = Triangle{{b, x_bc, x_ac}};
  out.count = 2;
  return out;
}

void add_triangle_to_mesh(Mesh& mesh, const Triangle& t) {
  const Vec3d e1{t.p[1][0] - t.p[0][0], t.p[1][1] - t.p[0][1], t.p[1][2] - t.p[0][2]};
  const Vec3d e2{t.p[2][0] - t.p[0][0], t.p[2][1] - t.p[0][1], t.p[2][2] - t.p[0][2]};
  const Vec3d n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double len2 = (n[0] * n[0] + n[1] * n[1]) + n[2] * n[2];
  Vec3d normal{0.0, 0.0, 1.0};
  // Zero area leaves the +Z normal, and so does a quotient that is not finite.
  if (len2 != 0.0) {
    const double len = std::sqrt(len2);
    const Vec3d u{n[0] / len, n[1] / len, n[2] / len};
    if (std::isfinite(u[0]) && std::isfinite(u[1]) && std::isfinite(u[2])) normal = u;
  }
  // The base index has to be read before the three vertices are appended. They are not shared with
  // neighbours, which gives flat shading.
  const auto k = static_cast<std::uint32_t>(mesh.vertex_count());
  mesh.add_vertex(t.p[0], normal);
  mesh.add_vertex(t.p[1], normal);
  mesh.add_vertex(t.p[2], normal);
  mesh.indices.insert(mesh.indices.end(), {k, k + 1, k + 2});
}

Mesh ClippingProcessor::clip_mesh(const Mesh& mesh, const Plane& plane) const {
  census::record_csg_op(3, mesh.indices.size() / 3, 0);
  Mesh out;
  std::array<double, 3> largest{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    const double v = std::fabs(static_cast<double>(mesh.positions[i]));
    if (!std::isnan(v) && v > largest[i % 3]) largest[i % 3] = v;
  }
  constexpr double kBand = 2.384185791015625e-7;  // 2^-22
  const double h = ((largest[0] * kBand) * std::fabs(plane.normal[0]) + (largest[1] * kBand) * std::fabs(plane.normal[1])) +
                   (largest[2] * kBand) * std::fabs(plane.normal[2]);
  double eps = epsilon_;
  // The tolerance grows with the coordinates: a largest |x| of 1000 and a unit normal along x give
  // h of about 0.00024, which replaces a smaller epsilon_. A NaN epsilon_ is replaced too.
  if (std::isnan(epsilon_) || h > epsilon_) eps = h;
  if (mesh.indices.empty()) return out;
  const std::size_t vertices = mesh.vertex_count();
  const auto corner = [&](std::uint32_t i) -> Vec3d {
    return {mesh.positions[3 * std::size_t(i)], mesh.positions[3 * std::size_t(i) + 1],
            mesh.positions[3 * std::size_t(i) + 2]};
  };
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
    // Triangles naming a vertex that does not exist are skipped, since corner reads positions
    // unchecked.
    if (i0 >= vertices || i1 >= vertices || i2 >= vertices) continue;
    const Triangle tri{{corner(i0), corner(i1), corner(i2)}};
    const TriangleClip clip = clip_triangle_with_epsilon(tri, plane, eps);
    switch (clip.kind) {
      case TriangleClip::Kind::Keep:
        add_triangle_to_mesh(out, tri);
        break;
      case TriangleClip::Kind::Discard:
        break;
      case TriangleClip::Kind::Split:
        for (std::uint8_t k = 0; k < clip.count; ++k) add_triangle_to_mesh(out, clip.split[k]);
        break;
    }
  }
  return out;
}

void calculate_normals(Mesh& mesh) {
  if (mesh.positions.size() < 3) return;
  const std::size_t vertices = mesh.vertex_count();
  std::vector<Vec3d> acc(vertices, Vec3d{0.0, 0.0, 0.0});
  const auto p = [&](std::uint32_t i) -> Vec3d {
    return {mesh.positions[3 * std::size_t(i)], mesh.positions[3 * std::size_t(i) + 1],
            mesh.positions[3 * std::size_t(i) + 2]};
  };
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
    if (i0 >= vertices || i1 >= vertices || i2 >= vertices) continue;
    const Vec3d a = p(i0), b = p(i1), c = p(i2);
    const Vec3d e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vec3d e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vec3d n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    // The cross product is added without normalising, so its length, twice the area, makes large
    // triangles weigh more at a shared vertex.
    for (const std::uint32_t i : {i0, i1, i2}) {
      acc[i][0] += n[0];
      acc[i][1] += n[1];
      acc[i][2] += n[2];
    }
  }
  mesh.normals.clear();
  mesh.normals.reserve(3 * vertices);
  for (const Vec3d& n : acc) {
    const double len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
    // Unused vertices, cancelling sums and NaN all take the else branch, so every vertex receives
    // a normal and the array stays parallel to positions.
    if (len > 1e-6) {
      mesh.normals.insert(mesh.normals.end(), {float(n[0] / len), float(n[1] / len), float(n[2] / len)});
    } else {
      mesh.normals.insert(mesh.normals.end(), {0.0f, 0.0f, 1.0f});
    }
  }
}

}  // namespace korvo::geometry::csg
