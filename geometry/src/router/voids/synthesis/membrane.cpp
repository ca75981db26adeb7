// Internal membranes of assembled cutters: where two pieces of a cutter meet along its depth, both
// pieces' end faces lie back to back inside the solid. They are found as opposed cross-section
// faces at an interior depth level whose centroid rectangles overlap, and dropped.
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry {

using namespace router::voids::vec;

namespace {

// The seed only changes where a level lands in the table. The result doesn't depend on the order
// the maps are walked in, since each level is judged alone.
struct LevelHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(std::int64_t k) const noexcept {
    return static_cast<std::size_t>(detail::mix64(static_cast<std::uint64_t>(k) ^ seed));
  }
};

// Bounds of triangle centroids along t1 and t2, so smaller than the face itself: a unit square
// split in two has centroids (2/3, 1/3) and (1/3, 2/3), giving 1/3 to 2/3 on both axes.
struct Rect {
  double u0, u1, v0, v1;
};
// Slot 0 collects faces whose normal runs along the depth direction, slot 1 those facing against
// it.
struct Slots {
  bool present[2] = {false, false};
  Rect rect[2]{};
};

}  // namespace

// Works in two passes: the first records each triangle's level and centroid and gathers rectangles
// per level, the second copies the triangles that no membrane covers.
Mesh GeometryRouter::remove_internal_membrane(const Mesh& mesh, const Vec3d& direction) {
  if (mesh.indices.size() < 12) return mesh;
  const std::size_t nv = mesh.vertex_count();
  Vec3d n;
  const double len = norm(direction);
  if (len >= 1e-12) {
    n = scale(direction, 1.0 / len);
  } else {
    Vec3d lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t v = 0; v < nv; ++v)
      for (std::size_t a = 0; a < 3; ++a) {
        const double c = mesh.positions[3 * v + a];
        if (std::isnan(c)) continue;
        lo[a] = std::min(lo[a], c);
        hi[a] = std::max(hi[a], c);
      }
    const double ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
    // Ties go to the later axis: extents (2, 2, 1) pick y and (2, 1, 2) pick z.
    if (std::max(ex, ey) > ez && ex > ey) n = {1, 0, 0};
    else if (std::max(ex, ey) > ez) n = {0, 1, 0};
    else n = {0, 0, 1};
  }
  double smallest = HUGE_VAL, largest = -HUGE_VAL;
  for (std::size_t v = 0; v < nv; ++v) {
    const double p = dot(at(mesh, v), n);
    if (std::isnan(p)) continue;
    smallest = std::min(smallest, p);
    largest = std::max(largest, p);
  }
  if (!(std::fabs(largest - smallest) >= 1e-12)) return mesh;
  // A depth of 0.4 gives steps of 0.002, so a face at 0.2 gets level 100 of 0 to 200. Depths below
  // 0.1 use the floor of 0.0005.
  const double step = std::max(0.005 * std::fabs(largest - smallest), 0.0005);
  const std::int64_t k_min = round_sat(smallest / step), k_max = round_sat(largest / step);
  // The helper axis must not be nearly parallel to n, or the cross product would be too short to
  // normalize.
  const Vec3d h = std::fabs(n[0]) < 0.9 ? Vec3d{1, 0, 0} : Vec3d{0, 1, 0};
  Vec3d t1 = cross(n, h);
  t1 = scale(t1, 1.0 / norm(t1));
  const Vec3d t2 = cross(n, t1);

  struct Record {
    std::int64_t level;
    double u, v;
  };
  constexpr std::int64_t kMarked = INT64_MIN;
  const std::size_t nt = mesh.triangle_count();
  std::vector<Record> records;
  records.reserve(nt);
  std::unordered_map<std::int64_t, Slots, LevelHash> levels;
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t ia = mesh.indices[3 * t], ib = mesh.indices[3 * t + 1], ic = mesh.indices[3 * t + 2];
    if (ia >= nv || ib >= nv || ic >= nv) {
      // Skipped triangles still get a record, because the second pass looks records up by triangle
      // number. Marked ones are kept.
      records.push_back({kMarked, 0, 0});
      continue;
    }
    const Vec3d a = at(mesh, ia), b = at(mesh, ib), c = at(mesh, ic);
    const Vec3d m = cross(sub(b, a), sub(c, a));
    const double ml = norm(m);
    if (!(ml >= 1e-12)) {
      records.push_back({kMarked, 0, 0});
      continue;
    }
    const double cosine = dot(m, n) / ml;
    // Accepts normals within about 26 degrees of the depth line, either way; the negated test also
    // sends NaN here.
    if (!(std::fabs(cosine) > 0.9)) {
      records.push_back({kMarked, 0, 0});
      continue;
    }
    const Vec3d g = scale(add(add(a, b), c), 1.0 / 3.0);
    const std::int64_t level = round_sat(dot(n, g) / step);
    const double u = dot(g, t1), v = dot(g, t2);
    records.push_back({level, u, v});
    // The two end levels are the cutter's outer caps. They never enter the map, so they can't be
    // taken for membranes.
    if (level == k_min || level == k_max) continue;
    Slots& s = levels[level];
    const int slot = cosine > 0.0 ? 0 : 1;
    if (s.present[slot]) {
      Rect& r = s.rect[slot];
      r.u0 = std::min(r.u0, u);
      r.u1 = std::max(r.u1, u);
      r.v0 = std::min(r.v0, v);
      r.v1 = std::max(r.v1, v);
    } else {
      s.present[slot] = true;
      s.rect[slot] = {u, u, v, v};
    }
  }
  std::unordered_map<std::int64_t, Rect, LevelHash> membranes;
  for (const auto& [level, s] : levels) {
    if (!s.present[0] || !s.present[1]) continue;
    const Rect o{std::max(s.rect[0].u0, s.rect[1].u0), std::min(s.rect[0].u1, s.rect[1].u1),
                 std::max(s.rect[0].v0, s.rect[1].v0), std::min(s.rect[0].v1, s.rect[1].v1)};
    // One triangle per side gives a rectangle without width, so it never counts as an overlap.
    if (o.v1 - o.v0 > 0.001 && o.u1 - o.u0 > 0.001) membranes.emplace(level, o);
  }
  Mesh out = mesh;
  if (membranes.empty()) return out;
  out.indices.clear();
  out.indices.reserve(mesh.indices.size());
  const bool tagged = out.plane_tags && out.plane_tags->size() == nt;
  if (tagged) out.plane_tags->clear();
  for (std::size_t t = 0; t < nt; ++t) {
    const Record& r = records[t];
    if (r.level != kMarked) {
      const auto it = membranes.find(r.level);
      if (it != membranes.end()) {
        const Rect& m = it->second;
        // Faces of both directions go. The small allowance keeps rounding from sparing centroids
        // that lie on the rectangle's edge.
        if (m.u0 - 0.0001 <= r.u && r.u <= m.u1 + 0.0001 && m.v0 - 0.0001 <= r.v && r.v <= m.v1 + 0.0001) continue;
      }
    }
    // Vertices are not compacted, so the copied indices stay valid.
    out.indices.insert(out.indices.end(), mesh.indices.begin() + static_cast<std::ptrdiff_t>(3 * t),
                       mesh.indices.begin() + static_cast<std::ptrdiff_t>(3 * t + 3));
    if (tagged) out.plane_tags->push_back((*mesh.plane_tags)[t]);
  }
  // Tags that were not one per triangle cannot follow the dropped triangles.
  if (!tagged) out.plane_tags.reset();
  return out;
}

}  // namespace korvo::geometry
