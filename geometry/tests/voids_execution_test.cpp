// The cut ladder's execution: effects, their publication, and the rebase before the last rung.
#include <gtest/gtest.h>

#include "korvo/geometry/router/router.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/switches.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::program::openings;
using korvo::geometry::router::diagnostics::OpeningOutcomeKind;

// The switch turns off only when the whole string is "0". A null value stands for an unset switch
// and leaves it on, and nothing is trimmed or parsed as a number, so "00" and "0 " leave it on
// too.
TEST(VoidSwitches, OnlyExactlyZeroSwitchesOff) {
  namespace sw = korvo::geometry::router::voids::switches;
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, true}, {"0", false}, {"00", true}, {"false", true}, {"", true}, {"off", true},
                        {"0 ", true}};
  for (const Case& c : cases) EXPECT_EQ(sw::value_leaves_on(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(EffectSet, TruncateSplitAppend) {
  Execution ex;
  ex.record_void_consumed_host(1);
  ex.record_host_cut_effect(1, 12, 28, 2, {});
  ex.record_failures(1, {});  // an empty list records nothing
  ex.record_outcomes(1, {5, 6}, OpeningOutcomeKind::Cut, "rect_fast");
  EffectSet set = ex.take_effects();
  // Four calls leave three effects, because the empty failure list adds none. The kinds checked
  // below follow the order of recording.
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.effects()[0].kind(), 2u);
  EXPECT_EQ(set.effects()[1].kind(), 3u);
  EXPECT_EQ(set.effects()[2].kind(), 4u);
  set.truncate(3);
  EXPECT_EQ(set.size(), 3u);
  // Splitting past the end gives an empty set and leaves the three effects in place.
  EXPECT_TRUE(set.split_off(7).empty());
  // Index 1 is the first effect to leave: one stays in the set and two move to the tail.
  EffectSet tail = set.split_off(1);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(tail.size(), 2u);
  set.append(std::move(tail));
  EXPECT_EQ(set.size(), 3u);
  set.truncate(1);
  EXPECT_EQ(set.size(), 1u);
}

TEST(EffectSet, PublishKeepsTheLastHostCut) {
  GeometryRouter router;
  Execution ex;
  ex.record_host_cut_effect(9, 12, 28, 2, {0, 0, 0, 1, 1, 1});
  // This second cut of host 9 replaces the first on publication. The record reads 28 to 40
  // triangles with 1 opening, not a merged 12 to 40 with 3.
  ex.record_host_cut_effect(9, 28, 40, 1, {0, 0, 0, 2, 2, 2});
  ex.record_void_consumed_host(9);
  ex.record_outcomes(9, {3, 4}, OpeningOutcomeKind::Refused, "", "volume floor");
  std::move(ex.take_effects()).publish(router);
  EXPECT_TRUE(router.host_consumed_by_void(9));
  auto map = router.take_host_opening_diagnostics();
  const auto& rec = map.at(9);
  EXPECT_EQ(rec.triangles_before, 28u);
  EXPECT_EQ(rec.triangles_after, 40u);
  EXPECT_EQ(rec.opening_count, 1u);
  ASSERT_EQ(rec.outcomes.size(), 2u);
  EXPECT_EQ(rec.outcomes[1].opening, 4u);
  EXPECT_EQ(rec.outcomes[1].reason, "volume floor");
}

TEST(Execution, HostBounds) {
  // The third argument is the mesh origin. Bounds are expected with it added, so x runs from 10 +
  // 0 to 10 + 3.
  const Mesh box = korvo::geometry::test::box_mesh({0, -1, -1}, {3, 1, 1}, {10, 0, 0});
  const HostBounds b = host_bounds(box);
  EXPECT_EQ(b, (HostBounds{10, -1, -1, 13, 1, 1}));
  // Without vertices the bounds shrink to the origin point, given as both minimum and maximum.
  Mesh empty;
  empty.origin = {5, 6, 7};
  EXPECT_EQ(host_bounds(empty), (HostBounds{5, 6, 7, 5, 6, 7}));
}

}  // namespace
