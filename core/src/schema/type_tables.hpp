#pragma once

// The shape of the generated per-type tables (core/src/generated) and the minimal perfect-hash
// lookup over them. One TypeTables describes one schema: the union of all versions, or one of
// IFC2X3, IFC4, IFC4X1 and IFC4X2. Every array is indexed by the schema's own type number.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "korvo/core/schema_version.hpp"

namespace korvo::core::generated {

inline constexpr std::uint16_t kNoParent = 0xFFFF;
inline constexpr std::uint16_t kNoEnumeration = 0xFFFF;

struct IdEntry {
  std::uint32_t id;
  std::uint16_t index;
};

struct TypeTables {
  std::uint16_t count;         // known types
  std::uint8_t min_length;     // shortest canonical name
  std::uint8_t max_length;     // longest canonical name
  std::uint16_t bucket_count;  // ceil(count / 4)
  const std::string_view* canonical_names;
  const std::uint16_t* parents;  // kNoParent for a root
  const std::uint8_t* abstract_flags;
  // A type's attributes are attribute_count[i] consecutive entries from attribute_first[i] in the
  // three parallel pools; lists that start another list share its entries.
  const std::uint32_t* attribute_first;
  const std::uint8_t* attribute_count;
  const std::string_view* attribute_names;
  const std::uint8_t* attribute_flags;
  const std::uint16_t* attribute_enumerations;  // index into enumerations, or kNoEnumeration
  const std::uint16_t* displacements;           // bucket_count entries
  const std::uint16_t* slots;                   // count entries: slot -> type number
  std::span<const EnumerationType> enumerations;  // sorted by upper-cased name

  std::span<const std::string_view> names_of(std::size_t i) const noexcept {
    return {attribute_names + attribute_first[i], attribute_count[i]};
  }
  std::span<const std::uint8_t> flags_of(std::size_t i) const noexcept {
    return {attribute_flags + attribute_first[i], attribute_count[i]};
  }
  std::span<const std::uint16_t> enumerations_of(std::size_t i) const noexcept {
    return {attribute_enumerations + attribute_first[i], attribute_count[i]};
  }
};

namespace detail {

inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline std::uint32_t load_le32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

}  // namespace detail

// Multiply-xor hash of a name of at least 4 bytes, in 8-byte little-endian words, the last word
// taken from the last 8 bytes (overlapping the previous one); 4..7-byte names use one word made of
// the first and the last four bytes.
inline std::uint64_t name_hash(std::string_view name) noexcept {
  constexpr std::uint64_t kK = 0x9E3779B97F4A7C15ull;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  std::uint64_t h = static_cast<std::uint64_t>(n) * kK;
  if (n < 8) {
    const std::uint64_t w = detail::load_le32(p) | (static_cast<std::uint64_t>(detail::load_le32(p + n - 4)) << 32);
    return (h ^ w) * kK;
  }
  for (std::size_t off = 0; off + 8 < n; off += 8) h = (h ^ detail::load_le64(p + off)) * kK;
  return (h ^ detail::load_le64(p + n - 8)) * kK;
}

// The type number whose canonical name equals `name` byte for byte. Names outside the schema's
// length window are refused before any byte is read.
inline std::optional<std::uint16_t> find_canonical(const TypeTables& t, std::string_view name) noexcept {
  if (name.size() < t.min_length || name.size() > t.max_length) return std::nullopt;
  const std::uint64_t h = name_hash(name);
  const auto hi = static_cast<std::uint32_t>(h >> 32);
  const auto lo = static_cast<std::uint32_t>(h);
  const auto bucket = static_cast<std::size_t>((static_cast<std::uint64_t>(hi) * t.bucket_count) >> 32);
  const std::uint32_t d = t.displacements[bucket];
  const std::uint32_t v = (lo ^ hi) + (hi | 1u) * d;
  const std::uint16_t index = t.slots[(static_cast<std::uint64_t>(v) * t.count) >> 32];
  if (t.canonical_names[index] != name) return std::nullopt;
  return index;
}

// True when `name` holds a lower-case ASCII letter or a byte of 0x80 or above, i.e. when upper-casing
// it could change it.
inline bool needs_upper_case(std::string_view name) noexcept {
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || (b >= 'a' && b <= 'z')) return true;
  }
  return false;
}

}  // namespace korvo::core::generated
