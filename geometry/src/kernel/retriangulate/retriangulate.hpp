// Exact retriangulation of one cut triangle: its constraint segments and extra points are interned
// and put in canonical order, the points inserted one by one, and every constraint made a chain of
// triangle edges (channel rebuild, then traversal), all in the triangle's own projection with exact
// predicates on interned vertices. Double-precision positions only prefilter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/interner.hpp"
#include "kernel/retriangulate/mesh2d.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::retriangulate {

// One triangle to retriangulate.
struct RetriInput {
  std::vector<Constraint> segs;
  std::vector<ImplicitPoint> points;
  Triangle3 tri;
};

using Pair = std::pair<std::uint32_t, std::uint32_t>;

struct Canonical {
  // Vertex-id pairs, the lexicographically smaller point first, sorted, without repeats.
  std::vector<Pair> segs;
  // Vertex ids in lexicographic order, without repeats.
  std::vector<std::uint32_t> points;
  std::array<std::uint32_t, 3> corners{};
};

// Interns the corners, the segment ends and the points, and orders and merges the lists.
[[nodiscard]] Canonical canonicalize(const RetriInput& input, interner::Interner& in);

// Inserts vertex v: the triangles that hold it (inside or on an edge) are replaced by the fan of
// their cavity's boundary around v. Nothing changes when v is a corner of a tested triangle, lies on
// two edge lines of one, or lies outside the triangulation.
void insert_point(Mesh2d& mesh, const interner::Interner& in, std::uint32_t v);
// The same insertion; while the mesh tiles, the triangles holding v are found by walking from
// vertex `from` of the mesh (best a near one) instead of by a search.
void insert_point_from(Mesh2d& mesh, const interner::Interner& in, std::uint32_t v, std::uint32_t from);
// Whether replacing the triangles `drop` of a tiling mesh by `add` keeps it tiling: every added
// triangle turns with the mesh, no directed edge repeats among them, and the directed edges
// without their reverse, the region's boundary, are the same for both. The added triangles then
// cover the dropped ones' region once, edge to edge with the rest; vertices of the region that
// `add` leaves out are inserted again afterwards.
// `drop_words`, when given, are the dropped triangles' directed edge words, ascending (each once:
// a caller whose triangles repeat a word passes none).
[[nodiscard]] bool keeps_tiling(const Mesh2d& mesh, const interner::Interner& in, const std::vector<std::size_t>& drop,
                                const std::vector<VidTri>& add,
                                const std::vector<std::uint64_t>* drop_words = nullptr);

// The ring unchanged when it turns with `sign` at its lexicographically smallest vertex, else
// reversed.
[[nodiscard]] std::vector<std::uint32_t> orient_ring(std::vector<std::uint32_t> ring, const interner::Interner& in,
                                                     std::uint8_t axis, Sign sign);
// The same, turning the ring in place.
void orient_ring_in_place(std::vector<std::uint32_t>& ring, const interner::Interner& in, std::uint8_t axis, Sign sign);
// Exact ear clipping of an oriented ring of three or more vertices; the ear with the
// lexicographically smallest tip goes first; a sweep without an ear finishes with a fan.
[[nodiscard]] std::vector<VidTri> earcut(const interner::Interner& in, const std::vector<std::uint32_t>& ring,
                                         std::uint8_t axis, Sign sign);
// The same triangles, appended to `out`.
void earcut_into(const interner::Interner& in, const std::vector<std::uint32_t>& ring, std::uint8_t axis, Sign sign,
                 std::vector<VidTri>& out);

// The whole retriangulation; none when the triangle is degenerate.
[[nodiscard]] std::optional<Mesh2d> triangulate(const RetriInput& input, interner::Interner& in);

namespace passes {
// Up to four passes of constraint enforcement; true when the last pass that ran found nothing to
// do, false when the budget stopped the passes or four were not enough.
[[nodiscard]] bool recover(Mesh2d& mesh, const interner::Interner& in, const std::vector<Pair>& segs);
}  // namespace passes

}  // namespace korvo::geometry::kernel::retriangulate

namespace korvo::geometry::kernel::retriangulate_cleanup {
// Drops the segments that collapse in the projection and the segments and points off the
// triangle's plane by more than max(2^-22 * largest corner coordinate, 0.001).
void drop_out_of_plane(retriangulate::Canonical& canon, const Triangle3& tri, const interner::Interner& in,
                       std::uint8_t axis);
}  // namespace korvo::geometry::kernel::retriangulate_cleanup

namespace korvo::geometry::kernel::retriangulate_audit {
// False when a triangle repeats a vertex id or a directed edge occurs twice.
[[nodiscard]] bool pocket_rebuild_valid(const std::vector<VidTri>& tris);
// u, the vertices strictly inside the constraint u-v ordered from u to v, then v; none when the
// budget trips.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> chain_of(retriangulate::Mesh2d& mesh,
                                                                 const interner::Interner& in, std::uint32_t u,
                                                                 std::uint32_t v);
// The same into `chain` (cleared first); false when the budget trips.
[[nodiscard]] bool chain_into(retriangulate::Mesh2d& mesh, const interner::Interner& in, std::uint32_t u,
                              std::uint32_t v, std::vector<std::uint32_t>& chain);
}  // namespace korvo::geometry::kernel::retriangulate_audit

namespace korvo::geometry::kernel::retriangulate_recover {
// Walks the triangles the open segment x-y crosses and rebuilds the pockets on both sides; leaves
// the triangulation unchanged when the walk or the rebuild fails.
void recover_via_traversal(retriangulate::Mesh2d& mesh, const interner::Interner& in, std::uint32_t x,
                           std::uint32_t y);
namespace constraints {
// Splits the constraint a-b at the vertices on it and recovers each missing piece; true when a
// piece was missing.
[[nodiscard]] bool enforce_constraint(retriangulate::Mesh2d& mesh, const interner::Interner& in, std::uint32_t a,
                                      std::uint32_t b);
}  // namespace constraints
}  // namespace korvo::geometry::kernel::retriangulate_recover
