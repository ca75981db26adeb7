/*
 * Reduces a mesh either to its bounding box or through a chain of steps: dropping shells enclosed
 * by the largest one, clustering vertices on a grid, then removing degenerate and thin triangles.
 * simplify_mesh picks the route and works on a clone, so the cavity step may edit indices in place
 * while the caller's mesh stays as it was. Cavity detection welds vertices into cells, joins them
 * into shells and asks the ray test whether sample points of the smaller shells lie inside the
 * outer one. Clustering starts from the same mesh on every pass with a coarser grid and keeps the
 * smallest result.
 */
#include "korvo/geometry/simplify.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/union_find.hpp"

namespace korvo::geometry::simplify {
namespace {

// NaN to 0, saturating at the i64 range.
std::int64_t saturate_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  // 2^63 is a double but not a 64-bit integer, hence >= here; -2^63 does fit, hence the strict
  // test below. Casting a value outside the range would be undefined.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A key that orders doubles totally: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) noexcept {
  auto bits = std::bit_cast<std::int64_t>(v);
  // For negative values the shift yields a mask of all bits but the sign, which reverses their
  // order; positive values get mask 0. So -0 becomes -1, just below +0 at 0.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// The mesh-level values every simplified mesh keeps: origin, transform and the first flag.
Mesh shell_of(const Mesh& input) {
  Mesh out;
  out.origin = input.origin;
  out.world_transform = input.world_transform;
  out.rtc_rebased = input.rtc_rebased;
  return out;
}

// A grid cell of three 64-bit coordinates.
struct CellKey {
  std::int64_t x, y, z;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};
// Unsigned arithmetic lets the products wrap without undefined behaviour. Cells that collide are
// still told apart by operator==.
struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(k.y) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(k.z) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

using ray_parity::Point;
using ray_parity::Triangle;

// The caller must have checked v against the vertex count. Coordinates are widened so that areas
// and ray tests run in 64 bits.
Point point_at(const Mesh& m, std::uint32_t v) {
  return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

// Totals of one connected group of triangles. The zero defaults are not neutral: extremes, lo and
// hi must be seeded with a real corner, or the origin would count as part of the shell.
struct Shell {
  std::array<Point, 6> extremes{};  // smallest x, y, z, then largest x, y, z
  double area = 0.0;
  std::uint32_t triangles = 0;
  Point lo{};
  Point hi{};
  std::uint32_t edges = 0;
  std::uint32_t boundary_edges = 0;
};

// The extremes are whole corners of the mesh, later used as sample points, while lo and hi mix
// coordinates of different corners. Strict comparisons keep the first corner on ties and ignore a
// NaN coordinate.
void note_corner(Shell& s, const Point& p) {
  for (int a = 0; a < 3; ++a) {
    if (p[a] < s.extremes[a][a]) s.extremes[a] = p;
    if (p[a] > s.extremes[3 + a][a]) s.extremes[3 + a] = p;
    s.lo[a] = std::min(s.lo[a], p[a]);
    s.hi[a] = std::max(s.hi[a], p[a]);
  }
}

double diagonal(const Shell& s) {
  const double dx = s.hi[0] - s.lo[0], dy = s.hi[1] - s.lo[1], dz = s.hi[2] - s.lo[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

}  // namespace

namespace boxify {

Mesh box_from_positions_aabb(const Mesh& mesh) {
  if (mesh.positions.empty()) return mesh.clone();
  constexpr float kBig = std::numeric_limits<float>::max();
  Vec3f lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
  for (std::size_t i = 0; i + 3 <= mesh.positions.size(); i += 3) {
    for (std::size_t a = 0; a < 3; ++a) {
      const float v = mesh.positions[i + a];
      if (std::isnan(v)) continue;
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  }
  const float X = lo[0], Y = lo[1], Z = lo[2], X1 = hi[0], Y1 = hi[1], Z1 = hi[2];
  struct Face {
    Vec3f normal;
    std::array<Vec3f, 4> corners;
    bool reversed;  // triangles (0, 2, 1), (0, 3, 2) instead of (0, 1, 2), (0, 2, 3)
  };
  // The reversed faces list their corners clockwise as seen from outside, so swapping the order
  // makes every triangle wind outward, in line with its normal.
  const Face faces[6] = {
      {{0, 0, -1}, {{{X, Y, Z}, {X1, Y, Z}, {X1, Y1, Z}, {X, Y1, Z}}}, true},
      {{0, 0, 1}, {{{X, Y, Z1}, {X1, Y, Z1}, {X1, Y1, Z1}, {X, Y1, Z1}}}, false},
      {{0, -1, 0}, {{{X, Y, Z}, {X1, Y, Z}, {X1, Y, Z1}, {X, Y, Z1}}}, false},
      {{0, 1, 0}, {{{X, Y1, Z}, {X1, Y1, Z}, {X1, Y1, Z1}, {X, Y1, Z1}}}, true},
      {{-1, 0, 0}, {{{X, Y, Z}, {X, Y1, Z}, {X, Y1, Z1}, {X, Y, Z1}}}, true},
      {{1, 0, 0}, {{{X1, Y, Z}, {X1, Y1, Z}, {X1, Y1, Z1}, {X1, Y, Z1}}}, false},
  };
  Mesh box = shell_of(mesh);
  // Six faces of four corners give 24 vertices, or 72 floats. Corners are not shared between
  // faces, so each face keeps its own flat normal.
  box.positions.reserve(72);
  box.normals.reserve(72);
  box.indices.reserve(36);
  for (std::uint32_t k = 0; k < 6; ++k) {
    const Face& f = faces[k];
    for (const Vec3f& c : f.corners) {
      box.positions.insert(box.positions.end(), c.begin(), c.end());
      box.normals.insert(box.normals.end(), f.normal.begin(), f.normal.end());
    }
    // Face 2 starts at vertex 8 and gives (8, 9, 10), (8, 10, 11); face 3 is reversed and gives
    // (12, 14, 13), (12, 15, 14).
    const std::uint32_t b = 4 * k;
    if (f.reversed) {
      box.indices.insert(box.indices.end(), {b, b + 2, b + 1, b, b + 3, b + 2});
    } else {
      box.indices.insert(box.indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    }
  }
  return box;
}

}  // namespace boxify

namespace ray_parity {

// Casts one ray along each positive axis and counts the triangles it crosses; an odd count means
// inside. This only has meaning for a surface that is closed or nearly so. The scale sets the size
// of the offsets and distance tolerances.
bool point_enclosed(const Point& point, std::span<const Triangle> triangles, double scale) {
  if (triangles.empty()) return false;
  int valid = 0;
  int odd = 0;
  for (int j = 0; j < 3; ++j) {
    // Each ray starts a little off the point, by uneven amounts per axis, so it is less likely to
    // run into an edge or corner. At scale 10 the first ray shifts by 1e-6, 1.3e-6 and 1.7e-6.
    const double s = (j + 1) * 1e-7 * scale;
    const Point o{point[0] + s, point[1] + 1.3 * s, point[2] + 1.7 * s};
    Point d{0, 0, 0};
    d[static_cast<std::size_t>(j)] = 1.0;
    std::uint64_t crossings = 0;
    bool abandoned = false;
    for (const Triangle& t : triangles) {
      const Point e1{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
      const Point e2{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
      const Point p{d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
      const double det = (e1[0] * p[0] + e1[1] * p[1]) + e1[2] * p[2];
      // A determinant near zero means the ray runs parallel to the triangle or the triangle is
      // tiny, so it counts as no crossing.
      if (std::abs(det) < 1e-16) continue;
      const double inv = 1.0 / det;
      const Point tv{o[0] - t[0][0], o[1] - t[0][1], o[2] - t[0][2]};
      const double u = ((tv[0] * p[0] + tv[1] * p[1]) + tv[2] * p[2]) * inv;
      const Point q{tv[1] * e1[2] - tv[2] * e1[1], tv[2] * e1[0] - tv[0] * e1[2], tv[0] * e1[1] - tv[1] * e1[0]};
      const double w = ((d[0] * q[0] + d[1] * q[1]) + d[2] * q[2]) * inv;
      // The direction has length 1, so this is the true distance along the ray; u and w are the
      // barycentric coordinates of the hit.
      const double dist = ((e2[0] * q[0] + e2[1] * q[1]) + e2[2] * q[2]) * inv;
      if (u < -1e-9 || u > 1.000000001 || w < -1e-9 || u + w > 1.000000001 || dist <= -1e-9 * scale) continue;
      // Clear misses are gone by now, so this catches hits on an edge or at the ray's start. A hit
      // on a shared edge could count for both neighbours and flip the parity, so the whole ray is
      // given up.
      if (dist < 1e-9 * scale || u < 1e-9 || w < 1e-9 || u + w > 0.999999999) {
        abandoned = true;
        break;
      }
      ++crossings;
    }
    if (abandoned) continue;
    ++valid;
    if (crossings % 2 == 1) ++odd;
  }
  // Counts of 1, abandoned and 3 mean enclosed; 1, 2 and 2 do not, since only one ray is odd.
  return valid >= 2 && odd >= 2;
}

}  // namespace ray_parity

namespace cavities {

// Returns the number of shells and triangles dropped. Every early return gives zeros and leaves
// the mesh untouched. The minimum of 24 indices is 8 triangles, enough for two tetrahedra.
std::pair<std::uint32_t, std::uint32_t> drop_enclosed_cavities(Mesh& mesh, float weld_cell) {
  if (mesh.positions.size() < 3 || mesh.indices.size() < 24) return {0, 0};
  const auto vertex_count = static_cast<std::uint32_t>(std::min<std::size_t>(mesh.vertex_count(), UINT32_MAX));
  const std::size_t triangle_count = mesh.triangle_count();
  // Triangles with an index out of range are passed over by each step below and stay in the mesh.
  auto valid = [&](std::size_t t) {
    const std::uint32_t* tri = &mesh.indices[3 * t];
    return tri[0] < vertex_count && tri[1] < vertex_count && tri[2] < vertex_count;
  };

  // Weld ids: vertices in one cell share an id, numbered in vertex order.
  const float inv = 1.0F / std::max(weld_cell, 0x1p-126F);
  std::vector<std::uint32_t> weld(vertex_count);
  std::uint32_t cell_count = 0;
  {
    std::unordered_map<CellKey, std::uint32_t, CellKeyHash> ids;
    ids.reserve(vertex_count);
    for (std::uint32_t v = 0; v < vertex_count; ++v) {
      // Rounding centres the cells on multiples of the weld size: at 0.001, both 0.9996 and 1.0004
      // fall in cell 1000.
      const CellKey key{saturate_i64(std::round(mesh.positions[3 * v] * inv)),
                    saturate_i64(std::round(mesh.positions[3 * v + 1] * inv)),
                    saturate_i64(std::round(mesh.positions[3 * v + 2] * inv))};
      // The size is read before the insertion, so a new cell gets the next free id and a known
      // cell keeps its own.
      weld[v] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    cell_count = static_cast<std::uint32_t>(ids.size());
  }
  UnionFind sets(cell_count);
  for (std::size_t t = 0; t < triangle_count; ++t) {
    if (!valid(t)) continue;
    const std::uint32_t* tri = &mesh.indices[3 * t];
    // Two unions tie all three corners together. Shells that touch at a single welded vertex
    // therefore count as one.
    sets.unite(weld[tri[0]], weld[tri[1]]);
    sets.unite(weld[tri[1]], weld[tri[2]]);
  }

  // One record per shell, shells numbered in order of first appearance.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> shell_of_root(cell_count, kNone);
  std::vector<Shell> shells;
  std::vector<std::uint32_t> triangle_shell(triangle_count, kNone);
  for (std::size_t t = 0; t < triangle_count; ++t) {
    if (!valid(t)) continue;
    const std::uint32_t* tri = &mesh.indices[3 * t];
    // One corner is enough to find the shell, as the unions put all three in the same set. This is
    // a reference, so the assignment below registers a new shell for its root.
    std::uint32_t& shell = shell_of_root[sets.find(weld[tri[0]])];
    const Point p0 = point_at(mesh, tri[0]), p1 = point_at(mesh, tri[1]), p2 = point_at(mesh, tri[2]);
    if (shell == kNone) {
      shell = static_cast<std::uint32_t>(shells.size());
      Shell fresh;
      fresh.extremes.fill(p0);
      fresh.lo = p0;
      fresh.hi = p0;
      shells.push_back(fresh);
    }
    // Taken only after the push_back, which may move the shells in memory.
    Shell& s = shells[shell];
    triangle_shell[t] = shell;
    const Point a{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const Point b{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const Point c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    s.area += 0.5 * std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
    ++s.triangles;
    note_corner(s, p0);
    note_corner(s, p1);
    note_corner(s, p2);
  }
  // A single shell has nothing to enclose it; the upper limit is the outer shell plus 10,000
  // others.
  if (shells.size() < 2 || shells.size() > 10'001) return {0, 0};

  // Distinct undirected edges between weld cells, charged to the shell of their smaller cell.
  {
    std::unordered_map<std::uint64_t, std::uint32_t> uses;
    uses.reserve(triangle_count * 2);
    for (std::size_t t = 0; t < triangle_count; ++t) {
      if (!valid(t)) continue;
      const std::uint32_t* tri = &mesh.indices[3 * t];
      const std::uint32_t w[3] = {weld[tri[0]], weld[tri[1]], weld[tri[2]]};
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = w[k], b = w[(k + 1) % 3];
        if (a == b) continue;
        // The smaller cell id goes in the high half, so neighbours that walk an edge in opposite
        // directions, 3 to 7 and 7 to 3, share one key.
        const std::uint64_t key = (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
        ++uses[key];
      }
    }
    for (const auto& [key, count] : uses) {
      // The high half is enough to find the shell, because both ends of an edge were united.
      Shell& s = shells[shell_of_root[sets.find(static_cast<std::uint32_t>(key >> 32))]];
      ++s.edges;
      if (count == 1) ++s.boundary_edges;
    }
  }

  std::size_t outer = 0;
  // The largest area is taken as the outer shell, and on a tie the later one wins. The total order
  // keeps the comparison well defined for NaN, and an area that isn't positive ends the search
  // below.
  for (std::size_t i = 1; i < shells.size(); ++i) {
    if (total_order_key(shells[i].area) >= total_order_key(shells[outer].area)) outer = i;
  }
  const Shell& o = shells[outer];
  const double d = diagonal(o);
  // Ray parity needs a nearly closed outer shell: 40 boundary edges in 1000 pass, 60 do not.
  if (!(o.area > 0.0) || o.edges == 0 || static_cast<double>(o.boundary_edges) / o.edges > 0.05 || !(d > 0.0) ||
      !std::isfinite(d)) {
    return {0, 0};
  }
  std::vector<Triangle> outer_triangles;
  outer_triangles.reserve(o.triangles);
  for (std::size_t t = 0; t < triangle_count; ++t) {
    if (triangle_shell[t] != outer) continue;
    const std::uint32_t* tri = &mesh.indices[3 * t];
    outer_triangles.push_back({point_at(mesh, tri[0]), point_at(mesh, tri[1]), point_at(mesh, tri[2])});
  }
  const double margin = 1e-9 * d;

  std::vector<std::pair<std::size_t, std::vector<Point>>> candidates;
  std::uint64_t samples = 0;
  for (std::size_t i = 0; i < shells.size(); ++i) {
    if (i == outer) continue;
    const Shell& s = shells[i];
    // A cavity may have at most a quarter of the outer area, and its box must fit within the outer
    // box. These cheap tests come before any rays are cast.
    if (s.triangles == 0 || !(s.area <= o.area / 4.0)) continue;
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      if (!(s.lo[a] >= o.lo[a] - margin && s.hi[a] <= o.hi[a] + margin)) inside = false;
    }
    if (!inside) continue;
    // Samples are the centre of the box plus up to six extreme corners. Repeats are left out, as
    // they would only add work.
    std::vector<Point> points{{(s.lo[0] + s.hi[0]) / 2, (s.lo[1] + s.hi[1]) / 2, (s.lo[2] + s.hi[2]) / 2}};
    for (const Point& e : s.extremes) {
      if (std::none_of(points.begin(), points.end(), [&](const Point& p) { return p == e; })) points.push_back(e);
    }
    samples += points.size();
    candidates.emplace_back(i, std::move(points));
  }
  // Each sample casts three rays against every outer triangle.
  const unsigned __int128 work = static_cast<unsigned __int128>(3) * samples * outer_triangles.size();
  if (work > 30'000'000) return {0, 0};

  std::vector<bool> enclosed(shells.size(), false);
  std::uint32_t enclosed_count = 0;
  for (const auto& [shell, points] : candidates) {
    // A single sample that isn't clearly inside keeps the shell, so doubtful cases lose no
    // geometry.
    const bool all = std::all_of(points.begin(), points.end(), [&](const Point& p) {
      return ray_parity::point_enclosed(p, outer_triangles, d);
    });
    if (all) {
      enclosed[shell] = true;
      ++enclosed_count;
    }
  }
  if (enclosed_count == 0) return {0, 0};

  std::vector<std::uint32_t> kept;
  kept.reserve(mesh.indices.size());
  std::uint32_t dropped = 0;
  for (std::size_t t = 0; t < triangle_count; ++t) {
    // The kNone test must come first, since kNone is no index into enclosed.
    if (triangle_shell[t] != kNone && enclosed[triangle_shell[t]]) {
      ++dropped;
      continue;
    }
    kept.insert(kept.end(), &mesh.indices[3 * t], &mesh.indices[3 * t] + 3);
  }
  // Positions stay as they are, so the kept indices remain valid and vertices of dropped shells
  // are left unused.
  mesh.indices = std::move(kept);
  return {enclosed_count, dropped};
}

}  // namespace cavities

namespace cluster {

// Tries up to ten grids, each on the original mesh, until the triangle count reaches the target.
// Returns the best mesh and the number of passes.
std::pair<Mesh, std::uint32_t> cluster_to_ratio(const Mesh& mesh, std::uint32_t min_triangles, float ratio) {
  const std::size_t t = mesh.triangle_count();
  if (t == 0) return {mesh.clone(), 0};
  const double product = static_cast<double>(ratio) * static_cast<double>(t);
  // NaN and negative products become 0, and the target is then at least 1. With 1000 triangles and
  // ratio 0.25 the target is 250, or 400 if min_triangles is 400.
  const double wanted = std::isnan(product) || product < 0.0 ? 0.0 : std::ceil(product);
  const std::uint64_t from_ratio =
      wanted >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(wanted);
  const std::uint64_t target = std::max<std::uint64_t>(std::max<std::uint32_t>(min_triangles, 1), from_ratio);
  if (target >= t) return {mesh.clone(), 0};

  constexpr float kBig = std::numeric_limits<float>::max();
  Vec3f lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
  bool any = false;
  for (std::size_t i = 0; i + 3 <= mesh.positions.size(); i += 3) {
    for (std::size_t a = 0; a < 3; ++a) {
      const float v = mesh.positions[i + a];
      if (std::isnan(v)) continue;
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
      any = true;
    }
  }
  // Without a single usable coordinate the box shrinks to a point, and the diagonal test below
  // returns a clone.
  if (!any) lo = hi = Vec3f{0, 0, 0};
  const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  const float diag = std::sqrt((dx * dx + dy * dy) + dz * dz);
  if (!(diag > 0.0F) || !std::isfinite(diag)) return {mesh.clone(), 0};

  const std::size_t vertex_count = mesh.vertex_count();
  // Cells start at 0.25% of the diagonal and grow by 1.6 a pass, reaching about 17% at the tenth.
  float cell = 0.0025F * diag;
  std::optional<Mesh> best;
  for (std::uint32_t pass = 1; pass <= 10; ++pass) {
    Mesh current;
    if (!(cell > 0.0F) || !std::isfinite(cell)) {
      current = mesh.clone();
    } else {
      const double inv = 1.0 / static_cast<double>(cell);
      std::unordered_map<CellKey, std::uint32_t, CellKeyHash> first_in_cell;
      first_in_cell.reserve(vertex_count);
      std::vector<std::uint32_t> representative(vertex_count);
      for (std::uint32_t v = 0; v < vertex_count; ++v) {
        const CellKey key{saturate_i64(std::floor(mesh.positions[3 * v] * inv)),
                      saturate_i64(std::floor(mesh.positions[3 * v + 1] * inv)),
                      saturate_i64(std::floor(mesh.positions[3 * v + 2] * inv))};
        // The first vertex in a cell stands for all others there, so output positions are existing
        // vertices and not averages.
        representative[v] = first_in_cell.try_emplace(key, v).first->second;
      }
      current = shell_of(mesh);
      core::IdHashMap<std::uint32_t> numbered;
      for (std::size_t i = 0; i < t; ++i) {
        const std::uint32_t* tri = &mesh.indices[3 * i];
        if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count) continue;
        const std::uint32_t r[3] = {representative[tri[0]], representative[tri[1]], representative[tri[2]]};
        // Two corners in one cell leave no area, so the triangle vanishes. This is where the count
        // falls.
        if (r[0] == r[1] || r[1] == r[2] || r[0] == r[2]) continue;
        for (const std::uint32_t rep : r) {
          // Representatives are numbered on first use, so only those a surviving triangle needs
          // are copied.
          const auto [it, fresh] = numbered.try_emplace(rep, static_cast<std::uint32_t>(numbered.size()));
          if (fresh) current.positions.insert(current.positions.end(), &mesh.positions[3 * rep], &mesh.positions[3 * rep] + 3);
          current.indices.push_back(it->second);
        }
      }
    }
    // The grid has become too coarse and swallowed everything. The best earlier pass is returned,
    // or a clone with 0 passes if the first one did this.
    if (current.indices.empty()) return {best ? std::move(*best) : mesh.clone(), pass - 1};
    // A coarser grid need not give fewer triangles, so the best is tracked; on a tie the earlier,
    // finer result stays.
    if (!best || current.triangle_count() < best->triangle_count()) best = std::move(current);
    if (best->triangle_count() <= target) return {std::move(*best), pass};
    cell = 1.6F * cell;
  }
  return {std::move(*best), 10};
}

}  // namespace cluster

SimplifyResult simplify_mesh(const Mesh& mesh, const SimplifyParams& params) {
  SimplifyResult out;
  const auto t = static_cast<std::uint32_t>(std::min<std::size_t>(mesh.triangle_count(), UINT32_MAX));
  out.input_triangles = t;
  // The box replaces all other steps and ignores min_triangles.
  if (params.boxify) {
    out.mesh = boxify::box_from_positions_aabb(mesh);
    out.output_triangles = static_cast<std::uint32_t>(out.mesh.triangle_count());
    return out;
  }
  if (mesh.positions.empty() || t < params.min_triangles) {
    out.mesh = mesh.clone();
    out.output_triangles = t;
    out.skipped = true;
    return out;
  }
  Mesh work = mesh.clone();
  // Cavities go before clustering, so the ratio applies to what is left: 1000 triangles less 400
  // at ratio 0.5 aim for 300.
  if (params.drop_cavities) {
    std::tie(out.cavities_dropped, out.cavity_triangles_dropped) =
        cavities::drop_enclosed_cavities(work, params.weld_cell);
  }
  if (params.cluster) std::tie(work, out.cluster_passes) = cluster::cluster_to_ratio(work, params.min_triangles, params.ratio);
  // Clustering moves corners and can leave slivers, so these removals run after it, and the output
  // count is taken after them.
  work.drop_degenerate_triangles();
  work.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
  out.output_triangles = static_cast<std::uint32_t>(std::min<std::size_t>(work.triangle_count(), UINT32_MAX));
  out.mesh = std::move(work);
  return out;
}

}  // namespace korvo::geometry::simplify
