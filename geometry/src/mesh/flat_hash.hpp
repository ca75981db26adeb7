// An open-addressing hash map with linear probing for small trivially copyable keys and values.
// Clearing keeps the storage, so per-thread scratch maps stop allocating once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::geometry::detail {

// 64-bit finaliser (splitmix64): spreads the bits of a key word.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

template <class K, class V, class Hash>
class FlatHashMap {
 public:
  // How many entries fit before the table grows (load factor 1/2).
  [[nodiscard]] std::size_t capacity() const noexcept { return used_.size() / 2; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Empties the map, keeping its storage.
  void clear() noexcept {
    if (size_ != 0) std::fill(used_.begin(), used_.end(), std::uint8_t{0});
    size_ = 0;
  }
  // Drops the storage and starts over with room for n entries.
  void reset(std::size_t n) {
    keys_ = {};
    vals_ = {};
    used_ = {};
    size_ = 0;
    reserve(n);
  }
  // Grows (rehashing) so that n entries fit.
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    std::size_t slots = 16;
    while (slots / 2 < n) slots *= 2;
    rehash(slots);
  }

  // The value of k, or null.
  [[nodiscard]] V* find(const K& k) noexcept {
    if (used_.empty()) return nullptr;
    for (std::size_t i = Hash{}(k) & mask(); used_[i]; i = (i + 1) & mask()) {
      if (keys_[i] == k) return &vals_[i];
    }
    return nullptr;
  }
  // Inserts (k, v) unless k is present; returns the stored value and whether it was inserted.
  std::pair<V*, bool> try_emplace(const K& k, const V& v) {
    if (size_ + 1 > capacity()) reserve(size_ + 1 > 8 ? 2 * (size_ + 1) : 8);
    std::size_t i = Hash{}(k) & mask();
    for (; used_[i]; i = (i + 1) & mask()) {
      if (keys_[i] == k) return {&vals_[i], false};
    }
    used_[i] = 1;
    keys_[i] = k;
    vals_[i] = v;
    ++size_;
    return {&vals_[i], true};
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < used_.size(); ++i) {
      if (used_[i]) f(keys_[i], vals_[i]);
    }
  }

 private:
  [[nodiscard]] std::size_t mask() const noexcept { return used_.size() - 1; }
  void rehash(std::size_t slots) {
    std::vector<K> keys(slots);
    std::vector<V> vals(slots);
    std::vector<std::uint8_t> used(slots, 0);
    const std::size_t m = slots - 1;
    for (std::size_t j = 0; j < used_.size(); ++j) {
      if (!used_[j]) continue;
      std::size_t i = Hash{}(keys_[j]) & m;
      while (used[i]) i = (i + 1) & m;
      used[i] = 1;
      keys[i] = keys_[j];
      vals[i] = vals_[j];
    }
    keys_.swap(keys);
    vals_.swap(vals);
    used_.swap(used);
  }

  std::vector<K> keys_;
  std::vector<V> vals_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
};

}  // namespace korvo::geometry::detail
