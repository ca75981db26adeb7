#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvo::core {

namespace detail {

// The 256-entry table of the reflected polynomial 0xEDB88320 (CRC-32/ISO-HDLC, as zlib and PNG).
constexpr std::array<std::uint32_t, 256> make_crc32_table() noexcept {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    table[i] = c;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> kCrc32Table = make_crc32_table();

}  // namespace detail

// CRC-32 (ISO-HDLC: initial value 0xFFFFFFFF, final complement) of the bytes of `bytes`.
// The empty text gives 0. Usable in constant expressions.
constexpr std::uint32_t crc32(std::string_view bytes) noexcept {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    c = detail::kCrc32Table[(c ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

static_assert(crc32("") == 0);
static_assert(crc32("IFCCSGSOLID") == 0x80052A42u);

}  // namespace korvo::core
