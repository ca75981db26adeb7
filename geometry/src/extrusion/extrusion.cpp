/*
 * Sweeps planar profiles along +Z into triangle meshes with caps and side walls, either straight
 * or lofted between two outlines. An extrusion checks its input, triangulates the caps, reserves
 * the mesh, appends bottom cap, top cap, outer walls and hole walls, and applies the optional
 * transform last. Caps and walls have vertices of their own, so normals can break at the rim. The
 * winding flag of a ring steers both its triangles and its wall normals, which must stay in step.
 * The watertight variant triangulates its caps differently and adds an orientation pass before the
 * transform.
 */
#include "extrusion/extrusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/triangulation.hpp"

namespace korvo::geometry {

namespace {

std::uint32_t vertex_count(const Mesh& mesh) noexcept {
  return static_cast<std::uint32_t>(mesh.positions.size() / 3);
}

void add_vertex(Mesh& mesh, Point3 p, Vector3 n) { mesh.add_vertex({p.x, p.y, p.z}, {n.x, n.y, n.z}); }

void push_triangle(Mesh& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  mesh.indices.push_back(a);
  mesh.indices.push_back(b);
  mesh.indices.push_back(c);
}

// Twice the signed area of a ring, the last point pairing with the first.
double ring_area2(std::span<const Point2> ring) noexcept {
  double a = 0.0;
  const std::size_t n = ring.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Point2 p = ring[k];
    const Point2 q = ring[(k + 1) % n];
    a += p.x * q.y - q.x * p.y;
  }
  return a;
}

// Walls face out of the material: flip the winding when a CCW outer ring or a CW hole is not met.
bool wall_flag(std::span<const Point2> ring, extrusion_generic::Ring kind) noexcept {
  const double a = ring_area2(ring);
  // True for a counter-clockwise outer ring and for a clockwise hole; a ring of zero area counts
  // as counter-clockwise.
  return (a >= 0.0) != (kind == extrusion_generic::Ring::Hole);
}

// Expects the four corners from b in the order start low, end low, end high, start high. With the
// flag set the triangles face along edge × up, the right-hand side of the edge; otherwise both are
// reversed.
void push_quad_triangles(Mesh& mesh, std::uint32_t b, bool flag) {
  if (flag) {
    push_triangle(mesh, b, b + 1, b + 2);
    push_triangle(mesh, b, b + 2, b + 3);
  } else {
    push_triangle(mesh, b, b + 2, b + 1);
    push_triangle(mesh, b, b + 3, b + 2);
  }
}

// The strict comparison rejects zero, and with it a top cap at z = 0, which create_cap_mesh would
// wind as a bottom.
bool valid_depth(double depth) noexcept { return std::isfinite(depth) && depth > 0.0; }

Error depth_error() { return Error::invalid_extrusion("Depth must be positive"); }

std::size_t ring_points(const Profile2D& p) noexcept {
  std::size_t n = p.outer.size();
  for (const auto& h : p.holes) n += h.size();
  return n;
}

}  // namespace

namespace extrusion_generic {

void create_cap_mesh(const TriangulationOf& triangulation, Vector3 normal, Mesh& mesh, double z) {
  const std::uint32_t base = vertex_count(mesh);
  for (const Point2& p : triangulation.points) add_vertex(mesh, {p.x, p.y, z}, normal);
  const auto& idx = triangulation.indices;
  // An exact z of 0 marks the bottom cap, whose triangles are reversed so that a counter-clockwise
  // triangulation faces down; the normal argument does not influence the winding.
  const bool bottom = z == 0.0;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const std::uint32_t i0 = base + static_cast<std::uint32_t>(idx[t]);
    const std::uint32_t i1 = base + static_cast<std::uint32_t>(idx[t + 1]);
    const std::uint32_t i2 = base + static_cast<std::uint32_t>(idx[t + 2]);
    if (bottom) {
      push_triangle(mesh, i0, i2, i1);
    } else {
      push_triangle(mesh, i0, i1, i2);
    }
  }
}

void create_side_walls(std::span<const Point2> ring, Ring kind, Mesh& mesh, double z0, double z1) {
  const std::size_t n = ring.size();
  if (n < 2) return;
  Vector2 sum;
  for (const Point2& p : ring) sum = sum + p;
  const Point2 c = sum / static_cast<double>(n);

  // Nearly circular rings get radial normals so that round columns shade smoothly.
  bool smooth = false;
  if (n >= 20) {
    smooth = true;
    double total = 0.0;
    for (const Point2& p : ring) {
      const double r = (p - c).norm();
      // A point on the centre has no radial direction, so one such point, or a non-finite radius,
      // rules radial normals out for the ring.
      if (!std::isfinite(r) || r < 1e-9) {
        smooth = false;
        break;
      }
      total += r;
    }
    if (smooth) {
      const double mean = total / static_cast<double>(n);
      double var = 0.0;
      for (const Point2& p : ring) {
        const double d = (p - c).norm() - mean;
        var += d * d;
      }
      // Standard deviation over mean: radii averaging 2 with a deviation of 0.2 give 0.1 and pass,
      // while a deviation of 0.4 gives 0.2 and fails.
      smooth = mean >= 1e-9 && std::sqrt(var / static_cast<double>(n)) / mean < 0.15;
    }
  }
  // A hole's material lies outside its ring, so its radial normals are turned towards the centre.
  const double g = kind == Ring::Outer ? 1.0 : -1.0;
  auto radial = [&](Point2 p) -> Vector3 {
    const Vector2 d = (p - c) * g;
    const double len = d.norm();
    if (len <= 1e-10) return {0, 0, 1};
    return {d.x / len, d.y / len, 0.0};
  };

  const bool flag = wall_flag(ring, kind);
  const double s = flag ? 1.0 : -1.0;
  // The right-hand normal of the edge, turned by s to match the winding of push_quad_triangles:
  // the edge (0,0) to (1,0) of a counter-clockwise outer ring gives (0,-1,0).
  auto face_normal = [&](Point2 pj, Point2 pk) -> Vector3 {
    const Vector2 d = pk - pj;
    const double len = d.norm();
    return len <= 1e-10 ? Vector3{0, 0, 1} : Vector3{s * d.y / len, s * -d.x / len, 0.0};
  };
  // Radial normals suit rings that are round all the way. The radius statistic alone also passes
  // rings that only have radii of similar length (an I-section sampled with fillets, a star), whose
  // inward-facing walls would then get normals pointing into the material: a plainly wrong shading
  // result. So radial normals are used only where every wall agrees with them at both of its ends.
  if (smooth) {
    for (std::size_t j = 0; j < n && smooth; ++j) {
      const Point2 pj = ring[j];
      const Point2 pk = ring[(j + 1) % n];
      // Must match the length limit of the emitting loop below: so short an edge has only the
      // placeholder normal (0,0,1), whose dot product with a radial normal is 0 and would turn
      // smoothing off.
      if ((pk - pj).norm_squared() < 1e-20) continue;
      const Vector3 face = face_normal(pj, pk);
      smooth = face.dot(radial(pj)) > 0.0 && face.dot(radial(pk)) > 0.0;
    }
  }
  std::uint32_t b = vertex_count(mesh);
  for (std::size_t j = 0; j < n; ++j) {
    const Point2 pj = ring[j];
    const Point2 pk = ring[(j + 1) % n];
    const Vector2 d = pk - pj;
    const double len2 = d.norm_squared();
    // Edges shorter than 1e-10 get no wall, as when a ring repeats its first point at the end; b
    // then stays put, because no vertices were added.
    if (len2 < 1e-20) continue;
    const Vector3 face = face_normal(pj, pk);
    const Vector3 nj = smooth ? radial(pj) : face;
    const Vector3 nk = smooth ? radial(pk) : face;
    // Each wall owns its four vertices, so flat walls keep a hard edge between them; with radial
    // normals, neighbouring walls carry the same normal at their common point.
    add_vertex(mesh, {pj.x, pj.y, z0}, nj);
    add_vertex(mesh, {pk.x, pk.y, z0}, nk);
    add_vertex(mesh, {pk.x, pk.y, z1}, nk);
    add_vertex(mesh, {pj.x, pj.y, z1}, nj);
    push_quad_triangles(mesh, b, flag);
    b += 4;
  }
}

void apply_transform_generic(Mesh& mesh, const Matrix4& matrix) {
  // The matrix is stored by columns, with the translation in elements 12 to 14. Coordinates are
  // computed in double and narrowed to float when stored back.
  const auto& m = matrix.m;
  const std::size_t whole = mesh.positions.size() - mesh.positions.size() % 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const double x = mesh.positions[i];
    const double y = mesh.positions[i + 1];
    const double z = mesh.positions[i + 2];
    double px = ((m[0] * x + m[4] * y) + m[8] * z) + m[12];
    double py = ((m[1] * x + m[5] * y) + m[9] * z) + m[13];
    double pz = ((m[2] * x + m[6] * y) + m[10] * z) + m[14];
    const double w = ((m[3] * x + m[7] * y) + m[11] * z) + m[15];
    // An affine matrix gives w = 1, so the division matters for projective ones; at w = 0 the
    // undivided coordinates are kept.
    if (w != 0.0) {
      px /= w;
      py /= w;
      pz /= w;
    }
    mesh.positions[i] = static_cast<float>(px);
    mesh.positions[i + 1] = static_cast<float>(py);
    mesh.positions[i + 2] = static_cast<float>(pz);
  }
  math::normals::transform_normals_in_place(mesh.normals, matrix);
}

}  // namespace extrusion_generic

namespace extrusion {

using extrusion_generic::create_cap_mesh;
using extrusion_generic::create_side_walls;
using extrusion_generic::Ring;

std::expected<Mesh, Error> extrude_profile(const Profile2D& profile, double depth,
                                           const std::optional<Matrix4>& transform) {
  if (!valid_depth(depth)) return std::unexpected(depth_error());

  // Slivers of extreme aspect ratio get no caps: ear clipping them only yields needles.
  bool caps = true;
  if (profile.outer.size() >= 3) {
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (const Point2& p : profile.outer) {
      min_x = std::fmin(min_x, p.x);
      max_x = std::fmax(max_x, p.x);
      min_y = std::fmin(min_y, p.y);
      max_y = std::fmax(max_y, p.y);
    }
    const double w = max_x - min_x;
    const double h = max_y - min_y;
    // A box of 30 by 0.0015 has a ratio of 20000 and loses its caps. Boxes with a side below 0.001
    // skip the ratio test, which also keeps zero out of the divisions.
    if (w >= 0.001 && h >= 0.001 && std::max(w / h, h / w) > 10000.0) caps = false;
  }
  std::optional<TriangulationOf> cap;
  if (caps) {
    auto t = profile_generic::triangulate_rings(profile.outer, profile.holes);
    if (!t) return std::unexpected(std::move(t.error()));
    cap = std::move(*t);
  }

  const std::size_t ring = ring_points(profile);
  const std::size_t cap_vertices = cap ? 2 * cap->points.size() : 0;
  const std::size_t cap_indices = cap ? 2 * cap->indices.size() : 0;
  Mesh mesh = Mesh::with_capacity(cap_vertices + 4 * ring, cap_indices + 6 * ring);
  if (cap) {
    create_cap_mesh(*cap, {0, 0, -1}, mesh, 0.0);
    create_cap_mesh(*cap, {0, 0, 1}, mesh, depth);
  }
  create_side_walls(profile.outer, Ring::Outer, mesh, 0.0, depth);
  for (const auto& hole : profile.holes) create_side_walls(hole, Ring::Hole, mesh, 0.0, depth);
  // The transform comes last because caps and walls are built in the local frame, with the bottom
  // at exactly z = 0.
  if (transform) extrusion_generic::apply_transform_generic(mesh, *transform);
  return mesh;
}

std::expected<Mesh, Error> extrude_regions(std::span<const Profile2D> regions, const std::optional<Matrix4>& transform,
                                           double depth) {
  if (regions.size() == 1) return extrude_profile(regions[0], depth, transform);
  // No regions give an empty mesh, without a look at the depth; the first region that fails
  // discards the parts already merged.
  Mesh out;
  for (const Profile2D& region : regions) {
    auto part = extrude_profile(region, depth, transform);
    if (!part) return part;
    out.merge(*part);
  }
  return out;
}

// Unlike extrude_profile, this has no exception for slivers: a cap that cannot be triangulated is
// an error.
std::expected<Mesh, Error> extrude_profile_watertight(const Profile2D& profile, double depth,
                                                      const std::optional<Matrix4>& transform) {
  if (!valid_depth(depth)) return std::unexpected(depth_error());
  if (profile.outer.size() < 3) return std::unexpected(Error::invalid_extrusion("Outer boundary needs >= 3 vertices"));
  for (const auto& hole : profile.holes) {
    if (hole.size() < 3) return std::unexpected(Error::invalid_extrusion("Hole ring needs >= 3 vertices"));
  }

  TriangulationOf cap;
  std::vector<cdt::Point> outer;
  outer.reserve(profile.outer.size());
  for (const Point2& p : profile.outer) outer.push_back({p.x, p.y});
  std::vector<cdt::Ring> holes;
  holes.reserve(profile.holes.size());
  for (const auto& hole : profile.holes) {
    cdt::Ring& h = holes.emplace_back();
    for (const Point2& p : hole) h.push_back({p.x, p.y});
  }
  if (auto constrained = cdt::triangulate_constrained(outer, holes)) {
    for (const auto& p : constrained->points) cap.points.push_back({p.x, p.y});
    cap.indices.assign(constrained->indices.begin(), constrained->indices.end());
  } else {
    // Ear-clipping indices count through the outer ring and then the holes in order, so the points
    // must be joined in that same sequence.
    cap.points = profile.outer;
    for (const auto& hole : profile.holes) cap.points.insert(cap.points.end(), hole.begin(), hole.end());
    auto ear = triangulation::triangulate_polygon_with_holes(outer, holes);
    if (!ear) return std::unexpected(Error::invalid_extrusion("cap triangulation failed: " + ear.error().message()));
    cap.indices.assign(ear->begin(), ear->end());
  }

  const std::size_t ring = ring_points(profile);
  Mesh mesh = Mesh::with_capacity(2 * cap.points.size() + 4 * ring, 2 * cap.indices.size() + 6 * ring);
  create_cap_mesh(cap, {0, 0, -1}, mesh, 0.0);
  create_cap_mesh(cap, {0, 0, 1}, mesh, depth);
  create_side_walls(profile.outer, Ring::Outer, mesh, 0.0, depth);
  for (const auto& hole : profile.holes) create_side_walls(hole, Ring::Hole, mesh, 0.0, depth);
  (void)orient_mesh_outward_verdict(mesh);
  if (transform) extrusion_generic::apply_transform_generic(mesh, *transform);
  return mesh;
}

// Places n points evenly by arc length around the closed ring, starting at its first point. A unit
// square with n = 8 has length 4 and step 0.5, so point 3 lies at t = 1.5, halfway along the
// second edge. Original corners survive where a step lands on them.
std::vector<Point2> resample_loop(std::span<const Point2> ring, std::size_t n) {
  if (ring.empty() || n == 0) return {};
  const std::size_t m = ring.size();
  std::vector<double> s(m + 1, 0.0);
  for (std::size_t i = 1; i <= m; ++i) s[i] = s[i - 1] + (ring[i % m] - ring[i - 1]).norm();
  const double total = s[m];
  // A ring whose points all coincide comes back with its own point count, not n.
  if (total <= 0.0) return {ring.begin(), ring.end()};
  std::vector<Point2> out;
  out.reserve(n);
  // The parameter t only grows with j, so the segment search resumes where the previous point's
  // ended: the points are those of a search from the start, in time linear in m + n (lofting two
  // long polylines would otherwise cost the product of their lengths).
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double t = (static_cast<double>(j) / static_cast<double>(n)) * total;
    while (k < m && t >= s[k + 1]) ++k;
    // Keeps s[q + 1] in range if rounding brings t up to the full length, which would carry k to
    // m.
    const std::size_t q = std::min(k, m - 1);
    const double span = s[q + 1] - s[q];
    const double f = span > 0.0 ? (t - s[q]) / span : 0.0;
    out.push_back(ring[q] + (ring[(q + 1) % m] - ring[q]) * f);
  }
  return out;
}

std::pair<std::vector<Point2>, std::vector<Point2>> match_loop_lengths(std::span<const Point2> a,
                                                                       std::span<const Point2> b) {
  if (a.size() == b.size()) return {{a.begin(), a.end()}, {b.begin(), b.end()}};
  // Resampling the shorter loop keeps the longer one's points. The loops are then paired by index,
  // with no search for a better starting point.
  if (a.size() < b.size()) return {resample_loop(a, b.size()), {b.begin(), b.end()}};
  return {{a.begin(), a.end()}, resample_loop(b, a.size())};
}

void create_lofted_side_walls(std::span<const Point2> bottom, std::span<const Point2> top, Ring kind, Mesh& mesh,
                              double depth) {
  const std::size_t n = bottom.size();
  if (n != top.size() || n < 2) return;
  // The bottom ring alone decides the winding of the whole wall, so the top is expected to run the
  // same way round.
  const bool flag = wall_flag(bottom, kind);
  const double s = flag ? 1.0 : -1.0;
  std::uint32_t b = vertex_count(mesh);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (i + 1) % n;
    const Vector3 a{bottom[k].x - bottom[i].x, bottom[k].y - bottom[i].y, 0.0};
    const Vector3 e{top[i].x - bottom[i].x, top[i].y - bottom[i].y, depth};
    // Edge × rising side follows the same right-hand rule as the straight walls, tilted where the
    // top is shifted. This one normal serves all four corners, even if the top edge is not
    // parallel to the bottom one and the quad is twisted.
    const Vector3 cross = a.cross(e);
    const double len = cross.norm();
    if (len <= 1e-10) continue;
    const Vector3 normal{s * cross.x / len, s * cross.y / len, s * cross.z / len};
    add_vertex(mesh, {bottom[i].x, bottom[i].y, 0.0}, normal);
    add_vertex(mesh, {bottom[k].x, bottom[k].y, 0.0}, normal);
    add_vertex(mesh, {top[k].x, top[k].y, depth}, normal);
    add_vertex(mesh, {top[i].x, top[i].y, depth}, normal);
    push_quad_triangles(mesh, b, flag);
    b += 4;
  }
}

std::expected<Mesh, Error> extrude_profile_lofted(const Profile2D& bottom, const Profile2D& top, double depth,
                                                  const std::optional<Matrix4>& transform) {
  if (!valid_depth(depth)) return std::unexpected(depth_error());
  if (bottom.outer.size() < 3 || top.outer.size() < 3) {
    return std::unexpected(Error::invalid_profile("Lofted extrusion requires both profiles to have ≥3 vertices"));
  }
  auto [a, b] = match_loop_lengths(bottom.outer, top.outer);
  std::vector<std::pair<std::vector<Point2>, std::vector<Point2>>> pairs;
  // Holes pair by position. One without a partner, or whose pair has a ring under 3 points, is
  // left out of caps and walls alike, so that no cap gets an opening without walls: with 3 holes
  // below and 2 above, the third is filled.
  const std::size_t paired = std::min(bottom.holes.size(), top.holes.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (bottom.holes[i].size() > 2 && top.holes[i].size() > 2) {
      pairs.push_back(match_loop_lengths(bottom.holes[i], top.holes[i]));
    }
  }
  std::vector<std::vector<Point2>> bottom_holes;
  std::vector<std::vector<Point2>> top_holes;
  for (const auto& [first, second] : pairs) {
    bottom_holes.push_back(first);
    top_holes.push_back(second);
  }
  // The caps are triangulated from the matched loops, not the original profiles, so that their
  // rims are built on the same points as the walls.
  auto bottom_cap = profile_generic::triangulate_rings(a, bottom_holes);
  if (!bottom_cap) return std::unexpected(std::move(bottom_cap.error()));
  auto top_cap = profile_generic::triangulate_rings(b, top_holes);
  if (!top_cap) return std::unexpected(std::move(top_cap.error()));

  std::size_t ring = a.size();
  // Matched loops normally have equal lengths, so the bottom side alone gives the number of wall
  // quads to reserve for.
  for (const auto& [first, unused] : pairs) ring += first.size();
  Mesh mesh = Mesh::with_capacity(bottom_cap->points.size() + top_cap->points.size() + 4 * ring,
                                  bottom_cap->indices.size() + top_cap->indices.size() + 6 * ring);
  create_cap_mesh(*bottom_cap, {0, 0, -1}, mesh, 0.0);
  create_cap_mesh(*top_cap, {0, 0, 1}, mesh, depth);
  create_lofted_side_walls(a, b, Ring::Outer, mesh, depth);
  for (const auto& [first, second] : pairs) create_lofted_side_walls(first, second, Ring::Hole, mesh, depth);
  if (transform) extrusion_generic::apply_transform_generic(mesh, *transform);
  return mesh;
}

void apply_transform(Mesh& mesh, const Matrix4& m) { extrusion_generic::apply_transform_generic(mesh, m); }

}  // namespace extrusion
}  // namespace korvo::geometry
