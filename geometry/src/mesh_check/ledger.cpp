// The edge ledger and the closure verdicts built on it.
#include <bit>
#include <cmath>
#include <limits>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::mesh_check {

namespace ledger {

namespace {

PointKey key_of(const Mesh& m, std::uint32_t i, const LedgerKey& key) {
  // Index keys do not read the positions, so even an index beyond the vertex count gets a key.
  if (key.kind == LedgerKey::Kind::Index) return {std::int64_t{i}, 0, 0};
  const float* p = &m.positions[3 * std::size_t{i}];
  PointKey k;
  for (int c = 0; c < 3; ++c) {
    switch (key.kind) {
      case LedgerKey::Kind::Bits:
        k[c] = std::int64_t{std::bit_cast<std::uint32_t>(p[c])};
        break;
      case LedgerKey::Kind::Quantum:
        k[c] = round_to_i64(static_cast<double>(p[c]) / key.value);
        break;
      case LedgerKey::Kind::Scale:
        k[c] = round_to_i64(static_cast<double>(p[c]) * key.value);
        break;
      case LedgerKey::Kind::Index:
        break;
    }
  }
  return k;
}

}  // namespace

EdgeLedger EdgeLedger::build(const Mesh& mesh, LedgerKey key, CollapsePolicy policy) {
  EdgeLedger out;
  const std::size_t tris = mesh.triangle_count();
  // A closed surface shares each edge between two triangles, which makes 3/2 edges per triangle: a
  // cube of 12 triangles has 18, and 19 are reserved.
  out.edges.reserve(3 * tris / 2 + 1);
  const std::size_t vc = mesh.vertex_count();
  const bool reads_positions = key.kind != LedgerKey::Kind::Index;

  // Each vertex's key is computed once and numbered; equal keys share a number.
  constexpr std::uint32_t kUnset = 0xffffffffU;
  detail::FlatHashMap<PointKey, std::uint32_t, detail::SeededKeyHash> numbers;
  std::vector<std::uint32_t> vertex_number;
  if (reads_positions) vertex_number.assign(vc, kUnset);
  auto number_of = [&](std::uint32_t v) {
    if (reads_positions && vertex_number[v] != kUnset) return vertex_number[v];
    const PointKey k = key_of(mesh, v, key);
    auto [slot, fresh] = numbers.try_emplace(k, static_cast<std::uint32_t>(out.points.size()));
    if (fresh) out.points.push_back(k);
    if (reads_positions) vertex_number[v] = *slot;
    return *slot;
  };

  for (std::size_t t = 0; t < 3 * tris; t += 3) {
    const std::uint32_t i[3] = {mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2]};
    if (reads_positions && (i[0] >= vc || i[1] >= vc || i[2] >= vc)) continue;
    const std::uint32_t k[3] = {number_of(i[0]), number_of(i[1]), number_of(i[2])};
    // Keep lets a triangle with two equal corners through: a, a, b loses its a-a side below and
    // adds a to b and b to a, which cancel. Stop ends the build with a partial ledger, so
    // `collapsed` has to be read before the edges.
    if (policy != CollapsePolicy::Keep && (k[0] == k[1] || k[1] == k[2] || k[2] == k[0])) {
      if (policy == CollapsePolicy::Skip) continue;
      out.collapsed = true;
      return out;
    }
    for (int s = 0; s < 3; ++s) {
      const std::uint32_t from = k[s], to = k[(s + 1) % 3];
      if (from == to) continue;
      // The smaller point, not the smaller number, goes first, so the direction does not hang on
      // the order of first appearance. If point 7 sorts before point 2, the side 2 to 7 is filed
      // under (7, 2) as backward.
      if (out.points[from] < out.points[to]) {
        ++out.edges[std::uint64_t{from} << 32 | to].forward;
      } else {
        ++out.edges[std::uint64_t{to} << 32 | from].backward;
      }
    }
  }
  return out;
}

// An open edge points the way its surplus runs: 3 forward and 1 backward give lo to hi with
// surplus 2. Equal counts leave nothing, however many triangles meet there.
std::vector<OpenEdge> EdgeLedger::unbalanced() const {
  std::vector<OpenEdge> out;
  for (const auto& [e, c] : edges) {
    if (c.forward > c.backward) {
      out.push_back({lo(e), hi(e), std::int64_t{c.forward} - std::int64_t{c.backward}});
    } else if (c.backward > c.forward) {
      out.push_back({hi(e), lo(e), std::int64_t{c.backward} - std::int64_t{c.forward}});
    }
  }
  return out;
}

}  // namespace ledger

namespace closure {

namespace {
// The second member tells a balanced mesh from one where no edge was counted; both have an empty
// open list.
ClosureVerdict verdict_of(const ledger::EdgeLedger& l) { return {l.unbalanced(), !l.edges.empty()}; }
}  // namespace

ClosureVerdict ClosureVerdict::for_mesh(const Mesh& mesh) {
  return verdict_of(ledger::EdgeLedger::build(mesh, ledger::LedgerKey::quantum(1e-4), ledger::CollapsePolicy::Skip));
}

ClosureVerdict ClosureVerdict::for_mesh_in_units(const Mesh& mesh, double scale) {
  // The quantum is 1e-4 after scaling: a scale of 0.001 gives 0.1 in mesh units. A zero, negative
  // or non-finite scale falls back to 1e-4.
  const double q = (std::isfinite(scale) && scale > 0.0) ? 1e-4 / scale : 1e-4;
  return verdict_of(ledger::EdgeLedger::build(mesh, ledger::LedgerKey::quantum(q), ledger::CollapsePolicy::Skip));
}

// Stricter than balance: an edge used twice each way balances but fails here.
bool strictly_paired_at(const Mesh& mesh, double s) {
  const auto l = ledger::EdgeLedger::build(mesh, ledger::LedgerKey::scale(s), ledger::CollapsePolicy::Skip);
  if (l.edges.empty() || l.collapsed) return false;
  for (const auto& [e, c] : l.edges) {
    if (c.forward != 1 || c.backward != 1) return false;
  }
  return true;
}

// Two forward and two backward pass here, but a single counted triangle with two bit-equal corners
// fails the whole mesh.
bool directed_closed_exact(const Mesh& mesh) {
  if (mesh.indices.empty()) return false;
  const auto l = ledger::EdgeLedger::build(mesh, ledger::LedgerKey::bits(), ledger::CollapsePolicy::Stop);
  // A mesh of which no triangle was counted (one or two indices, or only triangles naming missing
  // vertices) encloses nothing: it is not a closed solid.
  if (l.collapsed || l.edges.empty()) return false;
  for (const auto& [e, c] : l.edges) {
    if (c.forward != c.backward) return false;
  }
  return true;
}

// Counts edges not used exactly twice, whichever way they run, so two forward and none backward is
// no defect. With no edges the largest value comes back, which keeps an empty mesh from scoring as
// perfect.
std::size_t undirected_defect_count(const Mesh& mesh) {
  const auto l = ledger::EdgeLedger::build(mesh, ledger::LedgerKey::quantum(1e-4), ledger::CollapsePolicy::Skip);
  if (l.edges.empty()) return std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  for (const auto& [e, c] : l.edges) n += (std::uint64_t{c.forward} + c.backward != 2) ? 1 : 0;
  return n;
}

}  // namespace closure

}  // namespace korvo::geometry::mesh_check
