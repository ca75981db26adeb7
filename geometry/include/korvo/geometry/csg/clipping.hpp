// The clipping processor: the one facade through which boolean items, the product program and the
// opening cutters run their mesh booleans and plane clips. Each operation rejects trivial cases
// cheaply (an operand without vertices, boxes that do not touch) and records what failed in the
// processor's failure list, from which the owner takes the records into its diagnostics.
//
// Booleans run on the exact kernel under its work budgets: a tripped budget or a partial
// arrangement is refused with a record (a union then answers both operands merged, so it never
// loses one; an intersection answers empty), and every kernel result is consolidated, validated
// and audited for closure. Plane clips do not need the kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::csg {

using diagnostics::BoolFailure;
using diagnostics::BoolFailureReason;
using diagnostics::BoolOp;

// A plane through `point`; its front side is where (p - point) . normal >= 0. Callers pass a unit
// normal; nothing here normalises it.
struct Plane {
  Vec3d point{0.0, 0.0, 0.0};
  Vec3d normal{0.0, 0.0, 1.0};
};

// Three corners in winding order.
struct Triangle {
  std::array<Vec3d, 3> p{};
};

// The result of clipping one triangle: kept whole, discarded, or split into `count` triangles.
struct TriangleClip {
  enum class Kind : std::uint8_t { Keep, Discard, Split };
  Kind kind = Kind::Keep;
  std::array<Triangle, 4> split{};
  std::uint8_t count = 0;
};

// Why a subtraction was refused.
enum class GroupReject : std::uint8_t {
  EmptyHost = 0,
  NoOverlap = 1,
  BudgetTripped = 2,
  Nonconforming = 3,
  Unchanged = 4,
  InvalidOutput = 5,
  GateRejected = 6,
};
// "EmptyHost", "NoOverlap", ...
[[nodiscard]] std::string_view to_string(GroupReject reject) noexcept;

// The outcome of a subtraction: a changed mesh (Cut), a valid mesh the kernel did not report as a
// change (Unconfirmed), or a refusal with its reason (Rejected, no mesh).
struct SubtractOutcome {
  enum class Kind : std::uint8_t { Cut, Unconfirmed, Rejected };
  Kind kind = Kind::Rejected;
  Mesh mesh;
  GroupReject reject = GroupReject::Nonconforming;

  [[nodiscard]] static SubtractOutcome cut(Mesh m) { return {Kind::Cut, std::move(m), GroupReject::Nonconforming}; }
  [[nodiscard]] static SubtractOutcome unconfirmed(Mesh m) {
    return {Kind::Unconfirmed, std::move(m), GroupReject::Nonconforming};
  }
  [[nodiscard]] static SubtractOutcome rejected(GroupReject r) { return {Kind::Rejected, Mesh{}, r}; }
  [[nodiscard]] bool is_rejected() const noexcept { return kind == Kind::Rejected; }
};

// The outcome of one union step: the kernel's union, or a fallback copy of the operands.
struct UnionPairOutcome {
  bool from_kernel = false;
  Mesh mesh;
};

// The finding recorded (as KernelError) when an accepted result is open after consolidation.
inline constexpr std::string_view kTopologyTearText =
    "open topology: accepted result passed validate_mesh but failed the directed-edge closure audit (#3440 step 1 — "
    "informational, non-gating)";

class ClippingProcessor {
 public:
  static constexpr double kDefaultEpsilon = 1e-6;

  // An empty failure list, epsilon 1e-6 and the owner's length-unit scale.
  explicit ClippingProcessor(double unit_scale = 1.0) noexcept : unit_scale_(unit_scale) {}

  [[nodiscard]] double epsilon() const noexcept { return epsilon_; }
  void set_epsilon(double epsilon) noexcept { epsilon_ = epsilon; }
  [[nodiscard]] double unit_scale() const noexcept { return unit_scale_; }

  // The failures and findings recorded so far, in append order.
  [[nodiscard]] const std::vector<BoolFailure>& failures() const noexcept { return failures_; }
  [[nodiscard]] std::vector<BoolFailure> take_failures() noexcept { return std::exchange(failures_, {}); }
  void truncate_failures(std::size_t mark) {
    if (mark < failures_.size()) failures_.resize(mark);
  }

  // Host minus cutter. `subtract_promotion` selects the subtract form of the plane weld (opening
  // cutters pass true, boolean items false).
  [[nodiscard]] SubtractOutcome subtract_single(const Mesh& host, const Mesh& cutter, bool subtract_promotion);
  // Host minus every cutter, in batches of at most 16, each batch subtracted from the last accepted
  // difference; one census record per batch.
  [[nodiscard]] SubtractOutcome subtract_mesh_many_inner(const Mesh& host, std::span<const Mesh* const> cutters,
                                                         bool keep_unchanged);
  [[nodiscard]] UnionPairOutcome union_pair(const Mesh& a, const Mesh& b);
  [[nodiscard]] Mesh union_mesh(const Mesh& a, const Mesh& b);
  // The union of `acc` and `b`, left in `acc`: what `union_pair` gives, without a copy of `acc`, so
  // that a chain of unions costs the size of its result rather than its square. True when the
  // kernel made it. `acc_box`, when given, carries the per-axis bounds of `acc` (lo x, y, z, hi x, y,
  // z, as this call last left them; none when unknown) from one call to the next, so that a chain
  // whose operands lie apart does not rescan its growing accumulator at every node.
  bool union_into(Mesh& acc, const Mesh& b, std::optional<std::array<float, 6>>* acc_box = nullptr);
  // The left fold of `union_into` over the meshes with vertices.
  [[nodiscard]] Mesh union_meshes(std::span<const Mesh> meshes);
  [[nodiscard]] Mesh intersection_mesh(const Mesh& a, const Mesh& b);

  // The part of the mesh on the plane's front side, straddling triangles cut in double precision
  // within a tolerance band that scales with the mesh's coordinates. Three vertices per triangle,
  // flat normals; the input's origin is not carried over.
  [[nodiscard]] Mesh clip_mesh(const Mesh& mesh, const Plane& plane) const;

  // A prism cut's mesh consolidated against its source (the host): the mesh, and whether it was
  // rebuilt from the exact source boundary and certified on the exact grid.
  [[nodiscard]] static std::pair<Mesh, bool> consolidate_prism_cut(Mesh mesh, const Mesh& source);

  // True when a difference result is implausible against its host: too few triangles (against the
  // host consolidated like the result), or a box that pokes out of the host's box by more than 1 %
  // of its extent.
  [[nodiscard]] static bool difference_result_looks_degenerate(const Mesh& host, const Mesh& result);

  void record_failure(BoolOp op, BoolFailureReason reason);
  // Records the open-topology finding under `op` when the mesh has vertices and is neither closed
  // on the audit grid nor open only along hairline cracks. Informational: nothing is refused.
  void record_topology_tear(BoolOp op, const Mesh& mesh);
  // Whether a record with that reason was appended at or after `mark`.
  [[nodiscard]] bool has_operand_too_large_since(std::size_t mark) const noexcept;
  [[nodiscard]] bool has_accept_gate_rejection_since(std::size_t mark) const noexcept;

 private:
  std::vector<BoolFailure> failures_;
  double epsilon_ = kDefaultEpsilon;
  double unit_scale_ = 1.0;
};

// Every position and normal value finite and every index below the vertex count.
[[nodiscard]] bool validate_mesh(const Mesh& mesh) noexcept;

// The per-triangle steps of `clip_mesh`.
[[nodiscard]] TriangleClip clip_triangle_with_epsilon(const Triangle& triangle, const Plane& plane, double eps);
// Appends the triangle as three new vertices with its flat normal ((0, 0, 1) when degenerate).
void add_triangle_to_mesh(Mesh& mesh, const Triangle& triangle);

// Replaces the mesh's normals by area-weighted smooth vertex normals; (0, 0, 1) for vertices no
// valid triangle uses or whose sum is 1e-6 long or shorter. A mesh with fewer than three position
// values is left untouched.
void calculate_normals(Mesh& mesh);

// Redraws every plane of a boolean result as clean planar regions (coplanar fragments merged,
// needles dropped), never making a strictly closed mesh open: what cannot be consolidated safely
// comes back as it was. Positions are read relative to the mesh's origin, which is kept.
[[nodiscard]] Mesh consolidate_coplanar_with_unit_scale(Mesh mesh, double unit_scale);

// The same for a prism cut, given the operand before the cut: when the cut left degenerate
// triangles, the planes may be rebuilt from the cleaned result, checked against its exact volume.
struct PrismConsolidation {
  Mesh mesh;
  bool from_source = false;  // rebuilt from the source triangles
};
[[nodiscard]] PrismConsolidation consolidate_prism_cut(Mesh mesh, const Mesh& prism_source);

namespace census {
// One record per mesh boolean or clip: kind 0 subtract, 1 union, 2 intersection, 3 clip, with the
// operands' triangle counts truncated to 32 bits.
struct CsgOpRecord {
  std::uint8_t kind = 0;
  std::uint32_t a_triangles = 0;
  std::uint32_t b_triangles = 0;
};
// At most this many records are kept until the next take; later ones are only counted.
inline constexpr std::size_t kMaxRecords = std::size_t{1} << 20;
// Operations per kind since the last take (kept or not), and the records dropped at the bound.
struct Counts {
  std::array<std::uint64_t, 4> per_kind{};
  std::uint64_t dropped = 0;
};
void record_csg_op(std::uint8_t kind, std::size_t a_triangles, std::size_t b_triangles);
[[nodiscard]] Counts counts();
// The records so far, moved out (for tools and tests); the counts start again from zero.
[[nodiscard]] std::vector<CsgOpRecord> take_records();
}  // namespace census

}  // namespace korvo::geometry::csg
