// IdMap: an open-addressing hash map keyed by a 32-bit entity id. Keys and values live in two
// parallel arrays (linear probing, load at most 3/4); the key 0xFFFFFFFF marks an empty slot, so an
// entry with that id is kept aside. Entries are never removed one by one (the engine's id maps only
// grow).
//
// Ids come from the file, so a crafted file can choose them: with a fixed hash, ids chosen to share
// their home slots make every insert and lookup walk one long run of the table. Slots are therefore
// chosen by a hash mixed with a seed drawn once per process, which such ids cannot aim at. The
// table's order thus differs from run to run; for_each visits entries in ascending id order so that
// nothing built from a map depends on it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvo::core {

// FxHash of a 32-bit key: rotate-left-64(id * 0xF1357AEA2E62A9C5, 26).
[[nodiscard]] constexpr std::uint64_t fx_hash_u32(std::uint32_t id) noexcept {
  return std::rotl(static_cast<std::uint64_t>(id) * 0xF1357AEA2E62A9C5ULL, 26);
}

// The per-process seed of the id maps' hash (never 0).
[[nodiscard]] std::uint64_t id_map_seed() noexcept;

// The id maps' slot hash: the key mixed with the process's seed, every bit of the result depending
// on every bit of the key.
[[nodiscard]] inline std::uint64_t seeded_id_hash(std::uint32_t id, std::uint64_t seed) noexcept {
  std::uint64_t x = (static_cast<std::uint64_t>(id) ^ seed) * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

template <class V>
class IdMap {
 public:
  IdMap() = default;
  explicit IdMap(std::size_t expected) { reserve(expected); }
  IdMap(const IdMap& other) { *this = other; }
  IdMap(IdMap&& other) noexcept { swap(other); }
  IdMap& operator=(const IdMap& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.size());
    other.for_each_unordered([&](std::uint32_t k, const V& v) { insert_or_assign(k, v); });
    return *this;
  }
  IdMap& operator=(IdMap&& other) noexcept {
    if (this != &other) {
      IdMap tmp(std::move(other));
      swap(tmp);
    }
    return *this;
  }
  ~IdMap() { release(); }

  void swap(IdMap& other) noexcept {
    std::swap(keys_, other.keys_);
    std::swap(values_, other.values_);
    std::swap(capacity_, other.capacity_);
    std::swap(count_, other.count_);
    std::swap(max_key_value_, other.max_key_value_);
    std::swap(seed_, other.seed_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return count_ + (max_key_value_ ? 1 : 0); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Bytes held by the table (keys and values), for memory reports.
  [[nodiscard]] std::size_t memory_bytes() const noexcept { return capacity_ * (sizeof(std::uint32_t) + sizeof(V)); }

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 / 4 < n) want *= 2;
    if (want > capacity_) rehash(want);
  }

  [[nodiscard]] const V* find(std::uint32_t key) const noexcept {
    if (key == kEmpty) return max_key_value_ ? &*max_key_value_ : nullptr;
    if (capacity_ == 0) return nullptr;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = home(key) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == key) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }
  [[nodiscard]] V* find(std::uint32_t key) noexcept {
    return const_cast<V*>(static_cast<const IdMap*>(this)->find(key));
  }
  [[nodiscard]] bool contains(std::uint32_t key) const noexcept { return find(key) != nullptr; }

  // Inserts or replaces; returns the stored value.
  V& insert_or_assign(std::uint32_t key, V value) {
    if (key == kEmpty) {
      if (max_key_value_) {
        *max_key_value_ = std::move(value);
        return *max_key_value_;
      }
      return max_key_value_.emplace(std::move(value));
    }
    if ((count_ + 1) * 4 > capacity_ * 3) rehash(capacity_ == 0 ? 16 : capacity_ * 2);
    // One probe sequence: stop at the key or at the first empty slot.
    const std::size_t mask = capacity_ - 1;
    std::size_t i = home(key) & mask;
    while (keys_[i] != kEmpty) {
      if (keys_[i] == key) {
        values_[i] = std::move(value);
        return values_[i];
      }
      i = (i + 1) & mask;
    }
    keys_[i] = key;
    ::new (static_cast<void*>(&values_[i])) V(std::move(value));
    ++count_;
    return values_[i];
  }

  // Inserts the (key, value) pairs that `key_value` makes of the entries of `runs`, taken in run
  // order, exactly as insert_or_assign of each in turn would leave the map (a later pair of a
  // repeated key wins). `parallel_for(count, task)` runs task(0) .. task(count - 1), possibly at the
  // same time, and returns when all are done: the table is cut into `parts` slot ranges that are
  // filled side by side, each by the pairs whose home slot lies in it; a probe that runs past the end
  // of its range is finished afterwards on the calling thread, in order.
  template <class Run, class KeyValue, class ParallelFor>
  void insert_runs(std::span<const Run> runs, const KeyValue& key_value, std::size_t parts,
                   const ParallelFor& parallel_for) {
    std::size_t total = 0;
    for (const Run& run : runs) total += run.size();
    reserve(count_ + total);  // no rehash from here on
    if (parts < 2 || capacity_ < 64 * std::bit_floor(parts) || total < 4096) {
      for (const Run& run : runs) {
        for (const auto& entry : run) {
          auto [key, value] = key_value(entry);
          insert_or_assign(key, std::move(value));
        }
      }
      return;
    }
    const std::size_t mask = capacity_ - 1;
    // Both powers of two, so that the ranges [p * width, (p + 1) * width) tile the table exactly.
    parts = std::bit_floor(parts);
    const std::size_t width = capacity_ / parts;
    const auto part_of = [&](std::size_t slot) { return slot / width; };
    // 1. Each run's entries bucketed by the part of their home slot, in order; the largest key (kept
    //    aside by the map) in a bucket of its own.
    std::vector<std::vector<std::vector<std::uint32_t>>> buckets(runs.size());
    parallel_for(runs.size(), [&](std::size_t r) {
      auto& mine = buckets[r];
      mine.assign(parts + 1, {});
      const Run& run = runs[r];
      std::uint32_t j = 0;
      for (const auto& entry : run) {
        const std::uint32_t key = key_value(entry).first;
        mine[key == kEmpty ? parts : part_of(home(key) & mask)].push_back(j);
        ++j;
      }
    });
    // 2. The parts side by side.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> deferred(parts);
    std::vector<std::size_t> added(parts, 0);
    parallel_for(parts, [&](std::size_t p) {
      const std::size_t hi = width * (p + 1);
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        for (const std::uint32_t j : buckets[r][p]) {
          auto [key, value] = key_value(run[j]);
          for (std::size_t i = home(key) & mask;;) {
            if (keys_[i] == kEmpty) {
              keys_[i] = key;
              ::new (static_cast<void*>(&values_[i])) V(std::move(value));
              ++added[p];
              break;
            }
            if (keys_[i] == key) {
              values_[i] = std::move(value);
              break;
            }
            if (++i == hi) {
              deferred[p].emplace_back(static_cast<std::uint32_t>(r), j);
              break;
            }
          }
        }
      }
    });
    for (const std::size_t n : added) count_ += n;
    // 3. Probes that crossed a range's end, then the largest key: pairs of one key share a part, so
    //    each part's order is the order that matters.
    for (const auto& list : deferred) {
      for (const auto& [r, j] : list) {
        auto [key, value] = key_value(runs[r][j]);
        insert_or_assign(key, std::move(value));
      }
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      for (const std::uint32_t j : buckets[r][parts]) {
        auto [key, value] = key_value(runs[r][j]);
        insert_or_assign(key, std::move(value));
      }
    }
  }

  void clear() noexcept {
    release();
    max_key_value_.reset();
  }

  // Visits every entry in ascending id order.
  template <class F>
  void for_each(F&& f) const {
    std::vector<std::uint32_t> slots;
    slots.reserve(count_);
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (keys_[i] != kEmpty) slots.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(slots.begin(), slots.end(), [&](std::uint32_t a, std::uint32_t b) { return keys_[a] < keys_[b]; });
    for (const std::uint32_t i : slots) f(keys_[i], values_[i]);
    if (max_key_value_) f(kEmpty, *max_key_value_);
  }

  // Visits every entry in the table's own order, which differs from process to process: only for
  // uses whose outcome does not depend on the order.
  template <class F>
  void for_each_unordered(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (keys_[i] != kEmpty) f(keys_[i], values_[i]);
    }
    if (max_key_value_) f(kEmpty, *max_key_value_);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  std::size_t home(std::uint32_t key) const noexcept { return static_cast<std::size_t>(seeded_id_hash(key, seed_)); }

  std::size_t slot_for(std::uint32_t key) const noexcept {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = home(key) & mask;
    while (keys_[i] != kEmpty) i = (i + 1) & mask;
    return i;
  }

  void rehash(std::size_t new_capacity) {
    std::uint32_t* old_keys = keys_;
    V* old_values = values_;
    const std::size_t old_capacity = capacity_;
    keys_ = static_cast<std::uint32_t*>(::operator new(new_capacity * sizeof(std::uint32_t)));
    std::memset(static_cast<void*>(keys_), 0xFF, new_capacity * sizeof(std::uint32_t));
    values_ = static_cast<V*>(::operator new(new_capacity * sizeof(V), std::align_val_t{alignof(V)}));
    capacity_ = new_capacity;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old_keys[i] == kEmpty) continue;
      const std::size_t j = slot_for(old_keys[i]);
      keys_[j] = old_keys[i];
      ::new (static_cast<void*>(&values_[j])) V(std::move(old_values[i]));
      old_values[i].~V();
    }
    if (old_keys != nullptr) {
      ::operator delete(old_keys);
      ::operator delete(old_values, std::align_val_t{alignof(V)});
    }
  }

  void release() noexcept {
    if (keys_ == nullptr) return;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (keys_[i] != kEmpty) values_[i].~V();
    }
    ::operator delete(keys_);
    ::operator delete(values_, std::align_val_t{alignof(V)});
    keys_ = nullptr;
    values_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

  std::uint32_t* keys_ = nullptr;
  V* values_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::optional<V> max_key_value_;
  std::uint64_t seed_ = id_map_seed();
};

}  // namespace korvo::core
