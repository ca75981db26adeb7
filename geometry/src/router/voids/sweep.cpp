/*
 * Removes from a cut result the triangles that stick out of the host, and picks which subtraction
 * outcomes become the next host. The removal first passes a chain of guards, each handing the
 * result back untouched, because the parity test behind it only means something for a closed host
 * whose shells do not overlap. It then tests each triangle's corners and centroid against a welded
 * host copy moved to the result's origin. A point counts as outside only if parity says so and it
 * is also clear of the host surface.
 */
#include "router/voids/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "router/voids/geom/parity.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::sweep {

using namespace vec;

namespace {

// Squared distance from p to the triangle abc (closest point by region).
double distance_squared(const Vec3d& p, const Vec3d& a, const Vec3d& b, const Vec3d& c) {
  const Vec3d ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  const auto sq = [&](const Vec3d& q) { return dot(sub(p, q), sub(p, q)); };
  if (d1 <= 0.0 && d2 <= 0.0) return sq(a);
  const Vec3d bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return sq(b);
  const double vc = d1 * d4 - d3 * d2;
  // Nearest to edge ab, at fraction d1 / (d1 - d3) from a. For a=(0,0,0), b=(2,0,0), c=(0,2,0),
  // p=(1,-1,0): d1=2, d3=-2, vc=-8, so the fraction is 0.5, the nearest point (1,0,0) and the
  // result 1.
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return sq(add(a, scale(ab, d1 / (d1 - d3))));
  const Vec3d cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return sq(c);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return sq(add(a, scale(ac, d2 / (d2 - d6))));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
    return sq(add(b, scale(sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)))));
  const double denom = 1.0 / (va + vb + vc);
  const double v = vb * denom, w = vc * denom;
  return sq(add(a, add(scale(ab, v), scale(ac, w))));
}

struct UnionFind {
  std::vector<std::uint32_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0U); }
  // Points each visited entry at its grandparent on the way up, so later lookups get shorter.
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[a] = b;
  }
};

// Two or more host shells whose boxes overlap (then inside tests are not trusted).
bool shells_overlap(const Mesh& host) {
  const std::size_t n = host.vertex_count();
  UnionFind uf(n);
  // Vertices with bit-equal positions: sorted by their position words, equal runs joined.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  const auto words = [&](std::uint32_t v) {
    std::array<std::uint32_t, 3> w{};
    std::memcpy(w.data(), &host.positions[3 * static_cast<std::size_t>(v)], sizeof w);
    return w;
  };
  // Ordering by raw bits stays a valid strict order even with NaN coordinates, which comparing
  // floats would not. It also makes 0.0 and -0.0 different positions.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto wa = words(a), wb = words(b);
    return wa != wb ? wa < wb : a < b;
  });
  for (std::size_t i = 1; i < n; ++i)
    if (words(order[i]) == words(order[i - 1])) uf.join(order[i], order[i - 1]);
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    const std::uint32_t a = host.indices[t], b = host.indices[t + 1], c = host.indices[t + 2];
    if (a >= n || b >= n || c >= n) continue;
    uf.join(a, b);
    uf.join(b, c);
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<std::array<float, 6>> boxes(n, {kInf, kInf, kInf, -kInf, -kInf, -kInf});
  std::vector<std::uint32_t> roots;
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    const std::uint32_t a = host.indices[t], b = host.indices[t + 1], c = host.indices[t + 2];
    if (a >= n || b >= n || c >= n) continue;
    const std::uint32_t r = uf.find(a);
    auto& box = boxes[r];
    // An untouched box marks a root seen for the first time. A triangle with only NaN x values
    // leaves these two entries as they were, so a root can be pushed twice; the sort and unique
    // below remove the repeat.
    if (box[0] == kInf && box[3] == -kInf) roots.push_back(r);
    for (std::uint32_t v : {a, b, c})
      for (std::size_t k = 0; k < 3; ++k) {
        const float x = host.positions[3 * static_cast<std::size_t>(v) + k];
        if (std::isnan(x)) continue;
        box[k] = std::min(box[k], x);
        box[3 + k] = std::max(box[3 + k], x);
      }
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  if (roots.size() < 2) return false;
  // Overlapping boxes found by a sweep along x.
  std::sort(roots.begin(), roots.end(), [&](std::uint32_t a, std::uint32_t b) { return boxes[a][0] < boxes[b][0]; });
  std::vector<std::uint32_t> active;
  for (std::uint32_t r : roots) {
    // Roots come in order of their lowest x, so a box that ends before this one starts cannot
    // reach a later one either. Boxes that merely touch still count as overlapping.
    std::erase_if(active, [&](std::uint32_t a) { return boxes[a][3] < boxes[r][0]; });
    for (std::uint32_t a : active) {
      bool overlap = true;
      for (std::size_t k = 0; k < 3; ++k)
        overlap = overlap && boxes[a][k] <= boxes[r][3 + k] && boxes[r][k] <= boxes[a][3 + k];
      if (overlap) return true;
    }
    active.push_back(r);
  }
  return false;
}

}  // namespace

bool point_mesh_distance_exceeds(const Mesh& mesh, const Vec3d& point) {
  const std::size_t n = mesh.vertex_count();
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= n || b >= n || c >= n) continue;
    // The distance is squared, so 1e-6 stands for 0.001; one triangle that near settles the
    // answer.
    if (distance_squared(point, at(mesh, a), at(mesh, b), at(mesh, c)) <= 1e-6) return false;
  }
  return true;
}

Mesh drop_faces_outside_host(Mesh result, const Mesh& host) {
  if (result.indices.empty() || host.indices.empty()) return result;
  const std::size_t n = result.vertex_count();
  for (std::uint32_t i : result.indices)
    if (i >= n) return result;
  const std::uint64_t pairs_r = result.indices.size() / 3, pairs_h = host.indices.size() / 3;
  // Dividing first keeps the product from overflowing. With 3 host triangles the quotient is
  // 666666, so 666666 result triangles pass with 1,999,998 pairs and 666667 do not.
  if (pairs_h != 0 && pairs_r > 2000000 / pairs_h) return result;
  if (pairs_r * pairs_h > 2000000) return result;
  const Mesh welded = mesh_position_weld::weld_impl(host, true, 1e-6F);
  if (!mesh_check::closure::directed_closed_exact(welded)) return result;
  if (shells_overlap(welded)) return result;
  // Both meshes are read in the result's coordinates.
  Mesh probe = welded;
  if (probe.origin != result.origin) {
    // Positions are relative to their mesh's origin: with host origin x 100 and result origin x
    // 90, a host vertex at 2 becomes 12.
    const Vec3d shift = sub(welded.origin, result.origin);
    for (std::size_t v = 0; v < probe.vertex_count(); ++v)
      for (std::size_t k = 0; k < 3; ++k)
        probe.positions[3 * v + k] = static_cast<float>(static_cast<double>(probe.positions[3 * v + k]) + shift[k]);
    probe.origin = result.origin;
  }
  const auto inside = [&](const Vec3d& p) { return geom::parity::parity_along(probe, p, geom::parity::kProbeRay); };
  std::vector<std::uint8_t> keep(result.indices.size() / 3, 1);
  std::size_t dropped = 0;
  for (std::size_t t = 0; t < keep.size(); ++t) {
    const Vec3d a = at(result, result.indices[3 * t]), b = at(result, result.indices[3 * t + 1]),
                c = at(result, result.indices[3 * t + 2]);
    const Vec3d nrm = cross(sub(b, a), sub(c, a));
    const double len = norm(nrm);
    // A triangle without area, or with NaN in its normal, has no usable side to test and is kept.
    if (!(len > 0.0)) continue;
    const Vec3d g = scale(add(add(a, b), c), 1.0 / 3.0);
    // A step of length 5e-5 along the normal. The centroid is tested on both sides, so a face
    // lying on the host surface is kept if either side is inside.
    const Vec3d o = scale(nrm, 5e-5 / len);
    const bool centroid_out =
        !inside(add(g, o)) && !inside(sub(g, o)) && point_mesh_distance_exceeds(probe, g);
    bool drop = false;
    bool decided = false;
    // One corner that is outside and clear of the surface drops the whole triangle, even if the
    // others are inside. A corner 0.0005 outside counts as on the surface, and if no corner
    // decides, the centroid does.
    for (const Vec3d& corner : {a, b, c}) {
      if (!inside(corner) && point_mesh_distance_exceeds(probe, corner)) {
        drop = true;
        decided = true;
        break;
      }
    }
    if (!decided) drop = centroid_out;
    if (drop) {
      keep[t] = 0;
      ++dropped;
    }
  }
  if (dropped == 0 || dropped == keep.size()) return result;
  Mesh out = result;
  out.positions.clear();
  out.normals.clear();
  out.indices.clear();
  out.plane_tags.reset();
  const bool normals = result.has_normals();
  // The maximum value marks a vertex not copied yet. Vertices are numbered on first use, so a
  // first kept triangle 5, 2, 7 becomes 0, 1, 2, and vertices used only by dropped triangles
  // disappear.
  std::vector<std::uint32_t> remap(n, std::numeric_limits<std::uint32_t>::max());
  for (std::size_t t = 0; t < keep.size(); ++t) {
    if (keep[t] == 0) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t v = result.indices[3 * t + k];
      if (remap[v] == std::numeric_limits<std::uint32_t>::max()) {
        remap[v] = static_cast<std::uint32_t>(out.vertex_count());
        out.positions.insert(out.positions.end(), result.positions.begin() + 3 * v, result.positions.begin() + 3 * v + 3);
        if (normals) out.normals.insert(out.normals.end(), result.normals.begin() + 3 * v, result.normals.begin() + 3 * v + 3);
      }
      out.indices.push_back(remap[v]);
    }
  }
  return out;
}

std::optional<Mesh> mesh_to_keep(csg::SubtractOutcome outcome, const Mesh& host) {
  switch (outcome.kind) {
    case csg::SubtractOutcome::Kind::Cut: return std::move(outcome.mesh);
    case csg::SubtractOutcome::Kind::Unconfirmed:
      // An equal triangle count is taken as a sign that nothing was cut, so the caller gets no new
      // host.
      if (outcome.mesh.indices.size() / 3 == host.indices.size() / 3) return std::nullopt;
      return std::move(outcome.mesh);
    case csg::SubtractOutcome::Kind::Rejected: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvo::geometry::router::voids::sweep
