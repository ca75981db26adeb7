// The clipping processor's booleans. The exact kernel is not part of the engine yet; each
// operation runs its cheap rejections and then records that the kernel is missing.
#include <cmath>
#include <limits>

#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg {

namespace {

using diagnostics::BoolFailureKind;

struct Box32 {
  std::array<float, 3> lo{};
  std::array<float, 3> hi{};
};

// Per-axis minimum and maximum over the positions, NaN skipped, seeded with +-FLT_MAX.
Box32 box_of(const Mesh& mesh) noexcept {
  constexpr float kMax = std::numeric_limits<float>::max();
  Box32 b{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    const float v = mesh.positions[i];
    if (std::isnan(v)) continue;
    const std::size_t a = i % 3;
    if (v < b.lo[a]) b.lo[a] = v;
    if (v > b.hi[a]) b.hi[a] = v;
  }
  return b;
}

bool boxes_overlap(const Mesh& host, const Mesh& cutter) noexcept {
  const Box32 h = box_of(host);
  const Box32 c = box_of(cutter);
  float largest = 0.0f;
  for (int a = 0; a < 3; ++a) {
    for (const float e : {h.hi[a] - h.lo[a], c.hi[a] - c.lo[a]}) {
      if (!std::isnan(e) && e > largest) largest = e;
    }
  }
  const float tol = 1e-6f * largest;
  for (int a = 0; a < 3; ++a) {
    if (!(h.hi[a] >= c.lo[a] - tol) || !(h.lo[a] <= c.hi[a] + tol)) return false;
  }
  return true;
}

BoolFailureReason kernel_missing() {
  return BoolFailureReason::with_text(BoolFailureKind::KernelError, std::string(kExactBooleansMissing));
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
  return "Nonconforming";
}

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

SubtractOutcome ClippingProcessor::subtract_single(const Mesh& host, const Mesh& cutter, bool) {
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
  record_failure(BoolOp::Difference, kernel_missing());
  return SubtractOutcome::rejected(GroupReject::Nonconforming);
}

SubtractOutcome ClippingProcessor::subtract_mesh_many_inner(const Mesh& host, std::span<const Mesh* const> cutters,
                                                            bool) {
  if (host.positions.empty()) return SubtractOutcome::rejected(GroupReject::EmptyHost);
  std::size_t kept = 0;
  std::size_t kept_triangles = 0;
  for (const Mesh* cutter : cutters) {
    if (cutter == nullptr || cutter->positions.empty() || !boxes_overlap(host, *cutter)) continue;
    ++kept;
    kept_triangles += cutter->indices.size() / 3;
  }
  if (kept == 0) return SubtractOutcome::rejected(GroupReject::NoOverlap);
  census::record_csg_op(0, host.indices.size() / 3, kept_triangles);
  record_failure(BoolOp::Difference, kernel_missing());
  return SubtractOutcome::rejected(GroupReject::Nonconforming);
}

UnionPairOutcome ClippingProcessor::union_pair(const Mesh& a, const Mesh& b) {
  Mesh merged = a.clone();
  const bool from_kernel = union_into(merged, b);
  return {from_kernel, std::move(merged)};
}

bool ClippingProcessor::union_into(Mesh& acc, const Mesh& b) {
  census::record_csg_op(1, acc.indices.size() / 3, b.indices.size() / 3);
  if (acc.positions.empty()) {
    acc = b.clone();
    return false;
  }
  if (b.positions.empty()) return false;
  record_failure(BoolOp::Union, kernel_missing());
  acc.merge(b);
  return false;
}

Mesh ClippingProcessor::union_mesh(const Mesh& a, const Mesh& b) { return union_pair(a, b).mesh; }

Mesh ClippingProcessor::union_meshes(std::span<const Mesh> meshes) {
  if (meshes.empty()) return Mesh{};
  if (meshes.size() == 1) return meshes.front().clone();
  Mesh acc;
  bool started = false;
  for (const Mesh& m : meshes) {
    if (m.positions.empty()) continue;
    if (!started) {
      acc = m.clone();
      started = true;
      continue;
    }
    (void)union_into(acc, m);
  }
  return acc;
}

Mesh ClippingProcessor::intersection_mesh(const Mesh& a, const Mesh& b) {
  census::record_csg_op(2, a.indices.size() / 3, b.indices.size() / 3);
  if (a.positions.empty() || b.positions.empty()) return Mesh{};
  record_failure(BoolOp::Intersection, kernel_missing());
  return a.clone();
}

bool ClippingProcessor::difference_result_looks_degenerate(const Mesh& host, const Mesh& result) {
  if (result.indices.size() < 3) return false;
  if (result.indices.size() < 12) return true;
  if (host.indices.size() >= 36 && 4 * (result.indices.size() / 3) < host.indices.size() / 3) return true;
  const auto box = [](const Mesh& m) {
    if (m.positions.empty()) return Box32{};
    return box_of(m);
  };
  const Box32 h = box(host);
  const Box32 r = box(result);
  for (int a = 0; a < 3; ++a) {
    const float tol = 0.01f * std::fabs(h.hi[a] - h.lo[a]);
    if (r.lo[a] < h.lo[a] - tol || r.hi[a] > h.hi[a] + tol) return true;
  }
  return false;
}

}  // namespace korvo::geometry::csg
