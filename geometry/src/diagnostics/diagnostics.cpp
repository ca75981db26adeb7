/*
 * Names boolean operations and failure kinds as text, merges construction reports, and moves
 * diagnostics between running stores and values a caller can hold. Refused faces and the
 * curve-capped flag are reached through advanced_face functions, while mapped boolean failures sit
 * in a list of this thread. take_current takes all three and publish adds a held set back. Scope
 * combines the two, so that what is recorded during its lifetime goes to its target and the
 * surrounding findings return afterwards.
 */
#include "korvo/geometry/diagnostics.hpp"

#include <algorithm>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"

namespace korvo::geometry::diagnostics {
namespace {

thread_local std::vector<BoolFailure> PENDING_MAPPED_BOOL_FAILURES;

void append_unique(std::vector<core::IfcType>& list, const core::IfcType& type) {
  if (std::find(list.begin(), list.end(), type) == list.end()) list.push_back(type);
}

}  // namespace

std::string_view to_string(BoolOp op) noexcept {
  switch (op) {
    case BoolOp::Difference:
      return "DIFFERENCE";
    case BoolOp::Union:
      return "UNION";
    case BoolOp::Intersection:
      return "INTERSECTION";
    case BoolOp::Unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string_view label(BoolFailureKind kind) noexcept {
  // Indexed by the enumerator's numeric value, so the order must follow BoolFailureKind; a value
  // past the last entry yields an empty view.
  static constexpr std::string_view kLabels[] = {
      "OperandTooLarge",        "EmptyOperand",
      "DegenerateOperand",      "NoBoundsOverlap",
      "KernelOutputInvalid",    "SolidSolidDifferenceSkipped",
      "PolygonalBoundedHalfSpaceFallback", "CutterUnionUnavailable",
      "UnknownBooleanOperator", "OperandBudgetExhausted",
      "ManifoldOutputDegenerate", "KernelError",
      "DifferenceEmptiedHost",  "UnsupportedOperand",
      "OpenTopologyRejected",   "NonManifoldRejected",
  };
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kLabels) ? kLabels[i] : std::string_view{};
}

void ConstructionReports::merge(const ConstructionReports& other) {
  curve_capped = curve_capped || other.curve_capped;
  for (const auto& t : other.refused_faces) append_unique(refused_faces, t);
  ids.insert(ids.end(), other.ids.begin(), other.ids.end());
  // unique drops only neighbouring duplicates, so the ids are sorted first: 5, 3, 5 becomes 3, 5.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

const std::vector<BoolFailure>& pending_mapped_bool_failures() { return PENDING_MAPPED_BOOL_FAILURES; }

std::vector<BoolFailure> take_pending_mapped_bool_failures() { return std::exchange(PENDING_MAPPED_BOOL_FAILURES, {}); }

namespace pending {

Pending Pending::take_current() {
  Pending p;
  p.source.refused_faces = advanced_face::bounds::take_face_refused();
  p.source.curve_capped = advanced_face::bspline::take_curve_capped();
  p.mapped_bool_failures = take_pending_mapped_bool_failures();
  return p;
}

void Pending::publish(Pending pending) {
  // A clear flag is not written, so publishing cannot erase a cap that is already recorded.
  if (pending.source.curve_capped) advanced_face::bspline::set_curve_capped(true);
  for (const auto& t : pending.source.refused_faces) advanced_face::bounds::note_face_refused(t);
  for (auto& f : pending.mapped_bool_failures) PENDING_MAPPED_BOOL_FAILURES.push_back(std::move(f));
}

void PendingDiagnosticState::publish_pending() { Pending::publish(std::exchange(pending, Pending{})); }

// The current state must be saved before the target's earlier findings are published, or the two
// would mix.
Scope::Scope(Pending& target) : saved_(Pending::take_current()), target_(&target) {
  Pending::publish(std::exchange(target, Pending{}));
}

Scope::~Scope() {
  *target_ = Pending::take_current();
  Pending::publish(std::move(saved_));
}

}  // namespace pending
}  // namespace korvo::geometry::diagnostics
