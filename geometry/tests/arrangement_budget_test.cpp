// The exact kernel's work budgets: caps, incidence work, element scopes and the environment caps.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/kernel/element_budget.hpp"

namespace korvo::geometry::kernel {
namespace {

// Drives the per-thread work counters to their edges and checks on which unit they trip. Two
// meters feed the same tripped() answer: the operation count with its per-element share, and the
// incidence work with limits of its own. Tests that touch counters run on a fresh thread, so
// neither the other tests nor the main thread see what they leave behind. The last test needs no
// counters, since it only turns cap texts and values into limits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Runs f on a fresh thread, whose counters start at their initial values.
template <class F>
void on_fresh_thread(F f) {
  // Joining before the return keeps the expectations inside f within the running test.
  std::thread t(f);
  t.join();
}

TEST(Budget, OperationTripsAtItsCapNotBefore) {
  on_fresh_thread([] {
    incidence_work::op() = 0;
    budget::begin();
    EXPECT_EQ(budget::op_cap(), budget::effective_op_cap());
    // Two units short of the cap: the first charge stops at cap - 1 and passes, the second reaches
    // the cap and trips.
    budget::count() = budget::op_cap() - 2;
    budget::charge();  // the 499,999th
    EXPECT_FALSE(budget::tripped());
    budget::charge();  // the 500,000th
    EXPECT_TRUE(budget::tripped());
    EXPECT_FALSE(within_exact_budgets());
    // A new operation clears the trip, so a spent budget does not leak into the next one.
    budget::begin();
    EXPECT_FALSE(budget::tripped());
  });
}

TEST(Budget, FreshThreadTripsOnlyOnIncidenceWork) {
  on_fresh_thread([] {
    for (int i = 0; i < 10; ++i) budget::charge();
    // No operation has begun here, so the count has no cap to meet: even 2^40 only goes on
    // counting.
    budget::count() = std::uint64_t{1} << 40;
    budget::charge();
    EXPECT_EQ(budget::count(), (std::uint64_t{1} << 40) + 1);
    EXPECT_FALSE(budget::tripped());
    // spend answers true once the limit is exceeded, so landing on it is still allowed. The
    // operation count differs: it trips on reaching its cap.
    EXPECT_FALSE(incidence_work::spend(incidence_work::kLimit));  // exactly at the limit
    EXPECT_FALSE(budget::tripped());
    EXPECT_TRUE(incidence_work::spend(1));  // crosses it, keeps the charge
    EXPECT_EQ(incidence_work::op(), incidence_work::kLimit + 1);
    EXPECT_TRUE(incidence_work::spend(5));  // already over: not charged
    EXPECT_EQ(incidence_work::op(), incidence_work::kLimit + 1);
    EXPECT_TRUE(budget::tripped());
    EXPECT_TRUE(incidence_work::tripped());
  });
}

TEST(Budget, ChargeWithRefusalAnswersFalseOnTheLastUnit) {
  on_fresh_thread([] {
    budget::begin();
    budget::count() = budget::op_cap() - 2;
    EXPECT_TRUE(budget::charge_with_refusal());
    const std::uint64_t before = budget::count();
    // This charge reaches the cap: it is counted and still answered with false. From then on
    // refusals leave the count alone.
    EXPECT_FALSE(budget::charge_with_refusal());
    EXPECT_EQ(budget::count(), before + 1);
    EXPECT_FALSE(budget::charge_with_refusal());  // refused without counting
    EXPECT_EQ(budget::count(), before + 1);
  });
}

TEST(Budget, ElementStateCarriesItsCountsAcrossPollScopes) {
  on_fresh_thread([] {
    // Distinct nonzero values, so the checks below can tell the thread's counters from the
    // element's.
    budget::count() = 7;
    incidence_work::op() = 11;
    const budget::Counters thread_before = budget::save_counters();
    auto state = budget::state::ElementState::make();
    EXPECT_EQ(budget::save_counters().count, thread_before.count);
    EXPECT_FALSE(incidence_work::active());
    EXPECT_EQ(state.values().elem_count, 0u);
    EXPECT_EQ(state.values().elem_cap, budget::effective_element_cap());
    EXPECT_TRUE(state.values().incidence_active);
    EXPECT_EQ(state.values().count, 7u);
    {
      // Entering swaps the element's counters in. Leaving stores them back in state and returns
      // the thread's own.
      auto scope = budget::PollScope::enter(state);
      EXPECT_TRUE(incidence_work::active());
      for (int i = 0; i < 5; ++i) budget::charge();
      EXPECT_FALSE(incidence_work::spend(3));
    }
    EXPECT_EQ(state.values().elem_count, 5u);
    EXPECT_EQ(state.values().incidence_element, 3u);
    // The element took over the thread's 11 and added its 3, while the thread itself is back at 11
    // below.
    EXPECT_EQ(state.values().incidence_op, 14u);
    const budget::Counters after = budget::save_counters();
    EXPECT_EQ(after.count, 7u);
    EXPECT_EQ(after.elem_count, thread_before.elem_count);
    EXPECT_EQ(after.incidence_op, 11u);
    EXPECT_FALSE(after.incidence_active);
    {
      auto scope = budget::PollScope::enter(state);
      // A second scope resumes at the 5 units of the first instead of starting over.
      EXPECT_EQ(budget::elem_count(), 5u);
      budget::elem_count() = budget::elem_cap() - 1;
      EXPECT_FALSE(budget::tripped());
      budget::charge();  // the element's 100,000th
      EXPECT_TRUE(budget::tripped());
      incidence_work::element() = incidence_work::kElementLimit + 1;
      EXPECT_TRUE(incidence_work::tripped());
    }
    // The trip belonged to the element, so the thread is free of it once the scope has closed.
    EXPECT_FALSE(budget::tripped());
  });
}

TEST(Budget, SnapshotKeepsAuditWorkOffTheBooks) {
  on_fresh_thread([] {
    budget::begin();
    budget::count() = 40;
    budget::elem_count() = 9;
    const auto snap = budget::snapshot_counters();
    // Even a new operation begun between snapshot and restore must leave no trace, nor may the 100
    // charges and the 50 units of incidence work.
    budget::begin();
    for (int i = 0; i < 100; ++i) budget::charge();
    (void)incidence_work::spend(50);
    budget::restore_counters(snap);
    EXPECT_EQ(budget::count(), 40u);
    EXPECT_EQ(budget::elem_count(), 9u);
    EXPECT_EQ(incidence_work::op(), snap.incidence_op);
  });
}

TEST(Budget, EnvironmentCapsParseAndCombine) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Parsing is strict: one optional plus, then digits to the end. The largest 64-bit value is
  // accepted and one more is refused rather than wrapped, while "0" is a real value, distinct from
  // no value.
  const Case cases[] = {
      {"+250", 250},  {"250", 250},     {"0", 0},        {"-1", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"1e6", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"18446744073709551615", kMax}, {"18446744073709551616", std::nullopt}, {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(budget::parse_cap(c.text), c.value) << '"' << c.text << '"';

  using std::nullopt;
  EXPECT_EQ(budget::op_cap_from(nullopt), 500'000u);
  EXPECT_EQ(budget::op_cap_from(250), 250u);
  // Zero means no limit, expressed as the largest count.
  EXPECT_EQ(budget::op_cap_from(0), kMax);
  EXPECT_EQ(budget::element_cap_from(nullopt, nullopt), 100'000u);
  EXPECT_EQ(budget::element_cap_from(0, 7), kMax);  // the operation switch lifts both
  EXPECT_EQ(budget::element_cap_from(nullopt, 0), kMax);
  // A finite operation cap leaves the element cap at its default. Only zero carries over.
  EXPECT_EQ(budget::element_cap_from(250, nullopt), 100'000u);
  EXPECT_EQ(budget::element_cap_from(250, 12), 12u);
}

}  // namespace
}  // namespace korvo::geometry::kernel
