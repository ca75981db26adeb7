// The logical budget of mapped-item expansion and the registry of live refusals.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "korvo/geometry/program/budget.hpp"

namespace korvo::geometry::program {
namespace {

using core::AttributeValue;

// Ids keep their order and duplicates, because the price of a list depends on how many members
// repeat.
std::vector<AttributeValue> refs(std::initializer_list<std::uint32_t> ids) {
  std::vector<AttributeValue> out;
  for (const auto id : ids) out.emplace_back(core::attr::EntityRef{id});
  return out;
}

// The price follows the key. A key not met before costs only its repeated members, a key met
// before costs the full length of the list. The running total goes 1, 1 + 3 = 4, 4 + 3 = 7.
TEST(LogicalBudget, PricesRepeatsOnFirstSightAndWholeListsAfterwards) {
  LogicalBudget budget;
  // #1, #2, #1: one repeated member on first sight.
  const auto first = refs({1, 2, 1});
  ASSERT_TRUE(budget.materialize_items(10, first).has_value());
  EXPECT_EQ(budget.items(), 1u);
  // Pending: the whole list again.
  ASSERT_TRUE(budget.materialize_items(10, first).has_value());
  // Key 10 is still pending here, not committed, yet it is already priced as known.
  EXPECT_EQ(budget.items(), 4u);
  EXPECT_EQ(budget.pending().size(), 1u);
  budget.commit();
  EXPECT_TRUE(budget.seen(10));
  EXPECT_TRUE(budget.pending().empty());
  ASSERT_TRUE(budget.materialize_items(10, first).has_value());
  EXPECT_EQ(budget.items(), 7u);
  // A list without repeats costs nothing the first time but is still recorded.
  ASSERT_TRUE(budget.materialize_items(11, refs({1, 2})).has_value());
  EXPECT_EQ(budget.items(), 7u);
  budget.commit();
  EXPECT_TRUE(budget.seen(11));
}

// The limit is inclusive. With a limit of 4 the calls cost 0, 2 and 2, which fills it exactly, and
// one further member is turned away.
TEST(LogicalBudget, ItemsUpToTheLimitAreAdmittedOneMoreIsRefused) {
  LogicalBudget budget(4);
  const auto four = refs({1, 2, 3, 4});
  ASSERT_TRUE(budget.materialize_items(7, refs({1, 2})).has_value());
  budget.commit();
  ASSERT_TRUE(budget.materialize_items(7, refs({1, 2})).has_value());  // seen: 2 members
  EXPECT_EQ(budget.items(), 2u);
  ASSERT_TRUE(budget.materialize_items(7, refs({1, 2})).has_value());  // exactly the limit
  EXPECT_EQ(budget.items(), 4u);
  // Key 7 is known, so this list is charged its full length of one even though its content differs
  // from the earlier lists. 4 + 1 = 5 is what the refusal reports as requested.
  auto refused = budget.materialize_items(7, refs({5}));
  ASSERT_FALSE(refused.has_value());
  const auto details = refused.error().details();
  EXPECT_EQ(details.message, kItemsMessage);
  EXPECT_EQ(details.limit, 4u);
  EXPECT_EQ(details.requested, 5u);
  EXPECT_EQ(budget.items(), 4u);  // unchanged
}

TEST(LogicalBudget, TheAttemptPastTheLimitIsRefusedWithItsOwnMessage) {
  LogicalBudget budget;
  // An empty optional means the attempt was admitted, so the loop uses up the whole allowance and
  // the next call is number 65537.
  for (std::uint32_t i = 0; i < LogicalBudget::kDefaultLimit; ++i) ASSERT_FALSE(budget.mapped_attempt().has_value());
  auto refused = budget.mapped_attempt();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->details().message, kAttemptsMessage);
  EXPECT_EQ(refused->details().requested, 65537u);
  EXPECT_EQ(refused->details().limit, 65536u);
}

// Copies made by share() may start from common state, but a commit in one must not show up in the
// other.
TEST(LogicalBudget, ACommitNeverChangesTheSetAnotherCopySees) {
  LogicalBudget control;
  LogicalBudget copy = control.share();
  ASSERT_TRUE(copy.materialize_items(3, refs({1})).has_value());
  copy.commit();
  EXPECT_TRUE(copy.seen(3));
  EXPECT_FALSE(control.seen(3));
}

TEST(LogicalRefusal, SlotsAreReusedLastInFirstOutAndCarryTheirProduct) {
  // Counts are compared with a baseline taken at the start, so refusals alive elsewhere do not
  // disturb the test.
  const std::size_t before = live_refusal_count();
  std::uint32_t freed = 0;
  {
    auto a = LogicalRefusal::exceeded(10, 10, 1);
    // The slot number is kept past the inner scope, whose end destroys the refusal and frees its
    // slot for the next one.
    freed = a.slot();
    EXPECT_EQ(live_refusal_count(), before + 1);
  }
  EXPECT_EQ(live_refusal_count(), before);
  // The used amount plus 5 would wrap around to 4 in 64 bits; the reported request stays at the
  // maximum instead.
  auto b = LogicalRefusal::exceeded(10, std::numeric_limits<std::uint64_t>::max(), 5);
  EXPECT_EQ(b.slot(), freed);
  EXPECT_EQ(b.details().requested, std::numeric_limits<std::uint64_t>::max());  // saturates
  EXPECT_FALSE(b.product().has_value());
  core::DecodedEntity wall(42, core::IfcType(core::IfcType::Kind::IfcWall),
                           {AttributeValue(core::attr::String{"2O2Fr$t4X7Zf8NOew3FLOH"})});
  b.attach_product(wall);
  ASSERT_TRUE(b.product().has_value());
  EXPECT_EQ(b.product()->id, 42u);
  EXPECT_EQ(b.product()->global_id, "2O2Fr$t4X7Zf8NOew3FLOH");
  // The entity named in the message is the 77 passed in, not the attached product 42.
  EXPECT_EQ(b.to_error(77).message(),
            "Geometry processing error: Representation expansion exceeded the work budget of 10 levels or item "
            "references at #77");
  // Moving hands the slot over, so the two objects together still count as one live refusal.
  LogicalRefusal moved = std::move(b);
  EXPECT_EQ(live_refusal_count(), before + 1);
}

TEST(LogicalRefusal, ThreadsCreateAndDropWithoutCollidingSlots) {
  const std::size_t before = live_refusal_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      std::vector<LogicalRefusal> held;
      for (int i = 0; i < 500; ++i) {
        held.push_back(LogicalRefusal::exceeded(1, static_cast<std::uint64_t>(i), 1));
        // Every third refusal is dropped at once, 167 of 500, so freeing and reusing slots
        // interleaves with creation in the other threads while 333 stay held.
        if (i % 3 == 0) held.pop_back();
      }
      for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].details().limit, 1u);
      }
    });
  }
  // Each thread's vector dies with its lambda, so after the joins the count must be back at the
  // baseline.
  for (auto& t : threads) t.join();
  EXPECT_EQ(live_refusal_count(), before);
}

}  // namespace
}  // namespace korvo::geometry::program
