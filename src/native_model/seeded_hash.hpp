#pragma once
// Hashes for maps keyed by what a model file or an archive controls (express ids, keywords, names).
// A fixed hash lets a crafted file put every key into one bucket and make each insertion linear;
// these mix in a seed drawn once per process, so no file can aim at the buckets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrel::model_data {

// The per-process seed (random, drawn on first use).
[[nodiscard]] std::uint64_t hash_seed() noexcept;

// XXH3 of the bytes with the process seed.
[[nodiscard]] std::uint64_t seeded_bytes_hash(std::string_view bytes) noexcept;

// A 64-bit finaliser (splitmix64) over the value and the process seed.
[[nodiscard]] inline std::uint64_t seeded_int_hash(std::uint64_t value) noexcept {
  std::uint64_t z = value + hash_seed() + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct IntHash {
  std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(seeded_int_hash(v)); }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(seeded_bytes_hash(s)); }
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
};

struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// An open-addressing map from 64-bit keys to values (linear probing, at most half full), with the
// seeded hash: flat arrays instead of a node per entry, for the maps filled once per record of a
// model. Entries are never removed.
template <class V>
class FlatMap {
 public:
  FlatMap() = default;
  explicit FlatMap(std::size_t expected) { reserve(expected); }

  [[nodiscard]] std::size_t size() const noexcept { return count_ + (has_empty_key_ ? 1 : 0); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want / 2 < n) want *= 2;
    if (want > keys_.size()) rehash(want);
  }

  [[nodiscard]] const V* find(std::uint64_t key) const noexcept {
    if (key == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
    if (keys_.empty()) return nullptr;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = seeded_int_hash(key) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == key) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }
  [[nodiscard]] V* find(std::uint64_t key) noexcept {
    return const_cast<V*>(static_cast<const FlatMap*>(this)->find(key));
  }
  [[nodiscard]] bool contains(std::uint64_t key) const noexcept { return find(key) != nullptr; }

  // The value under the key, made from `value` when the key is new; whether it was new.
  std::pair<V*, bool> try_emplace(std::uint64_t key, V value = V()) {
    if (key == kEmpty) {
      const bool inserted = !has_empty_key_;
      if (inserted) empty_key_value_ = std::move(value);
      has_empty_key_ = true;
      return {&empty_key_value_, inserted};
    }
    if ((count_ + 1) * 2 > keys_.size()) rehash(keys_.empty() ? 16 : keys_.size() * 2);
    const std::size_t mask = keys_.size() - 1;
    std::size_t i = seeded_int_hash(key) & mask;
    for (; keys_[i] != kEmpty; i = (i + 1) & mask) {
      if (keys_[i] == key) return {&values_[i], false};
    }
    keys_[i] = key;
    values_[i] = std::move(value);
    ++count_;
    return {&values_[i], true};
  }
  // True when the key was new.
  bool insert(std::uint64_t key) { return try_emplace(key).second; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> keys(capacity, kEmpty);
    std::vector<V> values(capacity);
    const std::size_t mask = capacity - 1;
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j] == kEmpty) continue;
      std::size_t i = seeded_int_hash(keys_[j]) & mask;
      while (keys[i] != kEmpty) i = (i + 1) & mask;
      keys[i] = keys_[j];
      values[i] = std::move(values_[j]);
    }
    keys_ = std::move(keys);
    values_ = std::move(values);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<V> values_;
  std::size_t count_ = 0;
  bool has_empty_key_ = false;
  V empty_key_value_{};
};

struct NoValue {};
using FlatSet = FlatMap<NoValue>;

template <class V>
using IdHashMap = std::unordered_map<std::uint32_t, V, IntHash>;
using IdHashSet = std::unordered_set<std::uint32_t, IntHash>;
using PairHashSet = std::unordered_set<std::uint64_t, IntHash>;
template <class V>
using TextHashMap = std::unordered_map<std::string_view, V, TextHash, TextEq>;
template <class V>
using OwnedTextHashMap = std::unordered_map<std::string, V, TextHash, TextEq>;

// The key of a (first, second) pair of 32-bit values in a PairHashSet.
[[nodiscard]] constexpr std::uint64_t pair_key(std::uint32_t first, std::uint32_t second) noexcept {
  return (static_cast<std::uint64_t>(first) << 32) | second;
}

// How many (definition, object) pairs the definitions after the first of a relationship record may
// add over a whole file: four per byte, so that the expansion stays linear in the file's size.
// Real files, whose records name one definition or a handful, never come near it.
[[nodiscard]] constexpr std::uint64_t extra_pair_budget(std::uint64_t file_bytes) noexcept {
  return 4 * file_bytes + 65'536;
}

}  // namespace ostrel::model_data
