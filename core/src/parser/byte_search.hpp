// Vectorised searches for one, two or three byte values (SSE2, part of the x86-64 baseline; a plain
// loop elsewhere). Each returns the offset of the first match at or after `from`, or npos.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvo::core::bytes {

inline constexpr std::size_t npos = std::string_view::npos;

inline std::size_t find1(std::string_view text, std::size_t from, char a) noexcept {
  if (from >= text.size()) return npos;
  const void* hit = std::memchr(text.data() + from, a, text.size() - from);
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Search [from, to) only.
inline std::size_t find1_in(std::string_view text, std::size_t from, std::size_t to, char a) noexcept {
  if (to > text.size()) to = text.size();
  if (from >= to) return npos;
  const void* hit = std::memchr(text.data() + from, a, to - from);
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

template <int N>
inline std::size_t find_any(std::string_view text, std::size_t from, const char (&set)[N]) noexcept {
  const std::size_t n = text.size();
  const char* p = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  __m128i v[N];
  for (int k = 0; k < N; ++k) v[k] = _mm_set1_epi8(set[k]);
  while (i + 16 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i eq = _mm_cmpeq_epi8(chunk, v[0]);
    for (int k = 1; k < N; ++k) eq = _mm_or_si128(eq, _mm_cmpeq_epi8(chunk, v[k]));
    const int mask = _mm_movemask_epi8(eq);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    for (int k = 0; k < N; ++k) {
      if (p[i] == set[k]) return i;
    }
  }
  return npos;
}

inline std::size_t find2(std::string_view text, std::size_t from, char a, char b) noexcept {
  const char set[2] = {a, b};
  return find_any<2>(text, from, set);
}

inline std::size_t find3(std::string_view text, std::size_t from, char a, char b, char c) noexcept {
  const char set[3] = {a, b, c};
  return find_any<3>(text, from, set);
}

}  // namespace korvo::core::bytes
