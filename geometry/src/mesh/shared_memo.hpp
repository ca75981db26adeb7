// Recent results of costly mesh steps, kept once for the whole process.
//
// A representation placed by many products reaches the weld and the thin-triangle cleanup once per
// product with the same arrays, bit for bit. Each thread used to keep its own recent results, so at
// eight threads the same representation was held eight times over, at the moment the run's meshes
// are all alive. One memo shared by every thread holds it once; a hit is still exactly what the step
// would give (the steps are functions of the input bits alone), so what a thread finds there cannot
// change its result, whichever thread put it there.
//
// Entries are immutable once kept (an entry that fills something in later guards it itself) and are
// handed out by shared pointer: eviction by one thread never frees an entry another thread is
// reading. Lookups compare a cheap fingerprint under the lock and the full bits outside it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvo::geometry::detail {

// Folds the length and a sample of an array's words (at most 9, evenly spaced, the last one
// included) into `h`. Equal arrays give equal fingerprints; the converse is checked bit for bit, so
// the sample is small: it only has to tell most different inputs of one length apart cheaply.
template <class T>
[[nodiscard]] std::uint64_t fingerprint_fold(std::uint64_t h, std::span<const T> values) noexcept {
  static_assert(sizeof(T) == 4);
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  h = (h ^ values.size()) * kOdd;
  if (values.empty()) return h ^ (h >> 29);
  const std::size_t step = std::max<std::size_t>(1, values.size() / 8);
  for (std::size_t i = 0; i < values.size(); i += step) {
    std::uint32_t w = 0;
    std::memcpy(&w, &values[i], 4);
    h = (h ^ w) * kOdd;
  }
  std::uint32_t last = 0;
  std::memcpy(&last, &values.back(), 4);
  h = (h ^ last) * kOdd;
  return h ^ (h >> 29);
}

// While one lives, this thread neither finds nor keeps anything in the shared memos: it computes
// every result afresh, as a process that never ran the step before would. For checking a kept
// result against a fresh one.
class ScopedMemoBypass {
 public:
  ScopedMemoBypass() noexcept : was_(active()) { active() = true; }
  ~ScopedMemoBypass() { active() = was_; }
  ScopedMemoBypass(const ScopedMemoBypass&) = delete;
  ScopedMemoBypass& operator=(const ScopedMemoBypass&) = delete;
  [[nodiscard]] static bool on() noexcept { return active(); }

 private:
  static bool& active() noexcept {
    thread_local bool bypass = false;
    return bypass;
  }
  bool was_;
};

// How many lean scopes (see mesh_memo.hpp) live now; while any does, each memo keeps one entry in
// all rather than its own number per thread.
[[nodiscard]] std::atomic<std::size_t>& lean_memo_scopes() noexcept;

// Bounded by entries and bytes; the oldest entry makes room. The entry bound grows with the threads
// that have used the memo (`per_thread` each), so that a thread's recent entries are not pushed out
// by the others' before it comes back to them; under a lean scope it is one entry, whatever the
// threads. The byte bound is the process's, whatever the threads.
template <class Entry>
class SharedMemo {
 public:
  SharedMemo(std::size_t per_thread, std::size_t max_bytes) : per_thread_(per_thread), max_bytes_(max_bytes) {}

  // The kept entry with this fingerprint for which `same(entry)` holds, or none.
  template <class Same>
  [[nodiscard]] std::shared_ptr<const Entry> find(std::uint64_t fingerprint, Same&& same) {
    if (ScopedMemoBypass::on()) return nullptr;
    std::array<std::shared_ptr<const Entry>, kCandidates> candidates;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      note_user();
      for (const Slot& s : slots_) {
        if (s.fingerprint == fingerprint && n < kCandidates) candidates[n++] = s.entry;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (same(*candidates[i])) return std::move(candidates[i]);
    }
    return nullptr;
  }

  // Keeps `entry` (of `bytes` bytes) and hands it back (unkept under a bypass); when another thread
  // kept an equal one in the meantime that one is handed back instead and `entry` is dropped, so the
  // memo never holds the same input twice.
  template <class Same>
  std::shared_ptr<const Entry> keep(std::shared_ptr<const Entry> entry, std::uint64_t fingerprint, std::size_t bytes,
                                    Same&& same) {
    if (ScopedMemoBypass::on()) return entry;
    std::lock_guard lock(mutex_);
    for (const Slot& s : slots_) {
      if (s.fingerprint == fingerprint && same(*s.entry)) return s.entry;
    }
    const bool lean = lean_memo_scopes().load(std::memory_order_relaxed) != 0;
    const std::size_t cap = lean ? 1 : per_thread_ * std::max<std::size_t>(1, users_);
    while (!slots_.empty() && (slots_.size() >= cap || bytes_ + bytes > max_bytes_)) {
      bytes_ -= slots_.front().bytes;
      slots_.erase(slots_.begin());
    }
    bytes_ += bytes;
    slots_.push_back(Slot{fingerprint, bytes, entry});
    return entry;
  }

  // Bytes of the entries kept now (not of evicted ones still in use).
  [[nodiscard]] std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  static constexpr std::size_t kCandidates = 4;
  static constexpr std::size_t kMaxUsers = 64;

  struct Slot {
    std::uint64_t fingerprint;
    std::size_t bytes;
    std::shared_ptr<const Entry> entry;
  };

  // Counts each thread once per memo; called with the lock held.
  void note_user() {
    thread_local const SharedMemo* seen = nullptr;
    if (seen == this) return;
    seen = this;
    if (users_ < kMaxUsers) ++users_;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;  // oldest first
  std::size_t bytes_ = 0;
  std::size_t users_ = 0;
  const std::size_t per_thread_;
  const std::size_t max_bytes_;
};

}  // namespace korvo::geometry::detail
