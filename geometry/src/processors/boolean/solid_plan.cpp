// Solid boolean steps of two operand meshes, and the fast-cut skip of tiny cutters.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include <fast_float/fast_float.h>

#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::processors {

using diagnostics::BoolFailureKind;

namespace {

// The largest per-axis extent of the mesh's box (NaN values skipped; 0 without positions).
double largest_extent(const Mesh& mesh) noexcept {
  if (mesh.positions.empty()) return 0.0;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::array<float, 3> lo{kInf, kInf, kInf};
  std::array<float, 3> hi{-kInf, -kInf, -kInf};
  const std::size_t whole = mesh.positions.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; ++i) {
    const float v = mesh.positions[i];
    if (std::isnan(v)) continue;
    if (v < lo[i % 3]) lo[i % 3] = v;
    if (v > hi[i % 3]) hi[i % 3] = v;
  }
  double extent = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    // An axis with no usable value still has its inverted start bounds.
    if (lo[a] > hi[a]) continue;
    const double e = double(hi[a]) - double(lo[a]);
    // Two infinite bounds of the same sign subtract to NaN, which must not reach the result.
    if (!std::isnan(e) && e > extent) extent = e;
  }
  return extent;
}

// The clipper lives for one step only, so its failures have to be moved out before it is
// destroyed.
void move_records(csg::ClippingProcessor& clipper, BooleanClippingProcessor& processor) {
  for (BoolFailure& failure : clipper.take_failures()) processor.failures().records().push_back(std::move(failure));
}

}  // namespace

double fast_cut_skip_ratio() {
  static const double ratio = [] {
    const char* value = std::getenv("KORVO_FAST_CUT_RATIO");
    if (value == nullptr) return 0.1;
    const std::string_view text(value);
    double parsed = 0.0;
    const auto result = fast_float::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be a number: "0.2x" falls back to 0.1, as do zero, negative and infinite
    // values.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return 0.1;
    if (!std::isfinite(parsed) || !(parsed > 0.0)) return 0.1;
    return parsed;
  }();
  return ratio;
}

bool cutter_below_skip_ratio(const Mesh& host, const Mesh& cutter) {
  const double host_extent = largest_extent(host);
  // A host without extent never skips the cut, which also avoids dividing by zero. With the
  // default ratio and a host of 5, a cutter of 0.4 gives 0.08 and is skipped, while one of 0.5
  // gives 0.1 and is cut.
  if (!(host_extent > 0.0)) return false;
  return largest_extent(cutter) / host_extent < fast_cut_skip_ratio();
}

// Takes `first` by value and hands it back unchanged wherever the step does nothing, so a chain of
// steps can pass one mesh along without copying it.
Result<StepMesh> SolidBooleanPlan::evaluate(BooleanClippingProcessor& processor, Mesh first, const Mesh& second,
                                            bool second_failure_recorded,
                                            std::optional<std::array<float, 6>>* first_box) const {
  // Only a union keeps the box up to date; every other step leaves it unknown.
  std::optional<std::array<float, 6>> box = first_box != nullptr ? std::exchange(*first_box, std::nullopt)
                                                                  : std::nullopt;
  if (second.positions.empty()) {
    if (!second_failure_recorded) processor.record_failure(op, BoolFailureReason::of(BoolFailureKind::EmptyOperand));
    // Intersecting with nothing leaves nothing; this is the one return that sets the flag in
    // `StepMesh`.
    if (op == BoolOp::Intersection) return StepMesh{Mesh{}, true};
    if (first_box != nullptr) *first_box = box;  // `first` goes on unchanged
    return StepMesh{std::move(first), false};
  }
  if (op == BoolOp::Union || op == BoolOp::Intersection) {
    csg::ClippingProcessor clipper(unit_scale);
    if (op == BoolOp::Union) {
      // The chain's mesh grows in place: a copy per node would make a chain cost its square.
      if (clipper.union_into(first, second, &box) && csg::validate_mesh(first)) {
        // Recorded through the clipper, so it must happen before `move_records` below.
        clipper.record_topology_tear(BoolOp::Union, first);
      }
      if (first_box != nullptr) *first_box = box;
      move_records(clipper, processor);
      return StepMesh{std::move(first), false};
    }
    Mesh result = clipper.intersection_mesh(first, second);
    move_records(clipper, processor);
    return StepMesh{std::move(result), false};
  }
  if (op == BoolOp::Unknown) return StepMesh{std::move(first), false};
  // Only a difference gets this far. The skip leaves the host uncut and records no failure.
  if ((quality < 2 || skip_small_cuts) && cutter_below_skip_ratio(first, second)) {
    return StepMesh{std::move(first), false};
  }
  csg::ClippingProcessor clipper(unit_scale);
  csg::SubtractOutcome outcome = clipper.subtract_single(first, second, false);
  move_records(clipper, processor);
  // A rejected cut keeps the host as it was; the clipper's records have already been moved.
  if (outcome.is_rejected()) return StepMesh{std::move(first), false};
  return StepMesh{std::move(outcome.mesh), false};
}

}  // namespace korvo::geometry::processors
