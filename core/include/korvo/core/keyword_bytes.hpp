// The bytes that may run on in the plain keyword of a record head, "#id=KEYWORD(".
//
// The record scanner reads a keyword by this table, and readers in other packages that take a
// record's keyword straight off its head (the export's indexed record walk) must stop at exactly the
// same byte, or the keyword they hand on differs from the scanner's. It lives in a public header
// because a package sees no other package's private headers.
#pragma once

#include <array>
#include <cstddef>

namespace korvo::core {

// True for a byte that may run on: none of white space (9 to 13, 32), '(', '/', quote, ';', '=' or a
// byte of 128 or more. Those end the plain run; what they mean there is for the reader to decide.
inline constexpr std::array<bool, 256> kPlainRunByte = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const bool other = (b >= 9 && b <= 13) || b == ' ' || b == '(' || b == '/' || b == '\'' || b == ';' ||
                       b == '=' || b >= 128;
    table[static_cast<std::size_t>(b)] = !other;
  }
  return table;
}();

}  // namespace korvo::core
