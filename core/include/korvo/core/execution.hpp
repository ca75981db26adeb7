// Execution ownership, leases and cancellation.
//
// An object that owns caches (the entity decoder, the geometry router) embeds one ExecutionOwner.
// The owner hands the right to use those caches to one execution at a time (the primary lease),
// tells a lease holder whether the object changed since the lease was taken (the generation),
// publishes changes of its caches (the cache revision), lets an execution nest units of work
// (ExecutionWork) and lend its resources to nested code (child and borrowed leases), and lets any
// piece of that work stop the whole unit with a recorded reason that every other piece can poll
// (SourceStopHandle). Nothing here starts a thread; every operation is cheap and completes in the
// calling thread.
//
// Owner, lease and source-scope ids come from one process-wide counter that starts at 1, so no two
// are ever equal in one process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "korvo/core/resource_stop.hpp"

namespace korvo::core {

// The shared holder of one file's source; defined by its owner, opaque to execution control.
struct SourceBundle;

// An account of another component (the per-source resource account of the geometry engine) that
// execution control only shares and hands back. The owning component asks for the concrete kind to
// accept its own accounts and refuse any other.
class AllocationAccount {
 public:
  virtual ~AllocationAccount() = default;
  [[nodiscard]] virtual std::string_view kind() const noexcept = 0;
};

// Per-source resource context carried by a borrowed lease. Copying shares both objects.
struct SourceResourceContext {
  std::shared_ptr<AllocationAccount> account;     // the per-source resource account
  std::shared_ptr<AllocationAccount> allocation;  // optional second account; may be empty
};

// Verdicts of the lease operations, in this order.
enum class ExecutionLeaseError : std::uint8_t {
  AlreadyLeased,  // the owner's primary lease is taken
  OtherOwner,     // the id given is not the lease's (or capability's) owner id
  Superseded,     // the generation given is not the lease's, or no longer the owner's
  OwnerDropped,   // the owner has been destroyed
  Inactive,       // a node of the chain ended its work or belongs to another thread; for a
                  // borrowed lease also: the owner has no live primary lease
};

[[nodiscard]] std::string_view to_string(ExecutionLeaseError e) noexcept;

// Draws the next process-wide execution identity (owners, leases and scopes share the counter).
// Exhausting the 64-bit space stops the program with "execution identity space exhausted".
[[nodiscard]] std::uint64_t next_execution_id();

namespace execution_detail {
struct State;
struct WorkEpoch;
}  // namespace execution_detail

// A handle on one node of a stop chain: the node and its parents up to the root.
class SourceStopHandle {
 public:
  // The outermost stop reason recorded on the chain, or none. Takes no lock while nothing stopped.
  [[nodiscard]] std::optional<ProgramStop> check_chain() const;
  // Stops every node from this one to the root; a reason already recorded further up wins. Returns
  // the reason in force after the call.
  ProgramStop stop(ProgramStop reason) const;

 private:
  friend class ExecutionLease;
  explicit SourceStopHandle(std::shared_ptr<execution_detail::WorkEpoch> node) : node_(std::move(node)) {}
  std::shared_ptr<execution_detail::WorkEpoch> node_;
};

class ExecutionLease;
class ExecutionWork;

class ExecutionOwner {
 public:
  ExecutionOwner();
  ~ExecutionOwner();
  ExecutionOwner(ExecutionOwner&& other) noexcept;
  ExecutionOwner& operator=(ExecutionOwner&& other) noexcept;
  ExecutionOwner(const ExecutionOwner&) = delete;
  ExecutionOwner& operator=(const ExecutionOwner&) = delete;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::uint64_t cache_revision() const noexcept { return cache_revision_; }

  // The object changed: generation + 1, published to the shared state when it exists. Leases taken
  // before are refused as Superseded from now on.
  void changed();
  // The object's caches changed: cache revision + 1, published with the authority.
  void cache_changed();

  // The weak reference to the shared source cache whose data this owner's caches hold.
  [[nodiscard]] const std::weak_ptr<SourceBundle>& cache_authority() const noexcept { return authority_; }
  void set_cache_authority(std::weak_ptr<SourceBundle> authority) { authority_ = std::move(authority); }
  void clear_cache_authority() noexcept { authority_.reset(); }
  // The (authority, revision) pair last published to the shared state.
  [[nodiscard]] std::pair<std::weak_ptr<SourceBundle>, std::uint64_t> published_authority() const;

  // The primary lease, or AlreadyLeased while another primary lease of this owner lives.
  [[nodiscard]] std::expected<ExecutionLease, ExecutionLeaseError> try_lease() const;
  // A lease on the most recently registered source scope for use from another thread: none when
  // there is nothing to borrow, else the lease or a verdict (OwnerDropped, Inactive).
  [[nodiscard]] std::expected<std::optional<ExecutionLease>, ExecutionLeaseError> try_source_borrow_lease() const;

 private:
  std::weak_ptr<SourceBundle> authority_;
  std::uint64_t cache_revision_ = 0;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<execution_detail::State> state_;
};

// A right to use an owner's caches: primary (from the owner), child (from a capability) or borrowed
// (from a registered source scope, for use on another thread). Move-only; destroying a primary
// lease frees the owner for the next one.
class ExecutionLease {
 public:
  ExecutionLease(ExecutionLease&& other) noexcept;
  ExecutionLease& operator=(ExecutionLease&& other) noexcept;
  ExecutionLease(const ExecutionLease&) = delete;
  ExecutionLease& operator=(const ExecutionLease&) = delete;
  ~ExecutionLease();

  [[nodiscard]] std::uint64_t owner_id() const noexcept { return owner_id_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::uint64_t lease_id() const noexcept { return lease_id_; }
  [[nodiscard]] bool borrowed() const noexcept { return borrowed_; }
  [[nodiscard]] bool is_primary() const noexcept { return chain_ == nullptr; }

  // Valid for this owner id and generation? Checks, first failure wins: the chain (Inactive), the
  // owner alive (OwnerDropped), the id (OtherOwner), the generation (Superseded).
  [[nodiscard]] std::expected<void, ExecutionLeaseError> validate(std::uint64_t owner_id,
                                                                  std::uint64_t generation) const;
  // A unit of work under this lease, after validate.
  [[nodiscard]] std::expected<ExecutionWork, ExecutionLeaseError> begin_synchronous_work(std::uint64_t owner_id,
                                                                                       std::uint64_t generation);
  // A stop handle on the innermost node of the lease's chain; none for a lease without chain.
  [[nodiscard]] std::expected<std::optional<SourceStopHandle>, ExecutionLeaseError> source_stop_handle() const;
  // A shared copy of the lease's resources (none when it has none).
  [[nodiscard]] std::expected<std::optional<SourceResourceContext>, ExecutionLeaseError> source_resource_context()
      const;

 private:
  friend class ExecutionOwner;
  friend class ExecutionWork;
  friend class ExecutionChildCapability;
  ExecutionLease() = default;
  void release() noexcept;

  std::shared_ptr<execution_detail::State> state_;
  std::uint64_t owner_id_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t lease_id_ = 0;
  std::shared_ptr<execution_detail::WorkEpoch> chain_;
  std::optional<SourceResourceContext> resources_;
  bool borrowed_ = false;
};

// Lets code below a unit of work take child leases.
class ExecutionChildCapability {
 public:
  [[nodiscard]] std::expected<ExecutionLease, ExecutionLeaseError> try_lease(std::uint64_t owner_id,
                                                                           std::uint64_t generation) const;

 private:
  friend class ExecutionWork;
  std::shared_ptr<execution_detail::WorkEpoch> epoch_;
  std::shared_ptr<execution_detail::State> state_;
  std::uint64_t owner_id_ = 0;
};

// While it lives, its entry stays in the owner's source list (the list behaves as a stack for
// borrowing).
class ExecutionSourceScope {
 public:
  ExecutionSourceScope(ExecutionSourceScope&& other) noexcept;
  ExecutionSourceScope& operator=(ExecutionSourceScope&& other) noexcept;
  ExecutionSourceScope(const ExecutionSourceScope&) = delete;
  ExecutionSourceScope& operator=(const ExecutionSourceScope&) = delete;
  ~ExecutionSourceScope();

  [[nodiscard]] std::uint64_t scope_id() const noexcept { return scope_id_; }

 private:
  friend class ExecutionWork;
  ExecutionSourceScope() = default;
  void release() noexcept;
  std::shared_ptr<execution_detail::State> state_;
  std::shared_ptr<execution_detail::WorkEpoch> epoch_;
  std::uint64_t scope_id_ = 0;
};

// One unit of work under a lease (held by exclusive reference). Its stop-chain node is created on
// first need; commit or destruction closes it, after which every lease, capability or handle whose
// chain passes through it is Inactive.
class ExecutionWork {
 public:
  ExecutionWork(ExecutionWork&& other) noexcept;
  ExecutionWork& operator=(ExecutionWork&&) = delete;
  ExecutionWork(const ExecutionWork&) = delete;
  ExecutionWork& operator=(const ExecutionWork&) = delete;
  ~ExecutionWork();

  [[nodiscard]] ExecutionChildCapability child_capability();
  [[nodiscard]] ExecutionSourceScope source_borrow_scope_with_resources(std::optional<SourceResourceContext> resources);
  // Ends the work. On success the lease takes the given id and generation. The work's node is
  // closed whatever the result.
  [[nodiscard]] std::expected<void, ExecutionLeaseError> commit(std::uint64_t owner_id, std::uint64_t generation) &&;

 private:
  friend class ExecutionLease;
  explicit ExecutionWork(ExecutionLease& lease) : lease_(&lease) {}
  void ensure_epoch();
  void close() noexcept;

  ExecutionLease* lease_;
  std::shared_ptr<execution_detail::WorkEpoch> epoch_;
};

}  // namespace korvo::core
