// Vectorised searches for one, two or three byte values (SSE2, part of the x86-64 baseline; a plain
// loop elsewhere). Each returns the offset of the first match at or after `from`, or npos.
#pragma once

#include <algorithm>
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

// find1 for a match that is usually near: the first 32 bytes are tested inline, the rest is left to
// memchr, whose call costs more than a short search.
inline std::size_t find1_near(std::string_view text, std::size_t from, char a) noexcept {
#if defined(__SSE2__)
  if (from + 32 <= text.size()) {
    const __m128i v = _mm_set1_epi8(a);
    const char* p = text.data() + from;
    const unsigned lo = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), v)));
    const unsigned hi = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), v)));
    const unsigned mask = lo | hi << 16;
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 32;
  }
#endif
  return find1(text, from, a);
}

// Search [from, to) only.
inline std::size_t find1_in(std::string_view text, std::size_t from, std::size_t to, char a) noexcept {
  if (to > text.size()) to = text.size();
  if (from >= to) return npos;
  const void* hit = std::memchr(text.data() + from, a, to - from);
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

#if defined(__SSE2__)
template <int N>
inline unsigned match_mask(const char* at, const __m128i (&v)[N]) noexcept {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  __m128i eq = _mm_cmpeq_epi8(chunk, v[0]);
  for (int k = 1; k < N; ++k) eq = _mm_or_si128(eq, _mm_cmpeq_epi8(chunk, v[k]));
  return static_cast<unsigned>(_mm_movemask_epi8(eq));
}
#endif

template <int N>
inline std::size_t find_any(std::string_view text, std::size_t from, const char (&set)[N]) noexcept {
  const std::size_t n = text.size();
  const char* p = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  __m128i v[N];
  for (int k = 0; k < N; ++k) v[k] = _mm_set1_epi8(set[k]);
  // 32 bytes a step: one loop test and one branch for two blocks.
  while (i + 32 <= n) {
    const unsigned mask = match_mask(p + i, v) | match_mask(p + i + 16, v) << 16;
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
  if (i + 16 <= n) {
    const unsigned mask = match_mask(p + i, v);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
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

// The first offset in [from, to) (to at most the text's length) whose byte may end a keyword:
// white space (9 to 13, 32), '(', '/' or a byte of 128 or more; `to` when there is none. Where the
// text is too short for a whole block, the caller's byte loop finishes the search.
inline std::size_t keyword_stop(std::string_view text, std::size_t from, std::size_t to) noexcept {
  std::size_t i = from;
#if defined(__SSE2__)
  const char* p = text.data();
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i paren = _mm_set1_epi8('(');
  const __m128i slash = _mm_set1_epi8('/');
  while (i < to && i + 16 <= text.size()) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i shifted = _mm_sub_epi8(chunk, nine);  // 9..13 become 0..4
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, four), shifted);
    const __m128i other = _mm_or_si128(
        _mm_or_si128(control, _mm_cmpeq_epi8(chunk, space)),
        _mm_or_si128(_mm_cmpeq_epi8(chunk, paren), _mm_cmpeq_epi8(chunk, slash)));
    // movemask of the chunk itself marks the bytes of 128 or more.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(other) | _mm_movemask_epi8(chunk));
    if (mask != 0) return std::min(to, i + static_cast<std::size_t>(__builtin_ctz(mask)));
    i += 16;
  }
  return std::min(i, to);
#else
  (void)text;
  (void)to;
  return i;
#endif
}

// The first offset at or after `from` whose byte is white space (9 to 13, 32), '(', '/', quote,
// ';', '=' or of 128 or more, searched by whole 16-byte blocks; where no whole block remains, the
// offset reached (the caller's byte loop goes on from there).
inline std::size_t plain_run(std::string_view text, std::size_t from) noexcept {
  std::size_t i = from;
#if defined(__SSE2__)
  const char* p = text.data();
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  while (i + 16 <= text.size()) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i shifted = _mm_sub_epi8(chunk, nine);  // 9..13 become 0..4
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, four), shifted);
    const auto is = [&](char b) { return _mm_cmpeq_epi8(chunk, _mm_set1_epi8(b)); };
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_or_si128(control, is(' ')), _mm_or_si128(is('('), is('/'))),
                                       _mm_or_si128(is('\''), _mm_or_si128(is(';'), is('='))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(marks) | _mm_movemask_epi8(chunk));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  (void)text;
#endif
  return i;
}

}  // namespace korvo::core::bytes
