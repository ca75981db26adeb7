#pragma once
// A set of triangulation edges (sorted vertex pairs) in one open-addressed table with linear
// probing: the constraint lookup and the edge ledger of constraint recovery are asked for every
// edge the legalization, the cavity search and the recovery meet, and as node-based sets each
// insertion cost an allocation and each query a pointer chase. Nothing iterates over it, so the
// table's order never reaches a result. Erasing shifts the entries behind the hole back (no
// tombstones), so a set that sees many insertions and erasures keeps short probe runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::geometry::cdt {

class EdgeSet {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Room for n edges without growing.
  void reserve(std::size_t n) {
    if (n <= limit()) return;
    std::size_t slots = 16;
    while (slots / 2 < n) slots *= 2;
    rehash(slots);
  }

  [[nodiscard]] bool contains(const Key& k) const noexcept {
    if (slots_.empty()) return false;
    for (std::size_t i = home(k); slots_[i].first != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i] == k) return true;
    }
    return false;
  }

  // Empties the set, keeping its table.
  void clear() noexcept {
    if (size_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), Key{kEmpty, kEmpty});
    size_ = 0;
  }

  // Inserts k; whether it was absent.
  bool insert(const Key& k) {
    if (size_ + 1 > limit()) reserve(2 * (size_ + 1));
    std::size_t i = home(k);
    for (; slots_[i].first != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i] == k) return false;
    }
    slots_[i] = k;
    ++size_;
    return true;
  }

  // Erases k; whether it was present.
  bool erase(const Key& k) noexcept {
    if (slots_.empty()) return false;
    std::size_t i = home(k);
    for (; slots_[i] != k; i = (i + 1) & mask_) {
      if (slots_[i].first == kEmpty) return false;
    }
    // Backward shift: an entry after the hole moves into it unless its home lies cyclically in
    // (hole, entry], where a search for it would not pass the hole.
    for (std::size_t j = (i + 1) & mask_; slots_[j].first != kEmpty; j = (j + 1) & mask_) {
      const std::size_t h = home(slots_[j]);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].first = kEmpty;
    --size_;
    return true;
  }

 private:
  // Vertex numbers never reach this value (it is the structure's "no vertex").
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  [[nodiscard]] std::size_t limit() const noexcept { return slots_.size() / 2; }
  [[nodiscard]] std::size_t home(const Key& k) const noexcept {
    std::uint64_t x = k.first * 0x9E3779B97F4A7C15ULL ^ k.second;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    return static_cast<std::size_t>(x) & mask_;
  }
  void rehash(std::size_t slots) {
    std::vector<Key> old(slots, Key{kEmpty, kEmpty});
    old.swap(slots_);
    mask_ = slots - 1;
    for (const Key& k : old) {
      if (k.first == kEmpty) continue;
      std::size_t i = home(k);
      while (slots_[i].first != kEmpty) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }

  std::vector<Key> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korvo::geometry::cdt
