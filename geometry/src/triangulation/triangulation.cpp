/*
 * Turns 2D and 3D polygon rings into lists of triangle indices. Small 2D rings are answered
 * directly and the others go to safe_earcut; a 3D face first gets a normal, then either drops one
 * coordinate or is projected onto a basis in its plane. triangulate_planar_face ties these steps
 * together and compares two results when the first has flat triangles. Nothing is kept between
 * calls. Failures are returned as errors, except that a face of three or more points without holes
 * falls back to a fan.
 */
#include "korvo/geometry/triangulation.hpp"

#include <cmath>

#include <fmt/format.h>

#include "triangulation/failure.hpp"

namespace korvo::geometry::triangulation {
namespace {

// Compared with the length of a cross product, which is twice an area and not a distance: a right
// triangle with legs of 1e-6 gives 1e-12 and gets the fallback normal.
constexpr double kNormalEpsilon = 1e-10;
constexpr Point3 kFallbackNormal{0.0, 0.0, 1.0};

Point3 sub(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Point3& a) { return std::sqrt(dot(a, a)); }
Point3 scaled(const Point3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// Unit vector of a; a zero vector stays zero.
Point3 normalise(const Point3& a) {
  const double len = length(a);
  return len > 0.0 ? scaled(a, 1.0 / len) : a;
}

double cross2(const Point2& a, const Point2& b) { return a.x * b.y - a.y * b.x; }
Point2 sub2(const Point2& a, const Point2& b) { return {a.x - b.x, a.y - b.y}; }

std::vector<double> flatten(std::span<const Point2> ring) {
  std::vector<double> flat;
  flat.reserve(ring.size() * 2);
  for (const Point2& p : ring) {
    flat.push_back(p.x);
    flat.push_back(p.y);
  }
  return flat;
}

// Convexity of a small ring: corners whose turn is within 1e-10 of zero have no sign.
bool is_convex(std::span<const Point2> ring) {
  const std::size_t n = ring.size();
  int seen = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t i = k % n;
    const Point2& prev = ring[(i + n - 1) % n];
    const Point2& next = ring[(i + 1) % n];
    const double c = cross2(sub2(ring[i], prev), sub2(next, ring[i]));
    // A point midway along a side of a square has no turn and must not decide the sign, so that
    // ring still counts as convex.
    if (std::abs(c) <= 1e-10) continue;
    const int s = c > 0.0 ? 1 : -1;
    if (seen == 0) {
      seen = s;
    } else if (s != seen) {
      return false;
    }
  }
  return true;
}

// Each component sums to twice the ring's signed area seen along that axis, so bent or slightly
// warped rings still get an overall direction. The unit square, counter-clockwise at z = 0, sums
// to (0, 0, 2) and gives (0, 0, 1).
Point3 newell_normal(std::span<const Point3> ring) {
  Point3 sum;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point3& p = ring[i];
    const Point3& q = ring[(i + 1) % n];
    sum.x += (p.y - q.y) * (p.z + q.z);
    sum.y += (p.z - q.z) * (p.x + q.x);
    sum.z += (p.x - q.x) * (p.y + q.y);
  }
  const double len = length(sum);
  return len > kNormalEpsilon ? scaled(sum, 1.0 / len) : kFallbackNormal;
}

// Right-handed planar basis (u, v) for a unit normal, built on the axis along which the normal
// is smallest.
std::pair<Point3, Point3> planar_basis(const Point3& n) {
  const double ax = std::abs(n.x), ay = std::abs(n.y), az = std::abs(n.z);
  Point3 axis;
  // The axis of the smallest component is far from parallel to the normal, so the cross product
  // below cannot come close to zero. For the normal (0,0,1) the x axis is taken, giving u =
  // (0,1,0) and v = (-1,0,0).
  if (ax <= ay && ax <= az) {
    axis = {1.0, 0.0, 0.0};
  } else if (ay <= az) {
    axis = {0.0, 1.0, 0.0};
  } else {
    axis = {0.0, 0.0, 1.0};
  }
  const Point3 u = normalise(cross(n, axis));
  const Point3 v = normalise(cross(n, u));
  return {u, v};
}

// The cross products of a closed ring add up to twice its area wherever the origin is, so the
// limit scales with the face: a 10 by 10 square gives 1e-9 * 200 = 2e-7.
double vector_area_threshold(std::span<const Point3> ring) {
  Point3 sum;
  const std::size_t n = ring.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Point3 c = cross(ring[k], ring[(k + 1) % n]);
    sum.x += c.x;
    sum.y += c.y;
    sum.z += c.z;
  }
  return 1e-9 * length(sum);
}

double doubled_area(const Point3& a, const Point3& b, const Point3& c) {
  return length(cross(sub(b, a), sub(c, a)));
}

}  // namespace

std::array<std::size_t, 6> quad_indices(const Point2& p0, const Point2& p1, const Point2& p2, const Point2& p3) {
  const double a = cross2(sub2(p1, p0), sub2(p2, p0));
  const double b = cross2(sub2(p3, p2), sub2(p0, p2));
  // Equal signs put corners 1 and 3 on opposite sides of the diagonal 0-2, so it can be the cut.
  // For (0,0), (2,1), (4,0), (2,4) the values are -4 and 16: corner 1 is a notch, and the cut runs
  // 1-3 instead.
  if (a * b >= 0.0) return {0, 1, 2, 0, 2, 3};
  return {1, 2, 3, 1, 3, 0};
}

std::expected<std::vector<std::size_t>, Error> triangulate_polygon(std::span<const Point2> ring) {
  const std::size_t n = ring.size();
  if (n <= 2) return std::unexpected(triangulation_failed("Need at least 3 points to triangulate"));
  if (n == 3) return std::vector<std::size_t>{0, 1, 2};
  if (n == 4) {
    const auto q = quad_indices(ring[0], ring[1], ring[2], ring[3]);
    return std::vector<std::size_t>(q.begin(), q.end());
  }
  // The fan keeps the winding of the ring, and five corners give (0,1,2), (0,2,3), (0,3,4). It
  // needs convexity, since from a notched ring its triangles could reach outside.
  if (n <= 8 && is_convex(ring)) {
    std::vector<std::size_t> fan;
    fan.reserve(3 * (n - 2));
    for (std::size_t j = 1; j + 1 < n; ++j) {
      fan.push_back(0);
      fan.push_back(j);
      fan.push_back(j + 1);
    }
    return fan;
  }
  const std::vector<double> flat = flatten(ring);
  auto clipped = safe_earcut(flat, {}, 2);
  if (!clipped) return std::unexpected(triangulation_failed(std::move(clipped.error())));
  return std::move(*clipped);
}

std::expected<std::vector<std::size_t>, Error> triangulate_polygon_with_holes(std::span<const Point2> outer,
                                                                              std::span<const Ring2> holes) {
  if (outer.size() < 3) return std::unexpected(triangulation_failed("Need at least 3 points in outer boundary"));
  std::vector<double> flat = flatten(outer);
  std::vector<std::size_t> starts;
  for (const Ring2& hole : holes) {
    // A skipped hole takes no index numbers. With an outer ring of 4 points and holes of 2 and 3
    // points, starts is {4} and the indices run from 0 to 6, so callers must number their vertices
    // the same way.
    if (hole.size() < 3) continue;
    starts.push_back(flat.size() / 2);
    for (const Point2& p : hole) {
      flat.push_back(p.x);
      flat.push_back(p.y);
    }
  }
  if (starts.empty()) return triangulate_polygon(outer);
  auto clipped = safe_earcut(flat, starts, 2);
  if (!clipped) return std::unexpected(triangulation_failed(std::move(clipped.error())));
  return std::move(*clipped);
}

std::expected<RefinedPolygon, Error> refined_impl(std::span<const Point2> outer, std::span<const Ring2> holes,
                                                  std::size_t earcut_limit) {
  if (outer.size() < 3) return std::unexpected(triangulation_failed("Need at least 3 points in outer boundary"));
  std::vector<Ring2> kept;
  std::size_t count = outer.size();
  for (const Ring2& hole : holes) {
    if (hole.size() < 3) continue;
    kept.push_back(hole);
    count += hole.size();
  }

  // The indices belong to the vertices returned with them, not to the caller's rings. A refusal
  // here is not yet an error: inputs of up to earcut_limit points go on to ear clipping.
  if (auto refined = cdt::triangulate_refined(outer, kept)) {
    RefinedPolygon out;
    out.vertices = std::move(refined->points);
    out.indices.assign(refined->indices.begin(), refined->indices.end());
    return out;
  }
  if (count > earcut_limit) {
    return std::unexpected(triangulation_failed(
        fmt::format("the quality CDT declined {} vertices, past the earcut limit of {}", count, earcut_limit)));
  }

  RefinedPolygon out;
  out.vertices.assign(outer.begin(), outer.end());
  // The order, outer ring and then kept holes, must match the one triangulate_polygon_with_holes
  // flattens to. The short holes are already gone from kept, so the positions agree.
  for (const Ring2& hole : kept) out.vertices.insert(out.vertices.end(), hole.begin(), hole.end());
  auto clipped = kept.empty() ? triangulate_polygon(outer) : triangulate_polygon_with_holes(outer, kept);
  if (!clipped) return std::unexpected(std::move(clipped.error()));
  out.indices = std::move(*clipped);
  return out;
}

Point3 calculate_polygon_normal(std::span<const Point3> ring) {
  const std::size_t n = ring.size();
  if (n <= 2) return kFallbackNormal;
  const Point3 a = cross(sub(ring[1], ring[0]), sub(ring[2], ring[0]));
  const double la = length(a);
  if (n == 3) return la > kNormalEpsilon ? scaled(a, 1.0 / la) : kFallbackNormal;
  if (n == 4) {
    // a and b are the doubled area vectors of triangles 0-1-2 and 2-3-0. When they agree, a is
    // enough; when the first three corners are in line, triangle 0-2-3 serves instead. A notch at
    // corner 1 makes them oppose, and a alone would point backwards, so the whole ring is summed.
    const Point3 b = cross(sub(ring[3], ring[2]), sub(ring[0], ring[3]));
    const double ab = dot(a, b);
    if (la > kNormalEpsilon && ab >= 0.0) return scaled(a, 1.0 / la);
    if (la <= kNormalEpsilon && ab >= 0.0) {
      const Point3 c = cross(sub(ring[2], ring[0]), sub(ring[3], ring[0]));
      const double lc = length(c);
      return lc > kNormalEpsilon ? scaled(c, 1.0 / lc) : kFallbackNormal;
    }
    // Opposite turns (a bow tie), or a product that is not a number.
  }
  return newell_normal(ring);
}

PlanarProjection project_to_2d(std::span<const Point3> ring, const Point3& normal) {
  PlanarProjection out;
  if (ring.empty()) return out;
  const auto [u, v] = planar_basis(normal);
  out.u = u;
  out.v = v;
  // The basis and origin are returned so that holes can be placed in the same plane coordinates.
  // The ring's first point becomes (0, 0).
  out.origin = ring.front();
  out.points = project_to_2d_with_basis(ring, out.origin, u, v);
  return out;
}

std::vector<Point2> project_to_2d_with_basis(std::span<const Point3> points, const Point3& origin, const Point3& u,
                                             const Point3& v) {
  std::vector<Point2> out;
  out.reserve(points.size());
  for (const Point3& p : points) {
    const Point3 d = sub(p, origin);
    out.push_back({dot(d, u), dot(d, v)});
  }
  return out;
}

std::array<std::uint32_t, 6> quad_split_3d(const Point3& p0, const Point3& p1, const Point3& p2, const Point3& p3) {
  const Point3 a = cross(sub(p1, p0), sub(p2, p1));
  const Point3 b = cross(sub(p3, p2), sub(p0, p3));
  // Same choice as quad_indices, with the agreement of the two triangle normals in place of the
  // signs, so it also works for a warped quad. A zero, as from a flat triangle, keeps the cut 0-2.
  if (dot(a, b) >= 0.0) return {0, 1, 2, 0, 2, 3};
  return {1, 2, 3, 1, 3, 0};
}

std::expected<std::vector<std::size_t>, Error> axis_earcut(std::span<const Point3> ring, const Point3& normal) {
  const double ax = std::abs(normal.x), ay = std::abs(normal.y), az = std::abs(normal.z);
  // Keep the two coordinates across the axis the normal points along most.
  double Point3::*first = &Point3::x;
  double Point3::*second = &Point3::y;
  // Dropping the largest component shrinks the face least, so it cannot collapse to a line as it
  // could when seen edge-on. Ties go to dropping z.
  if (!(az >= ax && az >= ay)) {
    if (ay < ax) {
      first = &Point3::y;
      second = &Point3::z;
    } else {
      first = &Point3::x;
      second = &Point3::z;
    }
  }
  const std::size_t n = ring.size();
  std::vector<double> flat;
  flat.reserve(2 * n);
  double doubled = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Point3& p = ring[k];
    const Point3& q = ring[(k + 1) % n];
    // Sums to twice the signed area in the kept coordinates. A ring that turns counter-clockwise
    // about +y looks clockwise in (x, z), so the sum is negative and the triangles are swapped
    // back below.
    doubled += p.*first * (q.*second) - q.*first * (p.*second);
    flat.push_back(p.*first);
    flat.push_back(p.*second);
  }
  auto clipped = safe_earcut(flat, {}, 2);
  if (!clipped) return std::unexpected(triangulation_failed(std::move(clipped.error())));
  std::vector<std::size_t> tris = std::move(*clipped);
  // The clipper's triangles turn counter-clockwise in the kept coordinates; follow the ring.
  if (doubled < 0.0) {
    for (std::size_t t = 0; t + 2 < tris.size(); t += 3) std::swap(tris[t + 1], tris[t + 2]);
  }
  return tris;
}

std::size_t zero_area_triangles(std::span<const Point3> ring, std::span<const std::size_t> indices) {
  const std::size_t n = ring.size();
  const double threshold = vector_area_threshold(ring);
  std::size_t count = 0;
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const std::size_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    // Indices that do not belong to the ring are passed over, neither read nor counted.
    if (a >= n || b >= n || c >= n) continue;
    if (doubled_area(ring[a], ring[b], ring[c]) <= threshold) ++count;
  }
  return count;
}

std::expected<std::vector<std::uint32_t>, Error> triangulate_planar_face(std::span<const Point3> outer,
                                                                         std::span<const Ring3> holes) {
  const std::size_t n = outer.size();
  if (n <= 2) return std::unexpected(triangulation_failed("Need at least 3 points in a planar face"));

  // The basis is right-handed about this normal, so a simple flat ring runs counter-clockwise in
  // the projection, the same way the clipper's triangles turn.
  const Point3 normal = calculate_polygon_normal(outer);
  const PlanarProjection projected = project_to_2d(outer, normal);

  std::expected<std::vector<std::size_t>, Error> result = std::vector<std::size_t>{};
  if (n >= 5 && holes.empty()) {
    result = axis_earcut(outer, normal);
    if (result) {
      const std::size_t z1 = zero_area_triangles(outer, *result);
      if (z1 > 0) {
        // The second attempt works in the plane of the face instead of along an axis. It replaces
        // the first only if it has strictly fewer flat triangles; a tie or a failure keeps the
        // first.
        auto second = triangulate_polygon(projected.points);
        if (second && zero_area_triangles(outer, *second) < z1) result = std::move(second);
      }
    }
  } else {
    // Also taken by faces of 3 or 4 points without holes, which then end in triangulate_polygon.
    // Holes use the outer ring's origin and basis, or they would be shifted against it.
    std::vector<Ring2> holes2d;
    holes2d.reserve(holes.size());
    for (const Ring3& hole : holes)
      holes2d.push_back(project_to_2d_with_basis(hole, projected.origin, projected.u, projected.v));
    result = triangulate_polygon_with_holes(projected.points, holes2d);
  }

  if (result) {
    std::vector<std::uint32_t> out;
    out.reserve(result->size());
    for (const std::size_t i : *result) out.push_back(static_cast<std::uint32_t>(i));
    return out;
  }
  // With holes there is no fallback, because a fan over the outer ring would cover them.
  if (!holes.empty()) {
    return std::unexpected(
        triangulation_failed("planar face triangulation with holes failed: " + error_text(result.error())));
  }
  // Last resort for a face without holes: the fan.
  std::vector<std::uint32_t> fan;
  fan.reserve(3 * (n - 2));
  for (std::size_t j = 2; j < n; ++j) {
    fan.push_back(0);
    fan.push_back(static_cast<std::uint32_t>(j - 1));
    fan.push_back(static_cast<std::uint32_t>(j));
  }
  return fan;
}

// Flags both ends of every ring side that no triangle with real area uses. Rings of 4 or fewer
// points, and rings the clipper refuses, come back with no flags set.
std::vector<bool> corners_losing_an_edge(std::span<const Point3> ring) {
  const std::size_t n = ring.size();
  std::vector<bool> flags(n, false);
  if (n <= 4) return flags;
  const Point3 normal = calculate_polygon_normal(ring);
  const auto tris = axis_earcut(ring, normal);
  if (!tris) return flags;
  const double threshold = vector_area_threshold(ring);

  std::vector<bool> kept(n, false);
  // kept[i] stands for the side from i to the next corner. Both directions are tried because a
  // triangle may run against the ring, and the modulo covers the closing side: in a ring of 6, the
  // pair (5, 0) marks kept[5]. Diagonals match neither test.
  const auto keep_side = [&](std::size_t i, std::size_t j) {
    if (j == (i + 1) % n) kept[i] = true;
    if (i == (j + 1) % n) kept[j] = true;
  };
  for (std::size_t t = 0; t + 2 < tris->size(); t += 3) {
    const std::size_t a = (*tris)[t], b = (*tris)[t + 1], c = (*tris)[t + 2];
    if (a >= n || b >= n || c >= n) continue;
    // A side used only by a flat triangle counts as lost, so such triangles must not mark it.
    if (!(doubled_area(ring[a], ring[b], ring[c]) > threshold)) continue;
    keep_side(a, b);
    keep_side(b, c);
    keep_side(c, a);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // If side 2 is missing, corners 2 and 3 are flagged.
    if (!kept[k]) {
      flags[k] = true;
      flags[(k + 1) % n] = true;
    }
  }
  return flags;
}

}  // namespace korvo::geometry::triangulation
