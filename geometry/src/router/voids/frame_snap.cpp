/*
 * Moves nearly coplanar faces of a host and its cutters onto shared planes, and provides the
 * measurements by which a cut is judged. Snapping runs in two passes over the same host and
 * cutters: the first gathers coordinates per axis, from which one set of clusters per axis is
 * built, and the second sends vertices and stored corners through those clusters. Both passes must
 * pick the same cutters, so they share one participation test. The audits for touching boxes,
 * volume and closure leave their inputs unchanged.
 */
#include "router/voids/frame_snap.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/mesh_check.hpp"

namespace korvo::geometry::router::voids::frame_snap {

namespace {

// The box a cutter occupies: a framed box's mesh bounds (it stores no corners), else its corners.
std::pair<Vec3d, Vec3d> cutter_box(const CutterKind& c) {
  // A mesh cutter answers with its stored corners, not its mesh. What remains without corners is a
  // framed box, which holds a mesh, so the dereference below is valid.
  if (const OpeningBounds* b = c.bounds()) return {b->min, b->max};
  const Mesh& m = *c.mesh();
  const auto [lo, hi] = m.bounds();
  return {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

// Ascending by the total order of doubles (-0.0 before +0.0); the values are all finite here.
bool total_less(double a, double b) noexcept {
  if (a != b) return a < b;
  return std::signbit(a) && !std::signbit(b);
}

bool participates(std::size_t index, const std::optional<std::span<const std::size_t>>& restriction) {
  // No restriction admits every cutter, while a restriction that is present but empty admits none.
  if (!restriction) return true;
  return std::find(restriction->begin(), restriction->end(), index) != restriction->end();
}

void collect_mesh(const Mesh& m, std::array<std::vector<double>, 3>& values) {
  const std::size_t n = m.vertex_count();
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t a = 0; a < 3; ++a) values[a].push_back(static_cast<double>(m.positions[3 * v + a]));
}

void snap_mesh(Mesh& m, const std::array<AxisClusters, 3>& axes) {
  const std::size_t n = m.vertex_count();
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t a = 0; a < 3; ++a) {
      float& c = m.positions[3 * v + a];
      // Cluster values are already rounded to float and unsnapped coordinates came from float, so
      // narrowing here loses nothing.
      c = static_cast<float>(axes[a].snap(static_cast<double>(c)));
    }
}

bool strictly_paired_both_grids(const Mesh& m) {
  return mesh_check::strictly_paired_at(m, 10000.0) && mesh_check::strictly_paired_at(m, 1000.0);
}

}  // namespace

std::vector<std::size_t> touching_openings(std::span<const CutterKind> cutters, const Vec3d& host_min,
                                           const Vec3d& host_max, double tol) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < cutters.size(); ++i) {
    const auto [lo, hi] = cutter_box(cutters[i]);
    bool meets = true;
    // The difference is the overlap on this axis, negative for a gap. With tol 0.001 a gap of
    // 0.0005 still meets and one of 0.002 does not.
    for (std::size_t a = 0; a < 3 && meets; ++a)
      meets = std::min(hi[a], host_max[a]) - std::max(lo[a], host_min[a]) >= -tol;
    if (!meets) continue;
    bool on_face = false;
    // Only opposite faces are compared, so a cutter flush with a host face from the inside does
    // not count. For a host over [0, 10], a cutter over [10, 12] is on the face.
    for (std::size_t a = 0; a < 3 && !on_face; ++a)
      on_face = std::fabs(hi[a] - host_min[a]) <= tol || std::fabs(host_max[a] - lo[a]) <= tol;
    if (on_face) out.push_back(i);
  }
  return out;
}

AxisClusters AxisClusters::build(std::vector<double> values, double tol) {
  AxisClusters out;
  // Must precede the sort: NaN has no consistent place in the ordering that the sort relies on.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  if (values.size() < 2) return out;
  std::stable_sort(values.begin(), values.end(), total_less);
  std::size_t first = 0;
  const auto close_run = [&](std::size_t last) {
    // Small gaps can chain into a wide run, which the span limit leaves unsnapped: with tol 1, the
    // values 0, 1, 2, 3, 4, 5 form one run of span 5 and make no cluster.
    if (last > first && values[last] - values[first] <= 4.0 * tol)
      out.clusters_.push_back({values[first], values[last],
                               static_cast<double>(static_cast<float>(values[(first + last) / 2]))});
  };
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] - values[i - 1] > tol) {
      close_run(i - 1);
      // The run is closed before its start moves, because close_run reads `first`.
      first = i;
    }
  }
  // The last run has no gap after it to close it.
  close_run(values.size() - 1);
  return out;
}

double AxisClusters::snap(double c) const noexcept {
  // Finds the first cluster that does not end before c. With clusters [1, 1.5] and [3, 3.5], c = 2
  // finds the second, lies below its lo and comes back unchanged.
  const auto it = std::lower_bound(clusters_.begin(), clusters_.end(), c,
                                   [](const PlaneCluster& k, double x) { return k.hi < x; });
  if (it != clusters_.end() && c >= it->lo) return it->value;
  return c;
}

void snap_to_frame_planes(Mesh& host, std::vector<CutterKind>& cutters,
                          std::optional<std::span<const std::size_t>> restriction, double tol) {
  std::array<std::vector<double>, 3> values;
  collect_mesh(host, values);
  for (std::size_t i = 0; i < cutters.size(); ++i) {
    if (!participates(i, restriction)) continue;
    const CutterKind& c = cutters[i];
    if (const Mesh* m = c.mesh()) collect_mesh(*m, values);
    // A framed box without vertices has no box to contribute.
    if (c.mesh() != nullptr && c.bounds() == nullptr && c.mesh()->positions.empty()) continue;
    const auto [lo, hi] = cutter_box(c);
    for (std::size_t a = 0; a < 3; ++a) {
      values[a].push_back(lo[a]);
      values[a].push_back(hi[a]);
    }
  }
  // All clusters are built before any coordinate changes, so host and cutters snap to the same
  // values.
  const std::array<AxisClusters, 3> axes{AxisClusters::build(std::move(values[0]), tol),
                                         AxisClusters::build(std::move(values[1]), tol),
                                         AxisClusters::build(std::move(values[2]), tol)};
  snap_mesh(host, axes);
  for (std::size_t i = 0; i < cutters.size(); ++i) {
    if (!participates(i, restriction)) continue;
    CutterKind& c = cutters[i];
    if (Mesh* m = c.mesh()) snap_mesh(*m, axes);
    OpeningBounds* b = nullptr;
    if (auto* axis = std::get_if<AxisBox>(&c.value)) b = &axis->bounds;
    if (auto* mesh = std::get_if<MeshCutter>(&c.value)) b = &mesh->bounds;
    // A framed box stores no corners; its box follows from the mesh just snapped.
    if (b == nullptr) continue;
    for (std::size_t a = 0; a < 3; ++a) {
      b->min[a] = axes[a].snap(b->min[a]);
      b->max[a] = axes[a].snap(b->max[a]);
    }
  }
}

double enclosed_volume(const Mesh& mesh) {
  const std::size_t n = mesh.vertex_count();
  // A closed mesh has the same volume about any point; measuring from its own centre keeps the
  // terms small and limits rounding for meshes far from zero.
  Vec3d centre{0.0, 0.0, 0.0};
  for (std::size_t a = 0; a < 3; ++a) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t v = 0; v < n; ++v) {
      const double c = mesh.positions[3 * v + a];
      if (std::isnan(c)) continue;
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    // An axis without a single number leaves lo above hi, and the centre stays at 0 there.
    if (lo <= hi) centre[a] = (lo + hi) * 0.5;
  }
  const auto p = [&](std::uint32_t i) {
    return Vec3d{mesh.positions[3 * i] - centre[0], mesh.positions[3 * i + 1] - centre[1],
                 mesh.positions[3 * i + 2] - centre[2]};
  };
  double sum = -0.0;
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
    if (i0 >= n || i1 >= n || i2 >= n) continue;
    const Vec3d a = p(i0), b = p(i1), d = p(i2);
    // Six times the signed volume of the tetrahedron from the centre to this triangle; tetrahedra
    // facing the other way subtract.
    const double triple = a[0] * (b[1] * d[2] - b[2] * d[1]) + a[1] * (b[2] * d[0] - b[0] * d[2]) +
                          a[2] * (b[0] * d[1] - b[1] * d[0]);
    sum += triple / 6.0;
  }
  return sum;
}

bool volumes_agree(double first, double retry) {
  if (!std::isfinite(first) || !std::isfinite(retry)) return false;
  // Scaling by the larger magnitude makes the test symmetric: 1000 and 1001 agree (1 against
  // 1.001), 1000 and 1002 do not. Two zero volumes agree.
  return std::fabs(retry - first) <= 0.001 * std::max(std::fabs(first), std::fabs(retry));
}

bool closed_as_emitted(const Mesh& mesh) {
  // Thin triangles are dropped from a copy, so the caller's mesh keeps them.
  Mesh copy = mesh.clone();
  copy.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
  return strictly_paired_both_grids(copy);
}

bool closed_and_consistently_wound(const Mesh& mesh) { return strictly_paired_both_grids(mesh); }

}  // namespace korvo::geometry::router::voids::frame_snap
