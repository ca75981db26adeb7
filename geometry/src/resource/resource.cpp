/*
 * Accounts for the resources geometry work uses and carries stops to whoever has to see them.
 * Three thread-local slots hold the current account, the source stop handle and a latch for the
 * first stop. charge looks for a pending stop, lets the account admit the amounts, and returns a
 * Reservation that gives its live bytes back on release. Refusals go through stop, which settles
 * on one stop and stores it in the slots in use. Scope guards put back earlier slot values, so
 * they must end in reverse order on the thread that made them.
 */
#include "korvo/geometry/resource.hpp"

#include <limits>

namespace korvo::geometry::resource {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An account may be installed without a record; such an account sets no limits and admits each
// request.
thread_local std::optional<ExecutionAccount> CURRENT;
thread_local std::optional<core::SourceStopHandle> SOURCE_STOP;
// None means no scope is collecting stops, Open means one is waiting for its first, and Latched
// means it holds one.
thread_local detail::Terminal TERMINAL;

}  // namespace

// ---- Pool ----

void Pool::add(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Compared by subtraction so the test itself cannot wrap; the total sticks at the maximum
  // instead of overflowing.
  used_ = bytes > kMax - used_ ? kMax : used_ + bytes;
}

void Pool::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
}

std::uint64_t Pool::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// ---- AccountRecord ----

AccountRecord::AccountRecord(Limits limits, std::shared_ptr<Pool> pool, std::uint64_t pool_charge)
    : limits_(limits), pool_(std::move(pool)), pool_charge_(pool_ ? pool_charge : 0) {
  // The pool is charged once for the lifetime of the account, whatever the account later admits,
  // and the destructor returns the same amount.
  if (pool_) pool_->add(pool_charge_);
}

AccountRecord::~AccountRecord() {
  if (pool_) pool_->release(pool_charge_);
}

// Cancelling only sets a flag, and this is one of the places that turn it into a recorded stop. A
// stop recorded earlier takes precedence over the cancellation.
std::optional<ProgramStop> AccountRecord::recorded_or_cancelled() {
  std::lock_guard lock(mutex_);
  if (cancelled_ && !recorded_) recorded_ = ProgramStop::cancelled();
  return recorded_;
}

// The first stop is kept for good. Callers must go on with the returned value, which may differ
// from the one they passed in.
ProgramStop AccountRecord::record(const ProgramStop& s) {
  std::lock_guard lock(mutex_);
  if (!recorded_) recorded_ = s;
  return *recorded_;
}

// Admits all five amounts or none of them: the sums are built aside and stored only when each one
// passes. A refusal is recorded, so every later request fails as well, however small.
std::optional<ProgramStop> AccountRecord::admit(const ResourceRequest& request) {
  std::lock_guard lock(mutex_);
  if (cancelled_ && !recorded_) recorded_ = ProgramStop::cancelled();
  if (recorded_) return recorded_;
  const auto amounts = request.amounts();
  std::array<std::uint64_t, 5> sums{};
  for (std::size_t d = 0; d < 5; ++d) {
    const bool overflow = __builtin_add_overflow(used_[d], amounts[d], &sums[d]);
    // Reaching the limit exactly is allowed. With a limit of 100 and 90 used, a request for 10
    // passes, while 15 is refused with 10 remaining. A dimension without a limit can fail only by
    // overflow.
    if (overflow || (limits_[d] && sums[d] > *limits_[d])) {
      const std::uint64_t limit = limits_[d].value_or(kMax);
      ResourceFailure failure;
      failure.dimension = static_cast<Dimension>(d);
      failure.requested = amounts[d];
      failure.remaining = limit > used_[d] ? limit - used_[d] : 0;
      failure.reason = overflow ? RefusalReason::Overflow : RefusalReason::Limit;
      recorded_ = ProgramStop::refused(failure);
      return recorded_;
    }
  }
  used_ = sums;
  return std::nullopt;
}

// Live bytes are the only dimension that ever goes down; the other four add up over the life of
// the account.
void AccountRecord::give_back_live(std::uint64_t n) noexcept {
  std::lock_guard lock(mutex_);
  auto& live = used_[static_cast<std::size_t>(Dimension::LiveBytes)];
  live = n > live ? 0 : live - n;
}

void AccountRecord::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

std::array<std::uint64_t, 5> AccountRecord::used() {
  std::lock_guard lock(mutex_);
  return used_;
}

// Unlike recorded_or_cancelled, this leaves a pending cancellation unrecorded and does not report
// it.
std::optional<ProgramStop> AccountRecord::recorded() {
  std::lock_guard lock(mutex_);
  return recorded_;
}

// ---- Reservation ----

Reservation::Reservation(Reservation&& other) noexcept
    : account_(std::move(other.account_)), live_bytes_(std::exchange(other.live_bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The bytes held so far must go back before the account is replaced, or they would stay
    // charged with nothing left to release them.
    release();
    account_ = std::move(other.account_);
    live_bytes_ = std::exchange(other.live_bytes_, 0);
  }
  return *this;
}

Reservation::~Reservation() { release(); }

// Can be called repeatedly: the account is dropped on the first call, so the bytes are returned
// once, and the destructor then does nothing.
void Reservation::release() noexcept {
  if (account_) {
    account_->give_back_live(live_bytes_);
    account_.reset();
  }
  live_bytes_ = 0;
}

// Lets go of the account without returning anything, so the live bytes remain counted against it.
void Reservation::keep_charged() noexcept {
  account_.reset();
  live_bytes_ = 0;
}

// ---- ExecutionAccount ----

ExecutionAccount ExecutionAccount::with_limits(Limits limits, std::shared_ptr<Pool> pool, std::uint64_t pool_charge) {
  return ExecutionAccount(std::make_shared<AccountRecord>(limits, std::move(pool), pool_charge));
}

std::expected<Reservation, ProgramStop> ExecutionAccount::prepare(const ResourceRequest& request) const {
  if (!inner_) return Reservation{};
  if (auto refusal = inner_->admit(request)) return std::unexpected(stop(*refusal));
  return Reservation(inner_, request.live_bytes);
}

// Installs this account on the calling thread until the returned guard ends. Dropping the guard at
// once would undo the installation.
Restore ExecutionAccount::source_scope() const {
  Restore guard;
  guard.active_ = true;
  guard.account_ = std::exchange(CURRENT, *this);
  return guard;
}

void ExecutionAccount::cancel() const {
  if (inner_) inner_->cancel();
}

std::array<std::uint64_t, 5> ExecutionAccount::used() const {
  return inner_ ? inner_->used() : std::array<std::uint64_t, 5>{};
}

std::optional<ProgramStop> ExecutionAccount::recorded_stop() const {
  return inner_ ? inner_->recorded() : std::nullopt;
}

// ---- Scopes ----

Restore::Restore(Restore&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      account_(std::move(other.account_)),
      handle_(std::move(other.handle_)),
      terminal_(std::move(other.terminal_)) {}

Restore::~Restore() {
  // Moving a guard clears this flag in the source, so only the final holder restores the slots.
  if (!active_) return;
  // Release what is installed now, then put back what was found.
  if (account_) CURRENT = std::move(*account_);
  if (handle_) SOURCE_STOP = std::move(*handle_);
  if (terminal_) TERMINAL = std::move(*terminal_);
}

TerminalScope::~TerminalScope() {
  if (active_) TERMINAL = detail::Terminal{};
}

Restore with_source_stop(core::SourceStopHandle handle) {
  Restore guard;
  guard.active_ = true;
  guard.handle_ = std::exchange(SOURCE_STOP, std::move(handle));
  // The scope starts with an empty latch, so a stop latched outside is not taken for one of its
  // own; the outer latch returns with the guard.
  guard.terminal_ = std::exchange(TERMINAL, detail::Terminal{detail::TerminalState::Open, std::nullopt});
  return guard;
}

Restore detach_ambient() {
  Restore guard;
  guard.active_ = true;
  guard.account_ = std::exchange(CURRENT, std::nullopt);
  guard.handle_ = std::exchange(SOURCE_STOP, std::nullopt);
  guard.terminal_ = std::exchange(TERMINAL, detail::Terminal{});
  return guard;
}

// Only the outermost scope gets a guard. None means an enclosing scope already owns the latch, and
// it must not be cleared by the inner one.
std::optional<TerminalScope> terminal_scope() {
  if (TERMINAL.state != detail::TerminalState::None) return std::nullopt;
  TERMINAL = detail::Terminal{detail::TerminalState::Open, std::nullopt};
  return TerminalScope();
}

// ---- Stops ----

ProgramStop stop(ProgramStop s) {
  // An earlier stop of the chain wins.
  if (SOURCE_STOP) {
    if (auto earlier = SOURCE_STOP->check_chain()) s = *earlier;
  }
  // The account may answer with an earlier stop of its own, which replaces s before the handle and
  // the latch see it.
  if (CURRENT && CURRENT->has_record()) s = CURRENT->record()->record(s);
  if (SOURCE_STOP) {
    s = SOURCE_STOP->stop(s);
    if (TERMINAL.state != detail::TerminalState::None) {
      TERMINAL = detail::Terminal{detail::TerminalState::Latched, s};
    }
    return s;
  }
  // Without a source handle the latch decides: an open one takes this stop, and a latched one
  // returns its first stop whatever was passed in.
  switch (TERMINAL.state) {
    case detail::TerminalState::None:
      return s;
    case detail::TerminalState::Open:
      TERMINAL = detail::Terminal{detail::TerminalState::Latched, s};
      return s;
    case detail::TerminalState::Latched:
      return *TERMINAL.latched;
  }
  return s;
}

// Looks at the handle chain, then the account, then the latch. What the first two find is passed
// through stop, so the other slots learn of it too.
std::optional<ProgramStop> check_current() {
  if (SOURCE_STOP) {
    if (auto chained = SOURCE_STOP->check_chain()) return stop(*chained);
  }
  if (CURRENT && CURRENT->has_record()) {
    if (auto recorded = CURRENT->record()->recorded_or_cancelled()) return stop(*recorded);
  }
  if (TERMINAL.state == detail::TerminalState::Latched) return TERMINAL.latched;
  return std::nullopt;
}

bool check_active_stop() { return check_current().has_value(); }

bool is_stopped() {
  // The chain check is lock-free while nothing stopped.
  if (SOURCE_STOP && SOURCE_STOP->check_chain()) return check_active_stop();
  // An installed account needs the full check, because a cancellation shows up only when its
  // record is asked.
  if (CURRENT) return check_active_stop();
  return TERMINAL.state == detail::TerminalState::Latched;
}

bool is_active() { return CURRENT.has_value(); }

bool ambient_scope_active() {
  return CURRENT.has_value() || SOURCE_STOP.has_value() || TERMINAL.state != detail::TerminalState::None;
}

std::optional<ProgramStop> latched_stop() {
  return TERMINAL.state == detail::TerminalState::Latched ? TERMINAL.latched : std::nullopt;
}

const core::SourceStopHandle* installed_source_stop() { return SOURCE_STOP ? &*SOURCE_STOP : nullptr; }

std::expected<Reservation, ProgramStop> charge(const ResourceRequest& request) {
  if (auto s = check_current()) return std::unexpected(*s);
  // With no account installed, work is not metered and the empty reservation releases nothing.
  if (!CURRENT) return Reservation{};
  auto admitted = CURRENT->prepare(request);
  if (!admitted) return std::unexpected(stop(admitted.error()));
  return admitted;
}

// ---- Source contexts ----

std::optional<core::SourceResourceContext> current_source_context() {
  if (!CURRENT || !CURRENT->has_record()) return std::nullopt;
  core::SourceResourceContext context;
  // The context shares the record itself, so account_from_source_context can build an account that
  // draws on the same limits.
  context.account = CURRENT->record();
  return context;
}

std::expected<ExecutionAccount, ProgramStop> account_from_source_context(const core::SourceResourceContext& context) {
  if (!context.account) return ExecutionAccount{};
  // The kind check is what makes the static cast below valid; a record of another kind is refused.
  // A context with no account gives one without limits.
  if (context.account->kind() != AccountRecord::kKind) {
    ResourceFailure failure;
    failure.dimension = Dimension::Coverage;
    failure.reason = RefusalReason::UnsupportedCoverage;
    return std::unexpected(stop(ProgramStop::refused(failure)));
  }
  return ExecutionAccount(std::static_pointer_cast<AccountRecord>(context.account));
}

// Used when a size cannot be represented, so the maximum stands in for the requested amount.
// Passing through stop records it on the current account, which makes later charges fail too.
ProgramStop overflow_stop() {
  ResourceFailure failure;
  failure.dimension = Dimension::Representation;
  failure.requested = kMax;
  failure.remaining = 0;
  failure.reason = RefusalReason::Overflow;
  return stop(ProgramStop::refused(failure));
}

ProgramStop allocation_stop() {
  ResourceFailure failure;
  failure.dimension = Dimension::LiveBytes;
  failure.reason = RefusalReason::Allocation;
  return stop(ProgramStop::refused(failure));
}

}  // namespace korvo::geometry::resource
