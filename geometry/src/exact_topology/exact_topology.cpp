#include "exact_topology/exact_topology.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"

#include "kernel/retriangulate/projection_axis.hpp"

namespace korvo::geometry::exact_topology {

namespace {

// A vertex as three signed 64-bit bit patterns, -0.0 replaced by +0.0.
using VKey = std::array<std::int64_t, 3>;

VKey key_of(const std::array<double, 3>& p) noexcept {
  VKey k;
  for (int i = 0; i < 3; ++i) k[i] = std::bit_cast<std::int64_t>(p[i] == 0.0 ? 0.0 : p[i]);
  return k;
}

struct EdgeKey {
  VKey lo, hi;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// Seeded: the coordinates come from the file, which must not be able to aim its edges at one
// chain of the ledger.
struct EdgeKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const EdgeKey& e) const noexcept {
    std::uint64_t h = seed;
    for (const std::int64_t v : e.lo) h = detail::mix64(h ^ static_cast<std::uint64_t>(v));
    for (const std::int64_t v : e.hi) h = detail::mix64(h ^ static_cast<std::uint64_t>(v));
    return static_cast<std::size_t>(h);
  }
};

struct Uses {
  std::uint32_t forward = 0;
  std::uint32_t backward = 0;
};

class Ledger {
 public:
  explicit Ledger(std::size_t triangles) { edges_.reserve(3 * triangles / 2 + 1); }

  // Adds one triangle; false as soon as the surface cannot be closed.
  bool add(const Triangle3& t) {
    for (const auto& p : t) {
      for (double c : p) {
        if (!std::isfinite(c)) return false;
      }
    }
    if (kernel::retriangulate::projection_axis(t[0], t[1], t[2]).first == kernel::retriangulate::kNoAxis) {
      return false;
    }
    const VKey k[3] = {key_of(t[0]), key_of(t[1]), key_of(t[2])};
    for (int e = 0; e < 3; ++e) {
      const VKey& from = k[e];
      const VKey& to = k[(e + 1) % 3];
      if (from == to) return false;
      const bool forward = from < to;
      Uses& u = edges_[forward ? EdgeKey{from, to} : EdgeKey{to, from}];
      std::uint32_t& n = forward ? u.forward : u.backward;
      if (++n > 1) return false;
    }
    return true;
  }

  [[nodiscard]] bool balanced() const {
    bool ok = true;
    edges_.for_each([&](const EdgeKey&, const Uses& u) { ok = ok && u.forward == 1 && u.backward == 1; });
    return ok;
  }

 private:
  detail::FlatHashMap<EdgeKey, Uses, EdgeKeyHash> edges_;
};

}  // namespace

bool strict_closed(std::span<const Triangle3> triangles) {
  if (triangles.empty()) return false;
  Ledger ledger(triangles.size());
  for (const auto& t : triangles) {
    if (!ledger.add(t)) return false;
  }
  return ledger.balanced();
}

bool strict_closed_mesh(const Mesh& mesh) {
  if (mesh.positions.size() % 3 != 0 || mesh.indices.size() % 3 != 0) return false;
  const std::size_t vc = mesh.vertex_count();
  for (std::uint32_t i : mesh.indices) {
    if (i >= vc) return false;
  }
  if (mesh.indices.empty()) return false;
  auto corner = [&](std::uint32_t i) {
    const std::size_t at = 3 * std::size_t{i};
    return std::array<double, 3>{mesh.positions[at], mesh.positions[at + 1], mesh.positions[at + 2]};
  };
  // Each vertex is read once, at its first use, and named by its exact corner (vertices on one
  // corner share the name), so that the edge ledger keys on two 32-bit names instead of two
  // corners. Names follow first use, which orders the corners as well as any other order: only an
  // edge's two directions need telling apart.
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> name_of(vc, kUnseen);
  const std::size_t referenced = std::min(vc, mesh.indices.size());
  detail::FlatHashMap<VKey, std::uint32_t, detail::SeededKeyHash> names;
  names.reserve(referenced);
  std::uint32_t next_name = 0;
  detail::FlatHashMap<std::uint64_t, std::uint8_t, detail::SeededKeyHash> edges;
  edges.reserve(mesh.indices.size() / 2 + 1);
  constexpr std::uint8_t kForward = 1, kBackward = 2;
  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    const Triangle3 tri{corner(mesh.indices[t]), corner(mesh.indices[t + 1]), corner(mesh.indices[t + 2])};
    std::uint32_t v[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (name_of[i] == kUnseen) {
        for (const double c : tri[k]) {
          if (!std::isfinite(c)) return false;
        }
        name_of[i] = *names.try_emplace(key_of(tri[k]), next_name).first;
        if (name_of[i] == next_name) ++next_name;
      }
      v[k] = name_of[i];
    }
    if (kernel::retriangulate::projection_axis(tri[0], tri[1], tri[2]).first == kernel::retriangulate::kNoAxis) {
      return false;
    }
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t from = v[e];
      const std::uint32_t to = v[(e + 1) % 3];
      if (from == to) return false;
      const bool forward = from < to;
      const std::uint64_t key = forward ? (std::uint64_t{from} << 32 | to) : (std::uint64_t{to} << 32 | from);
      std::uint8_t& flags = edges[key];
      const std::uint8_t bit = forward ? kForward : kBackward;
      if ((flags & bit) != 0) return false;
      flags |= bit;
    }
  }
  bool ok = true;
  edges.for_each([&](std::uint64_t, std::uint8_t flags) { ok = ok && flags == (kForward | kBackward); });
  return ok;
}

}  // namespace korvo::geometry::exact_topology
