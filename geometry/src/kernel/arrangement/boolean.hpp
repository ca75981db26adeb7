// Boolean results from exact arrangements: one host minus cutter components (all or nothing, or
// lenient with flags), difference, union or intersection of two operands, and the union of any
// number of operands in one arrangement. Operands are closed, outward-facing triangle soups.
//
// A result is conforming when the arrangement made every constraint an edge, the budget did not
// trip, no parity shot stayed unresolved, and, when every operand is strictly closed, the selected
// pieces' directed edges balance (no open result is reported exact).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kernel/arrangement/binary.hpp"
#include "kernel/arrangement/classify.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::arrangement::boolean {

struct Difference {
  Soup soup;
  bool changed = false;
};
struct Lenient {
  Soup soup;
  bool changed = false;
  bool conforming = true;
};
struct Conformity {
  Soup soup;
  bool conforming = true;
};

// Whether two components overlap: a triangle pair of theirs meets, or one holds a corner of the
// other. Cutters that overlap cannot be subtracted in one arrangement (the inner shell of one
// would stay inside the other).
[[nodiscard]] bool components_conflict(std::span<const Triangle3> a, std::span<const Triangle3> b);
// The components split into batches without conflicts, greedily in order; indices per batch.
[[nodiscard]] std::vector<std::vector<std::uint32_t>> conflict_free_batches(std::span<const Soup> components);

// Host minus all components; nothing when the arrangement fails, the budget trips, the components
// conflict or the result is not conforming.
[[nodiscard]] std::optional<Difference> difference_all(std::span<const Triangle3> host,
                                                       std::span<const Soup> components);
// The same difference, always answered, with its flags.
[[nodiscard]] Lenient difference_all_lenient_with_conformity(std::span<const Triangle3> host,
                                                             std::span<const Soup> components);
// a op b.
[[nodiscard]] Conformity boolean_with_conformity(std::span<const Triangle3> a, std::span<const Triangle3> b,
                                                 classify::Op op);
// The union of every operand in one arrangement.
[[nodiscard]] Conformity union_all(std::span<const Soup> operands);

// Vertex-id triangles as f64 triangles, in order.
[[nodiscard]] Soup vids_to_tris(Arrangement& arr, std::vector<VidTri> tris);
// One interned point as f64 (fixed-point materialisation, else the rounded exact point).
[[nodiscard]] Point3 point_via_interner(std::span<const ImplicitPoint> points, std::uint32_t id);

// Every directed edge matched by its reverse as often.
[[nodiscard]] bool edges_balance(std::span<const VidTri> tris);

}  // namespace korvo::geometry::kernel::arrangement::boolean
