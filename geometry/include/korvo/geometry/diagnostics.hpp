// Diagnostic facts noted deep inside item processing (refused faces, capped curves, boolean
// failures held for the router), carried in per-thread channels, and the captures that isolate the
// facts of one piece of work from those of its surroundings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/ifc_type.hpp"

namespace korvo::geometry::diagnostics {

// The operator of a boolean step.
enum class BoolOp : std::uint8_t { Difference = 0, Union = 1, Intersection = 2, Unknown = 3 };

// "DIFFERENCE", "UNION", "INTERSECTION", "UNKNOWN".
[[nodiscard]] std::string_view to_string(BoolOp op) noexcept;

// The kinds of boolean failure, in code order; the label of a kind is its name.
enum class BoolFailureKind : std::uint8_t {
  OperandTooLarge,                    // carries the host and cutter triangle counts
  EmptyOperand,
  DegenerateOperand,
  NoBoundsOverlap,
  KernelOutputInvalid,
  SolidSolidDifferenceSkipped,
  PolygonalBoundedHalfSpaceFallback,
  CutterUnionUnavailable,
  UnknownBooleanOperator,             // carries the operator text
  OperandBudgetExhausted,
  ManifoldOutputDegenerate,
  KernelError,                        // carries a text
  DifferenceEmptiedHost,
  UnsupportedOperand,                 // carries the type name
  OpenTopologyRejected,
  NonManifoldRejected,
};

[[nodiscard]] std::string_view label(BoolFailureKind kind) noexcept;

struct BoolFailureReason {
  BoolFailureKind kind = BoolFailureKind::EmptyOperand;
  std::string text;                   // UnknownBooleanOperator, KernelError, UnsupportedOperand
  std::uint64_t host_triangles = 0;   // OperandTooLarge
  std::uint64_t cutter_triangles = 0; // OperandTooLarge

  [[nodiscard]] static BoolFailureReason of(BoolFailureKind kind) { return BoolFailureReason{kind, {}, 0, 0}; }
  [[nodiscard]] static BoolFailureReason with_text(BoolFailureKind kind, std::string text) {
    return BoolFailureReason{kind, std::move(text), 0, 0};
  }
  [[nodiscard]] static BoolFailureReason operand_too_large(std::uint64_t host, std::uint64_t cutter) {
    return BoolFailureReason{BoolFailureKind::OperandTooLarge, {}, host, cutter};
  }
  [[nodiscard]] std::string_view label() const noexcept { return diagnostics::label(kind); }
  friend bool operator==(const BoolFailureReason&, const BoolFailureReason&) = default;
};

// Axis-aligned box: minimum x, y, z, then maximum x, y, z.
using Box = std::array<double, 6>;

// The record of a failed or refused boolean step.
struct BoolFailure {
  BoolFailureReason reason;
  std::uint32_t value = 0;               // recorded as 0 by the clipping processor
  BoolOp op = BoolOp::Unknown;
  std::optional<std::uint32_t> host;     // set only when the router attributes the record
  std::optional<std::pair<Box, Box>> operand_boxes;  // host and cutter boxes, when known
  friend bool operator==(const BoolFailure&, const BoolFailure&) = default;
};

// The facts one construction step produced.
struct ConstructionReports {
  std::vector<core::IfcType> refused_faces;  // without duplicates
  std::vector<std::uint32_t> ids;            // ascending without duplicates after every merge
  bool curve_capped = false;

  // Other merged into this: flags or-ed, face types appended unless listed, ids sorted and unique.
  void merge(const ConstructionReports& other);
  [[nodiscard]] bool empty() const noexcept { return refused_faces.empty() && ids.empty() && !curve_capped; }
  friend bool operator==(const ConstructionReports&, const ConstructionReports&) = default;
};

// This thread's boolean failures held for the router.
[[nodiscard]] const std::vector<BoolFailure>& pending_mapped_bool_failures();
[[nodiscard]] std::vector<BoolFailure> take_pending_mapped_bool_failures();

namespace pending {

struct SourceReports {
  std::vector<core::IfcType> refused_faces;
  bool curve_capped = false;
  friend bool operator==(const SourceReports&, const SourceReports&) = default;
};

struct Pending {
  SourceReports source;
  std::vector<BoolFailure> mapped_bool_failures;

  // The contents of this thread's channels, which are left empty.
  [[nodiscard]] static Pending take_current();
  // Adds the contents to this thread's channels (a false flag leaves the channel's flag alone).
  static void publish(Pending pending);
  [[nodiscard]] bool empty() const noexcept {
    return source.refused_faces.empty() && !source.curve_capped && mapped_bool_failures.empty();
  }
  friend bool operator==(const Pending&, const Pending&) = default;
};

struct PendingDiagnosticState {
  Pending pending;
  // Publishes the held record and leaves it empty.
  void publish_pending();
};

// While it lives, the element's earlier facts are in the channels; ending it moves the channels'
// contents into the element's record and puts back what the channels held before.
class Scope {
 public:
  explicit Scope(Pending& target);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  Pending saved_;
  Pending* target_;
};

}  // namespace pending
}  // namespace korvo::geometry::diagnostics

namespace korvo::geometry::diagnostic_capture {

using diagnostics::ConstructionReports;

// The refused faces and capped-curve flag saved when a capture began.
class Scope {
 public:
  Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  // Unfinished (the step unwound): saved and produced facts both go back, the saved first.
  ~Scope();

  // The facts produced since the scope began; the saved facts are back in the channels.
  [[nodiscard]] ConstructionReports finish() &&;

 private:
  std::optional<ConstructionReports> saved_;
};

// Runs a step with the channels emptied around it; the result is the step's value with the facts it
// produced. Afterwards the channels hold exactly what they held before.
template <class F>
[[nodiscard]] auto capture(F&& step) {
  Scope scope;
  auto value = std::forward<F>(step)();
  auto reports = std::move(scope).finish();
  return std::pair<decltype(value), ConstructionReports>(std::move(value), std::move(reports));
}

// Puts reports back into the channels ahead of the current facts.
void restore_before_current(const ConstructionReports& reports);

}  // namespace korvo::geometry::diagnostic_capture
