/*
 * Recognises cutters that do not form a closed surface, replaces those spoiled by far outlying
 * vertices with a fitted box, and cuts the boxes out of the host. A caller first collects boxes
 * from opening_obb_if_malformed, which returns none for a closed cutter, and then passes them to
 * recut_malformed_openings. Boxes are kept in model coordinates, and each is moved into the host's
 * stored coordinates just before its subtraction.
 */
#include "router/voids/malformed_opening_repair.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "router/voids/aabb_clip.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::malformed_opening_repair {

using namespace vec;

bool cutter_is_closed_manifold(const Mesh& mesh) {
  // Four triangles, or 12 indices, are the fewest that can enclose a volume. The count is repeated
  // after welding, which can remove triangles and which lets faces with their own vertices share
  // edges.
  if (mesh.indices.size() < 12) return false;
  const Mesh welded = mesh_position_weld::weld_impl(mesh, true, 1e-5F);
  if (welded.indices.size() < 12) return false;
  const auto ledger = mesh_check::EdgeLedger::build(welded, mesh_check::LedgerKey::index(),
                                                    mesh_check::CollapsePolicy::Skip);
  if (ledger.collapsed || ledger.edges.size() == 0) return false;
  bool ok = true;
  for (const auto& entry : ledger.edges) {
    // Adding both directions ignores winding: a sum of 1 is an open border, and 3 or more means
    // several sheets meet at the edge.
    if (entry.second.forward + entry.second.backward != 2) {
      ok = false;
      break;
    }
  }
  return ok;
}

std::optional<OpeningBox> opening_obb_if_malformed(const Mesh& mesh) {
  if (cutter_is_closed_manifold(mesh)) return std::nullopt;
  const std::size_t n = mesh.vertex_count();
  if (n < 8) return std::nullopt;
  std::vector<Vec3d> pts(n);
  for (std::size_t i = 0; i < n; ++i) {
    pts[i] = model_at(mesh, i);
    for (double c : pts[i])
      if (!std::isfinite(c)) return std::nullopt;
  }
  // The median, taken for each coordinate, stays near the bulk of the vertices where a mean would
  // be dragged off by the outliers.
  Vec3d median{};
  std::vector<double> coord(n);
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < n; ++i) coord[i] = pts[i][a];
    std::nth_element(coord.begin(), coord.begin() + static_cast<std::ptrdiff_t>(n / 2), coord.end());
    median[a] = coord[n / 2];
  }
  std::vector<std::pair<double, std::size_t>> dist(n);
  for (std::size_t i = 0; i < n; ++i) dist[i] = {norm(sub(pts[i], median)), i};
  std::stable_sort(dist.begin(), dist.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const std::size_t k = n / 2;
  const double t = 3.0 * std::max(dist[k].first, 0.001);
  std::size_t gap = 0;
  for (std::size_t j = k + 1; j < n; ++j) {
    const double d = dist[j].first, prev = dist[j - 1].first;
    // The outliers start at the first distance above 4 that also exceeds three times the median
    // distance and is more than double the one before it. With a median distance of 0.9, a step
    // from 1.1 to 9.0 qualifies, as 9.0 > 2.7 and 7.9 > 1.1. The search begins past the middle, so
    // more than half of the vertices are kept.
    if (d > 4.0 && d > t && d - prev > prev) {
      gap = j;
      break;
    }
  }
  if (gap == 0 || gap < 8) return std::nullopt;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (std::size_t j = 0; j < gap; ++j) {
    const Vec3d& p = pts[dist[j].second];
    mean += Eigen::Vector3d(p[0], p[1], p[2]);
  }
  mean /= static_cast<double>(gap);
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (std::size_t j = 0; j < gap; ++j) {
    const Vec3d& p = pts[dist[j].second];
    const Eigen::Vector3d q = Eigen::Vector3d(p[0], p[1], p[2]) - mean;
    cov += q * q.transpose();
  }
  cov /= static_cast<double>(gap);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
  if (solver.info() != Eigen::Success) return std::nullopt;
  OpeningBox box;
  for (int c = 0; c < 2; ++c) {
    const Eigen::Vector3d v = solver.eigenvectors().col(c);
    const double l = v.norm();
    if (!(l > 1e-9)) return std::nullopt;
    box.axes[static_cast<std::size_t>(c)] = {v.x() / l, v.y() / l, v.z() / l};
  }
  // Taking the third axis from the cross product, not from the solver, keeps the axes
  // right-handed; box_mesh_of_corners needs that for its faces to point outwards.
  const Vec3d third = cross(box.axes[0], box.axes[1]);
  const double l3 = norm(third);
  if (!(l3 > 1e-9)) return std::nullopt;
  box.axes[2] = scale(third, 1.0 / l3);
  box.centre = {0.0, 0.0, 0.0};
  for (std::size_t a = 0; a < 3; ++a) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t j = 0; j < gap; ++j) {
      const double p = dot(pts[dist[j].second], box.axes[a]);
      if (std::isnan(p)) continue;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
    const double h = (hi - lo) / 2.0;
    if (!(h >= 0.001)) return std::nullopt;
    box.half[a] = h;
    // The centre is the midpoint of the projections, not the mean, so unevenly spaced vertices do
    // not shift the box.
    box.centre = add(box.centre, scale(box.axes[a], (lo + hi) / 2.0));
  }
  return box;
}

Mesh box_mesh_of_corners(const std::array<Vec3d, 8>& q) {
  Mesh box = Mesh::with_capacity(24, 36);
  static constexpr std::array<std::array<int, 4>, 6> kFaces{{
      {0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 4, 7, 3}, {1, 2, 6, 5}}};
  // Each face gets four vertices of its own so that its normal stays flat; a face without area
  // falls back to +z.
  for (const auto& f : kFaces) {
    const Vec3d& q0 = q[static_cast<std::size_t>(f[0])];
    Vec3d n = cross(sub(q[static_cast<std::size_t>(f[1])], q0), sub(q[static_cast<std::size_t>(f[2])], q0));
    const double l = norm(n);
    n = l > 1e-12 ? scale(n, 1.0 / l) : Vec3d{0.0, 0.0, 1.0};
    const auto b = static_cast<std::uint32_t>(box.vertex_count());
    for (int c : f) box.add_vertex(q[static_cast<std::size_t>(c)], n);
    box.indices.insert(box.indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  }
  return box;
}

void recut_malformed_openings(Mesh& host, std::span<const OpeningBox> boxes) {
  if (boxes.empty() || host.indices.empty()) return;
  csg::ClippingProcessor processor(1.0);
  processor.set_epsilon(1e-6);
  const std::size_t nv = host.vertex_count();
  for (const OpeningBox& b : boxes) {
    std::size_t thin = 0;
    for (std::size_t a = 1; a < 3; ++a)
      if (b.half[a] < b.half[thin]) thin = a;
    // The box and the host in the box's own frame; the box goes through the host along its
    // thinnest axis only where it is an opening through the host's slab there.
    Vec3d lo{}, hi{}, host_lo{}, host_hi{};
    // Projecting onto the box's axes turns the oriented box into plain intervals, so the
    // axis-aligned extension can be used on it.
    for (std::size_t a = 0; a < 3; ++a) {
      const double c = dot(b.centre, b.axes[a]);
      lo[a] = c - b.half[a];
      hi[a] = c + b.half[a];
      host_lo[a] = std::numeric_limits<double>::infinity();
      host_hi[a] = -host_lo[a];
      for (std::size_t v = 0; v < nv; ++v) {
        const double p = dot(model_at(host, v), b.axes[a]);
        if (std::isnan(p)) continue;
        host_lo[a] = std::min(host_lo[a], p);
        host_hi[a] = std::max(host_hi[a], p);
      }
    }
    if (!std::isfinite(host_lo[0]) || !std::isfinite(host_lo[1]) || !std::isfinite(host_lo[2])) return;
    Vec3d d{0.0, 0.0, 0.0};
    d[thin] = 1.0;
    const auto [elo, ehi] = aabb_clip::extend_opening_along_direction(lo, hi, host_lo, host_hi, d);
    std::array<Vec3d, 8> corners{};
    static constexpr std::array<std::array<int, 3>, 8> kSigns{
        {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}}};
    for (std::size_t c = 0; c < 8; ++c) {
      Vec3d p{0.0, 0.0, 0.0};
      for (std::size_t a = 0; a < 3; ++a) {
        const double t = kSigns[c][a] < 0 ? elo[a] : ehi[a];
        p = add(p, scale(b.axes[a], t));
      }
      // Model coordinates become positions relative to the host's origin, which the box mesh then
      // takes over.
      corners[c] = sub(p, host.origin);
    }
    Mesh box = box_mesh_of_corners(corners);
    box.origin = host.origin;
    auto outcome = processor.subtract_single(host, box, true);
    if (outcome.is_rejected() || outcome.mesh.positions.empty()) continue;
    const Vec3d origin = host.origin;
    host = std::move(outcome.mesh);
    if (host.origin != origin) {
      // Keep the host's own origin: rebase the result's positions onto it.
      const Vec3d shift = sub(host.origin, origin);
      // If the origin moved from x = 100 to 103, a stored 1 becomes 4 and the model position stays
      // 104.
      for (std::size_t i = 0; i + 2 < host.positions.size(); i += 3)
        for (std::size_t a = 0; a < 3; ++a)
          host.positions[i + a] = static_cast<float>(static_cast<double>(host.positions[i + a]) + shift[a]);
      host.origin = origin;
    }
  }
}

// The sum is formed in double before narrowing, so a large origin and offset cancel without
// costing float precision: 1.5 + 500000 - 500000 stays 1.5. Normals are copied because a shift
// does not turn them.
Mesh translate_cutter_mesh(const Mesh& mesh, const Vec3d& offset) {
  Mesh out;
  const std::size_t n = mesh.vertex_count();
  out.positions.resize(3 * n);
  for (std::size_t i = 0; i < 3 * n; ++i)
    out.positions[i] = static_cast<float>(static_cast<double>(mesh.positions[i]) + mesh.origin[i % 3] - offset[i % 3]);
  out.normals = mesh.normals;
  out.indices = mesh.indices;
  out.rtc_rebased = mesh.rtc_rebased;
  out.placed = false;
  return out;
}

}  // namespace korvo::geometry::router::voids::malformed_opening_repair
