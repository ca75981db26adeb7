#pragma once

// GlobalId helpers: the 22-character IFC GlobalId text form of a 128-bit value, stable GlobalIds
// minted from texts, placeholders from numbers, and finding/replacing the GlobalId at the head of a
// record's text. Everything here is a pure function.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::core {

// A 128-bit value as two 64-bit halves: value = high * 2^64 + low.
struct Value128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  friend constexpr bool operator==(const Value128&, const Value128&) = default;
};

namespace guid {

// The 64 digits of the GlobalId encoding; a digit's value is its position.
inline constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
inline constexpr std::size_t kLength = 22;

// The GlobalId of a 128-bit value: the top 2 bits, then 21 groups of 6 bits, most significant first.
[[nodiscard]] std::string encode(std::uint64_t low, std::uint64_t high);
[[nodiscard]] inline std::string encode(Value128 v) { return encode(v.low, v.high); }

// A 128-bit digest of a text walked as UTF-16 code units (invalid UTF-8 reads as U+FFFD).
// Not cryptographic: it only has to be stable across runs and platforms.
[[nodiscard]] Value128 hash128(std::string_view text) noexcept;

// encode(hash128(text)): the same text always gives the same GlobalId.
[[nodiscard]] std::string deterministic(std::string_view text);

// A placeholder GlobalId for a number: encode(n + 2^28).
[[nodiscard]] std::string placeholder(std::uint32_t n);

// Exactly 22 bytes, each an ASCII letter, digit, '$' or '_'.
[[nodiscard]] bool is_global_id_shaped(std::string_view text) noexcept;

// The quoted GlobalId that opens a record's argument list, looking only at its first 128 bytes and
// allowing only blanks between '(' and the opening quote. A slice of the input.
[[nodiscard]] std::optional<std::string_view> leading_global_id(std::string_view record) noexcept;

// The first quoted value after the first '(' anywhere in the text, when it is GlobalId-shaped.
[[nodiscard]] std::optional<std::string_view> read_leading_global_id(std::string_view text) noexcept;

// The rendered record with its first quoted value after the first '(' replaced by new_id; an
// unchanged copy when there is no '(' or no complete quoted value after it.
[[nodiscard]] std::string replace_rendered_global_id(std::string_view rendered, std::string_view new_id);

}  // namespace guid
}  // namespace korvo::core
