#include "router/voids/prism_cut/vertex_dedup.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/numeric.hpp"
#include "router/voids/prism_cut/keys.hpp"

namespace korvo::geometry::router::voids::prism_cut::vertex_dedup {

namespace {

std::vector<char> used_vertices(const Mesh& m) {
  std::vector<char> used(m.vertex_count(), 0);
  for (std::uint32_t i : m.indices) {
    if (i < used.size()) used[i] = 1;
  }
  return used;
}

double magnitude(const Mesh& mesh, const std::vector<char>* used, const Mesh& reference, bool with_origin) {
  double m = 1.0;
  auto visit = [&](const Mesh& src, std::size_t v) {
    for (int k = 0; k < 3; ++k) {
      double c = src.positions[3 * v + k];
      if (with_origin) c += reference.origin[k];
      m = std::fmax(m, std::fabs(c));
    }
  };
  for (std::size_t v = 0; v < reference.vertex_count(); ++v) visit(reference, v);
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    if (used == nullptr || (*used)[v]) visit(mesh, v);
  }
  return m;
}

// A grid of registered points; each cell keeps its points in registration order.
class SnapGrid {
 public:
  SnapGrid(double cell, std::size_t expected) : cell_(cell) {
    points_.reserve(expected);
    next_.reserve(expected);
    cells_.reserve(expected);
  }
  std::array<std::uint64_t, 3> cell_of(const Vector3& p) const {
    return {static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.x / cell_))),
            static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.y / cell_))),
            static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.z / cell_)))};
  }
  // Registers p unless an identical point is registered in its cell already (a later identical
  // point could never be chosen over the first, so the cell stays short for repeated vertices).
  void add(const Vector3& p) {
    const auto c = cell_of(p);
    auto [run, fresh] = cells_.try_emplace(c, {kNone, kNone});
    if (!fresh) {
      for (std::uint32_t i = (*run)[0]; i != kNone; i = next_[i]) {
        if (points_[i] == p) return;
      }
    }
    const auto id = static_cast<std::uint32_t>(points_.size());
    points_.push_back(p);
    next_.push_back(kNone);
    if ((*run)[0] == kNone) {
      (*run)[0] = id;
    } else {
      next_[(*run)[1]] = id;
    }
    (*run)[1] = id;
  }
  // The nearest registered point within tol (the first found on ties), visiting the 27 cells
  // around p's in x, y, z offset order; a neighbour cell that no point within tol of p can fall in
  // is skipped (tol is a quarter of a cell, so most are).
  const Vector3* nearest(const Vector3& p, double tol) const {
    const auto c = cell_of(p);
    const double reach = tol * (1.0 + 1e-9) + 1e-300;
    const auto lo = cell_of(p - Vector3{reach, reach, reach});
    const auto hi = cell_of(p + Vector3{reach, reach, reach});
    std::array<int, 3> from{}, to{};
    for (int k = 0; k < 3; ++k) {
      from[k] = lo[k] == c[k] ? 0 : -1;
      to[k] = hi[k] == c[k] ? 0 : 1;
    }
    const Vector3* best = nullptr;
    double best_d = tol * tol;
    for (int dx = from[0]; dx <= to[0]; ++dx) {
      for (int dy = from[1]; dy <= to[1]; ++dy) {
        for (int dz = from[2]; dz <= to[2]; ++dz) {
          const auto* run = cells_.find({c[0] + static_cast<std::uint64_t>(dx), c[1] + static_cast<std::uint64_t>(dy),
                                         c[2] + static_cast<std::uint64_t>(dz)});
          if (run == nullptr) continue;
          for (std::uint32_t i = (*run)[0]; i != kNone; i = next_[i]) {
            const double d = (points_[i] - p).norm_squared();
            if (d <= best_d && (best == nullptr || d < best_d)) {
              best = &points_[i];
              best_d = d;
            }
          }
        }
      }
    }
    return best;
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffU;
  double cell_;
  std::vector<Vector3> points_;
  std::vector<std::uint32_t> next_;
  WordsMap<3, std::array<std::uint32_t, 2>> cells_;
};

Vector3 vertex(const Mesh& m, std::size_t v) {
  return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

}  // namespace

double snap_tolerance(const Mesh& mesh, const Mesh& reference, bool with_origin, bool used_only) {
  if (!used_only) return magnitude(mesh, nullptr, reference, with_origin) * 4.76837158203125e-07;
  const std::vector<char> used = used_vertices(mesh);
  return magnitude(mesh, &used, reference, with_origin) * 4.76837158203125e-07;
}

Mesh dedup_cut_vertices_within(const Mesh& mesh, const Mesh& reference, bool with_origin) {
  Mesh out = mesh;
  if (mesh.positions.size() < 3) return out;
  const std::vector<char> used = used_vertices(mesh);
  const double tol = magnitude(mesh, &used, reference, with_origin) * 4.76837158203125e-07;
  const double cell = std::max(4.0 * tol, std::numeric_limits<double>::min());
  SnapGrid grid(cell, reference.vertex_count() + mesh.vertex_count());
  for (std::size_t v = 0; v < reference.vertex_count(); ++v) grid.add(vertex(reference, v));
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    if (!used[v]) continue;
    const Vector3 p = vertex(mesh, v);
    if (const Vector3* q = grid.nearest(p, tol)) {
      out.positions[3 * v] = static_cast<float>(q->x);
      out.positions[3 * v + 1] = static_cast<float>(q->y);
      out.positions[3 * v + 2] = static_cast<float>(q->z);
    } else {
      grid.add(p);
    }
  }
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::vertex_dedup
