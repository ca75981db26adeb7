#include "exact_topology/kernel_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::exact_topology::kernel_grid {

namespace {

using GridPoint = std::array<std::int64_t, 3>;

struct EdgeKey {
  GridPoint lo, hi;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// Seeded: the coordinates come from the file.
struct EdgeKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const EdgeKey& e) const noexcept {
    std::uint64_t h = seed;
    for (const std::int64_t w : e.lo) h = detail::mix64(h ^ static_cast<std::uint64_t>(w));
    for (const std::int64_t w : e.hi) h = detail::mix64(h ^ static_cast<std::uint64_t>(w));
    return static_cast<std::size_t>(h);
  }
};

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
  detail::FlatHashMap<EdgeKey, std::uint8_t, EdgeKeyHash> ledger;
  ledger.reserve(mesh.indices.size() / 2 + 1);

  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    GridPoint p[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (i >= vertices) return std::unexpected(GridDefect::Malformed);
      for (int a = 0; a < 3; ++a) {
        if (!snap(mesh.positions[3 * std::size_t{i} + static_cast<std::size_t>(a)], p[k][a])) {
          return std::unexpected(GridDefect::Malformed);
        }
      }
    }
    const auto n = kernel::exact_cross(p[0], p[1], p[2]);
    if (n[0].is_zero() && n[1].is_zero() && n[2].is_zero()) return std::unexpected(GridDefect::Degenerate);
    for (int e = 0; e < 3; ++e) {
      const GridPoint& from = p[e];
      const GridPoint& to = p[(e + 1) % 3];
      const bool forward = from < to;
      std::uint8_t& flags = ledger[forward ? EdgeKey{from, to} : EdgeKey{to, from}];
      const std::uint8_t bit = forward ? kForward : kBackward;
      if ((flags & bit) != 0) return std::unexpected(GridDefect::RepeatedDirection);
      flags |= bit;
    }
    if (with_volume) {
      for (const GridPoint& q : p) {
        for (int a = 0; a < 3; ++a) {
          out.min[a] = std::min(out.min[a], q[a]);
          out.max[a] = std::max(out.max[a], q[a]);
        }
      }
      // |n| < 2^131 and |p0| <= 2^63: each term and their sum stay far inside 256 bits.
      kernel::Int256 dot{};
      for (int a = 0; a < 3; ++a) dot = dot + *kernel::mul_i64(n[a], p[0][a]);
      const auto sum = kernel::checked_add(out.six_volume, dot);
      if (!sum) return std::unexpected(GridDefect::VolumeOverflow);
      out.six_volume = *sum;
    }
  }

  bool paired = true;
  ledger.for_each([&](const EdgeKey&, std::uint8_t flags) { paired = paired && flags == (kForward | kBackward); });
  if (!paired) return std::unexpected(GridDefect::UnpairedEdge);
  if (with_volume && out.six_volume.is_zero()) return std::unexpected(GridDefect::ZeroVolume);
  return out;
}

}  // namespace korvo::geometry::exact_topology::kernel_grid
