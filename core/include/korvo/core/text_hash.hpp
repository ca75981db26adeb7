// Hashing for standard unordered containers keyed by text that a file chooses (type names,
// GlobalIds, property, layer and style names, URLs...). The standard library's string hash has a
// fixed seed, so a crafted file can hold thousands of names that share one bucket, which turns
// every lookup into a walk of that bucket and filling the container quadratic. The seeded text hash
// is SipHash-1-3 keyed by 128 bits drawn once per process, which no file can aim at.
//
// As with the id maps (id_hash.hpp), iteration order differs from run to run: code that builds
// output from one of these containers must sort, or iterate something ordered instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace korvo::core {

struct TextHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  friend bool operator==(const TextHashKey&, const TextHashKey&) = default;
};

// The process's key, drawn on first use and unchanged afterwards.
[[nodiscard]] TextHashKey text_hash_key() noexcept;

// A fresh random key (the operating system's random source, the clock and an address when that
// fails): what text_hash_key draws once.
[[nodiscard]] TextHashKey draw_text_hash_key() noexcept;

// SipHash-1-3 of the bytes under the key.
[[nodiscard]] std::uint64_t seeded_text_hash(std::string_view text, TextHashKey key) noexcept;

// Transparent: containers keyed by std::string can be searched with a std::string_view or a
// literal without building a string. The call operators are deliberately not noexcept: libstdc++
// then keeps each key's hash in its node, as it does for std::hash<std::string>, instead of hashing
// the text again on every rehash and bucket walk.
struct SeededTextHash {
  using is_transparent = void;
  TextHashKey key = text_hash_key();
  [[nodiscard]] std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(seeded_text_hash(text, key));
  }
  [[nodiscard]] std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
  [[nodiscard]] std::size_t operator()(const char* text) const { return (*this)(std::string_view(text)); }
};

// Owning keys.
template <class V>
using TextHashMap = std::unordered_map<std::string, V, SeededTextHash, std::equal_to<>>;
using TextHashSet = std::unordered_set<std::string, SeededTextHash, std::equal_to<>>;

// Keys viewing text that outlives the container (a mapped file, a string table).
template <class V>
using TextViewHashMap = std::unordered_map<std::string_view, V, SeededTextHash, std::equal_to<>>;
using TextViewHashSet = std::unordered_set<std::string_view, SeededTextHash, std::equal_to<>>;

}  // namespace korvo::core
