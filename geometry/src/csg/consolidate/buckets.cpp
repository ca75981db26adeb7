/*
 * Groups a mesh's triangles by the plane they lie in, then rejoins groups that rounding has split.
 * Each plane is keyed by its quantized unit normal and offset, so nearly coplanar triangles share
 * a bucket. The merge step relies on the source planes that the build step attaches from the
 * mesh's tags; without them no buckets are joined.
 */
#include "csg/consolidate/buckets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvo::geometry::csg::consolidate {

std::int64_t quantize(double v) noexcept {
  // Converting NaN or an out-of-range double to an integer is undefined, hence the explicit cases.
  // The upper bound is 2^63, which does not fit, while -2^63 does, so only values below it are
  // clamped.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

namespace buckets {

BucketMap build(const Mesh& mesh) {
  BucketMap out;
  const std::size_t triangles = mesh.indices.size() / 3;
  const std::size_t vertices = mesh.positions.size() / 3;
  const bool tags = mesh.plane_tags && mesh.plane_tags->size() == triangles;
  for (std::size_t t = 0; t < triangles; ++t) {
    const std::uint32_t* idx = &mesh.indices[3 * t];
    if (idx[0] >= vertices || idx[1] >= vertices || idx[2] >= vertices) continue;
    Tri3 v;
    for (int k = 0; k < 3; ++k) {
      const float* p = &mesh.positions[3 * std::size_t{idx[k]}];
      v[k] = {p[0], p[1], p[2]};
    }
    const P3 e1 = sub(v[1], v[0]), e2 = sub(v[2], v[0]);
    const P3 n = cross(e1, e2);
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len < 1e-10) continue;  // a NaN length stays
    const P3 u{n[0] / len, n[1] / len, n[2] / len};
    const double d = u[2] * v[0][2] + (u[1] * v[0][1] + u[0] * v[0][0]);
    // Normals are keyed in thousandths and offsets in millionths: the plane z = 2.5 facing up
    // gives (0, 0, 1000, 2500000).
    const PlaneKey key{quantize(u[0] * 1000.0), quantize(u[1] * 1000.0), quantize(u[2] * 1000.0), quantize(d * 1e6)};
    PlaneTri tri;
    tri.vertices = v;
    tri.normal = u;
    if (tags) {
      const PlaneTag& tag = (*mesh.plane_tags)[t];
      double m = 1.0;
      for (const auto& p : v) {
        for (const double c : p) m = std::max(m, std::fabs(c));
      }
      // The tag is kept only if all three corners lie on its plane, within a tolerance that grows
      // with the largest coordinate but not below 2^-20.
      const double tol = 0x1p-20 * m;
      bool on = true;
      for (const auto& p : v) {
        const double h = tag.normal[2] * p[2] + (tag.normal[1] * p[1] + tag.normal[0] * p[0]) - tag.offset;
        on = on && std::fabs(h) < tol;
      }
      if (on) tri.source_plane = std::array<double, 4>{tag.normal[0], tag.normal[1], tag.normal[2], tag.offset};
    }
    out[key].push_back(tri);
  }
  return out;
}

}  // namespace buckets

namespace plane_merge {

namespace {

constexpr double kTagTolerance = 0x1p-23;

bool planes_agree(const std::array<double, 4>& a, const std::array<double, 4>& b) noexcept {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz) < kTagTolerance && std::fabs(a[3] - b[3]) < kTagTolerance;
}

// Every triangle tagged and every tag within tolerance of the first.
bool one_source_plane(const std::vector<PlaneTri>& tris) {
  for (const PlaneTri& t : tris) {
    // The first pass tests the front triangle itself, so its tag is known to exist when later ones
    // are compared with it. The list must not be empty at the call sites, which read front() next.
    if (!t.source_plane || !planes_agree(*t.source_plane, *tris.front().source_plane)) return false;
  }
  return true;
}

double largest_coordinate(const PlaneTri& t) noexcept {
  double m = 1.0;
  for (const auto& p : t.vertices) {
    for (const double c : p) m = std::max(m, std::fabs(c));
  }
  return m;
}

}  // namespace

std::set<PlaneKey> merge_rounding_split_buckets(BucketMap& buckets) {
  // The keys are copied because the loop erases buckets.
  std::vector<PlaneKey> keys;
  keys.reserve(buckets.size());
  for (const auto& [k, _] : buckets) keys.push_back(k);
  std::set<PlaneKey> consumed, merged;
  for (const PlaneKey& k : keys) {
    // The largest offset is skipped because adding one would overflow.
    if (consumed.contains(k) || k[3] == std::numeric_limits<std::int64_t>::max()) continue;
    const PlaneKey up{k[0], k[1], k[2], k[3] + 1};
    if (consumed.contains(up)) continue;
    const auto lo_it = buckets.find(k);
    const auto hi_it = buckets.find(up);
    if (lo_it == buckets.end() || hi_it == buckets.end()) continue;
    auto& lo = lo_it->second;
    auto& hi = hi_it->second;
    if (lo.empty() || hi.empty()) continue;
    if (!(std::max(largest_coordinate(lo.front()), largest_coordinate(hi.front())) < 128.0)) continue;
    if (!one_source_plane(lo) || !one_source_plane(hi)) continue;
    if (!planes_agree(*lo.front().source_plane, *hi.front().source_plane)) continue;
    // Copied before the erase, which ends the life of `hi`. With offsets 5, 6 and 7 visited in
    // that order, 5 absorbs 6, and 7 stays apart.
    lo.insert(lo.end(), hi.begin(), hi.end());
    buckets.erase(hi_it);
    consumed.insert(up);
    merged.insert(k);
  }
  return merged;
}

}  // namespace plane_merge

}  // namespace korvo::geometry::csg::consolidate
