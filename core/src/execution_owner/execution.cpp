/*
 * Hands out leases on an execution owner and tracks the synchronous work done under them. The
 * owner and its leases share one State, which holds the current generation, the owner's alive flag
 * and the flag for the single root lease. A lease is checked against that State before work begins
 * and again at commit. Work that delegates creates an epoch linked to the epoch of its own lease,
 * so nested leases notice when an outer work has closed. Source scopes list such an epoch in the
 * State, where the owner can find it and build a borrowed lease from it.
 */
#include "korvo/core/execution.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo::core {

namespace execution_detail {

// The weak pointer keeps a listed entry from prolonging an epoch's life; try_source_borrow_lease
// treats an expired one as no source at all.
struct ActiveSource {
  std::weak_ptr<WorkEpoch> epoch;
  std::optional<SourceResourceContext> resources;
};

// Shared through shared_ptr by the owner, its leases, capabilities and scopes, so it outlives the
// owner and can still tell them that the owner is gone.
struct State {
  std::mutex sources_mu;
  // In order of registration: the newest source is at the back, and scopes remove their entry by
  // id, so they may end in any order.
  std::vector<std::pair<std::uint64_t, ActiveSource>> sources;
  // Copy of the owner's generation_, readable by leases without touching the owner.
  std::atomic<std::uint64_t> generation{0};
  // Guards authority and revision together, so that a reader never pairs one change's authority
  // with another's number.
  std::mutex authority_mu;
  std::weak_ptr<SourceBundle> authority;
  std::uint64_t revision = 0;
  // Belongs to the root lease alone. Leases that carry a chain neither set nor clear it.
  std::atomic<bool> leased{false};
  std::atomic<bool> alive{true};
  // Set by the first try_lease: the state then takes the owner's authority and revision, as a state
  // created at that moment would.
  std::atomic<bool> activated{false};
};

// One node per work that delegates. A child owns its parent, so holding the innermost node keeps
// the raw pointers used to walk the chain valid.
struct WorkEpoch {
  std::mutex mu;
  // Guarded by mu and written at most once, so the first reason given to a node stays.
  std::optional<ProgramStop> stop;
  std::shared_ptr<WorkEpoch> parent;
  std::thread::id thread;
  std::atomic<bool> open{true};
  // Set after the reason is stored; readers test it first and take mu only when it is true.
  std::atomic<bool> stopped{false};
  // Copied from the lease the work runs under. It exempts this node's ancestors from the thread
  // test, because a source may be borrowed on another thread.
  bool borrowed = false;
};

}  // namespace execution_detail

using execution_detail::State;
using execution_detail::WorkEpoch;

namespace {

// Used when a counter runs out: wrapping round would let a stale number match a current one.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Starts at 1, so 0 is never handed out as an id.
std::atomic<std::uint64_t> g_next_id{1};

// Walks the chain from its innermost node: a closed node, or a node bound to another thread before
// the first borrowed node, makes the chain inactive.
bool chain_active(const WorkEpoch* node, bool skip) {
  const auto self = std::this_thread::get_id();
  for (; node != nullptr; node = node->parent.get()) {
    if (!node->open.load(std::memory_order_acquire)) return false;
    if (!skip && node->thread != self) return false;
    // The exemption begins with the next node. If work A on thread 1 is borrowed by B on thread 2
    // and C is nested in B, a call on thread 2 matches C and B by thread, while A needs only to be
    // open.
    skip = skip || node->borrowed;
  }
  // A null chain also arrives here, so a root lease counts as active on whatever thread uses it.
  return true;
}

// Goes on to the end of the chain and overwrites as it goes, so the outermost stop wins: with X on
// the inner node and Y on its parent, the answer is Y.
std::optional<ProgramStop> check_from(const WorkEpoch* node) {
  std::optional<ProgramStop> found;
  for (; node != nullptr; node = node->parent.get()) {
    if (!node->stopped.load(std::memory_order_acquire)) continue;
    // The walk is over const nodes but the mutex has to be locked, hence the cast.
    std::lock_guard lock(const_cast<WorkEpoch*>(node)->mu);
    if (node->stop) found = node->stop;
  }
  return found;
}

}  // namespace

std::string_view to_string(ExecutionLeaseError e) noexcept {
  switch (e) {
    case ExecutionLeaseError::AlreadyLeased:
      return "AlreadyLeased";
    case ExecutionLeaseError::OtherOwner:
      return "OtherOwner";
    case ExecutionLeaseError::Superseded:
      return "Superseded";
    case ExecutionLeaseError::OwnerDropped:
      return "OwnerDropped";
    case ExecutionLeaseError::Inactive:
      return "Inactive";
  }
  return "Inactive";
}

// A failed exchange reloads v, so the limit is tested again on the fresh value. Relaxed order is
// enough because only uniqueness matters.
std::uint64_t next_execution_id() {
  std::uint64_t v = g_next_id.load(std::memory_order_relaxed);
  for (;;) {
    if (v == std::numeric_limits<std::uint64_t>::max()) fatal("execution identity space exhausted");
    if (g_next_id.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) return v;
  }
}

// ---- SourceStopHandle ----

std::optional<ProgramStop> SourceStopHandle::check_chain() const { return check_from(node_.get()); }

// Marks this node and its ancestors as stopped and returns the reason in force. A reason already
// in the chain replaces the one passed in: if the parent was stopped with A, stop(B) on the child
// stores A in the child and returns A.
ProgramStop SourceStopHandle::stop(ProgramStop reason) const {
  if (node_->parent || node_->stopped.load(std::memory_order_acquire)) {
    if (auto found = check_chain()) reason = *found;
  }
  for (WorkEpoch* node = node_.get(); node != nullptr; node = node->parent.get()) {
    {
      std::lock_guard lock(node->mu);
      // An earlier reason is kept, even if another thread stored it after the check above.
      if (!node->stop) node->stop = reason;
    }
    node->stopped.store(true, std::memory_order_release);
  }
  // Read again because a concurrent stop may have got its reason in first; the caller gets what
  // the chain really holds.
  if (auto found = check_chain()) return *found;
  return reason;
}

// ---- ExecutionOwner ----

ExecutionOwner::ExecutionOwner() : id_(next_execution_id()), state_(std::make_shared<State>()) {}

ExecutionOwner::~ExecutionOwner() {
  // A moved-from owner has no state. Otherwise surviving leases now fail with OwnerDropped.
  if (state_) state_->alive.store(false, std::memory_order_release);
}

ExecutionOwner::ExecutionOwner(ExecutionOwner&& other) noexcept
    : authority_(std::move(other.authority_)),
      cache_revision_(other.cache_revision_),
      id_(other.id_),
      generation_(other.generation_),
      state_(std::move(other.state_)) {}

ExecutionOwner& ExecutionOwner::operator=(ExecutionOwner&& other) noexcept {
  if (this != &other) {
    // Leases on the replaced state must fail as if this owner had been destroyed.
    if (state_) state_->alive.store(false, std::memory_order_release);
    authority_ = std::move(other.authority_);
    cache_revision_ = other.cache_revision_;
    id_ = other.id_;
    generation_ = other.generation_;
    state_ = std::move(other.state_);
  }
  return *this;
}

// Makes leases taken under the previous generation fail as Superseded.
void ExecutionOwner::changed() {
  if (generation_ == std::numeric_limits<std::uint64_t>::max()) fatal("execution generation space exhausted");
  ++generation_;
  if (state_) state_->generation.store(generation_, std::memory_order_release);
}

void ExecutionOwner::cache_changed() {
  if (cache_revision_ == std::numeric_limits<std::uint64_t>::max()) {
    fatal("execution cache revision space exhausted");
  }
  ++cache_revision_;
  // Before the first lease nothing is published; published_authority then reads the owner's own
  // members.
  if (state_ && state_->activated.load(std::memory_order_acquire)) {
    std::lock_guard lock(state_->authority_mu);
    state_->authority = authority_;
    state_->revision = cache_revision_;
  }
}

std::pair<std::weak_ptr<SourceBundle>, std::uint64_t> ExecutionOwner::published_authority() const {
  if (!state_ || !state_->activated.load(std::memory_order_acquire)) return {authority_, cache_revision_};
  std::lock_guard lock(state_->authority_mu);
  return {state_->authority, state_->revision};
}

std::expected<ExecutionLease, ExecutionLeaseError> ExecutionOwner::try_lease() const {
  const std::uint64_t lease_id = next_execution_id();
  // The exchange lets exactly one caller do the first publication; later changes arrive through
  // cache_changed.
  if (!state_->activated.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lock(state_->authority_mu);
    state_->authority = authority_;
    state_->revision = cache_revision_;
  }
  bool expected = false;
  // Succeeds only from false to true, so a second root lease is refused until the first is
  // released.
  if (!state_->leased.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::unexpected(ExecutionLeaseError::AlreadyLeased);
  }
  ExecutionLease lease;
  lease.state_ = state_;
  lease.owner_id_ = id_;
  lease.generation_ = generation_;
  lease.lease_id_ = lease_id;
  return lease;
}

// An empty optional means there is no source to borrow from; an error means a source was found but
// its chain is closed, its owner dropped or the root lease gone.
std::expected<std::optional<ExecutionLease>, ExecutionLeaseError> ExecutionOwner::try_source_borrow_lease() const {
  if (!state_ || !state_->activated.load(std::memory_order_acquire)) return std::optional<ExecutionLease>{};
  std::optional<execution_detail::ActiveSource> last;
  {
    std::lock_guard lock(state_->sources_mu);
    if (!state_->sources.empty()) last = state_->sources.back().second;
  }
  if (!last) return std::optional<ExecutionLease>{};
  std::shared_ptr<WorkEpoch> epoch = last->epoch.lock();
  if (!epoch) return std::optional<ExecutionLease>{};
  // Checks openness but not threads, so the caller may be on another thread than the source.
  for (const WorkEpoch* node = epoch.get(); node != nullptr; node = node->parent.get()) {
    if (!node->open.load(std::memory_order_acquire)) return std::unexpected(ExecutionLeaseError::Inactive);
  }
  if (!state_->alive.load(std::memory_order_acquire)) return std::unexpected(ExecutionLeaseError::OwnerDropped);
  if (!state_->leased.load(std::memory_order_acquire)) return std::unexpected(ExecutionLeaseError::Inactive);
  ExecutionLease lease;
  lease.lease_id_ = next_execution_id();
  lease.state_ = state_;
  lease.owner_id_ = id_;
  lease.generation_ = generation_;
  // Having a chain also keeps release() from clearing the root lease's flag.
  lease.chain_ = std::move(epoch);
  lease.resources_ = std::move(last->resources);
  lease.borrowed_ = true;
  return std::optional<ExecutionLease>(std::move(lease));
}

// ---- ExecutionLease ----

ExecutionLease::ExecutionLease(ExecutionLease&& other) noexcept
    : state_(std::move(other.state_)),
      owner_id_(other.owner_id_),
      generation_(other.generation_),
      lease_id_(other.lease_id_),
      chain_(std::move(other.chain_)),
      resources_(std::move(other.resources_)),
      borrowed_(other.borrowed_) {
  // Without a state the source's destructor does nothing, so the leased flag stays with the new
  // lease.
  other.state_.reset();
}

ExecutionLease& ExecutionLease::operator=(ExecutionLease&& other) noexcept {
  if (this != &other) {
    // The lease held so far is given up first, or its owner could not be leased again.
    release();
    state_ = std::move(other.state_);
    other.state_.reset();
    owner_id_ = other.owner_id_;
    generation_ = other.generation_;
    lease_id_ = other.lease_id_;
    chain_ = std::move(other.chain_);
    resources_ = std::move(other.resources_);
    borrowed_ = other.borrowed_;
  }
  return *this;
}

ExecutionLease::~ExecutionLease() { release(); }

// Only a lease without a chain frees the owner. Dropping state_ makes a second call harmless.
void ExecutionLease::release() noexcept {
  if (state_ && !chain_) state_->leased.store(false, std::memory_order_release);
  state_.reset();
}

std::expected<void, ExecutionLeaseError> ExecutionLease::validate(std::uint64_t owner_id,
                                                                  std::uint64_t generation) const {
  if (!chain_active(chain_.get(), borrowed_)) return std::unexpected(ExecutionLeaseError::Inactive);
  if (!state_ || !state_->alive.load(std::memory_order_acquire)) {
    return std::unexpected(ExecutionLeaseError::OwnerDropped);
  }
  if (owner_id != owner_id_) return std::unexpected(ExecutionLeaseError::OtherOwner);
  if (generation != generation_) return std::unexpected(ExecutionLeaseError::Superseded);
  // With a lease at generation 5 and the owner now at 6, passing 5 fails here and passing 6 fails
  // on the test above.
  if (state_->generation.load(std::memory_order_acquire) != generation) {
    return std::unexpected(ExecutionLeaseError::Superseded);
  }
  return {};
}

std::expected<ExecutionWork, ExecutionLeaseError> ExecutionLease::begin_synchronous_work(std::uint64_t owner_id,
                                                                                       std::uint64_t generation) {
  if (auto ok = validate(owner_id, generation); !ok) return std::unexpected(ok.error());
  // The work refers back to this lease, which must stay in place until the work ends.
  return ExecutionWork(*this);
}

std::expected<std::optional<SourceStopHandle>, ExecutionLeaseError> ExecutionLease::source_stop_handle() const {
  // A root lease has no enclosing work to stop, which is not an error.
  if (!chain_) return std::optional<SourceStopHandle>{};
  if (!chain_active(chain_.get(), borrowed_)) return std::unexpected(ExecutionLeaseError::Inactive);
  return std::optional<SourceStopHandle>(SourceStopHandle(chain_));
}

std::expected<std::optional<SourceResourceContext>, ExecutionLeaseError> ExecutionLease::source_resource_context()
    const {
  if (!chain_active(chain_.get(), borrowed_)) return std::unexpected(ExecutionLeaseError::Inactive);
  return resources_;
}

// ---- ExecutionChildCapability ----

std::expected<ExecutionLease, ExecutionLeaseError> ExecutionChildCapability::try_lease(
    std::uint64_t owner_id, std::uint64_t generation) const {
  // The thread test starts with the capability's own epoch, so it has to be used on the thread
  // that created that epoch.
  if (!chain_active(epoch_.get(), false)) return std::unexpected(ExecutionLeaseError::Inactive);
  if (!state_ || !state_->alive.load(std::memory_order_acquire)) {
    return std::unexpected(ExecutionLeaseError::OwnerDropped);
  }
  if (owner_id != owner_id_) return std::unexpected(ExecutionLeaseError::OtherOwner);
  // The capability stores no generation, so the caller's number is compared with the current one.
  if (state_->generation.load(std::memory_order_acquire) != generation) {
    return std::unexpected(ExecutionLeaseError::Superseded);
  }
  ExecutionLease lease;
  lease.lease_id_ = next_execution_id();
  lease.state_ = state_;
  lease.owner_id_ = owner_id;
  lease.generation_ = generation;
  // Ties the lease to the parent work: once that closes, validate reports Inactive.
  lease.chain_ = epoch_;
  return lease;
}

// ---- ExecutionSourceScope ----

ExecutionSourceScope::ExecutionSourceScope(ExecutionSourceScope&& other) noexcept
    : state_(std::move(other.state_)), epoch_(std::move(other.epoch_)), scope_id_(other.scope_id_) {
  other.state_.reset();
}

ExecutionSourceScope& ExecutionSourceScope::operator=(ExecutionSourceScope&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    other.state_.reset();
    epoch_ = std::move(other.epoch_);
    scope_id_ = other.scope_id_;
  }
  return *this;
}

ExecutionSourceScope::~ExecutionSourceScope() { release(); }

void ExecutionSourceScope::release() noexcept {
  if (!state_) return;
  std::optional<execution_detail::ActiveSource> removed;
  {
    std::lock_guard lock(state_->sources_mu);
    auto& sources = state_->sources;
    // Searches from the newest entry backwards.
    for (auto it = sources.end(); it != sources.begin();) {
      --it;
      if (it->first == scope_id_) {
        removed = std::move(it->second);
        sources.erase(it);
        break;
      }
    }
  }
  removed.reset();  // released outside the lock
  state_.reset();
  epoch_.reset();
}

// ---- ExecutionWork ----

ExecutionWork::ExecutionWork(ExecutionWork&& other) noexcept
    : lease_(other.lease_), epoch_(std::move(other.epoch_)) {
  other.lease_ = nullptr;
}

ExecutionWork::~ExecutionWork() { close(); }

void ExecutionWork::close() noexcept {
  if (epoch_) {
    // Capabilities, handles and nested leases may still hold the epoch, so it is flagged as closed
    // instead of relying on its destruction.
    epoch_->open.store(false, std::memory_order_release);
    epoch_.reset();
  }
}

// Creates the epoch on first need and binds it to the calling thread; work that never delegates
// allocates none.
void ExecutionWork::ensure_epoch() {
  if (epoch_) return;
  auto epoch = std::make_shared<WorkEpoch>();
  epoch->parent = lease_->chain_;
  epoch->thread = std::this_thread::get_id();
  epoch->borrowed = lease_->borrowed_;
  epoch_ = std::move(epoch);
}

ExecutionChildCapability ExecutionWork::child_capability() {
  ensure_epoch();
  ExecutionChildCapability cap;
  cap.epoch_ = epoch_;
  cap.state_ = lease_->state_;
  cap.owner_id_ = lease_->owner_id_;
  return cap;
}

ExecutionSourceScope ExecutionWork::source_borrow_scope_with_resources(
    std::optional<SourceResourceContext> resources) {
  ensure_epoch();
  ExecutionSourceScope scope;
  scope.scope_id_ = next_execution_id();
  scope.state_ = lease_->state_;
  scope.epoch_ = epoch_;
  {
    std::lock_guard lock(lease_->state_->sources_mu);
    // The entry holds the epoch weakly while the returned scope holds it strongly.
    lease_->state_->sources.emplace_back(scope.scope_id_,
                                          execution_detail::ActiveSource{epoch_, std::move(resources)});
  }
  return scope;
}

// Unlike validate, this does not compare the lease's own generation, so the owner may have changed
// during the work. With a lease at 5 and the owner now at 6, commit with 6 succeeds and moves the
// lease to 6, while 5 gives Superseded.
std::expected<void, ExecutionLeaseError> ExecutionWork::commit(std::uint64_t owner_id, std::uint64_t generation) && {
  std::expected<void, ExecutionLeaseError> result;
  ExecutionLease& lease = *lease_;
  if (!chain_active(lease.chain_.get(), lease.borrowed_)) {
    result = std::unexpected(ExecutionLeaseError::Inactive);
  } else if (!lease.state_ || !lease.state_->alive.load(std::memory_order_acquire)) {
    result = std::unexpected(ExecutionLeaseError::OwnerDropped);
  } else if (owner_id != lease.owner_id_) {
    result = std::unexpected(ExecutionLeaseError::OtherOwner);
  } else if (lease.state_->generation.load(std::memory_order_acquire) != generation) {
    result = std::unexpected(ExecutionLeaseError::Superseded);
  } else {
    lease.owner_id_ = owner_id;
    lease.generation_ = generation;
  }
  // The work ends whether or not the commit succeeded.
  close();
  return result;
}

}  // namespace korvo::core
