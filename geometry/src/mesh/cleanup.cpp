// Degenerate and thin-triangle cleanup of the mesh record.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "mesh/shared_memo.hpp"
#include "mesh_tjunction/tjunction.hpp"

namespace korvo::geometry {

namespace {

using V3 = std::array<double, 3>;

V3 corner(const Mesh& m, std::uint32_t i) {
  const float* p = &m.positions[3 * std::size_t{i}];
  return {p[0], p[1], p[2]};
}
double dist_squared(const V3& a, const V3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}
double dist(const V3& a, const V3& b) { return std::sqrt(dist_squared(a, b)); }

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
  // The square root is monotonic and correctly rounded, so the root of the smallest (largest)
  // square is the smallest (largest) root: two roots instead of three, the same values.
  const double q0 = dist_squared(p0, p1), q1 = dist_squared(p1, p2), q2 = dist_squared(p2, p0);
  const double shortest_q = std::fmin(std::fmin(q0, q1), q2);
  const double longest_q = std::fmax(std::fmax(q0, q1), q2);
  // A root is above 0 exactly when its square is.
  if (!(shortest_q > 0.0)) return false;
  // Squares less than 1e9 apart put the edge ratio below 31,623, far under the limit whatever the
  // roundings of the roots and the quotient: most triangles are settled without them.
  if (longest_q < shortest_q * 1e9) return false;
  return std::sqrt(longest_q) / std::sqrt(shortest_q) > 100000.0;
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

namespace {

// Drops the degenerate triangles from index `first` on (a multiple of 3); those before it are
// known to be kept.
void drop_degenerate_triangles_from(Mesh& m, std::size_t first) {
  std::vector<std::uint32_t>& indices = m.indices;
  if (indices.size() < 3) return;
  const std::size_t before = indices.size();
  std::size_t out = first;
  const std::size_t whole = indices.size() / 3 * 3;
  for (std::size_t t = first; t < whole; t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    if (!m.is_degenerate_triangle(a, b, c)) {
      indices[out++] = a;
      indices[out++] = b;
      indices[out++] = c;
    }
  }
  indices.resize(out);
  if (indices.capacity() > before) indices.shrink_to_fit();
}

}  // namespace

void Mesh::drop_degenerate_triangles() { drop_degenerate_triangles_from(*this, 0); }

void Mesh::drop_degenerate_triangles_unless_closed() {
  std::size_t first = 0;
  if (indices.size() % 3 == 0) {
    if (indices.size() < 3) return;
    bool found = false;
    for (; first < indices.size(); first += 3) {
      found = is_degenerate_triangle(indices[first], indices[first + 1], indices[first + 2]);
      if (found) break;
    }
    if (!found) return;
  }
  // A closed solid keeps even its needles.
  if (exact_topology::strict_closed_mesh(*this)) return;
  // The triangles before the first degenerate one stay where they are.
  drop_degenerate_triangles_from(*this, first);
}

namespace {

void drop_thin_uncached(Mesh& mesh, std::uint8_t mode, double min_height) {
  std::vector<std::uint32_t>& indices = mesh.indices;
  const std::size_t vc = mesh.vertex_count();
  std::vector<std::uint32_t> kept;
  kept.reserve(indices.size());
  std::vector<std::array<std::uint32_t, 3>> dropped;
  const std::size_t whole = indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) continue;
    const V3 p0 = corner(mesh, a), p1 = corner(mesh, b), p2 = corner(mesh, c);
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
  if (mode != 0 && !dropped.empty()) mesh_tjunction::split_across_dropped_slivers(mesh, kept, dropped, mode, min_height);
  indices = std::move(kept);
}

// Recent cleanups of large meshes, kept once for the process (see shared_memo.hpp): a
// representation placed by many products is cleaned once per product from the same arrays, bit for
// bit, and the cleanup is a function of those bits (and of the mode and height) alone. What it
// reads: positions, normals, indices; what it changes: the indices, vertices appended to positions
// and normals, and the plane tags dropped when it split a triangle. Bounded by entry count (per
// thread that cleans) and bytes; the oldest makes room.
constexpr std::size_t kThinMinVertices = 512;
constexpr std::size_t kThinEntriesPerThread = 4;
constexpr std::size_t kThinMaxBytes = std::size_t{16} << 20;

struct ThinEntry {
  std::uint8_t mode = 0;
  double min_height = 0.0;
  std::vector<float> positions, normals;
  std::vector<std::uint32_t> indices;
  std::vector<float> out_positions, out_normals;  // when vertices were appended
  std::vector<std::uint32_t> out_indices;
  bool had_tags = false;  // whether a split happened shows only in tags that were there
  bool grown = false;
  bool tags_dropped = false;
};

detail::SharedMemo<ThinEntry>& thin_memo() {
  static detail::SharedMemo<ThinEntry> memo(kThinEntriesPerThread, kThinMaxBytes);
  return memo;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

}  // namespace

void Mesh::drop_thin_triangles_inner(std::uint8_t mode, double min_height) {
  if (indices.size() < 3) return;
  if (vertex_count() < kThinMinVertices) {
    drop_thin_uncached(*this, mode, min_height);
    return;
  }
  const bool had_tags = plane_tags.has_value();
  std::uint64_t height_bits = 0;
  std::memcpy(&height_bits, &min_height, sizeof min_height);
  std::uint64_t print = detail::fingerprint_fold(height_bits ^ (std::uint64_t{mode} << 1) ^ (had_tags ? 1 : 0),
                                                 std::span<const std::uint32_t>(indices));
  print = detail::fingerprint_fold(print, std::span<const float>(positions));
  print = detail::fingerprint_fold(print, std::span<const float>(normals));
  const auto same = [&](const ThinEntry& e) {
    return e.mode == mode && e.had_tags == had_tags && std::memcmp(&e.min_height, &min_height, sizeof min_height) == 0 &&
           same_bits(indices, e.indices) && same_bits(positions, e.positions) && same_bits(normals, e.normals);
  };
  detail::SharedMemo<ThinEntry>& memo = thin_memo();
  if (const auto found = memo.find(print, same)) {
    const ThinEntry& e = *found;
    indices = e.out_indices;
    if (e.grown) {
      positions = e.out_positions;
      normals = e.out_normals;
    }
    if (e.tags_dropped) plane_tags.reset();
    return;
  }
  const std::size_t in_bytes = bytes_of(positions) + bytes_of(normals) + 2 * bytes_of(indices);
  if (in_bytes > kThinMaxBytes / 4) {
    drop_thin_uncached(*this, mode, min_height);
    return;
  }
  auto e = std::make_shared<ThinEntry>();
  e->mode = mode;
  e->min_height = min_height;
  e->positions = positions;
  e->normals = normals;
  e->indices = indices;
  e->had_tags = had_tags;
  drop_thin_uncached(*this, mode, min_height);
  e->out_indices = indices;
  e->grown = positions.size() != e->positions.size() || normals.size() != e->normals.size();
  if (e->grown) {
    e->out_positions = positions;
    e->out_normals = normals;
  }
  e->tags_dropped = had_tags && !plane_tags.has_value();
  const std::size_t bytes = in_bytes + bytes_of(e->out_positions) + bytes_of(e->out_normals);
  // This mesh's arrays are the output now: an entry kept meanwhile is compared with the new one's input.
  const ThinEntry& mine = *e;
  (void)memo.keep(std::move(e), print, bytes, [&mine](const ThinEntry& k) {
    return k.mode == mine.mode && k.had_tags == mine.had_tags &&
           std::memcmp(&k.min_height, &mine.min_height, sizeof k.min_height) == 0 && same_bits(k.indices, mine.indices) &&
           same_bits(k.positions, mine.positions) && same_bits(k.normals, mine.normals);
  });
}

}  // namespace korvo::geometry
