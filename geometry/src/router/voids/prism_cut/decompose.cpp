/*
 * Cuts one triangle into pieces along given edge points and seams, then files each piece as inside
 * or outside the prism. Points are projected into the triangle's plane and pooled, so edges, seams
 * and crossings refer to shared ids. Those ids form the constraint segments, which are
 * triangulated in 2D and read back as 3D pieces. Each usable seam is also recorded for its face in
 * that face's coordinates.
 */
#include "router/voids/prism_cut/decompose.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/cdt.hpp"
#include "router/voids/prism_cut/cap_cdt.hpp"

namespace korvo::geometry::router::voids::prism_cut::decompose {

bool decompose_tri(const ptri::PTri& t, std::span<const TriSeam> seams,
                   const std::array<std::vector<Vector3>, 3>& splits, const frame::PrismFrame& f,
                   std::span<const frame::Face> faces, Pieces out) {
  const Vector3 d1 = t.p[1] - t.p[0];
  const double l1 = d1.norm();
  const Vector3 c = d1.cross(t.p[2] - t.p[0]);
  const double lc = c.norm();
  // The triangle goes to kept whole and its seams reach no face list.
  if (!std::isfinite(l1) || l1 < 1e-12 || !std::isfinite(lc) || lc < 1e-12) {
    out.kept.push_back(t);
    return true;
  }
  const Vector3 e1 = d1 / l1;
  const Vector3 n = c / lc;
  const Vector3 e2 = n.cross(e1);
  const Vector3 p0 = t.p[0];
  auto plane = [&](const Vector3& x) { return Point2{e1.dot(x - p0), e2.dot(x - p0)}; };

  double mag = 0.0;
  for (const Vector3& p : t.p) mag = std::max({mag, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  // The pool's tolerance scales with the largest coordinate: at 1000 it is about 1e-6.
  cap_cdt::PointPool pool(std::max(1e-15, 1e-9 * (1.0 + mag)));
  std::array<std::uint64_t, 4> corner{};
  for (int k = 0; k < 3; ++k) corner[k] = pool.intern(plane(t.p[k]), t.p[k], t.n[k]);
  corner[3] = corner[0];

  std::vector<cap_cdt::Segment> segments;
  std::vector<std::pair<double, std::uint64_t>> along;
  for (int k = 0; k < 3; ++k) {
    const Vector3& a = t.p[k];
    const Vector3& b = t.p[(k + 1) % 3];
    const Vector3 q = b - a;
    const double q2 = q.norm_squared();
    if (!(q2 > 0.0)) continue;
    along.clear();
    for (const Vector3& x : splits[k]) {
      // On an edge of length 4, a point 1 along gives 4 / 16 = 0.25, so its normal is a quarter of
      // the way between the corner normals, not renormalised.
      const double tau = std::clamp((x - a).dot(q) / q2, 0.0, 1.0);
      const Vector3 nx = t.n[k] + (t.n[(k + 1) % 3] - t.n[k]) * tau;
      along.emplace_back(tau, pool.intern(plane(x), x, nx));
    }
    std::stable_sort(along.begin(), along.end(),
                     [](const auto& x, const auto& y) { return std::strong_order(x.first, y.first) < 0; });
    std::uint64_t prev = corner[k];
    for (const auto& [tau, id] : along) {
      // A split point pooled with its predecessor would make a zero-length constraint.
      if (id == prev) continue;
      segments.emplace_back(prev, id);
      prev = id;
    }
    if (prev != corner[k + 1]) segments.emplace_back(prev, corner[k + 1]);
  }
  for (const TriSeam& s : seams) {
    const std::uint64_t a = pool.intern(plane(s.a), s.a, n);
    const std::uint64_t b = pool.intern(plane(s.b), s.b, n);
    if (a == b) continue;
    segments.emplace_back(a, b);
    const frame::Face& face = faces[s.face];
    // Appended before triangulation, so these entries remain even when the function returns false,
    // while kept and removed are then untouched.
    out.face_seams[s.face].push_back(
        {face::face_coords(f, face, s.a), face::face_coords(f, face, s.b), s.a, s.b});
  }
  if (segments.size() >= 2) {
    std::sort(segments.begin(), segments.end());
    segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
  }
  const std::size_t before = pool.size();
  cap_cdt::resolve_crossings(pool, [&](Point2 p) { return p0 + e1 * p.x + e2 * p.y; }, segments);
  // Points added at crossings have no corner normals to blend, so they take the flat one.
  for (std::size_t i = before; i < pool.size(); ++i) pool.set_normal(i, n);

  const auto tri = cap_cdt::triangulate_spatially(pool.points2(), segments);
  // Indices are used to look up 3D positions and normals in the pool, so the triangulation may not
  // add or drop points.
  if (!tri || tri->points.size() != pool.size()) return false;
  const auto& p3 = pool.points3();
  const auto& nn = pool.normals();
  for (std::size_t k = 0; k + 2 < tri->indices.size(); k += 3) {
    const std::uint64_t a = tri->indices[k], b = tri->indices[k + 1], cc = tri->indices[k + 2];
    ptri::PTri piece;
    piece.p = {p3[a], p3[b], p3[cc]};
    piece.n = {nn[a], nn[b], nn[cc]};
    // One centroid can speak for a whole piece because the seams were constraints.
    const Vector3 centroid = (p3[a] + p3[b] + p3[cc]) / 3.0;
    (f.contains(centroid) ? out.removed : out.kept).push_back(piece);
  }
  return true;
}

}  // namespace korvo::geometry::router::voids::prism_cut::decompose
