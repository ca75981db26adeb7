// An open-addressing hash map with linear probing for small trivially copyable keys and values.
// Clearing keeps the storage, so per-thread scratch maps stop allocating once warm. Iteration order
// is unspecified. The hash is an instance of `Hash`, made once per map, so that it may carry a seed. Used by the mesh audits and welds.
#pragma once

#include <cstddef>
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvo/core/id_map.hpp"

namespace korvo::geometry::detail {

// The per-process seed for hashes of keys made of values from a file (coordinates): a file cannot
// aim its points at one chain of a map whose slots it cannot predict.
[[nodiscard]] inline std::uint64_t key_hash_seed() noexcept { return core::id_map_seed(); }

// 64-bit finaliser (splitmix64): spreads the bits of a key word.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The seeded hash of the keys the mesh audits and welds build from file values: grid points (words
// of a fixed array), edges named by two 32-bit corner numbers (a pair, or both packed in one word).
// One mixing step per word, so equal keys hash alike in every map that uses it.
struct SeededKeyHash {
  std::uint64_t seed = key_hash_seed();

  std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(mix64(seed ^ k)); }
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& k) const noexcept {
    return (*this)(std::uint64_t{k.first} << 32 | k.second);
  }
  template <std::integral W, std::size_t N>
  std::size_t operator()(const std::array<W, N>& k) const noexcept {
    std::uint64_t h = seed;
    for (const W w : k) h = mix64(h ^ static_cast<std::uint64_t>(w));
    return static_cast<std::size_t>(h);
  }
};

template <class K, class V, class Hash>
class FlatHashMap {
 public:
  // Room up to which `prepare` keeps an allocation that a smaller use would not need: a scratch map
  // serving meshes of alternating size then neither reallocates nor touches fresh pages each time.
  static constexpr std::size_t kKeptSlots = std::size_t{1} << 18;

  // How many entries fit before the table grows (load factor 3/4).
  [[nodiscard]] std::size_t capacity() const noexcept { return slots_ / 4 * 3; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Empties the map, keeping its storage.
  void clear() noexcept {
    if (size_ != 0) std::fill(used_.begin(), used_.begin() + static_cast<std::ptrdiff_t>(slots_), std::uint8_t{0});
    size_ = 0;
  }
  // Drops the storage and starts over with room for n entries.
  void reset(std::size_t n) {
    keys_ = {};
    vals_ = {};
    used_ = {};
    slots_ = 0;
    size_ = 0;
    reserve(n);
  }
  // Empties the map and sizes its table for n entries, reusing the storage it has (up to
  // kKeptSlots, or four times what n needs), so that a small use after a large one probes a small
  // table and a large one after a small one allocates nothing.
  void prepare(std::size_t n) {
    clear();
    const std::size_t slots = slots_for(n);
    if (used_.size() > std::max(kKeptSlots, 4 * slots)) {
      reset(n);
      return;
    }
    if (slots <= used_.size()) {
      slots_ = slots;  // every slot is unused after clear()
      return;
    }
    rehash(slots);
  }
  // Grows (rehashing) so that n entries fit.
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    rehash(slots_for(n));
  }

  // The value of k, or null.
  [[nodiscard]] V* find(const K& k) noexcept {
    if (slots_ == 0) return nullptr;
    for (std::size_t i = hash_(k) & mask(); used_[i]; i = (i + 1) & mask()) {
      if (keys_[i] == k) return &vals_[i];
    }
    return nullptr;
  }
  // Inserts (k, v) unless k is present; returns the stored value and whether it was inserted.
  std::pair<V*, bool> try_emplace(const K& k, const V& v) {
    if (size_ + 1 > capacity()) reserve(size_ + 1 > 8 ? 2 * (size_ + 1) : 8);
    std::size_t i = hash_(k) & mask();
    for (; used_[i]; i = (i + 1) & mask()) {
      if (keys_[i] == k) return {&vals_[i], false};
    }
    used_[i] = 1;
    keys_[i] = k;
    vals_[i] = v;
    ++size_;
    return {&vals_[i], true};
  }

  // Iteration over the entries in slot order (unspecified order); yields {first, second}.
  struct Entry {
    const K& first;
    V& second;
  };
  struct ConstEntry {
    const K& first;
    const V& second;
  };
  template <class Map, class E>
  class Iter {
   public:
    Iter(Map* m, std::size_t i) : m_(m), i_(i) { skip(); }
    E operator*() const { return {m_->keys_[i_], m_->vals_[i_]}; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }
    bool operator!=(const Iter& o) const { return i_ != o.i_; }

   private:
    void skip() {
      while (i_ < m_->slots_ && !m_->used_[i_]) ++i_;
    }
    Map* m_;
    std::size_t i_;
  };
  using iterator = Iter<FlatHashMap, Entry>;
  using const_iterator = Iter<const FlatHashMap, ConstEntry>;
  [[nodiscard]] iterator begin() { return {this, 0}; }
  [[nodiscard]] iterator end() { return {this, slots_}; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, slots_}; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // The value of k, inserting a value-initialised one when absent.
  V& operator[](const K& k) { return *try_emplace(k, V{}).first; }
  [[nodiscard]] const V* find(const K& k) const noexcept { return const_cast<FlatHashMap*>(this)->find(k); }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < slots_; ++i) {
      if (used_[i]) f(keys_[i], vals_[i]);
    }
  }

 private:
  [[nodiscard]] static std::size_t slots_for(std::size_t n) noexcept {
    std::size_t slots = 16;
    while (slots / 4 * 3 < n) slots *= 2;
    return slots;
  }
  [[nodiscard]] std::size_t mask() const noexcept { return slots_ - 1; }
  // Moves the entries into a new table of `slots` slots (the storage is replaced: slots beyond the
  // table stay unused).
  void rehash(std::size_t slots) {
    std::vector<K> keys(slots);
    std::vector<V> vals(slots);
    std::vector<std::uint8_t> used(slots, 0);
    const std::size_t m = slots - 1;
    for (std::size_t j = 0; j < slots_; ++j) {
      if (!used_[j]) continue;
      std::size_t i = hash_(keys_[j]) & m;
      while (used[i]) i = (i + 1) & m;
      used[i] = 1;
      keys[i] = keys_[j];
      vals[i] = vals_[j];
    }
    keys_.swap(keys);
    vals_.swap(vals);
    used_.swap(used);
    slots_ = slots;
  }

  Hash hash_{};
  std::vector<K> keys_;
  std::vector<V> vals_;
  std::vector<std::uint8_t> used_;
  std::size_t slots_ = 0;  // the table in use: the first slots_ of the storage
  std::size_t size_ = 0;
};

}  // namespace korvo::geometry::detail
