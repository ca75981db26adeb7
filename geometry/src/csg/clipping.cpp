// The clipping processor's booleans: cheap rejections, the exact kernel under its work budget,
// consolidation of the kernel's flat-shaded result, validation and the closure audit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "csg/consolidate/driver.hpp"
#include "exact_topology/exact_topology.hpp"
#include "kernel/mesh_bridge.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/mesh_check.hpp"

namespace korvo::geometry::csg {

namespace {

using diagnostics::BoolFailureKind;

// Bounds in a mesh's stored coordinates, without its origin: two boxes compare only once they are
// brought into one frame.
struct Box32 {
  std::array<float, 3> lo{};
  std::array<float, 3> hi{};
};

// Per-axis minimum and maximum over the positions, NaN skipped, seeded with +-FLT_MAX.
// Grows `b` by the position values from index `first` on, NaN skipped.
void grow_box(Box32& b, const Mesh& mesh, std::size_t first) noexcept {
  for (std::size_t i = first; i < mesh.positions.size(); ++i) {
    const float v = mesh.positions[i];
    if (std::isnan(v)) continue;
    // The axis comes from the absolute index, not the distance from `first`, so growing from the
    // middle of the buffer still pairs x with x.
    const std::size_t a = i % 3;
    if (v < b.lo[a]) b.lo[a] = v;
    if (v > b.hi[a]) b.hi[a] = v;
  }
}

Box32 box_of(const Mesh& mesh) noexcept {
  constexpr float kMax = std::numeric_limits<float>::max();
  // A mesh without usable values keeps this inverted box, lo above hi, as the mark of an empty
  // extent.
  Box32 b{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
  grow_box(b, mesh, 0);
  return b;
}

// The cutter's box is read in the host's frame (shifted by the difference of their origins).
bool boxes_overlap(const Box32& h, const Vec3d& host_origin, const Mesh& cutter) noexcept {
  Box32 c = box_of(cutter);
  if (cutter.origin != host_origin) {
    for (int a = 0; a < 3; ++a) {
      // With the cutter's origin at 105 and the host's at 100 the shift is 5, so cutter values 0
      // to 1 become 5 to 6. The sum is taken in double and only then narrowed.
      const double shift = cutter.origin[a] - host_origin[a];
      c.lo[a] = static_cast<float>(c.lo[a] + shift);
      c.hi[a] = static_cast<float>(c.hi[a] + shift);
    }
  }
  float largest = 0.0f;
  for (int a = 0; a < 3; ++a) {
    for (const float e : {h.hi[a] - h.lo[a], c.hi[a] - c.lo[a]}) {
      if (!std::isnan(e) && e > largest) largest = e;
    }
  }
  // The slack scales with the longest edge of either box: with a longest edge of 10 it is 0.00001,
  // so boxes that touch or are apart by less than that still count as overlapping.
  const float tol = 1e-6f * largest;
  for (int a = 0; a < 3; ++a) {
    // The comparisons are negated so that a NaN bound fails them and counts as no overlap on that
    // axis.
    if (!(h.hi[a] >= c.lo[a] - tol) || !(h.lo[a] <= c.hi[a] + tol)) return false;
  }
  return true;
}

bool boxes_overlap(const Mesh& host, const Mesh& cutter) noexcept {
  return boxes_overlap(box_of(host), host.origin, cutter);
}

namespace mesh_bridge = kernel::mesh_bridge;

// Cutters go to the kernel in batches of at most this many: one exact operation and its budget
// never cover more.
constexpr std::size_t kBatchSize = 16;

// Every consolidation switch on: what a boolean item's difference is consolidated with.
constexpr consolidate::Switches kAllSwitches{true, true, true, true};

// An operand in another operand's frame. The kernel reads positions as stored, so an operand
// placed at another origin is shifted onto the first one's (in double precision) before it runs.
class Rebased {
 public:
  Rebased(const Mesh& mesh, const Vec3d& origin) : source_(&mesh) {
    if (mesh.origin == origin) return;
    Mesh moved = mesh.clone();
    moved.origin = origin;
    const Vec3d shift{mesh.origin[0] - origin[0], mesh.origin[1] - origin[1], mesh.origin[2] - origin[2]};
    // Only whole x, y, z triples are shifted; a stray value or two at the end stays as it is.
    const std::size_t whole = moved.positions.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; ++i) {
      moved.positions[i] = static_cast<float>(static_cast<double>(moved.positions[i]) + shift[i % 3]);
    }
    own_ = std::move(moved);
  }
  [[nodiscard]] const Mesh& mesh() const noexcept { return own_ ? *own_ : *source_; }
  [[nodiscard]] Mesh take() const { return own_ ? *own_ : source_->clone(); }

 private:
  // Not owned: the mesh given to the constructor must outlive this object. With equal origins own_
  // stays empty and mesh() hands out the source itself, which saves a copy.
  const Mesh* source_;
  std::optional<Mesh> own_;
};

// The kernel answers in the first operand's coordinates without its placement fields.
void adopt_frame(Mesh& mesh, const Mesh& frame) {
  mesh.origin = frame.origin;
  mesh.rtc_rebased = frame.rtc_rebased;
  mesh.world_transform = frame.world_transform;
}

}  // namespace

std::string_view to_string(GroupReject reject) noexcept {
  switch (reject) {
    case GroupReject::EmptyHost: return "EmptyHost";
    case GroupReject::NoOverlap: return "NoOverlap";
    case GroupReject::BudgetTripped: return "BudgetTripped";
    case GroupReject::Nonconforming: return "Nonconforming";
    case GroupReject::Unchanged: return "Unchanged";
    case GroupReject::InvalidOutput: return "InvalidOutput";
    case GroupReject::GateRejected: return "GateRejected";
  }
  // Reached only by a value outside the enumerators, since the switch returns for the named ones.
  return "Nonconforming";
}

// Checks finite positions and normals and index bounds, nothing about shape or closure. An empty
// mesh passes, so callers that care about emptiness test it separately.
bool validate_mesh(const Mesh& mesh) noexcept {
  for (const float v : mesh.positions) {
    if (!std::isfinite(v)) return false;
  }
  for (const float v : mesh.normals) {
    if (!std::isfinite(v)) return false;
  }
  const std::size_t vertices = mesh.vertex_count();
  for (const std::uint32_t i : mesh.indices) {
    if (i >= vertices) return false;
  }
  return true;
}

void ClippingProcessor::record_failure(BoolOp op, BoolFailureReason reason) {
  BoolFailure failure;
  failure.reason = std::move(reason);
  failure.op = op;
  failures_.push_back(std::move(failure));
}

// `mark` is an index into failures_: entries before it are ignored, and a mark at or beyond the
// end answers false. It holds only while failures are appended and none are removed.
bool ClippingProcessor::has_operand_too_large_since(std::size_t mark) const noexcept {
  for (std::size_t i = mark; i < failures_.size(); ++i) {
    if (failures_[i].reason.kind == BoolFailureKind::OperandTooLarge) return true;
  }
  return false;
}

bool ClippingProcessor::has_accept_gate_rejection_since(std::size_t mark) const noexcept {
  for (std::size_t i = mark; i < failures_.size(); ++i) {
    const auto kind = failures_[i].reason.kind;
    if (kind == BoolFailureKind::OpenTopologyRejected || kind == BoolFailureKind::NonManifoldRejected) return true;
  }
  return false;
}

// Runs the cheap rejections, then the kernel, consolidation and validation, and last the closure
// audit. The flags of the kernel's answer, together with the triangle count, decide between a cut,
// an unconfirmed mesh and a rejection. An empty host is rejected without a failure record, unlike
// an empty or distant cutter.
SubtractOutcome ClippingProcessor::subtract_single(const Mesh& host, const Mesh& cutter, bool subtract_promotion) {
  census::record_csg_op(0, host.indices.size() / 3, cutter.indices.size() / 3);
  if (host.positions.empty()) return SubtractOutcome::rejected(GroupReject::EmptyHost);
  if (cutter.positions.empty()) {
    record_failure(BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::EmptyOperand));
    return SubtractOutcome::rejected(GroupReject::NoOverlap);
  }
  if (!boxes_overlap(host, cutter)) {
    record_failure(BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::NoBoundsOverlap));
    return SubtractOutcome::rejected(GroupReject::NoOverlap);
  }
  const Rebased rebased(cutter, host.origin);
  mesh_bridge::start_operation();
  mesh_bridge::SubtractChange change = mesh_bridge::subtract_with_change(host, rebased.mesh(), subtract_promotion);
  // Read before the kernel's mesh is used, so whatever it held when the budget tripped is
  // discarded. The recorded counts are those of the operands as passed in.
  if (kernel::budget::tripped()) {
    record_failure(BoolOp::Difference, BoolFailureReason::operand_too_large(host.triangle_count(), cutter.triangle_count()));
    return SubtractOutcome::rejected(GroupReject::BudgetTripped);
  }
  Mesh mesh;
  if (subtract_promotion) {
    mesh = consolidate_coplanar_with_unit_scale(std::move(change.mesh), unit_scale_);
  } else {
    mesh = consolidate::consolidate_keeping_closure(std::move(change.mesh), kAllSwitches, unit_scale_, nullptr).mesh;
  }
  if (!validate_mesh(mesh)) {
    record_failure(BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::KernelOutputInvalid));
    return SubtractOutcome::rejected(GroupReject::InvalidOutput);
  }
  adopt_frame(mesh, host);
  record_topology_tear(BoolOp::Difference, mesh);
  // A partial arrangement is no cut unless what it left is a closed solid.
  if (!change.complete && !exact_topology::strict_closed_mesh(mesh)) {
    return SubtractOutcome::rejected(GroupReject::Nonconforming);
  }
  if (change.changed) return SubtractOutcome::cut(std::move(mesh));
  // Without the changed flag the mesh is handed back as unconfirmed if the arrangement was
  // complete or the triangle count moved. An incomplete but closed result of 12 triangles on a
  // 12-triangle host is rejected; one of 14 is unconfirmed.
  if (change.complete || mesh.triangle_count() != host.triangle_count()) {
    return SubtractOutcome::unconfirmed(std::move(mesh));
  }
  return SubtractOutcome::rejected(GroupReject::Nonconforming);
}

// Cuts the host with the overlapping cutters batch by batch, the result of one batch being the
// host of the next. With 40 kept cutters the batches hold 16, 16 and 8. One batch that trips the
// budget, is refused or gives invalid output rejects the whole call, including cuts that earlier
// batches made.
SubtractOutcome ClippingProcessor::subtract_mesh_many_inner(const Mesh& host, std::span<const Mesh* const> cutters,
                                                            bool keep_unchanged) {
  if (host.positions.empty()) return SubtractOutcome::rejected(GroupReject::EmptyHost);
  std::vector<const Mesh*> kept;
  kept.reserve(cutters.size());
  for (const Mesh* cutter : cutters) {
    // Null, empty and distant cutters are dropped without a failure record; the test uses the
    // original host, not the partly cut one.
    if (cutter == nullptr || cutter->positions.empty() || !boxes_overlap(host, *cutter)) continue;
    kept.push_back(cutter);
  }
  if (kept.empty()) return SubtractOutcome::rejected(GroupReject::NoOverlap);
  // An unchanged mesh is asked for only when a single batch covers all the kept cutters, so it
  // reflects the whole group and not the last part of it.
  const bool keep = keep_unchanged && kept.size() <= kBatchSize;
  bool all_exact = true;
  std::optional<Mesh> accepted;
  std::optional<Mesh> candidate;
  // Consolidated and validated, or the failure recorded and none.
  const auto finish = [&](Mesh raw) -> std::optional<Mesh> {
    Mesh mesh = consolidate_coplanar_with_unit_scale(std::move(raw), unit_scale_);
    if (!validate_mesh(mesh)) {
      record_failure(BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::KernelOutputInvalid));
      return std::nullopt;
    }
    adopt_frame(mesh, host);
    return mesh;
  };
  for (std::size_t start = 0; start < kept.size(); start += kBatchSize) {
    const std::size_t end = std::min(kept.size(), start + kBatchSize);
    // Refers into `accepted`, which is reassigned below only after the kernel has finished reading
    // this batch's host.
    const Mesh& batch_host = accepted ? *accepted : host;
    std::vector<Mesh> batch;
    batch.reserve(end - start);
    std::size_t cutter_triangles = 0;
    for (std::size_t k = start; k < end; ++k) {
      cutter_triangles += kept[k]->triangle_count();
      // The original host's origin serves for later batches too, because finish gives the accepted
      // mesh that same frame.
      batch.push_back(Rebased(*kept[k], host.origin).take());
    }
    census::record_csg_op(0, batch_host.triangle_count(), cutter_triangles);
    mesh_bridge::start_operation();
    mesh_bridge::SubtractManyOutcome outcome =
        mesh_bridge::subtract_many_with_conformity(batch_host, batch, true, keep);
    if (kernel::budget::tripped()) return SubtractOutcome::rejected(GroupReject::BudgetTripped);
    switch (outcome.result) {
      case mesh_bridge::ManyResult::Difference: {
        auto mesh = finish(std::move(outcome.difference));
        if (!mesh) return SubtractOutcome::rejected(GroupReject::InvalidOutput);
        accepted = std::move(*mesh);
        break;
      }
      case mesh_bridge::ManyResult::Unchanged:
        all_exact = all_exact && outcome.exact;
        if (outcome.unchanged_mesh) {
          auto mesh = finish(std::move(*outcome.unchanged_mesh));
          if (!mesh) return SubtractOutcome::rejected(GroupReject::InvalidOutput);
          candidate = std::move(*mesh);
        }
        break;
      case mesh_bridge::ManyResult::Refused: return SubtractOutcome::rejected(GroupReject::Nonconforming);
    }
  }
  if (accepted) {
    record_topology_tear(BoolOp::Difference, *accepted);
    return SubtractOutcome::cut(std::move(*accepted));
  }
  // No batch cut anything, but consolidation may still have left a mesh that differs. Only the
  // triangle count is compared: an equal count is treated as no change.
  if (candidate && candidate->triangle_count() != host.triangle_count()) {
    record_topology_tear(BoolOp::Difference, *candidate);
    return SubtractOutcome::unconfirmed(std::move(*candidate));
  }
  // Inexact work is reported as Nonconforming only when the unchanged mesh was asked for;
  // otherwise the answer is Unchanged.
  return SubtractOutcome::rejected(keep && !all_exact ? GroupReject::Nonconforming : GroupReject::Unchanged);
}

UnionPairOutcome ClippingProcessor::union_pair(const Mesh& a, const Mesh& b) {
  Mesh merged = a.clone();
  const bool from_kernel = union_into(merged, b);
  return {from_kernel, std::move(merged)};
}

// Replaces acc by its union with b and returns true only when the kernel's validated result was
// taken. On false, acc is a copy of b (acc was empty), untouched (b was empty) or the plain merge
// of both. acc_box, if given, caches acc's bounds between calls as lo x, y, z and then hi x, y, z;
// a caller that alters acc in between must reset it.
bool ClippingProcessor::union_into(Mesh& acc, const Mesh& b, std::optional<std::array<float, 6>>* acc_box) {
  census::record_csg_op(1, acc.indices.size() / 3, b.indices.size() / 3);
  std::optional<std::array<float, 6>> unused;
  std::optional<std::array<float, 6>>& known = acc_box != nullptr ? *acc_box : unused;
  if (acc.positions.empty()) {
    acc = b.clone();
    known.reset();
    return false;
  }
  // The cached box is left alone here because acc has not changed.
  if (b.positions.empty()) return false;
  Box32 h;
  if (known) {
    h = Box32{{(*known)[0], (*known)[1], (*known)[2]}, {(*known)[3], (*known)[4], (*known)[5]}};
  } else {
    h = box_of(acc);
  }
  // Forgotten before the work starts, so a kernel result, whose bounds were not measured, leaves
  // no stale box behind; only merge_b fills it in again.
  known.reset();
  // A merge keeps the accumulator's box up to date by reading only what it appended (unless a
  // stray trailing value of the receiver is trimmed, which leaves the box to be read again).
  const auto merge_b = [&] {
    const std::size_t before = acc.positions.size();
    const bool aligned = before % 3 == 0;
    acc.merge(b);
    if (!aligned) return;
    grow_box(h, acc, before);
    known = std::array<float, 6>{h.lo[0], h.lo[1], h.lo[2], h.hi[0], h.hi[1], h.hi[2]};
  };
  // Operands apart are their own union: the same solid without the kernel's work.
  if (!boxes_overlap(h, acc.origin, b)) {
    merge_b();
    return false;
  }
  // A union never loses an operand: a trip or a partial arrangement answers both merged. An
  // element whose budget is already spent does not convert its operands again.
  mesh_bridge::start_operation();
  const bool spent = kernel::budget::tripped();
  const Rebased rebased(b, acc.origin);
  mesh_bridge::UnionConformity u = spent ? mesh_bridge::UnionConformity{}
                                         : mesh_bridge::union_with_conformity(acc, rebased.mesh());
  if (spent || kernel::budget::tripped()) {
    record_failure(BoolOp::Union, BoolFailureReason::operand_too_large(acc.triangle_count(), b.triangle_count()));
    merge_b();
    return false;
  }
  // acc has not been touched up to here, so this fallback and the next can still merge the
  // original operands.
  if (!u.complete) {
    record_failure(BoolOp::Union, BoolFailureReason::of(BoolFailureKind::KernelOutputInvalid));
    merge_b();
    return false;
  }
  Mesh mesh = consolidate_coplanar_with_unit_scale(std::move(u.mesh), unit_scale_);
  if (!validate_mesh(mesh)) {
    record_failure(BoolOp::Union, BoolFailureReason::of(BoolFailureKind::KernelOutputInvalid));
    merge_b();
    return false;
  }
  // acc supplies the placement fields, so they must be copied before the next line overwrites it.
  adopt_frame(mesh, acc);
  acc = std::move(mesh);
  return true;
}

Mesh ClippingProcessor::union_mesh(const Mesh& a, const Mesh& b) {
  UnionPairOutcome out = union_pair(a, b);
  // Only a kernel result is audited: a plain merge may hold separate or overlapping shells, and
  // its reason is already recorded where the kernel failed.
  if (out.from_kernel && validate_mesh(out.mesh)) record_topology_tear(BoolOp::Union, out.mesh);
  return std::move(out.mesh);
}

Mesh ClippingProcessor::union_meshes(std::span<const Mesh> meshes) {
  if (meshes.empty()) return Mesh{};
  // A lone mesh is copied as it is, without a census entry; several meshes that are all empty give
  // a default mesh.
  if (meshes.size() == 1) return meshes.front().clone();
  Mesh acc;
  bool started = false;
  bool last_from_kernel = false;
  for (const Mesh& m : meshes) {
    if (m.positions.empty()) continue;
    if (!started) {
      acc = m.clone();
      started = true;
      continue;
    }
    // No box is passed, so the accumulator's bounds are measured anew for each non-empty operand
    // after the first.
    last_from_kernel = union_into(acc, m);
  }
  if (last_from_kernel && validate_mesh(acc)) record_topology_tear(BoolOp::Union, acc);
  return acc;
}

// Empty or distant operands give an empty mesh and no failure, since that is a true answer; a
// spent budget, a partial arrangement or invalid output also gives an empty mesh but records why.
// Callers tell the two apart through failures_.
Mesh ClippingProcessor::intersection_mesh(const Mesh& a, const Mesh& b) {
  census::record_csg_op(2, a.indices.size() / 3, b.indices.size() / 3);
  if (a.positions.empty() || b.positions.empty()) return Mesh{};
  if (!boxes_overlap(a, b)) return Mesh{};
  mesh_bridge::start_operation();
  const bool spent = kernel::budget::tripped();
  const Rebased rebased(b, a.origin);
  mesh_bridge::IntersectionTris tris =
      spent ? mesh_bridge::IntersectionTris{} : mesh_bridge::intersection_tris(a, rebased.mesh());
  if (spent || kernel::budget::tripped()) {
    record_failure(BoolOp::Intersection, BoolFailureReason::operand_too_large(a.triangle_count(), b.triangle_count()));
    return Mesh{};
  }
  // A partial arrangement is never answered as an intersection.
  if (!tris.complete) {
    record_failure(BoolOp::Intersection, BoolFailureReason::of(BoolFailureKind::KernelOutputInvalid));
    return Mesh{};
  }
  Mesh mesh = consolidate_coplanar_with_unit_scale(mesh_bridge::tris_to_mesh_impl(tris.soup, false), unit_scale_);
  if (!validate_mesh(mesh)) {
    record_failure(BoolOp::Intersection, BoolFailureReason::of(BoolFailureKind::KernelOutputInvalid));
    return Mesh{};
  }
  // Operands whose boxes overlap can still share no volume; that empty result leaves before the
  // audit.
  if (mesh.positions.empty()) return Mesh{};
  adopt_frame(mesh, a);
  record_topology_tear(BoolOp::Intersection, mesh);
  return mesh;
}

// Only adds a failure entry; the mesh is neither altered nor rejected. Open edges are tolerated
// when hairline_closed accepts them, while a mesh with positions whose verdict has no edges is
// recorded.
void ClippingProcessor::record_topology_tear(BoolOp op, const Mesh& mesh) {
  if (mesh.positions.empty()) return;
  const mesh_check::ClosureVerdict verdict = mesh_check::ClosureVerdict::for_mesh_in_units(mesh, unit_scale_);
  if (verdict.has_edges && (verdict.open_edges.empty() || mesh_check::hairline_closed(verdict.open_edges))) return;
  record_failure(op, BoolFailureReason::with_text(BoolFailureKind::KernelError, std::string(kTopologyTearText)));
}

// Heuristic for a difference that lost its host. A result without a single triangle is not
// flagged, as a cutter may consume the whole host.
bool ClippingProcessor::difference_result_looks_degenerate(const Mesh& host, const Mesh& result) {
  if (result.indices.size() < 3) return false;
  // Twelve indices are four triangles, a tetrahedron, the fewest that can bound a solid.
  if (result.indices.size() < 12) return true;
  // Applies to hosts of at least 12 triangles. For a host of 48, a result of 11 is suspicious (44
  // < 48) and one of 12 is not. The cheap raw count goes first, so the host is consolidated only
  // when it already looks bad.
  if (host.indices.size() >= 36 && 4 * (result.indices.size() / 3) < host.indices.size() / 3) {
    // The result is consolidated; a host of fragments counts its triangles the same way first, or
    // merged fragments would read as a lost host.
    const Mesh merged = consolidate::consolidate_keeping_closure(host.clone(), kAllSwitches, 1.0, nullptr).mesh;
    if (4 * (result.indices.size() / 3) < merged.indices.size() / 3) return true;
  }
  const auto box = [](const Mesh& m) {
    // A zero box stands in for the inverted one, whose huge bounds would upset the extent and the
    // comparisons below.
    if (m.positions.empty()) return Box32{};
    return box_of(m);
  };
  const Box32 h = box(host);
  const Box32 r = box(result);
  for (int a = 0; a < 3; ++a) {
    // A cut cannot grow its host, so the result may pass the host's box by 1% of that axis at
    // most: for 0 to 10, a low bound of -0.05 passes and -0.2 is flagged.
    const float tol = 0.01f * std::fabs(h.hi[a] - h.lo[a]);
    if (r.lo[a] < h.lo[a] - tol || r.hi[a] > h.hi[a] + tol) return true;
  }
  return false;
}

}  // namespace korvo::geometry::csg
