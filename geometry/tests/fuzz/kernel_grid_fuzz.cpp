// Fuzz target: the grid closure audit on small meshes read from the bytes. Whatever the input, it
// answers; a closed surface stays closed when its faces are reversed, with its volume negated, and
// the audit without the volume never fails where the audit with it passed. A plain ledger keyed by
// the grid points themselves finds the same first defect.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "exact_topology/kernel_grid.hpp"
#include "fuzz/mesh_bytes.hpp"
#include "kernel/wide_int.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using korvo::geometry::Mesh;
using korvo::geometry::exact_topology::kernel_grid::GridDefect;
using Point = std::array<std::int64_t, 3>;

// The audit's verdict without the volume, the simple way: every corner snapped where it is met,
// edges keyed by their two grid points.
std::optional<GridDefect> reference_defect(const Mesh& mesh) {
  if (mesh.indices.empty()) return GridDefect::NoIndices;
  if (mesh.indices.size() % 3 != 0 || mesh.positions.size() % 3 != 0) return GridDefect::Malformed;
  std::map<std::pair<Point, Point>, int> ledger;
  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    Point p[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (i >= mesh.vertex_count()) return GridDefect::Malformed;
      for (int a = 0; a < 3; ++a) {
        if (!korvo::geometry::exact_topology::kernel_grid::snap(mesh.positions[3 * std::size_t{i} + static_cast<std::size_t>(a)], p[k][a])) {
          return GridDefect::Malformed;
        }
      }
    }
    const auto n = korvo::geometry::kernel::exact_cross(p[0], p[1], p[2]);
    if (n[0].is_zero() && n[1].is_zero() && n[2].is_zero()) return GridDefect::Degenerate;
    for (int e = 0; e < 3; ++e) {
      const Point& from = p[e];
      const Point& to = p[(e + 1) % 3];
      const int bit = from < to ? 1 : 2;
      int& flags = ledger[from < to ? std::pair{from, to} : std::pair{to, from}];
      if ((flags & bit) != 0) return GridDefect::RepeatedDirection;
      flags |= bit;
    }
  }
  for (const auto& [edge, flags] : ledger) {
    if (flags != 3) return GridDefect::UnpairedEdge;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::geometry;
  const Mesh mesh = fuzz::mesh_from_bytes(data, size);
  const auto with = exact_topology::kernel_grid::analyze(mesh, true);
  const auto without = exact_topology::kernel_grid::analyze(mesh, false);
  const std::optional<GridDefect> expected = reference_defect(mesh);
  check(without.has_value() == !expected.has_value());
  if (expected) check(without.error() == *expected);
  if (with) {
    check(without.has_value());
    Mesh reversed = mesh;
    for (std::size_t t = 0; t + 2 < reversed.indices.size(); t += 3) std::swap(reversed.indices[t + 1], reversed.indices[t + 2]);
    const auto back = exact_topology::kernel_grid::analyze(reversed, true);
    check(back.has_value() && back->six_volume == with->six_volume.negated());
    for (int a = 0; a < 3; ++a) check(with->min[a] <= with->max[a]);
  }
  return 0;
}
