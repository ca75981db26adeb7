/*
 * Exercises the leasing protocol between an execution owner, its leases and the work started under
 * them. An owner grants one primary lease; the lease begins work, and a capability of that work
 * grants child leases, so a chain grows from the owner downwards. validate() accepts a lease only
 * while its chain is open, its owner lives and its generation is current. Work that ends or
 * commits closes its node and leaves the child leases below it inactive. Sources are borrowed from
 * the owner while a primary lease and a borrow scope are alive.
 */
#include "korvo/core/execution.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvo::core {
namespace {

// The tests tell accounts apart by pointer, so it only has to be constructible and return a fixed
// name.
struct TestAccount final : AllocationAccount {
  std::string_view kind() const noexcept override { return "test"; }
};

TEST(ExecutionIds, SuccessiveAndConsumedByRefusedLease) {
  ExecutionOwner a;
  ExecutionOwner b;
  // Owners and leases draw from one counter. If a gets n, b gets n + 1, the lease n + 2 and the
  // refused attempt n + 3, so the next id is n + 4, two past the lease. An id drawn in between by
  // other code would break these equalities.
  EXPECT_EQ(b.id(), a.id() + 1);
  auto lease = a.try_lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->lease_id(), b.id() + 1);
  auto refused = a.try_lease();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExecutionLeaseError::AlreadyLeased);
  // The refused attempt drew an identity too.
  EXPECT_EQ(next_execution_id(), lease->lease_id() + 2);
}

TEST(ExecutionOwnerLease, OnePrimaryLeaseAtATime) {
  ExecutionOwner owner;
  {
    auto first = owner.try_lease();
    ASSERT_TRUE(first);
    EXPECT_EQ(owner.try_lease().error(), ExecutionLeaseError::AlreadyLeased);
    // A child lease does not free the owner when it goes.
    auto work = first->begin_synchronous_work(owner.id(), owner.generation());
    ASSERT_TRUE(work);
    auto cap = work->child_capability();
    { auto child = cap.try_lease(owner.id(), owner.generation()); ASSERT_TRUE(child); }
    EXPECT_EQ(owner.try_lease().error(), ExecutionLeaseError::AlreadyLeased);
  }
  // The primary lease went out of scope with the block, which frees the owner for a new one.
  EXPECT_TRUE(owner.try_lease());
}

TEST(ExecutionOwnerLease, ChangedSupersedesOlderLeases) {
  ExecutionOwner owner;
  owner.changed();  // before any lease: the state starts with generation 1
  auto lease = owner.try_lease();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->validate(owner.id(), 1));
  owner.changed();
  // The generation is now 2. The old lease fails for 1 and for 2 alike: asking with the current
  // number does not renew it.
  EXPECT_EQ(lease->validate(owner.id(), 1).error(), ExecutionLeaseError::Superseded);
  EXPECT_EQ(lease->validate(owner.id(), 2).error(), ExecutionLeaseError::Superseded);
  // Both the id and the generation are wrong here, and the foreign owner is what gets reported.
  EXPECT_EQ(lease->validate(owner.id() + 1000, 7).error(), ExecutionLeaseError::OtherOwner);
}

TEST(ExecutionOwnerLease, DroppedOwnerAndClosedChains) {
  // Held by pointer so that the owner can be destroyed while its leases live on.
  auto owner = std::make_unique<ExecutionOwner>();
  const auto id = owner->id();
  auto lease = owner->try_lease();
  ASSERT_TRUE(lease);
  // Declared outside the block so that the child lease outlives the work it came from.
  std::optional<ExecutionLease> child;
  {
    auto work = lease->begin_synchronous_work(id, 0);
    ASSERT_TRUE(work);
    auto cap = work->child_capability();
    auto c = cap.try_lease(id, 0);
    ASSERT_TRUE(c);
    child.emplace(std::move(*c));
    EXPECT_TRUE(child->validate(id, 0));
  }  // the work ends without commit: its node closes
  EXPECT_EQ(child->validate(id, 0).error(), ExecutionLeaseError::Inactive);
  owner.reset();
  EXPECT_EQ(lease->validate(id, 0).error(), ExecutionLeaseError::OwnerDropped);
  // The chain is checked first.
  EXPECT_EQ(child->validate(id, 0).error(), ExecutionLeaseError::Inactive);
}

TEST(ExecutionOwnerLease, ChildLeaseIsBoundToItsThreadButBorrowedLeaseIsNot) {
  ExecutionOwner owner;
  auto lease = owner.try_lease();
  ASSERT_TRUE(lease);
  auto work = lease->begin_synchronous_work(owner.id(), 0);
  ASSERT_TRUE(work);
  auto cap = work->child_capability();
  auto child = cap.try_lease(owner.id(), 0);
  ASSERT_TRUE(child);
  auto account = std::make_shared<TestAccount>();
  auto scope = work->source_borrow_scope_with_resources(SourceResourceContext{account, nullptr});
  auto borrowed = owner.try_source_borrow_lease();
  ASSERT_TRUE(borrowed);
  // Two layers: the outer result tells whether borrowing failed, the inner optional whether there
  // was anything to borrow.
  ASSERT_TRUE(borrowed->has_value());
  // Written by the thread and read only after join(), which orders the accesses without a lock. A
  // default-constructed std::expected holds success, so the error checked below must come from the
  // thread.
  std::expected<void, ExecutionLeaseError> child_verdict;
  std::expected<void, ExecutionLeaseError> borrowed_verdict;
  std::string_view kind;
  std::thread([&] {
    child_verdict = child->validate(owner.id(), 0);
    borrowed_verdict = (*borrowed)->validate(owner.id(), 0);
    auto ctx = (*borrowed)->source_resource_context();
    if (ctx && *ctx) kind = (*ctx)->account->kind();
  }).join();
  EXPECT_EQ(child_verdict.error(), ExecutionLeaseError::Inactive);
  EXPECT_TRUE(borrowed_verdict);
  EXPECT_EQ(kind, "test");
}

TEST(ExecutionOwnerLease, BorrowingTakesTheLatestScope) {
  ExecutionOwner owner;
  // With nothing to borrow the call succeeds and holds no lease, unlike the Inactive error in the
  // next test.
  EXPECT_FALSE(owner.try_source_borrow_lease()->has_value());  // never leased
  auto lease = owner.try_lease();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(owner.try_source_borrow_lease()->has_value());  // no scope
  auto work = lease->begin_synchronous_work(owner.id(), 0);
  ASSERT_TRUE(work);
  auto first_account = std::make_shared<TestAccount>();
  auto second_account = std::make_shared<TestAccount>();
  auto first = work->source_borrow_scope_with_resources(SourceResourceContext{first_account, nullptr});
  {
    // A nested scope takes precedence while it lives. When the block ends, borrowing falls back to
    // the first account, which the check after the block confirms.
    auto second = work->source_borrow_scope_with_resources(SourceResourceContext{second_account, nullptr});
    auto b = owner.try_source_borrow_lease();
    ASSERT_TRUE(b && b->has_value());
    EXPECT_EQ((*(*b)->source_resource_context())->account, second_account);
  }
  auto b = owner.try_source_borrow_lease();
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*(*b)->source_resource_context())->account, first_account);
}

TEST(ExecutionOwnerLease, BorrowWithoutLivePrimaryLeaseIsInactive) {
  ExecutionOwner owner;
  // Held by pointer so that reset() can end the primary lease while the work and its scope still
  // exist.
  auto lease = std::make_unique<ExecutionLease>(*owner.try_lease());
  auto cap_lease = lease->begin_synchronous_work(owner.id(), 0);
  ASSERT_TRUE(cap_lease);
  // A child lease keeps a work alive while the primary lease goes away.
  auto scope = cap_lease->source_borrow_scope_with_resources(std::nullopt);
  // Destroying the primary lease clears the leased flag.
  ExecutionWork work = std::move(*cap_lease);
  lease.reset();
  EXPECT_EQ(owner.try_source_borrow_lease().error(), ExecutionLeaseError::Inactive);
}

TEST(ExecutionStops, FirstReasonReachingTheRootWins) {
  ExecutionOwner owner;
  auto lease = owner.try_lease();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->source_stop_handle()->has_value());  // primary lease: no chain
  // Builds two levels: the lease starts work, whose child lease starts inner work, whose
  // capability grants the grandchild. A stop set at the child's level has to be visible from the
  // grandchild.
  auto work = lease->begin_synchronous_work(owner.id(), 0);
  ASSERT_TRUE(work);
  auto cap = work->child_capability();
  auto child = cap.try_lease(owner.id(), 0);
  ASSERT_TRUE(child);
  auto inner_work = child->begin_synchronous_work(owner.id(), 0);
  ASSERT_TRUE(inner_work);
  auto inner_cap = inner_work->child_capability();
  auto grandchild = inner_cap.try_lease(owner.id(), 0);
  ASSERT_TRUE(grandchild);

  auto outer = (*child->source_stop_handle())->check_chain();
  EXPECT_FALSE(outer.has_value());
  const auto a = ProgramStop::refused({Dimension::Work, 10, 0, RefusalReason::Limit});
  const auto b = ProgramStop::cancelled();
  // stop() returns the reason in force, which is the given one only if none was set earlier.
  EXPECT_EQ((*child->source_stop_handle())->stop(a), a);
  // The deeper node sees the stop of its parent, and its own later stop keeps A.
  auto deep = **grandchild->source_stop_handle();
  EXPECT_EQ(deep.check_chain(), a);
  EXPECT_EQ(deep.stop(b), a);
  EXPECT_EQ(deep.check_chain(), a);
  // Stops do not invalidate leases.
  EXPECT_TRUE(grandchild->validate(owner.id(), 0));
}

TEST(ExecutionWorkCommit, MovesGenerationOrReportsSuperseded) {
  ExecutionOwner owner;
  auto lease = owner.try_lease();
  ASSERT_TRUE(lease);
  {
    auto work = lease->begin_synchronous_work(owner.id(), 0);
    ASSERT_TRUE(work);
    // The work began at generation 0 and the owner moves to 1 meanwhile. Committing with 1 carries
    // the lease along, so it validates again without being taken anew.
    owner.changed();
    EXPECT_TRUE(std::move(*work).commit(owner.id(), 1));
  }
  EXPECT_EQ(lease->generation(), 1u);
  EXPECT_TRUE(lease->validate(owner.id(), 1));
  auto work = lease->begin_synchronous_work(owner.id(), 1);
  ASSERT_TRUE(work);
  // Taken before the commit, because commit() is called on an rvalue and uses up the work.
  auto cap = work->child_capability();
  // The owner is at generation 1, so a commit naming 0 is refused.
  EXPECT_EQ(std::move(*work).commit(owner.id(), 0).error(), ExecutionLeaseError::Superseded);
  // The work's node closed all the same.
  EXPECT_EQ(cap.try_lease(owner.id(), 1).error(), ExecutionLeaseError::Inactive);
}

TEST(ExecutionOwnerLease, CacheChangedPublishesRevision) {
  ExecutionOwner owner;
  auto lease = owner.try_lease();
  // Each call adds one to the cache revision, while the generation stays 0: a cache change does
  // not supersede leases the way changed() does.
  owner.cache_changed();
  owner.cache_changed();
  EXPECT_EQ(owner.cache_revision(), 2u);
  EXPECT_EQ(owner.published_authority().second, 2u);
  EXPECT_EQ(owner.generation(), 0u);
}

}  // namespace
}  // namespace korvo::core
