// Execution accounts, budgets and cooperative stops of geometry work.
//
// Three ambient channels, held per thread, decide whether work may go on: the installed execution
// account (counts resources against optional limits), the installed source stop handle (a stop
// reaches the current execution and every execution above it) and the terminal latch (keeps the
// first stop seen inside a terminal scope). Work charges before it copies or allocates much
// (`charge`, `storage::reserve_headers`, `mesh::clone_mesh`, `mesh::merge_mesh`) and polls in long
// loops (`check_current`, `is_stopped`). A refusal becomes a `ProgramStop` recorded in every
// channel (`stop`), so every later poll of the same execution sees the same, first stop.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "korvo/core/execution.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::resource {

using core::Dimension;
using core::ProgramStop;
using core::RefusalReason;
using core::ResourceFailure;

// Amounts in dimension order: work, copy bytes, output bytes, occurrences, live bytes.
struct ResourceRequest {
  std::uint64_t work = 0;
  std::uint64_t copy_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t occurrences = 0;
  std::uint64_t live_bytes = 0;

  [[nodiscard]] std::array<std::uint64_t, 5> amounts() const noexcept {
    return {work, copy_bytes, output_bytes, occurrences, live_bytes};
  }
};

// Optional limit per counted dimension (absent: unlimited).
using Limits = std::array<std::optional<std::uint64_t>, 5>;

// A shared count of used bytes that several accounts charge.
class Pool {
 public:
  void add(std::uint64_t bytes);
  void release(std::uint64_t bytes);  // saturates at zero
  [[nodiscard]] std::uint64_t used() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
};

// The shared record behind an account. It is also what a source context carries between
// executions, behind the core's allocation-account interface.
class AccountRecord final : public core::AllocationAccount {
 public:
  static constexpr std::string_view kKind = "korvo.geometry.execution_account";

  AccountRecord(Limits limits, std::shared_ptr<Pool> pool, std::uint64_t pool_charge);
  ~AccountRecord() override;
  AccountRecord(const AccountRecord&) = delete;
  AccountRecord& operator=(const AccountRecord&) = delete;

  [[nodiscard]] std::string_view kind() const noexcept override { return kKind; }

  // Under the lock: a set cancelled flag records the cancellation stop when nothing is recorded;
  // the recorded stop, if any.
  [[nodiscard]] std::optional<ProgramStop> recorded_or_cancelled();
  // Under the lock: records s when nothing is recorded; the recorded stop.
  ProgramStop record(const ProgramStop& s);
  // Under the lock: admits the whole request or refuses it (recording the refusal). The refusal
  // has not been through `stop` yet.
  [[nodiscard]] std::optional<ProgramStop> admit(const ResourceRequest& request);
  // Under the lock: used live bytes decrease by n, saturating at zero.
  void give_back_live(std::uint64_t n) noexcept;
  void cancel();
  [[nodiscard]] std::array<std::uint64_t, 5> used();
  [[nodiscard]] std::optional<ProgramStop> recorded();

 private:
  const Limits limits_;
  std::mutex mutex_;
  std::array<std::uint64_t, 5> used_{};
  std::optional<ProgramStop> recorded_;
  const std::shared_ptr<Pool> pool_;
  const std::uint64_t pool_charge_;
  bool cancelled_ = false;
};

class ExecutionAccount;

// Live bytes held against an account; ending the reservation gives them back. Work, copy bytes,
// output bytes and occurrences are never given back.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  [[nodiscard]] std::uint64_t live_bytes() const noexcept { return live_bytes_; }
  [[nodiscard]] bool empty() const noexcept { return !account_; }
  // Gives the live bytes back now.
  void release() noexcept;
  // Ends the reservation without giving its bytes back: they stay charged for the account's life.
  void keep_charged() noexcept;

 private:
  friend class ExecutionAccount;
  Reservation(std::shared_ptr<AccountRecord> account, std::uint64_t live_bytes)
      : account_(std::move(account)), live_bytes_(live_bytes) {}
  std::shared_ptr<AccountRecord> account_;
  std::uint64_t live_bytes_ = 0;
};

class Restore;

// A per-source resource account. Copies share the record; an account without a record is
// unlimited and records nothing.
class ExecutionAccount {
 public:
  ExecutionAccount() = default;  // unlimited, no record
  [[nodiscard]] static ExecutionAccount with_limits(Limits limits, std::shared_ptr<Pool> pool = nullptr,
                                                    std::uint64_t pool_charge = 0);

  [[nodiscard]] bool has_record() const noexcept { return static_cast<bool>(inner_); }
  [[nodiscard]] const std::shared_ptr<AccountRecord>& record() const noexcept { return inner_; }

  // Admits the request dimension by dimension or refuses it; a refusal is recorded once and
  // returned through `stop`.
  [[nodiscard]] std::expected<Reservation, ProgramStop> prepare(const ResourceRequest& request) const;
  // Installs a copy of this account on the thread until the guard ends.
  [[nodiscard]] Restore source_scope() const;

  // Marks the account cancelled: the next charge or poll records the cancellation stop.
  void cancel() const;
  [[nodiscard]] std::array<std::uint64_t, 5> used() const;
  [[nodiscard]] std::optional<ProgramStop> recorded_stop() const;

 private:
  explicit ExecutionAccount(std::shared_ptr<AccountRecord> inner) : inner_(std::move(inner)) {}
  friend std::expected<ExecutionAccount, ProgramStop> account_from_source_context(
      const core::SourceResourceContext& context);
  std::shared_ptr<AccountRecord> inner_;
};

namespace detail {
enum class TerminalState : std::uint8_t { None, Open, Latched };
struct Terminal {
  TerminalState state = TerminalState::None;
  std::optional<ProgramStop> latched;
};
}  // namespace detail

// Puts back what a scope replaced on this thread. Guards must end in the reverse order of their
// creation; each restores exactly what it found.
class Restore {
 public:
  Restore(Restore&& other) noexcept;
  Restore& operator=(Restore&&) = delete;
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore();

 private:
  friend class ExecutionAccount;
  friend Restore with_source_stop(core::SourceStopHandle handle);
  friend Restore detach_ambient();
  Restore() = default;
  bool active_ = false;
  std::optional<std::optional<ExecutionAccount>> account_;
  std::optional<std::optional<core::SourceStopHandle>> handle_;
  std::optional<detail::Terminal> terminal_;
};

// The guard of a terminal scope; ending it closes the scope and drops any latched stop.
class TerminalScope {
 public:
  TerminalScope(TerminalScope&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  TerminalScope& operator=(TerminalScope&&) = delete;
  TerminalScope(const TerminalScope&) = delete;
  TerminalScope& operator=(const TerminalScope&) = delete;
  ~TerminalScope();

 private:
  friend std::optional<TerminalScope> terminal_scope();
  TerminalScope() = default;
  bool active_ = true;
};

// Polls the thread's channels; charges nothing.
[[nodiscard]] std::optional<ProgramStop> check_current();
[[nodiscard]] bool check_active_stop();
// Same answer as `check_active_stop`, with less work when nothing can hold a stop.
[[nodiscard]] bool is_stopped();
// An account (with or without record) is installed.
[[nodiscard]] bool is_active();
[[nodiscard]] bool ambient_scope_active();
// The terminal latch's stop, if a terminal scope is open and latched one (the thread's last stop
// status).
[[nodiscard]] std::optional<ProgramStop> latched_stop();
// The installed source stop handle, if any.
[[nodiscard]] const core::SourceStopHandle* installed_source_stop();

// A guard when this call opened the scope, else none (a scope was open already).
[[nodiscard]] std::optional<TerminalScope> terminal_scope();

// Charges the installed account (an empty reservation with none installed).
[[nodiscard]] std::expected<Reservation, ProgramStop> charge(const ResourceRequest& request);

// Records s in every channel and returns the stop in force (the first one wins).
ProgramStop stop(ProgramStop s);

// Installs the handle and opens a fresh terminal scope until the guard ends.
[[nodiscard]] Restore with_source_stop(core::SourceStopHandle handle);

// Takes every ambient channel off the thread until the guard ends.
[[nodiscard]] Restore detach_ambient();

// Runs work with no ambient state on this thread, then puts it back (also on unwinding).
template <class F>
decltype(auto) detached(F&& work) {
  Restore guard = detach_ambient();
  return std::forward<F>(work)();
}

// A context carrying the installed account's record, if one is installed.
[[nodiscard]] std::optional<core::SourceResourceContext> current_source_context();
// The account of a context made by `current_source_context`; any other kind of account is refused
// (Coverage, UnsupportedCoverage). A context without an account gives an unlimited account.
[[nodiscard]] std::expected<ExecutionAccount, ProgramStop> account_from_source_context(
    const core::SourceResourceContext& context);

// The stops of the accounted operations, already passed through `stop`.
[[nodiscard]] ProgramStop overflow_stop();
[[nodiscard]] ProgramStop allocation_stop();

// Folds the ambient stop into a result: with a stop in force the result is dropped (value or error
// alike) and the ResourceStop error of that stop returned, so that nothing computed after a stop is
// passed on as valid. A ResourceStop error of r is recorded in the channels first.
template <class T>
[[nodiscard]] std::expected<T, Error> observe(std::expected<T, Error> r) {
  if (!r.has_value()) {
    if (const ProgramStop* s = r.error().stop()) (void)stop(*s);
  }
  if (auto current = check_current()) return std::unexpected(Error(std::move(*current)));
  return r;
}

namespace storage {

// Makes room for `additional` more records, growing to exactly the needed size and charging the
// copy and the live bytes. The reservation lives as long as the array.
template <class T>
[[nodiscard]] std::expected<Reservation, ProgramStop> reserve_headers(std::vector<T>& array, std::size_t additional) {
  if (auto s = check_current()) return std::unexpected(*s);
  if (!is_active()) return Reservation{};
  const std::uint64_t len = array.size();
  const std::uint64_t cap = array.capacity();
  constexpr std::uint64_t kSize = sizeof(T);
  std::uint64_t target = 0;
  std::uint64_t target_bytes = 0;
  if (__builtin_add_overflow(len, std::uint64_t{additional}, &target) ||
      __builtin_mul_overflow(target, kSize, &target_bytes) || target_bytes > (std::uint64_t{1} << 63) - 1) {
    return std::unexpected(overflow_stop());
  }
  const bool grows = cap < target;
  ResourceRequest request;
  request.work = additional;
  if (grows && __builtin_add_overflow(request.work, len, &request.work)) return std::unexpected(overflow_stop());
  request.copy_bytes = grows ? len * kSize : 0;  // len * size <= target_bytes, no overflow
  request.live_bytes = grows ? target_bytes : 0;
  auto reservation = charge(request);
  if (!reservation) return reservation;
  if (additional > cap - len) {
    try {
      array.reserve(static_cast<std::size_t>(target));
    } catch (const std::bad_alloc&) {
      reservation->release();
      return std::unexpected(allocation_stop());
    } catch (const std::length_error&) {
      reservation->release();
      return std::unexpected(allocation_stop());
    }
  }
  return reservation;
}

}  // namespace storage

namespace mesh {

// A failed allocation while preparing a replacement array.
struct AllocationFailure {};

// Nothing needed (the capacity already holds length + n), or a new array of capacity exactly
// length + n holding the current elements.
template <class T>
[[nodiscard]] std::expected<std::optional<std::vector<T>>, AllocationFailure> replacement(const std::vector<T>& array,
                                                                                          std::size_t additional) {
  if (array.capacity() - array.size() >= additional) return std::optional<std::vector<T>>{};
  try {
    std::vector<T> out;
    out.reserve(array.size() + additional);
    out.assign(array.begin(), array.end());
    return std::optional<std::vector<T>>(std::move(out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(AllocationFailure{});
  } catch (const std::length_error&) {
    return std::unexpected(AllocationFailure{});
  }
}

// An accounted deep copy of a mesh: charged as work = bytes / 4 and as copy, output and live bytes.
[[nodiscard]] std::expected<std::pair<Mesh, Reservation>, ProgramStop> clone_mesh(const Mesh& mesh);

// Merges source into destination after charging what the merge copies, produces and keeps live;
// arrays that must grow are replaced by arrays of exactly the combined length. On any refusal the
// destination is unchanged.
[[nodiscard]] std::expected<Reservation, ProgramStop> merge_mesh(Mesh& destination, const Mesh& source);

}  // namespace mesh

}  // namespace korvo::geometry::resource
