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
