// Signed two's-complement integers of a fixed number of 64-bit limbs (4, 8, 16 or 32: 256 to 2048
// bits), for the exact kernel's fixed-point predicates. Every operation that can overflow is
// checked and answers none instead of wrapping, so that a caller can give up at one width and try
// the next. Nothing allocates: a value is its limb array.
//
// Notation: limbs are little-endian (limb 0 holds bits 0..63); the value is the 64N-bit two's-
// complement reading of all limbs, from -2^(64N-1) to 2^(64N-1) - 1. A magnitude is the absolute
// value read as an unsigned N-limb number (the magnitude of -2^(64N-1) is 2^(64N-1)).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::fixed_int {

template <std::size_t N>
struct FixedInt {
  static_assert(N >= 2, "a fixed-width integer has at least two limbs");
  static constexpr std::size_t kLimbs = N;

  std::array<std::uint64_t, N> limbs{};

  // Limb 0 takes v, the others its sign extension.
  [[nodiscard]] static constexpr FixedInt from_i64(std::int64_t v) noexcept {
    FixedInt r;
    r.limbs[0] = static_cast<std::uint64_t>(v);
    const std::uint64_t fill = v < 0 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 1; i < N; ++i) r.limbs[i] = fill;
    return r;
  }

  [[nodiscard]] static constexpr FixedInt from_i128(__int128 v) noexcept {
    FixedInt r;
    const auto u = static_cast<unsigned __int128>(v);
    r.limbs[0] = static_cast<std::uint64_t>(u);
    r.limbs[1] = static_cast<std::uint64_t>(u >> 64);
    const std::uint64_t fill = v < 0 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 2; i < N; ++i) r.limbs[i] = fill;
    return r;
  }

  [[nodiscard]] constexpr bool is_zero() const noexcept {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < N; ++i) any |= limbs[i];
    return any == 0;
  }
  [[nodiscard]] constexpr bool is_negative() const noexcept { return (limbs[N - 1] >> 63) != 0; }
  // -1, 0 or +1.
  [[nodiscard]] constexpr int sign() const noexcept { return is_negative() ? -1 : (is_zero() ? 0 : 1); }
  // As a predicate answer: 0 negative, 1 zero, 2 positive.
  [[nodiscard]] constexpr Sign sign_byte() const noexcept {
    return is_negative() ? Sign::Negative : (is_zero() ? Sign::Zero : Sign::Positive);
  }

  // True when limbs 1..N-1 are the sign extension of limb 0: the value is then to_i64().
  [[nodiscard]] constexpr bool fits_i64() const noexcept {
    const std::uint64_t fill = (limbs[0] >> 63) != 0 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 1; i < N; ++i) {
      if (limbs[i] != fill) return false;
    }
    return true;
  }
  [[nodiscard]] constexpr std::int64_t to_i64() const noexcept { return static_cast<std::int64_t>(limbs[0]); }

  // Two's-complement negation, wrapping: -2^(64N-1) stays itself.
  [[nodiscard]] constexpr FixedInt negated() const noexcept {
    FixedInt r;
    std::uint64_t carry = 1;
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint64_t v = ~limbs[i] + carry;
      carry = (carry != 0 && v == 0) ? 1 : 0;
      r.limbs[i] = v;
    }
    return r;
  }

  // Wrapping sum and difference, for callers whose values are known to fit.
  friend constexpr FixedInt operator+(const FixedInt& a, const FixedInt& b) noexcept {
    FixedInt r;
    unsigned char carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const unsigned __int128 s = static_cast<unsigned __int128>(a.limbs[i]) + b.limbs[i] + carry;
      r.limbs[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<unsigned char>(s >> 64);
    }
    return r;
  }
  friend constexpr FixedInt operator-(const FixedInt& a, const FixedInt& b) noexcept { return a + b.negated(); }
  friend constexpr bool operator==(const FixedInt&, const FixedInt&) = default;

  // The exact product of two 128-bit values (at four limbs and more every such product fits).
  [[nodiscard]] static constexpr FixedInt mul(__int128 a, __int128 b) noexcept
    requires(N >= 4)
  {
    using U128 = unsigned __int128;
    const bool neg = (a < 0) != (b < 0);
    const U128 ua = a < 0 ? U128{0} - static_cast<U128>(a) : static_cast<U128>(a);
    const U128 ub = b < 0 ? U128{0} - static_cast<U128>(b) : static_cast<U128>(b);
    const std::uint64_t a0 = static_cast<std::uint64_t>(ua), a1 = static_cast<std::uint64_t>(ua >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(ub), b1 = static_cast<std::uint64_t>(ub >> 64);
    FixedInt r;
    const unsigned __int128 p00 = static_cast<unsigned __int128>(a0) * b0;
    const unsigned __int128 p01 = static_cast<unsigned __int128>(a0) * b1;
    const unsigned __int128 p10 = static_cast<unsigned __int128>(a1) * b0;
    const unsigned __int128 p11 = static_cast<unsigned __int128>(a1) * b1;
    r.limbs[0] = static_cast<std::uint64_t>(p00);
    const unsigned __int128 mid =
        (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    r.limbs[1] = static_cast<std::uint64_t>(mid);
    const unsigned __int128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11);
    r.limbs[2] = static_cast<std::uint64_t>(high);
    r.limbs[3] = static_cast<std::uint64_t>((high >> 64) + static_cast<std::uint64_t>(p11 >> 64));
    return neg ? r.negated() : r;
  }
};

// Two's-complement negation over N limbs, wrapping (-2^(64N-1) negates to itself, 0 to 0).
template <std::size_t N>
[[nodiscard]] constexpr FixedInt<N> negate(const FixedInt<N>& a) noexcept {
  return a.negated();
}

// ---- Checked arithmetic into an output (the hot forms; false on overflow, r then unspecified) ----

template <std::size_t N>
[[nodiscard]] constexpr bool add_into(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  unsigned char carry = 0;
  const bool sa = a.is_negative(), sb = b.is_negative();
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned __int128 s = static_cast<unsigned __int128>(a.limbs[i]) + b.limbs[i] + carry;
    r.limbs[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<unsigned char>(s >> 64);
  }
  // Overflow exactly when both operands share a sign that the sum does not have.
  return !(sa == sb && r.is_negative() != sa);
}

template <std::size_t N>
[[nodiscard]] constexpr bool sub_into(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  std::uint64_t borrow = 0;
  const bool sa = a.is_negative(), sb = b.is_negative();
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint64_t ai = a.limbs[i], bi = b.limbs[i];
    const std::uint64_t d = ai - bi - borrow;
    borrow = (ai < bi || (ai == bi && borrow != 0)) ? 1 : 0;
    r.limbs[i] = d;
  }
  // Overflow exactly when the operands' signs differ and the difference's sign is not a's.
  return !(sa != sb && r.is_negative() != sa);
}

namespace detail {

// Number of significant bits of an unsigned N-limb magnitude; 0 for zero.
template <std::size_t N>
[[nodiscard]] constexpr int bit_length(const std::array<std::uint64_t, N>& m) noexcept {
  for (std::size_t i = N; i-- > 0;) {
    if (m[i] != 0) return static_cast<int>(64 * i) + 64 - std::countl_zero(m[i]);
  }
  return 0;
}

}  // namespace detail

template <std::size_t N>
[[nodiscard]] constexpr bool mul_into(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  // Both operands within 64 bits: one 128-bit product, which always fits.
  if (a.fits_i64() && b.fits_i64()) {
    r = FixedInt<N>::from_i128(static_cast<__int128>(a.to_i64()) * b.to_i64());
    return true;
  }
  const bool na = a.is_negative(), nb = b.is_negative();
  const FixedInt<N> ma = na ? negate(a) : a;
  const FixedInt<N> mb = nb ? negate(b) : b;
  const int la = detail::bit_length(ma.limbs), lb = detail::bit_length(mb.limbs);
  if (la == 0 || lb == 0) {
    r = FixedInt<N>{};
    return true;
  }
  constexpr int kBits = static_cast<int>(64 * N);
  if (la + lb >= kBits + 2) return false;  // the magnitude is at least 2^(64N)
  const std::size_t ka = static_cast<std::size_t>((la + 63) / 64), kb = static_cast<std::size_t>((lb + 63) / 64);
  if (la + lb <= kBits - 1) {
    // Certainly below 2^(64N-1): the significant limbs only, truncated to N limbs.
    FixedInt<N> p;
    for (std::size_t i = 0; i < ka; ++i) {
      std::uint64_t carry = 0;
      const std::size_t top = kb < N - i ? kb : N - i;
      for (std::size_t j = 0; j < top; ++j) {
        const unsigned __int128 t = static_cast<unsigned __int128>(ma.limbs[i]) * mb.limbs[j] + p.limbs[i + j] + carry;
        p.limbs[i + j] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
      }
      if (i + kb < N) p.limbs[i + kb] = carry;
    }
    r = na != nb ? negate(p) : p;
    return true;
  }
  // 64N or 64N + 1 bits together: the full double-width product decides.
  std::array<std::uint64_t, 2 * N> full{};
  for (std::size_t i = 0; i < ka; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < kb; ++j) {
      const unsigned __int128 t = static_cast<unsigned __int128>(ma.limbs[i]) * mb.limbs[j] + full[i + j] + carry;
      full[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    full[i + kb] = carry;
  }
  for (std::size_t i = N; i < 2 * N; ++i) {
    if (full[i] != 0) return false;
  }
  FixedInt<N> p;
  for (std::size_t i = 0; i < N; ++i) p.limbs[i] = full[i];
  if (p.is_negative()) {
    // A magnitude of 2^(64N-1) or more fits only as -2^(64N-1) itself.
    if (na == nb) return false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (p.limbs[i] != 0) return false;
    }
    if (p.limbs[N - 1] != (std::uint64_t{1} << 63)) return false;
    r = p;  // -2^(64N-1) is its own negation
    return true;
  }
  r = na != nb ? negate(p) : p;
  return true;
}

// ---- Checked arithmetic as values ----

// a + b, or none when the exact sum lies outside the N-limb range.
template <std::size_t N>
[[nodiscard]] constexpr std::optional<FixedInt<N>> checked_add_limbs(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  FixedInt<N> r;
  if (!add_into(r, a, b)) return std::nullopt;
  return r;
}

// a - b, or none when the exact difference lies outside the N-limb range.
template <std::size_t N>
[[nodiscard]] constexpr std::optional<FixedInt<N>> checked_sub_limbs(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  FixedInt<N> r;
  if (!sub_into(r, a, b)) return std::nullopt;
  return r;
}

// a * b, or none when the exact product lies outside the N-limb range (-2^(64N-1) fits).
template <std::size_t N>
[[nodiscard]] constexpr std::optional<FixedInt<N>> checked_mul_limbs(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  FixedInt<N> r;
  if (!mul_into(r, a, b)) return std::nullopt;
  return r;
}

// Quotient truncated toward zero and remainder with the dividend's sign (a = q * b + r).
struct DivRem8 {
  FixedInt<8> quotient;
  FixedInt<8> remainder;
};
// None for a zero divisor and for -2^511 / -1, whose quotient does not fit.
[[nodiscard]] std::optional<DivRem8> checked_div_rem(const FixedInt<8>& a, const FixedInt<8>& b) noexcept;

// The nearest double to the value (ties to even); zero gives +0.0. Values of 16 limbs and fewer are
// always finite.
template <std::size_t N>
[[nodiscard]] double to_f64(const FixedInt<N>& v) noexcept {
  const bool neg = v.is_negative();
  const FixedInt<N> m = neg ? negate(v) : v;
  const int len = detail::bit_length(m.limbs);
  double mag;
  if (len <= 64) {
    mag = static_cast<double>(m.limbs[0]);  // the conversion rounds to nearest, ties to even
  } else {
    // The top 64 bits, with every lower bit folded into the lowest one: that bit lies below the
    // rounding position of a 53-bit significand, so it only breaks ties, as the lost bits would.
    const int shift = len - 64;
    const std::size_t word = static_cast<std::size_t>(shift / 64);
    const int bit = shift % 64;
    std::uint64_t top = m.limbs[word] >> bit;
    if (bit != 0) top |= m.limbs[word + 1] << (64 - bit);
    bool sticky = bit != 0 && (m.limbs[word] << (64 - bit)) != 0;
    for (std::size_t i = 0; i < word && !sticky; ++i) sticky = m.limbs[i] != 0;
    if (sticky) top |= 1;
    mag = std::ldexp(static_cast<double>(top), shift);
  }
  return neg ? -mag : mag;
}

// The nearest double to a 16-limb value.
[[nodiscard]] inline double wide_uint_to_f64(const FixedInt<16>& v) noexcept { return to_f64(v); }

}  // namespace korvo::geometry::kernel::fixed_int
