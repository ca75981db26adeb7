// Mesh audits: the edge ledger and closure verdicts, the hairline-crack test, triangle shape and
// signed volume. All are pure functions of the mesh they are given and report no errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::mesh_check {

namespace ledger {

// A vertex on a key grid; compared lexicographically (x, y, z) as signed integers.
using PointKey = std::array<std::int64_t, 3>;

// How a vertex becomes a PointKey.
struct LedgerKey {
  enum class Kind : std::uint8_t {
    Bits,     // each coordinate's 32-bit pattern, zero-extended (+0.0 and -0.0 differ)
    Quantum,  // round(c / q), half away from zero, saturating (NaN 0)
    Scale,    // round(c * s), the same way
    Index,    // the vertex index as x, 0 for y and z: connectivity only
  };
  Kind kind = Kind::Bits;
  double value = 0.0;  // q for Quantum, s for Scale

  [[nodiscard]] static constexpr LedgerKey bits() noexcept { return {Kind::Bits, 0.0}; }
  [[nodiscard]] static constexpr LedgerKey quantum(double q) noexcept { return {Kind::Quantum, q}; }
  [[nodiscard]] static constexpr LedgerKey scale(double s) noexcept { return {Kind::Scale, s}; }
  [[nodiscard]] static constexpr LedgerKey index() noexcept { return {Kind::Index, 0.0}; }
};

// What to do with a triangle whose three corner keys are not pairwise different.
enum class CollapsePolicy : std::uint8_t {
  Skip,  // it contributes nothing
  Keep,  // it contributes its sides (sides between equal keys are still left out)
  Stop,  // building ends at once with `collapsed` set
};

struct EdgeCounts {
  std::uint32_t forward = 0;   // sides running lo -> hi
  std::uint32_t backward = 0;  // sides running hi -> lo
};

struct EdgeIdHash {
  std::size_t operator()(std::uint64_t e) const noexcept { return static_cast<std::size_t>(detail::mix64(e)); }
};

// An edge whose two directions are not used equally often, given in its majority direction.
struct OpenEdge {
  PointKey from{};
  PointKey to{};
  std::int64_t surplus = 0;  // always positive
  friend bool operator==(const OpenEdge&, const OpenEdge&) = default;
};

struct EdgeLedger {
  // The distinct corner keys met, numbered in order of first appearance.
  std::vector<PointKey> points;
  // Undirected edge (lo << 32 | hi), lo and hi numbers of `points` with points[lo] < points[hi],
  // to its counts; iteration order unspecified.
  detail::FlatHashMap<std::uint64_t, EdgeCounts, EdgeIdHash> edges;
  bool collapsed = false;

  [[nodiscard]] const PointKey& lo(std::uint64_t edge) const { return points[edge >> 32]; }
  [[nodiscard]] const PointKey& hi(std::uint64_t edge) const { return points[edge & 0xffffffffU]; }

  // Counts every directed side of the mesh's whole triangles under the key. Triangles naming a
  // vertex that does not exist are skipped (never read) by the keys that read positions.
  [[nodiscard]] static EdgeLedger build(const Mesh& mesh, LedgerKey key, CollapsePolicy policy);

  // Every entry whose forward and backward counts differ, in no specified order.
  [[nodiscard]] std::vector<OpenEdge> unbalanced() const;
};

}  // namespace ledger

namespace closure {

using ledger::OpenEdge;

// The open edges of a mesh and whether it had any edge. Closed means has_edges && no open edge.
struct ClosureVerdict {
  std::vector<OpenEdge> open_edges;
  bool has_edges = false;

  [[nodiscard]] bool closed() const noexcept { return has_edges && open_edges.empty(); }

  // Ledger on the 1e-4 grid (0.1 mm for metres), collapsed triangles skipped.
  [[nodiscard]] static ClosureVerdict for_mesh(const Mesh& mesh);
  // The same grid in physical length: quantum 1e-4 / scale, scale being one mesh unit in metres;
  // a scale that is not a finite number above zero falls back to 1e-4.
  [[nodiscard]] static ClosureVerdict for_mesh_in_units(const Mesh& mesh, double scale);
};

// Every edge used exactly once in each direction on the grid scaled by s (no collapse, non-empty).
[[nodiscard]] bool strictly_paired_at(const Mesh& mesh, double s);
// Every edge, vertices compared by exact bits, used as often forward as backward; false for a
// mesh without indices or with a collapsed triangle.
[[nodiscard]] bool directed_closed_exact(const Mesh& mesh);
// Number of 1e-4-grid edges whose uses do not add up to 2, ignoring direction; all bits set when
// the mesh has no edge at all.
[[nodiscard]] std::size_t undirected_defect_count(const Mesh& mesh);

}  // namespace closure

namespace hairline {

// True when every open edge belongs to a hairline crack: open edges on one straight line (within
// 2 grid units) whose directed coverage cancels except on runs of at most 2 grid units. More than
// 64 open edges: false.
[[nodiscard]] bool hairline_closed(std::span<const ledger::OpenEdge> open_edges);

// Closed on the 1e-4 grid, or open only along hairline cracks; false for a mesh without edges.
[[nodiscard]] bool closed_enough_to_emit(const Mesh& mesh);

}  // namespace hairline

namespace shape {

// (number of triangles with aspect ratio above 50, worst ratio). The ratio is the longest side
// squared over the cross product's length; triangles with a missing corner or a zero cross
// product are left out.
[[nodiscard]] std::pair<std::size_t, double> triangle_shape(const Mesh& mesh);

}  // namespace shape

namespace volume {

// The signed volume about the given point (mesh coordinates): positive for a closed mesh wound
// counter-clockwise seen from outside. Triangles naming a missing vertex are skipped.
[[nodiscard]] double signed_volume_about(const Mesh& mesh, const Vec3d& reference);
// The same about the centre of the mesh's bounding box.
[[nodiscard]] double signed_volume(const Mesh& mesh);

}  // namespace volume

using closure::ClosureVerdict;
using closure::directed_closed_exact;
using closure::strictly_paired_at;
using closure::undirected_defect_count;
using hairline::closed_enough_to_emit;
using hairline::hairline_closed;
using ledger::CollapsePolicy;
using ledger::EdgeCounts;
using ledger::EdgeLedger;
using ledger::LedgerKey;
using ledger::OpenEdge;
using ledger::PointKey;
using shape::triangle_shape;
using volume::signed_volume;
using volume::signed_volume_about;

}  // namespace korvo::geometry::mesh_check
