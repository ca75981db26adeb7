/*
 * Checks how facts noted during geometry construction are collected, isolated and handed on.
 * Refused faces, the capped-curve flag and boolean failures sit in channels of the current thread;
 * a capture or a scope swaps in its own set and puts the surrounding one back when it ends.
 * Telemetry events follow another rule: a capture holds them back, and they reach the global
 * counters only through a commit outside any other capture. The tests cover normal returns,
 * exceptions and nesting for these paths.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/telemetry_transaction.hpp"

namespace korvo::geometry {
namespace {

using advanced_face::bounds::face_refused;
using advanced_face::bounds::note_face_refused;
using core::IfcType;
using diagnostics::BoolFailure;
using diagnostics::BoolFailureKind;
using diagnostics::BoolFailureReason;
using diagnostics::ConstructionReports;
using diagnostics::pending::Pending;

// Every test leaves the thread's channels empty.
class Channels : public ::testing::Test {
 protected:
  // Taking the pending facts empties the channels; anything left there would show up in the next
  // test on the same thread.
  void TearDown() override { (void)Pending::take_current(); }
};

// Copies the noted faces into a vector so that comparisons also check their order.
std::vector<IfcType> listed() { return {face_refused().begin(), face_refused().end()}; }

// A type name outside the known list is matched without regard to case, so the second spelling
// adds nothing.
TEST_F(Channels, NoteFaceRefusedKeepsFirstOrderWithoutDuplicates) {
  note_face_refused(IfcType::IfcFace);
  note_face_refused(IfcType::IfcAdvancedFace);
  note_face_refused(IfcType::IfcFace);
  note_face_refused(IfcType::from_str("IFCMYFACE"));
  note_face_refused(IfcType::from_str("IfcMyFace"));
  EXPECT_EQ(listed(), (std::vector<IfcType>{IfcType::IfcFace, IfcType::IfcAdvancedFace, IfcType::from_str("IFCMYFACE")}));
}

// The step starts with empty channels and hands back its facts beside its return value. Afterwards
// the outer list holds just its own entry and the flag set inside is off again.
TEST_F(Channels, CaptureIsolatesTheStepsFacts) {
  note_face_refused(IfcType::IfcFace);
  auto [value, reports] = diagnostic_capture::capture([] {
    note_face_refused(IfcType::IfcAdvancedFace);
    note_face_refused(IfcType::IfcAdvancedFace);
    advanced_face::bspline::set_curve_capped(true);
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(reports.refused_faces, (std::vector<IfcType>{IfcType::IfcAdvancedFace}));
  EXPECT_TRUE(reports.curve_capped);
  EXPECT_TRUE(reports.ids.empty());
  EXPECT_EQ(listed(), (std::vector<IfcType>{IfcType::IfcFace}));
  EXPECT_FALSE(advanced_face::bspline::curve_capped());
}

// A throwing step has no way to return its reports, so its facts are added behind the outer ones
// instead of being lost.
TEST_F(Channels, UnwoundCaptureKeepsBothSidesOuterFirst) {
  note_face_refused(IfcType::IfcFace);
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_THROW(diagnostic_capture::capture([]() -> int {
                 note_face_refused(IfcType::IfcAdvancedFace);
                 throw std::runtime_error("unwind");
               }),
               std::runtime_error);
  EXPECT_EQ(listed(), (std::vector<IfcType>{IfcType::IfcFace, IfcType::IfcAdvancedFace}));
}

// Saved facts go in front of those noted since, so the list reads as if the saved part had just
// happened.
TEST_F(Channels, RestoreBeforeCurrent) {
  note_face_refused(IfcType::IfcAdvancedFace);
  ConstructionReports saved;
  saved.refused_faces = {IfcType::IfcFace};
  saved.curve_capped = true;
  diagnostic_capture::restore_before_current(saved);
  EXPECT_EQ(listed(), (std::vector<IfcType>{IfcType::IfcFace, IfcType::IfcAdvancedFace}));
  EXPECT_TRUE(advanced_face::bspline::curve_capped());
}

// Ids are merged in ascending order without repeats, {3, 9} and {5, 3} giving {3, 5, 9}, whereas
// faces keep the order in which they were first seen. This works on plain values and needs no
// channel cleanup.
TEST(ConstructionReportsMerge, FlagsFacesAndIds) {
  ConstructionReports a;
  a.ids = {3, 9};
  a.refused_faces = {IfcType::IfcFace};
  ConstructionReports b;
  b.ids = {5, 3};
  b.refused_faces = {IfcType::IfcFace, IfcType::IfcAdvancedFace};
  b.curve_capped = true;
  a.merge(b);
  EXPECT_EQ(a.ids, (std::vector<std::uint32_t>{3, 5, 9}));
  EXPECT_EQ(a.refused_faces, (std::vector<IfcType>{IfcType::IfcFace, IfcType::IfcAdvancedFace}));
  EXPECT_TRUE(a.curve_capped);
}

// The published set leaves its flag at false, which must not clear a flag already raised.
TEST_F(Channels, PublishingAFalseFlagLeavesTheChannelSet) {
  advanced_face::bspline::set_curve_capped(true);
  Pending p;
  p.source.refused_faces = {IfcType::IfcFace};
  Pending::publish(p);
  EXPECT_TRUE(advanced_face::bspline::curve_capped());
  EXPECT_EQ(listed(), (std::vector<IfcType>{IfcType::IfcFace}));
}

TEST_F(Channels, PendingScopeAccumulatesAnElementsFactsAcrossEpochs) {
  BoolFailure outer_failure{BoolFailureReason::of(BoolFailureKind::EmptyOperand), 0, diagnostics::BoolOp::Union, {}, {}};
  diagnostics::pending::PendingDiagnosticState outer;
  outer.pending.mapped_bool_failures.push_back(outer_failure);
  // Publishing hands the failure over to the thread's channel and leaves the source empty.
  outer.publish_pending();
  EXPECT_TRUE(outer.pending.empty());

  Pending element;
  {
    // While the scope lives, the channels show the element's facts only. At its end they go back
    // into the element and the outer ones return.
    diagnostics::pending::Scope scope(element);
    EXPECT_TRUE(diagnostics::pending_mapped_bool_failures().empty());
    note_face_refused(IfcType::IfcFace);
  }
  EXPECT_EQ(element.source.refused_faces, (std::vector<IfcType>{IfcType::IfcFace}));
  EXPECT_EQ(diagnostics::pending_mapped_bool_failures(), (std::vector<BoolFailure>{outer_failure}));
  EXPECT_TRUE(face_refused().empty());
  {
    // A resumed epoch sees the element's earlier facts and adds to them.
    diagnostics::pending::Scope scope(element);
    EXPECT_EQ(listed(), (std::vector<IfcType>{IfcType::IfcFace}));
    advanced_face::bspline::set_curve_capped(true);
    diagnostics::pending::Pending::publish(
        Pending{{}, {BoolFailure{BoolFailureReason::with_text(BoolFailureKind::KernelError, "k"), 0,
                                 diagnostics::BoolOp::Difference, 12U, {}}}});
  }
  EXPECT_TRUE(element.source.curve_capped);
  // Resuming loads the earlier face back into the channel, and storing it again must not count it
  // twice.
  EXPECT_EQ(element.source.refused_faces.size(), 1U);
  ASSERT_EQ(element.mapped_bool_failures.size(), 1U);
  EXPECT_EQ(element.mapped_bool_failures[0].reason.label(), "KernelError");
  // Only the outer failure is left in the channel, so the element's KernelError did not leak out.
  // Taking it also empties the channel.
  EXPECT_EQ(diagnostics::take_pending_mapped_bool_failures().size(), 1U);
}

TEST(BoolFailureNames, OperatorsAndLabels) {
  EXPECT_EQ(diagnostics::to_string(diagnostics::BoolOp::Intersection), "INTERSECTION");
  EXPECT_EQ(diagnostics::label(BoolFailureKind::OperandTooLarge), "OperandTooLarge");
  EXPECT_EQ(diagnostics::label(BoolFailureKind::NonManifoldRejected), "NonManifoldRejected");
  EXPECT_EQ(BoolFailureReason::operand_too_large(5, 7).label(), "OperandTooLarge");
}

TEST(TelemetryTransaction, EventsReachTheCountersOnlyWhenCommittedOutside) {
  using telemetry_transaction::Event;
  // The counters are global and may already be above zero, so the checks compare against values
  // read at the start.
  const auto fires = bool2d_path::FIRES.load();
  const auto footprints = bool2d_path::FOOTPRINTS.load();
  const auto params = param_stats::PARAM_FIRES.load();
  {
    auto [v, dropped] = telemetry_transaction::capture([] {
      telemetry_transaction::record(Event::bool2d_path_fired(3));
      return 1;
    });
    // The event is held in the transaction, which goes out of use without a commit and so never
    // reaches the counters.
    EXPECT_EQ(dropped.events().size(), 1U);
  }
  EXPECT_EQ(bool2d_path::FIRES.load(), fires);

  auto [v, outer] = telemetry_transaction::capture([] {
    auto [w, inner] = telemetry_transaction::capture([] {
      telemetry_transaction::record(Event::bool2d_path_fired(4));
      telemetry_transaction::record(Event::param_rect_fired());
      return 2;
    });
    // A commit consumes the transaction, hence the move. Inside another capture it passes the
    // events to the outer transaction, not to the counters.
    std::move(inner).commit();
    return w;
  });
  EXPECT_EQ(v, 2);
  EXPECT_EQ(bool2d_path::FIRES.load(), fires);
  EXPECT_EQ(outer.events().size(), 2U);
  std::move(outer).commit();
  // One event of 4 footprints raises the fire count by 1 and the footprint count by 4.
  EXPECT_EQ(bool2d_path::FIRES.load(), fires + 1);
  EXPECT_EQ(bool2d_path::FOOTPRINTS.load(), footprints + 4);
  EXPECT_EQ(param_stats::PARAM_FIRES.load(), params + 1);
}

TEST(TelemetryTransaction, UnwindingDropsTheTransaction) {
  const auto params = param_stats::PARAM_FIRES.load();
  EXPECT_THROW(telemetry_transaction::capture([]() -> int {
                 telemetry_transaction::record(telemetry_transaction::Event::param_rect_fired());
                 throw std::runtime_error("x");
               }),
               std::runtime_error);
  // Recorded outside a capture, this event counts at once. A rise of exactly 1 shows that the one
  // recorded before the throw was dropped.
  telemetry_transaction::record(telemetry_transaction::Event::param_rect_fired());
  EXPECT_EQ(param_stats::PARAM_FIRES.load(), params + 1);
}

}  // namespace
}  // namespace korvo::geometry
