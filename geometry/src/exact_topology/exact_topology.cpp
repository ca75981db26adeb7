#include "exact_topology/exact_topology.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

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
  Ledger ledger(mesh.triangle_count());
  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    const Triangle3 tri{corner(mesh.indices[t]), corner(mesh.indices[t + 1]), corner(mesh.indices[t + 2])};
    if (!ledger.add(tri)) return false;
  }
  return ledger.balanced();
}

}  // namespace korvo::geometry::exact_topology
