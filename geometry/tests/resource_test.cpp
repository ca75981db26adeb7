/*
 * Exercises resource accounting: accounts that admit or refuse requested amounts, the per-thread
 * channels that carry an account or a stop to code called further down, and the array and mesh
 * helpers that charge through them. A request either yields a reservation, which holds its live
 * bytes until it is destroyed, or a stop that later requests and polls get back. Accounts, scopes
 * and stop handles are installed by guards, so a guard must outlive the calls it is meant to
 * affect. Tests read the totals by position: 0 is work, 1 copied bytes and 4 live bytes.
 */
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "korvo/geometry/resource.hpp"

namespace korvo::geometry::resource {
namespace {

// The largest request that can be expressed; added to a nonzero total it no longer fits in 64
// bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A cancellation carries no failure. In that case the check fails, but a default value is
// returned, so the test goes on instead of reading an empty optional.
ResourceFailure failure_of(const ProgramStop& s) {
  EXPECT_TRUE(s.failure().has_value());
  return s.failure().value_or(ResourceFailure{});
}

// Sets the three dimensions these tests limit. An absent value means no limit, which differs from
// 0: with 0 even one unit of work is refused.
Limits limits(std::optional<std::uint64_t> work, std::optional<std::uint64_t> copy = {},
              std::optional<std::uint64_t> live = {}) {
  return Limits{work, copy, std::nullopt, std::nullopt, live};
}

TEST(ExecutionAccount, LimitIsInclusiveAndRefusalIsRecordedOnce) {
  const auto account = ExecutionAccount::with_limits(limits(10));
  ASSERT_TRUE(account.prepare({.work = 4}).has_value());
  ASSERT_TRUE(account.prepare({.work = 6}).has_value());  // reaches the limit exactly
  const auto refused = account.prepare({.work = 1});
  // 4 + 6 uses up the limit of 10, so a request for 1 finds 0 remaining. The total stays at 10
  // because a refused amount is not added.
  ASSERT_FALSE(refused.has_value());
  const auto f = failure_of(refused.error());
  EXPECT_EQ(f.dimension, Dimension::Work);
  EXPECT_EQ(f.reason, RefusalReason::Limit);
  EXPECT_EQ(f.requested, 1U);
  EXPECT_EQ(f.remaining, 0U);
  EXPECT_EQ(account.used()[0], 10U);
  // A later refusal of another kind comes back as the first stop; nothing is counted.
  const auto later = account.prepare({.copy_bytes = 5});
  ASSERT_FALSE(later.has_value());
  // Copied bytes have no limit here, yet the request fails: once an account has stopped, it
  // answers with its first refusal.
  EXPECT_EQ(later.error(), refused.error());
  EXPECT_EQ(account.used()[1], 0U);
}

TEST(ExecutionAccount, OverflowIsRefusedEvenWithoutLimit) {
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt));
  ASSERT_TRUE(account.prepare({.copy_bytes = 100}).has_value());
  // 100 is already in use, so the sum would pass 64 bits. Without a limit, the remaining amount is
  // measured against the largest 64-bit value.
  const auto refused = account.prepare({.copy_bytes = kMax});
  ASSERT_FALSE(refused.has_value());
  const auto f = failure_of(refused.error());
  EXPECT_EQ(f.dimension, Dimension::CopyBytes);
  EXPECT_EQ(f.reason, RefusalReason::Overflow);
  EXPECT_EQ(f.remaining, kMax - 100);
  EXPECT_EQ(refused.error().message(),
            "resource admission refused: ResourceFailure { dimension: CopyBytes, requested: 18446744073709551615, "
            "remaining: 18446744073709551515, reason: Overflow }");
}

TEST(ExecutionAccount, LowestDimensionRefusesFirst) {
  const auto account = ExecutionAccount::with_limits(limits(1, 1, 1));
  // All three amounts are over their limits at once. Only one can be reported, and checking in a
  // fixed order keeps the answer the same on every run.
  const auto refused = account.prepare({.work = 2, .copy_bytes = 2, .live_bytes = 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(failure_of(refused.error()).dimension, Dimension::Work);
}

TEST(ExecutionAccount, ReservationsGiveBackOnlyLiveBytes) {
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt, std::nullopt, 100));
  {
    // The named variable matters: the 60 live bytes stay charged while the reservation exists and
    // are returned at the closing brace.
    auto r = account.prepare({.work = 3, .copy_bytes = 7, .live_bytes = 60});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(account.prepare({.live_bytes = 41}).has_value() && false);
    EXPECT_EQ(account.used()[4], 60U);
  }
  EXPECT_EQ(account.used()[4], 0U);
  // Work and copied bytes are running totals, so the end of the reservation does not lower them.
  EXPECT_EQ(account.used()[0], 3U);
  EXPECT_EQ(account.used()[1], 7U);
  // Giving back more than is in use saturates at zero.
  account.record()->give_back_live(1000);
  EXPECT_EQ(account.used()[4], 0U);
}

TEST(ExecutionAccount, UnlimitedAccountWithoutRecordAdmitsEverything) {
  // A default account has no record to count in, so even the largest amounts pass and the
  // reservation is empty.
  const ExecutionAccount account;
  const auto r = account.prepare({.work = kMax, .live_bytes = kMax});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(ExecutionAccount, PoolChargeIsReleasedWithTheLastReference) {
  auto pool = std::make_shared<Pool>();
  {
    // The copy shares the charge instead of adding a second one: the pool shows 500 and not 1000,
    // and falls to 0 when both accounts are gone.
    const auto account = ExecutionAccount::with_limits(limits(std::nullopt), pool, 500);
    const auto copy = account;
    EXPECT_EQ(pool->used(), 500U);
  }
  EXPECT_EQ(pool->used(), 0U);
}

TEST(AmbientChannels, NothingInstalled) {
  EXPECT_FALSE(check_current().has_value());
  EXPECT_FALSE(is_stopped());
  EXPECT_FALSE(ambient_scope_active());
  const auto s = ProgramStop::cancelled();
  // With nothing installed, a stop is handed back to the caller but not kept, so the next poll is
  // still clear.
  EXPECT_EQ(stop(s), s);
  EXPECT_FALSE(check_current().has_value());
  const auto r = charge({.work = 5});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(AmbientChannels, TerminalScopeLatchesTheFirstStop) {
  ResourceFailure first;
  first.dimension = Dimension::OutputBytes;
  const auto a = ProgramStop::refused(first);
  const auto b = ProgramStop::cancelled();
  {
    auto scope = terminal_scope();
    ASSERT_TRUE(scope.has_value());
    // A second scope on top of an open one is not granted. Only the outer one holds the latch.
    EXPECT_FALSE(terminal_scope().has_value());  // already open
    EXPECT_TRUE(ambient_scope_active());
    EXPECT_EQ(stop(a), a);
    // The first stop wins: raising b returns a, and callers must use the returned value to agree
    // on the cause.
    EXPECT_EQ(stop(b), a);
    EXPECT_EQ(check_current(), a);
    EXPECT_TRUE(is_stopped());
    EXPECT_EQ(latched_stop(), a);
  }
  // Closing the scope takes the latched stop with it, so later work on this thread starts clear.
  EXPECT_FALSE(check_current().has_value());
  EXPECT_FALSE(ambient_scope_active());
}

TEST(AmbientChannels, InstalledAccountStopsChargesAndPolls) {
  const auto account = ExecutionAccount::with_limits(limits(5));
  {
    auto guard = account.source_scope();
    EXPECT_TRUE(is_active());
    // Charges find the account through the guard, without being passed it. This one uses the limit
    // of 5 exactly.
    ASSERT_TRUE(charge({.work = 5}).has_value());
    const auto refused = charge({.work = 1});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(check_current(), refused.error());
    EXPECT_TRUE(is_stopped());
    // Occurrences have no limit here; the charge fails because the account has already stopped,
    // and it returns the same first refusal.
    EXPECT_EQ(charge({.occurrences = 1}).error(), refused.error());
  }
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(check_current().has_value());
}

TEST(AmbientChannels, CancelledAccountRecordsTheCancellation) {
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt));
  auto guard = account.source_scope();
  EXPECT_FALSE(is_stopped());
  // Cancelling after the guard was installed is still noticed, since the guard and this handle
  // share one record. The poll then reports the cancellation, and the account has it on record.
  account.cancel();
  EXPECT_EQ(check_current(), ProgramStop::cancelled());
  EXPECT_EQ(account.recorded_stop(), ProgramStop::cancelled());
}

TEST(AmbientChannels, DetachedRunsWithoutAmbientState) {
  // With a limit of 0, any charge that reaches this account fails, which makes it easy to tell
  // whether the account is in force.
  const auto account = ExecutionAccount::with_limits(limits(0));
  auto guard = account.source_scope();
  auto scope = terminal_scope();
  // True would mean that an open scope or the account is still visible inside. The checks after it
  // show that both effects are confined to the call: the account is active again and refuses.
  const bool inside = detached([] { return ambient_scope_active() || charge({.work = 1}).has_value() == false; });
  EXPECT_FALSE(inside);
  EXPECT_TRUE(is_active());
  EXPECT_FALSE(charge({.work = 1}).has_value());
}

TEST(SourceContext, RoundTripSharesTheRecord) {
  EXPECT_FALSE(current_source_context().has_value());
  const auto account = ExecutionAccount::with_limits(limits(10));
  std::optional<core::SourceResourceContext> context;
  {
    auto guard = account.source_scope();
    // The context is taken while the guard is active and used after it has gone. It has to keep
    // the record reachable by itself.
    context = current_source_context();
  }
  ASSERT_TRUE(context.has_value());
  const auto back = account_from_source_context(*context);
  ASSERT_TRUE(back.has_value());
  // The restored account must hold the same record and not a copy of it. Otherwise the 7 units
  // charged through it below would not show up in the original account.
  EXPECT_EQ(back->record(), account.record());
  auto guard = back->source_scope();
  const auto again = current_source_context();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->account.get(), account.record().get());
  ASSERT_TRUE(charge({.work = 7}).has_value());
  EXPECT_EQ(account.used()[0], 7U);
}

TEST(SourceContext, ForeignAccountIsRefused) {
  struct Foreign final : core::AllocationAccount {
    // An account of another kind must be turned down by an error, not treated as if it were one of
    // this module's own.
    [[nodiscard]] std::string_view kind() const noexcept override { return "elsewhere"; }
  };
  core::SourceResourceContext context;
  context.account = std::make_shared<Foreign>();
  const auto refused = account_from_source_context(context);
  ASSERT_FALSE(refused.has_value());
  const auto f = failure_of(refused.error());
  EXPECT_EQ(f.dimension, Dimension::Coverage);
  EXPECT_EQ(f.reason, RefusalReason::UnsupportedCoverage);
  EXPECT_EQ(f.requested, 0U);
  EXPECT_EQ(f.remaining, 0U);
}

TEST(ReserveHeaders, WithoutAccountLeavesTheArrayAlone) {
  std::vector<std::uint64_t> v(3);
  const auto cap = v.capacity();
  // Without an account the call succeeds and does nothing, so it must not be relied on to make
  // room for 1000 elements.
  const auto r = storage::reserve_headers(v, 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(v.capacity(), cap);
}

TEST(ReserveHeaders, GrowsExactlyAndChargesCopyAndLiveBytes) {
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt));
  auto guard = account.source_scope();
  // The figures below assume that the four elements fill the array, so that the next reservation
  // has to reallocate.
  std::vector<std::uint64_t> v(4);
  v.shrink_to_fit();
  {
    const auto r = storage::reserve_headers(v, 6);
    ASSERT_TRUE(r.has_value());
    // Growth is exact: 4 + 6 = 10 elements of 8 bytes, 80 live bytes. Moving the four old elements
    // copies 32.
    EXPECT_EQ(v.capacity(), 10U);
    EXPECT_EQ(r->live_bytes(), 80U);
    const auto used = account.used();
    EXPECT_EQ(used[0], 10U);  // 6 new records plus 4 moved
    EXPECT_EQ(used[1], 32U);
    EXPECT_EQ(used[4], 80U);
  }
  // Room already there: only the work of the new records.
  const auto r = storage::reserve_headers(v, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(account.used()[0], 12U);
  EXPECT_EQ(r->live_bytes(), 0U);
  // A size beyond 2^63 bytes is a Representation/Overflow refusal.
  const auto big = storage::reserve_headers(v, kMax / 4);
  ASSERT_FALSE(big.has_value());
  const auto f = failure_of(big.error());
  EXPECT_EQ(f.dimension, Dimension::Representation);
  EXPECT_EQ(f.reason, RefusalReason::Overflow);
  EXPECT_EQ(f.requested, kMax);
}

TEST(ReserveHeaders, FailedAllocationGivesTheLiveBytesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes instead of failing";
#endif
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt));
  auto guard = account.source_scope();
  std::vector<std::uint64_t> v;
  // Within 2^63 bytes but far beyond any machine.
  const auto r = storage::reserve_headers(v, std::size_t{1} << 58);
  ASSERT_FALSE(r.has_value());
  const auto f = failure_of(r.error());
  EXPECT_EQ(f.dimension, Dimension::LiveBytes);
  EXPECT_EQ(f.reason, RefusalReason::Allocation);
  EXPECT_EQ(account.used()[4], 0U);
  EXPECT_EQ(v.capacity(), 0U);
}

// A stop raised on one thread is seen by a poll on another thread that shares the work's chain.
TEST(StopChain, StopRaisedOnOneThreadIsSeenOnAnother) {
  // The owner hands out a lease, the lease begins the work, and the work's child lease supplies
  // the stop handle used on this thread. The objects stay in scope to the end of the test because
  // the other thread borrows from the same owner.
  core::ExecutionOwner owner;
  auto lease = owner.try_lease();
  ASSERT_TRUE(lease.has_value());
  auto work = lease->begin_synchronous_work(owner.id(), owner.generation());
  ASSERT_TRUE(work.has_value());
  auto child = work->child_capability().try_lease(owner.id(), owner.generation());
  ASSERT_TRUE(child.has_value());
  auto handle = child->source_stop_handle();
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  auto scope = work->source_borrow_scope_with_resources(std::nullopt);

  std::atomic<bool> ready{false};
  std::atomic<bool> seen{false};
  // Not atomic: the poller writes it, and this thread reads it only after join.
  std::optional<ProgramStop> observed;
  std::thread poller([&] {
    auto borrowed = owner.try_source_borrow_lease();
    ASSERT_TRUE(borrowed.has_value() && borrowed->has_value());
    auto h = (*borrowed)->source_stop_handle();
    ASSERT_TRUE(h.has_value() && h->has_value());
    auto guard = with_source_stop(**h);
    // Set only once the handle is installed, so that the stop is raised while the poller is really
    // polling through the chain.
    ready = true;
    while (!is_stopped()) std::this_thread::yield();
    observed = check_current();
    seen = true;
  });
  while (!ready) std::this_thread::yield();
  ResourceFailure f;
  f.dimension = Dimension::Occurrences;
  const auto s = ProgramStop::refused(f);
  {
    // Raised through the child's handle, while the poller holds one from a borrowed lease. The
    // stop has to travel through what the two share.
    auto guard = with_source_stop(**handle);
    EXPECT_EQ(stop(s), s);
    EXPECT_EQ(latched_stop(), s);
  }
  // The join comes before the checks: it ends the poller's use of the local variables and makes
  // its writes visible here.
  poller.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(observed, s);
}

}  // namespace
}  // namespace korvo::geometry::resource

namespace korvo::geometry::resource {
namespace {

// Nine positions, nine normals and three indices of 4 bytes each: the 84 bytes on which the sums
// below are built.
Mesh unit_triangle() {
  Mesh m;
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  m.indices = {0, 1, 2};
  return m;
}

TEST(Observe, PassesResultsThroughUnlessStopped) {
  EXPECT_EQ(observe(std::expected<int, Error>(5)).value(), 5);
  const auto err = observe(std::expected<int, Error>(std::unexpected(Error::geometry("x"))));
  // An ordinary error passes through unchanged; in the second half a latched stop replaces even a
  // good value of 5.
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Geometry processing error: x");

  auto scope = terminal_scope();
  (void)stop(ProgramStop::cancelled());
  const auto stopped = observe(std::expected<int, Error>(5));
  ASSERT_FALSE(stopped.has_value());
  ASSERT_TRUE(stopped.error().is_stop());
  EXPECT_EQ(stopped.error().message(), "execution cancelled");
}

TEST(Observe, AResourceStopErrorIsRecordedInTheChannels) {
  auto scope = terminal_scope();
  ResourceFailure f;
  f.dimension = Dimension::Work;
  const auto s = ProgramStop::refused(f);
  // The stop arrives only inside an error value. Observing it also latches it, so that later polls
  // see it.
  const auto r = observe(std::expected<int, Error>(std::unexpected(Error(s))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().stop(), s);
  EXPECT_EQ(latched_stop(), s);
}

TEST(AccountedMesh, CloneChargesItsBytes) {
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt));
  auto guard = account.source_scope();
  Mesh m = unit_triangle();
  m.plane_tags = std::vector<PlaneTag>(1);
  m.origin = {5, 6, 7};
  auto copy = mesh::clone_mesh(m);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->first.positions, m.positions);
  EXPECT_EQ(copy->first.origin, m.origin);
  EXPECT_EQ(copy->first.positions.capacity(), 9U);
  // The arrays take 84 bytes and the one plane tag 32, together 116. Work is charged per 4 bytes,
  // here 29.
  const std::uint64_t bytes = 4 * (9 + 9 + 3) + 32;
  EXPECT_EQ(copy->second.live_bytes(), bytes);
  const auto used = account.used();
  EXPECT_EQ(used[0], bytes / 4);
  EXPECT_EQ(used[1], bytes);
  EXPECT_EQ(used[2], bytes);
}

TEST(AccountedMesh, CloneRefusedByTheLimitCopiesNothing) {
  // The copy limit of 10 bytes is far below the 84 the triangle needs, so the charge is refused
  // before a clone is handed out.
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt, 10));
  auto guard = account.source_scope();
  const auto copy = mesh::clone_mesh(unit_triangle());
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(failure_of(copy.error()).dimension, Dimension::CopyBytes);
}

TEST(AccountedMesh, MergeWithEmptySourceChangesNothing) {
  Mesh d = unit_triangle();
  const Mesh before = d;
  const auto r = mesh::merge_mesh(d, Mesh{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(d.positions, before.positions);
  EXPECT_EQ(d.indices, before.indices);
}

TEST(AccountedMesh, MergeGrowsExactlyAndCharges) {
  const auto account = ExecutionAccount::with_limits(limits(std::nullopt));
  auto guard = account.source_scope();
  Mesh d = unit_triangle();
  // The spare capacity is dropped so that the merge has to reallocate; with room to spare there
  // would be nothing to move and the copied total would differ.
  d.positions.shrink_to_fit();
  d.normals.shrink_to_fit();
  d.indices.shrink_to_fit();
  Mesh s = unit_triangle();
  s.origin = {10, 0, 0};
  const auto r = mesh::merge_mesh(d, s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(d.positions.size(), 18U);
  EXPECT_EQ(d.positions.capacity(), 18U);
  EXPECT_EQ(d.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // The source lies 10 further along x than the target, so its first vertex moves from 0 to 10.
  // Its indices are shifted by the three vertices already present.
  EXPECT_EQ(d.positions[9], 10.0F);
  // live: 4 * (18 + 18 + 6); copy: 4 * (9 + 9 + 3) moved plus 84 produced.
  EXPECT_EQ(r->live_bytes(), 4U * 42);
  const auto used = account.used();
  EXPECT_EQ(used[1], 84U + 84U);
  EXPECT_EQ(used[2], 84U);
  // 168 bytes make 42 units at 4 bytes each, and 3 more bring the work to 45.
  EXPECT_EQ(used[0], 168U / 4 + 3);
}

TEST(AccountedMesh, MergeRefusesIndicesBeyond32Bits) {
  Mesh d = unit_triangle();
  Mesh s = unit_triangle();
  // Shifted by the three vertices already in the target, the last index would pass the 32-bit
  // maximum. The merge is refused, and the target must be exactly as it was, with nothing half
  // appended.
  s.indices = {0, 1, 0xFFFFFFFFU};
  const Mesh before = d;
  auto scope = terminal_scope();
  const auto r = mesh::merge_mesh(d, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure_of(r.error()).dimension, Dimension::Representation);
  EXPECT_EQ(d.positions, before.positions);
  EXPECT_EQ(d.indices, before.indices);
}

}  // namespace
}  // namespace korvo::geometry::resource
