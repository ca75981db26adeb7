// TextViewFlatMap / TextViewFlatSet: open-addressing tables keyed by views of text that outlives
// them (a model's bytes, a string table), for the large sets of names a file brings, GlobalIds
// above all. Each slot keeps the key's 64-bit hash beside the view, so a probe compares hashes and
// touches the key's bytes only on a hash match; entries are never removed one by one.
//
// The keys come from the file, so the slot hash is keyed by the process's 128-bit text hash key
// (text_hash.hpp), which no file can aim at. The everyday hash is a multiply-fold hash under that
// key, a few multiplications for a GlobalId instead of SipHash's rounds. Should insertions ever
// step over far more slots than chance gives (what keys colliding under the fast hash would cause),
// the table rehashes itself under SipHash-1-3 with the same key and stays so: the work stays linear
// in the number of keys either way. Keys longer than 4 GiB are not supported.
//
// Iteration order differs from run to run: code that builds output from a table must sort, or
// iterate something ordered instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/huge_page_allocator.hpp"
#include "korvo/core/text_hash.hpp"

namespace korvo::core {

namespace text_flat_detail {

[[nodiscard]] inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

[[nodiscard]] inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[nodiscard]] inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace text_flat_detail

// The fast keyed hash: 16-byte blocks folded through 128-bit products with the running state, the
// last (possibly overlapping) block and the length folded in at the end. Every product has a key
// half in each factor, so no chosen text can zero one without knowing the key.
[[nodiscard]] inline std::uint64_t fast_text_hash(std::string_view text, TextHashKey key) noexcept {
  using text_flat_detail::fold_mul;
  using text_flat_detail::load32;
  using text_flat_detail::load64;
  constexpr std::uint64_t kS0 = 0xA0761D6478BD642FULL, kS1 = 0xE7037ED1A0B428DBULL, kS2 = 0x8EBC6AF09C88C6E3ULL;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t state = key.k0 ^ kS0;
  const std::uint64_t blind = key.k1 ^ kS1;
  std::uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t quarter = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + quarter);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - quarter);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t left = n;
    const char* q = p;
    while (left > 16) {
      state = fold_mul(load64(q) ^ blind, load64(q + 8) ^ state);
      q += 16;
      left -= 16;
    }
    a = load64(q + left - 16);
    b = load64(q + left - 8);
  }
  return fold_mul(fold_mul(a ^ blind, b ^ state) ^ n ^ kS2, blind ^ kS2);
}

// The default everyday hash of the tables.
struct FastTextHash {
  [[nodiscard]] std::uint64_t operator()(std::string_view text, TextHashKey key) const noexcept {
    return fast_text_hash(text, key);
  }
};

template <class V, class Hash = FastTextHash>
class TextViewFlatMap {
 public:
  TextViewFlatMap() = default;
  explicit TextViewFlatMap(std::size_t expected) { reserve(expected); }

  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  // True once insertions probed too far and the table rehashed itself under SipHash.
  [[nodiscard]] bool uses_strong_hash() const noexcept { return strong_; }

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want / 4 * 3 < n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  [[nodiscard]] const V* find(std::string_view key) const noexcept {
    if (count_ == 0) return nullptr;
    const std::uint64_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.hash == h && s.view() == key) return &s.value;
      if (s.hash == 0) return nullptr;
    }
  }
  [[nodiscard]] V* find(std::string_view key) noexcept {
    return const_cast<V*>(static_cast<const TextViewFlatMap*>(this)->find(key));
  }
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // The value under `key`, made from `value` when the key is new; whether it was new. The pointer
  // stays valid until the next insertion.
  std::pair<V*, bool> try_emplace(std::string_view key, V value = V()) {
    auto [slot, fresh] = place(key);
    if (fresh) slot->value = std::move(value);
    return {&slot->value, fresh};
  }
  std::pair<V*, bool> emplace(std::string_view key, V value = V()) { return try_emplace(key, std::move(value)); }
  V& insert_or_assign(std::string_view key, V value) {
    Slot* slot = place(key).first;
    slot->value = std::move(value);
    return slot->value;
  }

  // Visits every entry in the table's own (run-dependent) order.
  template <class F>
  void for_each_unordered(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.hash != 0) f(s.view(), s.value);
    }
  }

 private:
  // The key's hash beside the key, so that a probe reads one line of memory and compares the
  // key's bytes only on a hash match. A hash of 0 marks an empty slot.
  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;
    std::uint32_t size = 0;
    [[no_unique_address]] V value{};
    [[nodiscard]] std::string_view view() const noexcept { return {data, size}; }
  };

  // Slots stepped over by insertions, beyond which the everyday hash is taken to be under attack:
  // at most three quarters full, a good hash averages a few steps, so a total above this many per
  // insertion does not come about by chance, and the total work of inserting stays linear.
  static constexpr std::uint64_t kStepsPerInsertion = 16;
  static constexpr std::uint64_t kStepsAllowance = 4096;

  [[nodiscard]] std::uint64_t hash(std::string_view key) const noexcept {
    const std::uint64_t h = strong_ ? seeded_text_hash(key, key_) : Hash{}(key, key_);
    return h == 0 ? 1 : h;
  }

  // The slot of `key`, claimed for it when it is new (its value then default-made).
  std::pair<Slot*, bool> place(std::string_view key) {
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    if (!strong_ && steps_ > kStepsPerInsertion * insertions_ + kStepsAllowance) {
      strong_ = true;
      rehash(slots_.size());
    }
    ++insertions_;
    const std::uint64_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].hash != 0) {
      if (slots_[i].hash == h && slots_[i].view() == key) return {&slots_[i], false};
      i = (i + 1) & mask;
      ++steps_;
    }
    Slot& s = slots_[i];
    s.hash = h;
    s.data = key.data();
    s.size = static_cast<std::uint32_t>(key.size());
    ++count_;
    return {&s, true};
  }

  void rehash(std::size_t capacity) {
    Slots slots(capacity);
    const std::size_t mask = capacity - 1;
    for (Slot& old : slots_) {
      if (old.hash == 0) continue;
      // Under the same hash the stored one serves; after the move to SipHash it is taken afresh.
      const std::uint64_t h = strong_ ? hash(old.view()) : old.hash;
      std::size_t i = h & mask;
      while (slots[i].hash != 0) i = (i + 1) & mask;
      slots[i] = std::move(old);
      slots[i].hash = h;
    }
    slots_ = std::move(slots);
  }

  // A large table's slots are all written when it is made and then probed at random: on huge pages.
  using Slots = std::vector<Slot, HugePageAllocator<Slot>>;
  Slots slots_;
  std::size_t count_ = 0;
  std::uint64_t insertions_ = 0;
  std::uint64_t steps_ = 0;
  TextHashKey key_ = text_hash_key();
  bool strong_ = false;
};

template <class Hash = FastTextHash>
class TextViewFlatSetOf {
 public:
  TextViewFlatSetOf() = default;
  TextViewFlatSetOf(std::initializer_list<std::string_view> keys) {
    for (const std::string_view k : keys) insert(k);
  }

  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] bool uses_strong_hash() const noexcept { return map_.uses_strong_hash(); }
  void reserve(std::size_t n) { map_.reserve(n); }
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return map_.contains(key); }
  // Whether the key was new.
  bool insert(std::string_view key) { return map_.try_emplace(key).second; }
  template <class F>
  void for_each_unordered(F&& f) const {
    map_.for_each_unordered([&](std::string_view k, const Empty&) { f(k); });
  }

 private:
  struct Empty {};
  TextViewFlatMap<Empty, Hash> map_;
};

using TextViewFlatSet = TextViewFlatSetOf<>;

}  // namespace korvo::core
