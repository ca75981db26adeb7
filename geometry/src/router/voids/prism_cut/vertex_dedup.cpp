#include "router/voids/prism_cut/vertex_dedup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

using Cell = std::array<std::uint64_t, 3>;
using Run = std::array<std::uint32_t, 2>;  // first and last point of a cell
constexpr std::uint32_t kNone = 0xffffffffU;

// Cells named by their three coordinates, for any input.
class WideCells {
 public:
  explicit WideCells(std::size_t expected) { cells_.reserve(expected); }
  std::pair<Run*, bool> insert(const Cell& c) { return cells_.try_emplace(c, {kNone, kNone}); }
  const Run* find(const Cell& c) const { return cells_.find(c); }

 private:
  WordsMap<3, Run> cells_;
};

// Cells named by one word when every cell the points reach (with its neighbours) lies in a box of
// fewer than 2^21 cells a side, which the snapping tolerance's scale makes the usual case: the
// points are then at most a few hundred thousand cells from the origin. One slot holds the key
// and the cell's run, so a lookup touches one cache line, and the table grows with the cells met
// rather than with the points, keeping it small enough to stay in cache for meshes of many
// repeated vertices.
class PackedCells {
 public:
  static constexpr int kBits = 21;
  static constexpr std::int64_t kSpan = std::int64_t{1} << kBits;

  // The packing for cells in [lo, hi] on each axis, or none when they do not fit.
  static std::optional<PackedCells> fitting(const std::array<std::int64_t, 3>& lo, const std::array<std::int64_t, 3>& hi,
                                            std::size_t expected) {
    for (int k = 0; k < 3; ++k) {
      // Neighbours one cell beyond either end must pack too.
      if (lo[k] <= std::numeric_limits<std::int64_t>::min() + 1) return std::nullopt;
      if (static_cast<std::uint64_t>(hi[k]) - static_cast<std::uint64_t>(lo[k]) + 3 > kSpan) return std::nullopt;
    }
    return PackedCells(lo, expected);
  }
  std::pair<Run*, bool> insert(const Cell& c) {
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    const std::uint64_t key = pack(c);
    std::size_t i = hash_(key) & mask_;
    for (; slots_[i].run[0] != kNone; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return {&slots_[i].run, false};
    }
    slots_[i].key = key;
    ++size_;
    return {&slots_[i].run, true};
  }
  const Run* find(const Cell& c) const {
    const std::uint64_t key = pack(c);
    for (std::size_t i = hash_(key) & mask_; slots_[i].run[0] != kNone; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].run;
    }
    return nullptr;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Run run{kNone, kNone};  // an empty slot has no first point
  };
  PackedCells(const std::array<std::int64_t, 3>& lo, std::size_t expected) {
    for (int k = 0; k < 3; ++k) base_[k] = static_cast<std::uint64_t>(lo[k] - 1);
    // A quarter of the points as distinct cells to start with: cut meshes repeat most vertices.
    std::size_t slots = 64;
    while (slots / 4 * 3 < expected / 4) slots *= 2;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
  }
  std::uint64_t pack(const Cell& c) const {
    return (c[0] - base_[0]) << (2 * kBits) | (c[1] - base_[1]) << kBits | (c[2] - base_[2]);
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.run[0] == kNone) continue;
      std::size_t i = hash_(s.key) & mask_;
      while (slots_[i].run[0] != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::array<std::uint64_t, 3> base_{};
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  detail::SeededKeyHash hash_;
};

// A grid of registered points; each cell keeps its points in registration order. Points are
// single-precision positions, kept as such (their double values are exact).
template <class Cells>
class SnapGrid {
 public:
  SnapGrid(double cell, Cells cells, std::size_t expected) : cell_(cell), cells_(std::move(cells)) {
    points_.reserve(expected);
    next_.reserve(expected);
  }
  // Registers p unless an identical point is registered in its cell already (a later identical
  // point could never be chosen over the first, so the cell stays short for repeated vertices).
  void add(const Cell& c, const std::array<float, 3>& p) {
    auto [run, fresh] = cells_.insert(c);
    if (!fresh) {
      const Vector3 v = as_vector(p);
      for (std::uint32_t i = (*run)[0]; i != kNone; i = next_[i]) {
        if (as_vector(points_[i]) == v) return;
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
  const std::array<float, 3>* nearest(const Cell& c, const Vector3& p, double tol) const {
    const double reach = tol * (1.0 + 1e-9) + 1e-300;
    const auto lo = cell_of(p - Vector3{reach, reach, reach}, cell_);
    const auto hi = cell_of(p + Vector3{reach, reach, reach}, cell_);
    std::array<int, 3> from{}, to{};
    for (int k = 0; k < 3; ++k) {
      from[k] = lo[k] == c[k] ? 0 : -1;
      to[k] = hi[k] == c[k] ? 0 : 1;
    }
    const std::array<float, 3>* best = nullptr;
    double best_d = tol * tol;
    for (int dx = from[0]; dx <= to[0]; ++dx) {
      for (int dy = from[1]; dy <= to[1]; ++dy) {
        for (int dz = from[2]; dz <= to[2]; ++dz) {
          const Run* run = cells_.find({c[0] + static_cast<std::uint64_t>(dx), c[1] + static_cast<std::uint64_t>(dy),
                                        c[2] + static_cast<std::uint64_t>(dz)});
          if (run == nullptr) continue;
          for (std::uint32_t i = (*run)[0]; i != kNone; i = next_[i]) {
            const double d = (as_vector(points_[i]) - p).norm_squared();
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
  static Cell cell_of(const Vector3& p, double cell) {
    return {static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.x / cell))),
            static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.y / cell))),
            static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.z / cell)))};
  }
  static Vector3 as_vector(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

 private:
  double cell_;
  Cells cells_;
  std::vector<std::array<float, 3>> points_;
  std::vector<std::uint32_t> next_;
};

std::array<float, 3> vertex(const Mesh& m, std::size_t v) {
  return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

// The snapping proper: reference vertices registered first, then each used vertex of the mesh
// moved onto its nearest registered point, or registered itself.
template <class Cells>
void snap(Mesh& out, const Mesh& mesh, const Mesh& reference, const std::vector<char>& used, double cell, double tol,
          Cells cells) {
  using Grid = SnapGrid<Cells>;
  Grid grid(cell, std::move(cells), reference.vertex_count() + mesh.vertex_count());
  for (std::size_t v = 0; v < reference.vertex_count(); ++v) {
    const std::array<float, 3> p = vertex(reference, v);
    grid.add(Grid::cell_of(Grid::as_vector(p), cell), p);
  }
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    if (!used[v]) continue;
    const std::array<float, 3> p = vertex(mesh, v);
    const Cell c = Grid::cell_of(Grid::as_vector(p), cell);
    if (const std::array<float, 3>* q = grid.nearest(c, Grid::as_vector(p), tol)) {
      out.positions[3 * v] = (*q)[0];
      out.positions[3 * v + 1] = (*q)[1];
      out.positions[3 * v + 2] = (*q)[2];
    } else {
      grid.add(c, p);
    }
  }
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
  if (std::find(used.begin(), used.end(), char{1}) == used.end()) return out;  // nothing to move
  // The box of cells the points span.
  std::array<std::int64_t, 3> lo{}, hi{};
  lo.fill(std::numeric_limits<std::int64_t>::max());
  hi.fill(std::numeric_limits<std::int64_t>::min());
  auto span = [&](const Mesh& m, std::size_t v) {
    const Cell c = SnapGrid<WideCells>::cell_of(SnapGrid<WideCells>::as_vector(vertex(m, v)), cell);
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], static_cast<std::int64_t>(c[k]));
      hi[k] = std::max(hi[k], static_cast<std::int64_t>(c[k]));
    }
  };
  for (std::size_t v = 0; v < reference.vertex_count(); ++v) span(reference, v);
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v)
    if (used[v]) span(mesh, v);
  const std::size_t expected = reference.vertex_count() + mesh.vertex_count();
  if (auto packed = PackedCells::fitting(lo, hi, expected)) {
    snap(out, mesh, reference, used, cell, tol, std::move(*packed));
  } else {
    snap(out, mesh, reference, used, cell, tol, WideCells(expected));
  }
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::vertex_dedup
