#include "exact_topology/kernel_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::exact_topology::kernel_grid {

namespace {

using GridPoint = std::array<std::int64_t, 3>;

// Direction flags of one undirected edge.
constexpr std::uint8_t kForward = 1;   // run from the smaller endpoint to the larger
constexpr std::uint8_t kBackward = 2;

}  // namespace

std::string_view to_string(GridDefect defect) noexcept {
  switch (defect) {
    case GridDefect::NoIndices: return "NoIndices";
    case GridDefect::Malformed: return "Malformed";
    case GridDefect::Degenerate: return "Degenerate";
    case GridDefect::RepeatedDirection: return "RepeatedDirection";
    case GridDefect::UnpairedEdge: return "UnpairedEdge";
    case GridDefect::ZeroVolume: return "ZeroVolume";
    case GridDefect::VolumeOverflow: return "VolumeOverflow";
  }
  return "Malformed";
}

bool snap(float c, std::int64_t& out) noexcept {
  const double g = std::round(static_cast<double>(c) * kGridScale);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(g >= -kLimit && g < kLimit)) return false;  // also rejects NaN and infinities
  out = static_cast<std::int64_t>(g);
  return true;
}

std::expected<GridAnalysis, GridDefect> analyze(const Mesh& mesh, bool with_volume) {
  if (mesh.indices.empty()) return std::unexpected(GridDefect::NoIndices);
  if (mesh.indices.size() % 3 != 0 || mesh.positions.size() % 3 != 0) return std::unexpected(GridDefect::Malformed);

  GridAnalysis out;
  out.min.fill(std::numeric_limits<std::int64_t>::max());
  out.max.fill(std::numeric_limits<std::int64_t>::min());
  const std::size_t vertices = mesh.vertex_count();
  // Each vertex is snapped once, at its first use, and named by its grid point (vertices on one
  // grid point share the name), so that the edge ledger keys on two 32-bit names rather than on
  // two grid points. Names follow first use, which orders the points as well as any other order:
  // only an edge's two directions need telling apart.
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> name_of(vertices, kUnseen);
  std::vector<GridPoint> point_of;
  detail::FlatHashMap<GridPoint, std::uint32_t, detail::SeededKeyHash> names;
  const std::size_t referenced = std::min(vertices, mesh.indices.size());
  names.reserve(referenced);
  point_of.reserve(referenced);
  detail::FlatHashMap<std::uint64_t, std::uint8_t, detail::SeededKeyHash> ledger;
  ledger.reserve(mesh.indices.size() / 2 + 1);

  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    std::uint32_t v[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (i >= vertices) return std::unexpected(GridDefect::Malformed);
      if (name_of[i] == kUnseen) {
        GridPoint g;
        for (int a = 0; a < 3; ++a) {
          if (!snap(mesh.positions[3 * std::size_t{i} + static_cast<std::size_t>(a)], g[a])) {
            return std::unexpected(GridDefect::Malformed);
          }
        }
        const auto [name, fresh] = names.try_emplace(g, static_cast<std::uint32_t>(point_of.size()));
        if (fresh) {
          point_of.push_back(g);
          for (int a = 0; a < 3; ++a) {
            out.min[a] = std::min(out.min[a], g[a]);
            out.max[a] = std::max(out.max[a], g[a]);
          }
        }
        name_of[i] = *name;
      }
      v[k] = name_of[i];
    }
    const GridPoint& p0 = point_of[v[0]];
    const auto n = kernel::exact_cross(p0, point_of[v[1]], point_of[v[2]]);
    if (n[0].is_zero() && n[1].is_zero() && n[2].is_zero()) return std::unexpected(GridDefect::Degenerate);
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t from = v[e];
      const std::uint32_t to = v[(e + 1) % 3];
      const bool forward = from < to;
      const std::uint64_t key = forward ? (std::uint64_t{from} << 32 | to) : (std::uint64_t{to} << 32 | from);
      std::uint8_t& flags = ledger[key];
      const std::uint8_t bit = forward ? kForward : kBackward;
      if ((flags & bit) != 0) return std::unexpected(GridDefect::RepeatedDirection);
      flags |= bit;
    }
    if (with_volume) {
      // |n| < 2^131 and |p0| <= 2^63: each term and their sum stay far inside 256 bits.
      kernel::Int256 dot{};
      for (int a = 0; a < 3; ++a) dot = dot + *kernel::mul_i64(n[a], p0[a]);
      const auto sum = kernel::checked_add(out.six_volume, dot);
      if (!sum) return std::unexpected(GridDefect::VolumeOverflow);
      out.six_volume = *sum;
    }
  }

  if (!with_volume) {
    out.min.fill(std::numeric_limits<std::int64_t>::max());
    out.max.fill(std::numeric_limits<std::int64_t>::min());
  }
  bool paired = true;
  ledger.for_each([&](std::uint64_t, std::uint8_t flags) { paired = paired && flags == (kForward | kBackward); });
  if (!paired) return std::unexpected(GridDefect::UnpairedEdge);
  if (with_volume && out.six_volume.is_zero()) return std::unexpected(GridDefect::ZeroVolume);
  return out;
}

}  // namespace korvo::geometry::exact_topology::kernel_grid
