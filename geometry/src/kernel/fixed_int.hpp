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
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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
#pragma GCC unroll 32
    for (std::size_t i = 1; i < N; ++i) r.limbs[i] = fill;
    return r;
  }

  [[nodiscard]] static constexpr FixedInt from_i128(__int128 v) noexcept {
    FixedInt r;
    const auto u = static_cast<unsigned __int128>(v);
    r.limbs[0] = static_cast<std::uint64_t>(u);
    r.limbs[1] = static_cast<std::uint64_t>(u >> 64);
    const std::uint64_t fill = v < 0 ? ~std::uint64_t{0} : 0;
#pragma GCC unroll 32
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
    const std::uint64_t fill = std::uint64_t{0} - (limbs[0] >> 63);
    std::uint64_t diff = 0;
#pragma GCC unroll 32
    for (std::size_t i = 1; i < N; ++i) diff |= limbs[i] ^ fill;
    return diff == 0;
  }
  [[nodiscard]] constexpr std::int64_t to_i64() const noexcept { return static_cast<std::int64_t>(limbs[0]); }

  // True when limbs 2..N-1 are the sign extension of limb 1: the value is then to_i128().
  [[nodiscard]] constexpr bool fits_i128() const noexcept {
    const std::uint64_t fill = std::uint64_t{0} - (limbs[1] >> 63);
    std::uint64_t diff = 0;
#pragma GCC unroll 32
    for (std::size_t i = 2; i < N; ++i) diff |= limbs[i] ^ fill;
    return diff == 0;
  }
  [[nodiscard]] constexpr __int128 to_i128() const noexcept {
    return static_cast<__int128>((static_cast<unsigned __int128>(limbs[1]) << 64) | limbs[0]);
  }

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
    // The unsigned product of the two's-complement bit patterns u and v, corrected in its upper
    // half: a b = u v - 2^128 (v [a < 0] + u [b < 0]) modulo 2^256, and |a b| <= 2^254 fits.
    using U128 = unsigned __int128;
    const U128 u = static_cast<U128>(a), v = static_cast<U128>(b);
    const std::uint64_t u0 = static_cast<std::uint64_t>(u), u1 = static_cast<std::uint64_t>(u >> 64);
    const std::uint64_t v0 = static_cast<std::uint64_t>(v), v1 = static_cast<std::uint64_t>(v >> 64);
    const U128 p00 = static_cast<U128>(u0) * v0, p01 = static_cast<U128>(u0) * v1;
    const U128 p10 = static_cast<U128>(u1) * v0, p11 = static_cast<U128>(u1) * v1;
    const U128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    U128 high = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
    high -= (v & static_cast<U128>(a >> 127)) + (u & static_cast<U128>(b >> 127));
    FixedInt r;
    r.limbs[0] = static_cast<std::uint64_t>(p00);
    r.limbs[1] = static_cast<std::uint64_t>(mid);
    r.limbs[2] = static_cast<std::uint64_t>(high);
    r.limbs[3] = static_cast<std::uint64_t>(high >> 64);
    const std::uint64_t fill = std::uint64_t{0} - (r.limbs[3] >> 63);
#pragma GCC unroll 32
    for (std::size_t i = 4; i < N; ++i) r.limbs[i] = fill;
    return r;
  }
};

// Two's-complement negation over N limbs, wrapping (-2^(64N-1) negates to itself, 0 to 0).
template <std::size_t N>
[[nodiscard]] constexpr FixedInt<N> negate(const FixedInt<N>& a) noexcept {
  return a.negated();
}

namespace detail {

// One limb of a sum or difference with carry (borrow) in and out: add/adc and sub/sbb chains on
// x86-64, portable arithmetic elsewhere.
[[nodiscard]] inline unsigned char add_carry(unsigned char c, std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
#if defined(__x86_64__)
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  out = r;
  return c;
#else
  const unsigned __int128 s = static_cast<unsigned __int128>(a) + b + c;
  out = static_cast<std::uint64_t>(s);
  return static_cast<unsigned char>(s >> 64);
#endif
}

[[nodiscard]] inline unsigned char sub_borrow(unsigned char c, std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
#if defined(__x86_64__)
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  out = r;
  return c;
#else
  const std::uint64_t d = a - b;
  const std::uint64_t e = d - c;
  out = e;
  return static_cast<unsigned char>((a < b) | (d < c));
#endif
}

// (c2 c1 c0) += x y, the step of a column-wise product.
inline void mul_acc(std::uint64_t& c0, std::uint64_t& c1, std::uint64_t& c2, std::uint64_t x, std::uint64_t y) noexcept {
#if defined(__x86_64__)
  // One mul and an add/adc/adc chain: the compiler's own rendering of the 128-bit sum spills the
  // carries through flag-to-register moves, which doubles the cost of a product.
  std::uint64_t hi;
  __asm__("mulq %[y]\n\t"
          "addq %%rax, %[c0]\n\t"
          "adcq %%rdx, %[c1]\n\t"
          "adcq $0, %[c2]"
          : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(x), "=&d"(hi)
          : [y] "rm"(y)
          : "cc");
  (void)hi;
#else
  const unsigned __int128 t = static_cast<unsigned __int128>(x) * y;
  unsigned char c = add_carry(0, c0, static_cast<std::uint64_t>(t), c0);
  c = add_carry(c, c1, static_cast<std::uint64_t>(t >> 64), c1);
  c2 += c;
#endif
}

}  // namespace detail

// ---- Checked arithmetic into an output (the hot forms; false on overflow, r then unspecified) ----

template <std::size_t N>
[[nodiscard]] inline bool add_into(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  const bool sa = a.is_negative(), sb = b.is_negative();
  unsigned char carry = 0;
#pragma GCC unroll 32
  for (std::size_t i = 0; i < N; ++i) carry = detail::add_carry(carry, a.limbs[i], b.limbs[i], r.limbs[i]);
  // Overflow exactly when both operands share a sign that the sum does not have.
  return !(sa == sb && r.is_negative() != sa);
}

template <std::size_t N>
[[nodiscard]] inline bool sub_into(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  const bool sa = a.is_negative(), sb = b.is_negative();
  unsigned char borrow = 0;
#pragma GCC unroll 32
  for (std::size_t i = 0; i < N; ++i) borrow = detail::sub_borrow(borrow, a.limbs[i], b.limbs[i], r.limbs[i]);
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

// The magnitude of a as an unsigned number (2^(64N-1) for -2^(64N-1)) and its count of
// significant limbs (0 for zero).
template <std::size_t N>
[[nodiscard]] constexpr std::size_t magnitude(const FixedInt<N>& a, std::array<std::uint64_t, N>& m) noexcept {
  // Negation without a branch on the sign: complement under the mask, then add its low bit.
  const std::uint64_t mask = std::uint64_t{0} - (a.limbs[N - 1] >> 63);
  std::uint64_t carry = mask & 1;
#pragma GCC unroll 32
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint64_t v = (a.limbs[i] ^ mask) + carry;
    carry = v < carry ? 1 : 0;
    m[i] = v;
  }
  std::size_t k = N;
  while (k > 0 && m[k - 1] == 0) --k;
  return k;
}

}  // namespace detail

namespace detail {

// The general product: magnitudes, their significant limbs and a schoolbook over those. The
// product of magnitudes of ka and kb significant limbs is at least 2^(64 (ka + kb - 2)), so
// ka + kb > N + 1 overflows at once; otherwise the magnitudes' product (at most N + 1 limbs) is
// formed and checked against the range.
template <std::size_t N>
[[gnu::noinline]] bool mul_general(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  std::array<std::uint64_t, N> ma, mb;
  const std::size_t ka = magnitude(a, ma), kb = magnitude(b, mb);
  if (ka == 0 || kb == 0) {
    r = FixedInt<N>{};
    return true;
  }
  if (ka + kb > N + 1) return false;
  std::array<std::uint64_t, N + 1> p{};
  for (std::size_t i = 0; i < ka; ++i) {
    std::uint64_t carry = 0;
    const unsigned __int128 x = ma[i];
    for (std::size_t j = 0; j < kb; ++j) {
      const unsigned __int128 t = x * mb[j] + p[i + j] + carry;
      p[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    p[i + kb] = carry;  // i + kb <= N
  }
  if (p[N] != 0) return false;
  const bool negative = a.is_negative() != b.is_negative();
  if ((p[N - 1] >> 63) != 0) {
    // A magnitude of 2^(64N-1) or more fits only as -2^(64N-1) itself.
    if (!negative || p[N - 1] != (std::uint64_t{1} << 63)) return false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (p[i] != 0) return false;
    }
  }
  const std::uint64_t mask = negative ? ~std::uint64_t{0} : 0;
  unsigned char carry = static_cast<unsigned char>(mask & 1);
#pragma GCC unroll 32
  for (std::size_t i = 0; i < N; ++i) carry = add_carry(carry, p[i] ^ mask, 0, r.limbs[i]);
  return true;
}

}  // namespace detail

namespace detail {

// True when limbs K..N-1 are the sign extension of limb K-1: the value fits K limbs.
template <std::size_t K, std::size_t N>
[[nodiscard]] constexpr bool fits_limbs(const FixedInt<N>& a) noexcept {
  const std::uint64_t fill = std::uint64_t{0} - (a.limbs[K - 1] >> 63);
  std::uint64_t diff = 0;
#pragma GCC unroll 32
  for (std::size_t i = K; i < N; ++i) diff |= a.limbs[i] ^ fill;
  return diff == 0;
}

#if defined(__x86_64__)
// True when the processor has mulx (BMI2) and adcx/adox (ADX): products then run two carry chains
// side by side. Read once at start-up; every path computes the same exact product.
// (cpuid leaf 7: BMI2 is bit 8 of EBX, ADX bit 19; asked directly, since not every compiler's
// __builtin_cpu_supports knows ADX.)
[[nodiscard]] inline bool detect_mulx_adx() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return ((ebx >> 8) & 1) != 0 && ((ebx >> 19) & 1) != 0;
}
inline const bool kHasMulxAdx = detect_mulx_adx();

// Rows of a 2 x 2 or 4 x 4 limb unsigned product into out[0 .. 2K): each row's low halves on the
// carry chain (adcx) and its high halves on the overflow chain (adox). Only with kHasMulxAdx.
template <std::size_t K>
inline void mul_rows_adx(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  std::uint64_t t0, t1;
  if constexpr (K == 2) {
    std::uint64_t r0, r1, r2, r3;
    __asm__(
        "movq 0(%[a]), %%rdx\n\t"
        "mulx 0(%[b]), %[r0], %[r1]\n\t"
        "mulx 8(%[b]), %[t0], %[r2]\n\t"
        "addq %[t0], %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "xorl %k[r3], %k[r3]\n\t"
        "mulx 0(%[b]), %[t0], %[t1]\n\t"
        "adcx %[t0], %[r1]\n\t"
        "adox %[t1], %[r2]\n\t"
        "mulx 8(%[b]), %[t0], %[t1]\n\t"
        "adcx %[t0], %[r2]\n\t"
        "adox %[t1], %[r3]\n\t"
        "movl $0, %k[t0]\n\t"
        "adcx %[t0], %[r3]"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const std::uint64_t(*)[2]>(a)),
          "m"(*reinterpret_cast<const std::uint64_t(*)[2]>(b))
        : "rdx", "cc");
    out[0] = r0, out[1] = r1, out[2] = r2, out[3] = r3;
  } else {
    static_assert(K == 4);
    std::uint64_t r0, r1, r2, r3, r4, r5, r6, r7;
#define KORVO_ADX_ROW(OFF, A0, A1, A2, A3, A4)  \
  "movq " OFF "(%[a]), %%rdx\n\t"                  \
  "xorl %k[" A4 "], %k[" A4 "]\n\t"               \
  "mulx 0(%[b]), %[t0], %[t1]\n\t"                \
  "adcx %[t0], %[" A0 "]\n\t"                      \
  "adox %[t1], %[" A1 "]\n\t"                      \
  "mulx 8(%[b]), %[t0], %[t1]\n\t"                \
  "adcx %[t0], %[" A1 "]\n\t"                      \
  "adox %[t1], %[" A2 "]\n\t"                      \
  "mulx 16(%[b]), %[t0], %[t1]\n\t"               \
  "adcx %[t0], %[" A2 "]\n\t"                      \
  "adox %[t1], %[" A3 "]\n\t"                      \
  "mulx 24(%[b]), %[t0], %[t1]\n\t"               \
  "adcx %[t0], %[" A3 "]\n\t"                      \
  "adox %[t1], %[" A4 "]\n\t"                      \
  "movl $0, %k[t0]\n\t"                            \
  "adcx %[t0], %[" A4 "]\n\t"
    __asm__(
        "movq 0(%[a]), %%rdx\n\t"
        "mulx 0(%[b]), %[r0], %[r1]\n\t"
        "mulx 8(%[b]), %[t0], %[r2]\n\t"
        "addq %[t0], %[r1]\n\t"
        "mulx 16(%[b]), %[t0], %[r3]\n\t"
        "adcq %[t0], %[r2]\n\t"
        "mulx 24(%[b]), %[t0], %[r4]\n\t"
        "adcq %[t0], %[r3]\n\t"
        "adcq $0, %[r4]\n\t"
        KORVO_ADX_ROW("8", "r1", "r2", "r3", "r4", "r5")
        KORVO_ADX_ROW("16", "r2", "r3", "r4", "r5", "r6")
        KORVO_ADX_ROW("24", "r3", "r4", "r5", "r6", "r7")
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
          [r6] "=&r"(r6), [r7] "=&r"(r7), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const std::uint64_t(*)[4]>(a)),
          "m"(*reinterpret_cast<const std::uint64_t(*)[4]>(b))
        : "rdx", "cc");
#undef KORVO_ADX_ROW
    out[0] = r0, out[1] = r1, out[2] = r2, out[3] = r3, out[4] = r4, out[5] = r5, out[6] = r6, out[7] = r7;
  }
}

// The signed product of two values that fit four limbs each into out[0 .. 8): the rows of
// mul_rows_adx<4>, after which the upper half loses x and y, the masked operands of mul_fitting's
// sign correction, read from memory. Limb k of the product is final once row k has added its first
// product and goes to out at once, so five registers carry the sum instead of eight: the block then
// needs eleven registers, which a build that keeps the frame pointer and instruments the stack can
// still give it. Each row ends with adcq $0 for its last carry (after its last adox the overflow
// flag is clear, and a partial product of k + 1 limbs of a fits k + 5 limbs). out may be a, each of
// whose limbs is read before that limb of out is written, but not b, which every row reads. Only
// with kHasMulxAdx.
inline void mul_four_limbs_adx(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                               const std::uint64_t* x, const std::uint64_t* y) noexcept {
  std::uint64_t t0, t1, c0, c1, c2, c3, c4;
// Row k: a[k] b added into limbs k .. k+4, held in L0 .. L4 (L4 cleared with the flags).
#define KORVO_ADX_ROW_OUT(K, L0, L1, L2, L3, L4) \
  "movq 8*" K "(%[a]), %%rdx\n\t"               \
  "xorl %k[" L4 "], %k[" L4 "]\n\t"             \
  "mulx 0(%[b]), %[t0], %[t1]\n\t"              \
  "adcx %[t0], %[" L0 "]\n\t"                   \
  "adox %[t1], %[" L1 "]\n\t"                   \
  "movq %[" L0 "], 8*" K "(%[out])\n\t"         \
  "mulx 8(%[b]), %[t0], %[t1]\n\t"              \
  "adcx %[t0], %[" L1 "]\n\t"                   \
  "adox %[t1], %[" L2 "]\n\t"                   \
  "mulx 16(%[b]), %[t0], %[t1]\n\t"             \
  "adcx %[t0], %[" L2 "]\n\t"                   \
  "adox %[t1], %[" L3 "]\n\t"                   \
  "mulx 24(%[b]), %[t0], %[t1]\n\t"             \
  "adcx %[t0], %[" L3 "]\n\t"                   \
  "adox %[t1], %[" L4 "]\n\t"                   \
  "adcq $0, %[" L4 "]\n\t"
  __asm__(
      "movq 0(%[a]), %%rdx\n\t"
      "mulx 0(%[b]), %[t0], %[c1]\n\t"
      "movq %[t0], 0(%[out])\n\t"
      "mulx 8(%[b]), %[t0], %[c2]\n\t"
      "addq %[t0], %[c1]\n\t"
      "mulx 16(%[b]), %[t0], %[c3]\n\t"
      "adcq %[t0], %[c2]\n\t"
      "mulx 24(%[b]), %[t0], %[c4]\n\t"
      "adcq %[t0], %[c3]\n\t"
      "adcq $0, %[c4]\n\t"
      KORVO_ADX_ROW_OUT("1", "c1", "c2", "c3", "c4", "c0")
      KORVO_ADX_ROW_OUT("2", "c2", "c3", "c4", "c0", "c1")
      KORVO_ADX_ROW_OUT("3", "c3", "c4", "c0", "c1", "c2")
      "subq %[x0], %[c4]\n\t"
      "sbbq %[x1], %[c0]\n\t"
      "sbbq %[x2], %[c1]\n\t"
      "sbbq %[x3], %[c2]\n\t"
      "subq %[y0], %[c4]\n\t"
      "sbbq %[y1], %[c0]\n\t"
      "sbbq %[y2], %[c1]\n\t"
      "sbbq %[y3], %[c2]\n\t"
      "movq %[c4], 32(%[out])\n\t"
      "movq %[c0], 40(%[out])\n\t"
      "movq %[c1], 48(%[out])\n\t"
      "movq %[c2], 56(%[out])"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3),
        [c4] "=&r"(c4), "=m"(*reinterpret_cast<std::uint64_t(*)[8]>(out))
      : [out] "r"(out), [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const std::uint64_t(*)[4]>(a)),
        "m"(*reinterpret_cast<const std::uint64_t(*)[4]>(b)), [x0] "m"(x[0]), [x1] "m"(x[1]), [x2] "m"(x[2]),
        [x3] "m"(x[3]), [y0] "m"(y[0]), [y1] "m"(y[1]), [y2] "m"(y[2]), [y3] "m"(y[3])
      : "rdx", "cc");
#undef KORVO_ADX_ROW_OUT
}
#endif

// The K limbs at p minus x, then minus y (modulo 2^(64K)): one sub/sbb chain each. Written out for
// two and four limbs, where the compiler's rendering of the borrow chain moves every borrow
// through a register and back.
template <std::size_t K>
inline void sub_upper_half(std::uint64_t* p, const std::array<std::uint64_t, K>& x,
                           const std::array<std::uint64_t, K>& y) noexcept {
#if defined(__x86_64__)
  if constexpr (K == 2) {
    __asm__("subq %[x0], %[p0]\n\tsbbq %[x1], %[p1]\n\t"
            "subq %[y0], %[p0]\n\tsbbq %[y1], %[p1]"
            : [p0] "+&r"(p[0]), [p1] "+&r"(p[1])
            : [x0] "r"(x[0]), [x1] "r"(x[1]), [y0] "r"(y[0]), [y1] "r"(y[1])
            : "cc");
    return;
  } else if constexpr (K == 4) {
    __asm__("subq %[x0], %[p0]\n\tsbbq %[x1], %[p1]\n\tsbbq %[x2], %[p2]\n\tsbbq %[x3], %[p3]\n\t"
            "subq %[y0], %[p0]\n\tsbbq %[y1], %[p1]\n\tsbbq %[y2], %[p2]\n\tsbbq %[y3], %[p3]"
            : [p0] "+&r"(p[0]), [p1] "+&r"(p[1]), [p2] "+&r"(p[2]), [p3] "+&r"(p[3])
            : [x0] "rm"(x[0]), [x1] "rm"(x[1]), [x2] "rm"(x[2]), [x3] "rm"(x[3]), [y0] "rm"(y[0]),
              [y1] "rm"(y[1]), [y2] "rm"(y[2]), [y3] "rm"(y[3])
            : "cc");
    return;
  }
#endif
  unsigned char borrow = 0;
#pragma GCC unroll 16
  for (std::size_t j = 0; j < K; ++j) borrow = sub_borrow(borrow, p[j], x[j], p[j]);
  borrow = 0;
#pragma GCC unroll 16
  for (std::size_t j = 0; j < K; ++j) borrow = sub_borrow(borrow, p[j], y[j], p[j]);
}

// The unsigned product of two K-limb numbers into out[0 .. 2K), column by column (each column's
// products summed into a three-limb accumulator), which keeps the carries in registers.
template <std::size_t K>
inline void mul_columns(std::uint64_t* out, const std::array<std::uint64_t, K>& u,
                        const std::array<std::uint64_t, K>& v) noexcept {
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 32
  for (std::size_t k = 0; k + 1 < 2 * K; ++k) {
    const std::size_t lo = k < K ? 0 : k - K + 1, hi = k < K ? k : K - 1;
#pragma GCC unroll 16
    for (std::size_t i = lo; i <= hi; ++i) mul_acc(c0, c1, c2, u[i], v[k - i]);
    out[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  out[2 * K - 1] = c0;
}

// The exact product of two values that fit K limbs each, 2K <= N. Their magnitudes are at most
// 2^(64K-1), so the product is at most 2^(128K-2) in magnitude and always fits 2K limbs. It is the
// unsigned product of the two K-limb patterns u and v, corrected in its upper half:
// a b = u v - 2^(64K) (v [a < 0] + u [b < 0]) modulo 2^(128K).
// mul_fitting for K >= 2 without its eight-limb shortcut, out of line: its registers would
// otherwise be saved on every path of the caller.
template <std::size_t K, std::size_t N>
[[gnu::noinline]] void mul_fitting_limbs(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  // The unsigned product of the two K-limb patterns, corrected in its upper half. Every limb goes
  // straight to r (a copy through a local array is read back wider than it was written, which
  // stalls the store forwarding); the operands are read first, since r may be one of them.
  std::array<std::uint64_t, K> x, y;
#if defined(__x86_64__)
  if constexpr (K % 2 == 0 && K + 2 <= N) {
    // Limbs K and K+1 of a value that fits K limbs are its sign fill: one load each gives both
    // masks, and the masked operands go two limbs per SSE2 operation.
    const __m128i ma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.limbs[K]));
    const __m128i mb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.limbs[K]));
#pragma GCC unroll 16
    for (std::size_t j = 0; j < K; j += 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&x[j]),
                       _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.limbs[j])), ma));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&y[j]),
                       _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.limbs[j])), mb));
    }
  } else
#endif
  {
    const std::uint64_t ma = std::uint64_t{0} - (a.limbs[K - 1] >> 63);
    const std::uint64_t mb = std::uint64_t{0} - (b.limbs[K - 1] >> 63);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < K; ++j) x[j] = b.limbs[j] & ma, y[j] = a.limbs[j] & mb;
  }
  bool done = false;
#if defined(__x86_64__)
  if constexpr (K == 2 || K == 4) {
    if (kHasMulxAdx) {
      mul_rows_adx<K>(r.limbs.data(), a.limbs.data(), b.limbs.data());  // reads both before writing
      done = true;
    }
  }
#endif
  if (!done) {
    std::array<std::uint64_t, K> u, v;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < K; ++j) u[j] = a.limbs[j], v[j] = b.limbs[j];
    mul_columns<K>(r.limbs.data(), u, v);
  }
  sub_upper_half<K>(r.limbs.data() + K, x, y);
  const std::uint64_t fill = std::uint64_t{0} - (r.limbs[2 * K - 1] >> 63);
#pragma GCC unroll 32
  for (std::size_t i = 2 * K; i < N; ++i) r.limbs[i] = fill;
}

// The exact product of two values that fit K limbs each, 2K <= N. Their magnitudes are at most
// 2^(64K-1), so the product is at most 2^(128K-2) in magnitude and always fits 2K limbs. It is the
// unsigned product of the two K-limb patterns u and v, corrected in its upper half:
// a b = u v - 2^(64K) (v [a < 0] + u [b < 0]) modulo 2^(128K).
template <std::size_t K, std::size_t N>
[[gnu::always_inline]] inline void mul_fitting(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  static_assert(2 * K <= N);
  if constexpr (K == 1) {
    const __int128 p = static_cast<__int128>(static_cast<std::int64_t>(a.limbs[0])) * static_cast<std::int64_t>(b.limbs[0]);
    r.limbs[0] = static_cast<std::uint64_t>(p);
    r.limbs[1] = static_cast<std::uint64_t>(static_cast<unsigned __int128>(p) >> 64);
    const std::uint64_t fill = static_cast<std::uint64_t>(p >> 127);
#if defined(__x86_64__)
    // The sign extension two limbs per store: at eight limbs and more it outweighs the product.
    const __m128i f = _mm_set1_epi64x(static_cast<long long>(fill));
#pragma GCC unroll 16
    for (std::size_t i = 2; i + 1 < N; i += 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(&r.limbs[i]), f);
    if constexpr (N % 2 == 1) r.limbs[N - 1] = fill;
#else
#pragma GCC unroll 32
    for (std::size_t i = 2; i < N; ++i) r.limbs[i] = fill;
#endif
  } else {
#if defined(__x86_64__)
    if constexpr (K == 4 && K + 2 <= N) {
      if (kHasMulxAdx) {
        // The masked operands as mul_fitting_limbs forms them, left in memory for the block.
        alignas(16) std::uint64_t x[K], y[K];
        const __m128i ma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.limbs[K]));
        const __m128i mb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.limbs[K]));
#pragma GCC unroll 16
        for (std::size_t j = 0; j < K; j += 2) {
          _mm_store_si128(reinterpret_cast<__m128i*>(&x[j]),
                          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.limbs[j])), ma));
          _mm_store_si128(reinterpret_cast<__m128i*>(&y[j]),
                          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.limbs[j])), mb));
        }
        // The rows read b throughout: a product into b swaps the operands (x + y stays the same),
        // a square into its own operand takes the other form.
        const FixedInt<N>* pa = &a;
        const FixedInt<N>* pb = &b;
        if (&r == &b) [[unlikely]] {
          if (&a == &b) {
            mul_fitting_limbs<K>(r, a, b);
            return;
          }
          std::swap(pa, pb);
        }
        mul_four_limbs_adx(r.limbs.data(), pa->limbs.data(), pb->limbs.data(), x, y);
        const std::uint64_t fill = std::uint64_t{0} - (r.limbs[2 * K - 1] >> 63);
#pragma GCC unroll 32
        for (std::size_t i = 2 * K; i < N; ++i) r.limbs[i] = fill;
        return;
      }
    }
#endif
    mul_fitting_limbs<K>(r, a, b);
  }
}

}  // namespace detail

namespace detail {

// True when both values' limbs K..L-1 are the sign extension of their limb K-1, for values known to
// fit L limbs: both then fit K limbs. Both operands are read in one pass without an early exit,
// so the test costs one chain of xor/or per limb pair and one branch.
template <std::size_t K, std::size_t L, std::size_t N>
[[nodiscard]] constexpr bool both_fit(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  static_assert(K >= 1 && K < L && L <= N);
  const std::uint64_t fa = std::uint64_t{0} - (a.limbs[K - 1] >> 63);
  const std::uint64_t fb = std::uint64_t{0} - (b.limbs[K - 1] >> 63);
#if defined(__x86_64__)
  if constexpr ((L - K) % 2 == 0) {
    if (!std::is_constant_evaluated()) {
      // Two limbs per SSE2 register (part of every x86-64): half the loads and logic operations.
      const __m128i va = _mm_set1_epi64x(static_cast<long long>(fa));
      const __m128i vb = _mm_set1_epi64x(static_cast<long long>(fb));
      __m128i d = _mm_setzero_si128();
#pragma GCC unroll 16
      for (std::size_t i = K; i < L; i += 2) {
        d = _mm_or_si128(d, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.limbs[i])), va));
        d = _mm_or_si128(d, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.limbs[i])), vb));
      }
      return _mm_movemask_epi8(_mm_cmpeq_epi32(d, _mm_setzero_si128())) == 0xffff;
    }
  }
#endif
  std::uint64_t diff = 0;
#pragma GCC unroll 32
  for (std::size_t i = K; i < L; ++i) diff |= (a.limbs[i] ^ fa) | (b.limbs[i] ^ fb);
  return diff == 0;
}

// The exact product of two values that fit two limbs each, 4 <= N. Each is split as
// x = x1 2^64 + x0 with x1 signed and x0 unsigned, so that
//   a b = a1 b1 2^128 + (a1 b0 + b1 a0) 2^64 + a0 b0,
// where every product is exact in 128 bits (a signed limb times an unsigned one lies strictly
// between -2^127 and 2^127) and only the two middle terms need their sign extended. Cheaper than
// the unsigned product and its correction of the upper half.
template <std::size_t N>
inline void mul_two_limbs(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  static_assert(N >= 4);
  const std::uint64_t a0 = a.limbs[0], b0 = b.limbs[0], a1 = a.limbs[1], b1 = b.limbs[1];
  std::uint64_t l0, l1, l2, l3;
#if defined(__x86_64__)
  // The middle products as unsigned ones, whose upper halves are then corrected by the masked
  // limbs: a1 b0 = [a1 read unsigned] b0 - 2^64 b0 [a1 < 0]. Four multiplications and one carry
  // chain per term, where the compiler renders the signed-by-unsigned 128-bit products with six
  // multiplications and moves their carries through registers.
  const std::uint64_t fix_a = b0 & (std::uint64_t{0} - (a1 >> 63));
  const std::uint64_t fix_b = a0 & (std::uint64_t{0} - (b1 >> 63));
  __asm__(
      "movq %[a0], %%rax\n\t"
      "mulq %[b0]\n\t"  // a0 b0
      "movq %%rax, %[l0]\n\t"
      "movq %%rdx, %[l1]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[b0]\n\t"  // a1 b0, a1 read unsigned
      "addq %%rax, %[l1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[l2]\n\t"
      "movq %[b1], %%rax\n\t"
      "mulq %[a0]\n\t"  // b1 a0, b1 read unsigned
      "xorl %k[l3], %k[l3]\n\t"
      "addq %%rax, %[l1]\n\t"
      "adcq %%rdx, %[l2]\n\t"
      "adcq $0, %[l3]\n\t"
      "movq %[a1], %%rax\n\t"
      "imulq %[b1]\n\t"  // a1 b1, signed
      "addq %%rax, %[l2]\n\t"
      "adcq %%rdx, %[l3]\n\t"
      "subq %[fix_a], %[l2]\n\t"
      "sbbq $0, %[l3]\n\t"
      "subq %[fix_b], %[l2]\n\t"
      "sbbq $0, %[l3]"
      : [l0] "=&r"(l0), [l1] "=&r"(l1), [l2] "=&r"(l2), [l3] "=&r"(l3)
      : [a0] "rm"(a0), [a1] "rm"(a1), [b0] "rm"(b0), [b1] "rm"(b1), [fix_a] "rm"(fix_a), [fix_b] "rm"(fix_b)
      : "rax", "rdx", "cc");
#else
  using U = unsigned __int128;
  const auto sa1 = static_cast<std::int64_t>(a1), sb1 = static_cast<std::int64_t>(b1);
  const U low = static_cast<U>(a0) * b0;
  const __int128 m1 = static_cast<__int128>(sa1) * static_cast<__int128>(b0);
  const __int128 m2 = static_cast<__int128>(sb1) * static_cast<__int128>(a0);
  const __int128 high = static_cast<__int128>(sa1) * sb1;
  const auto lo64 = [](__int128 v) { return static_cast<std::uint64_t>(static_cast<U>(v)); };
  const auto hi64 = [](__int128 v) { return static_cast<std::uint64_t>(static_cast<U>(v) >> 64); };
  const auto fill64 = [](__int128 v) { return static_cast<std::uint64_t>(v >> 127); };
  unsigned char c = add_carry(0, static_cast<std::uint64_t>(low >> 64), lo64(m1), l1);
  c = add_carry(c, lo64(high), hi64(m1), l2);
  (void)add_carry(c, hi64(high), fill64(m1), l3);
  c = add_carry(0, l1, lo64(m2), l1);
  c = add_carry(c, l2, hi64(m2), l2);
  (void)add_carry(c, l3, fill64(m2), l3);
  l0 = static_cast<std::uint64_t>(low);
#endif
  r.limbs[0] = l0;
  r.limbs[1] = l1;
  r.limbs[2] = l2;
  r.limbs[3] = l3;
  const std::uint64_t fill = std::uint64_t{0} - (l3 >> 63);
#pragma GCC unroll 32
  for (std::size_t i = 4; i < N; ++i) r.limbs[i] = fill;
}

}  // namespace detail

namespace detail {

// Which shortcut a product takes: both operands fit one limb, two limbs, half the width, or none.
enum class ProductWidth { kOne, kTwo, kHalf, kGeneral };

// Reads both operands once. For each limb i let y_i be the bits in which limb i of a or of b differs
// from that operand's sign (its top limb's fill): (a_i ^ s_a) | (b_i ^ s_b). Both fit K limbs
// exactly when y_K .. y_(N-1) are zero and y_(K-1) < 2^63 (limb K-1 then carries the sign bit), so
// every width is a mask over the same y: the narrowest is tested first, where the product is
// cheapest and the test the largest share of the work.
template <std::size_t N>
[[nodiscard]] inline ProductWidth product_width(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  static_assert(N >= 4 && N % 2 == 0);
  if constexpr (N == 4) {
    // Four limbs: the tests against each operand's limb 1 and limb 0 fill measure faster here.
    if (!both_fit<2, 4>(a, b)) return ProductWidth::kGeneral;
    return both_fit<1, 2>(a, b) ? ProductWidth::kOne : ProductWidth::kTwo;
  } else {
#if defined(__x86_64__)
    // Two limbs per SSE2 register (part of every x86-64); the signs are broadcast from the loaded
    // top pairs, which keeps the test in vector registers until its one branch per width.
    constexpr std::size_t kPairs = N / 2;
    const auto* pa = reinterpret_cast<const __m128i*>(a.limbs.data());
    const auto* pb = reinterpret_cast<const __m128i*>(b.limbs.data());
    const __m128i top_a = _mm_loadu_si128(pa + kPairs - 1), top_b = _mm_loadu_si128(pb + kPairs - 1);
    const __m128i sa = _mm_srai_epi32(_mm_shuffle_epi32(top_a, 0xff), 31);
    const __m128i sb = _mm_srai_epi32(_mm_shuffle_epi32(top_b, 0xff), 31);
    const auto y = [&](std::size_t k) {
      const __m128i va = k + 1 == kPairs ? top_a : _mm_loadu_si128(pa + k);
      const __m128i vb = k + 1 == kPairs ? top_b : _mm_loadu_si128(pb + k);
      return _mm_or_si128(_mm_xor_si128(va, sa), _mm_xor_si128(vb, sb));
    };
    const auto is_zero = [](__m128i v) {
      return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) == 0xffff;
    };
    const __m128i one_limb_mask = _mm_set_epi64x(-1, static_cast<long long>(std::uint64_t{1} << 63));
    const __m128i high_sign = _mm_set_epi64x(static_cast<long long>(std::uint64_t{1} << 63), 0);
    const __m128i y01 = y(0);
    const __m128i half_top = y(kPairs / 2 - 1);  // y_(N/2-2), y_(N/2-1)
    __m128i upper = y(kPairs / 2);                 // y_(N/2) .. y_(N-1)
#pragma GCC unroll 16
    for (std::size_t k = kPairs / 2 + 1; k < kPairs; ++k) upper = _mm_or_si128(upper, y(k));
    __m128i middle = half_top;  // y_2 .. y_(N/2-1)
#pragma GCC unroll 16
    for (std::size_t k = 1; k + 1 < kPairs / 2; ++k) middle = _mm_or_si128(middle, y(k));
    const __m128i beyond_two = _mm_or_si128(upper, middle);
    // One limb: y_1 zero and y_0's top bit clear; two limbs: y_1's top bit clear.
    if (is_zero(_mm_or_si128(beyond_two, _mm_and_si128(y01, one_limb_mask)))) {
      return ProductWidth::kOne;
    }
    if (is_zero(_mm_or_si128(beyond_two, _mm_and_si128(y01, high_sign)))) return ProductWidth::kTwo;
    if (is_zero(_mm_or_si128(upper, _mm_and_si128(half_top, high_sign)))) return ProductWidth::kHalf;
    return ProductWidth::kGeneral;
#else
    const std::uint64_t sa = std::uint64_t{0} - (a.limbs[N - 1] >> 63);
    const std::uint64_t sb = std::uint64_t{0} - (b.limbs[N - 1] >> 63);
    const auto y = [&](std::size_t i) { return (a.limbs[i] ^ sa) | (b.limbs[i] ^ sb); };
    std::uint64_t upper = 0, middle = 0;
    for (std::size_t i = N / 2; i < N; ++i) upper |= y(i);
    for (std::size_t i = 2; i < N / 2; ++i) middle |= y(i);
    const std::uint64_t y0 = y(0), y1 = y(1);
    if ((upper | middle | y1 | (y0 >> 63)) == 0) return ProductWidth::kOne;
    if ((upper | middle | (y1 >> 63)) == 0) return ProductWidth::kTwo;
    if ((upper | (y(N / 2 - 1) >> 63)) == 0) return ProductWidth::kHalf;
    return ProductWidth::kGeneral;
#endif
  }
}

}  // namespace detail

// The exact product, or false when it lies outside the N-limb range. Operands that both fit half
// the width, two limbs or one limb take a fixed, unrolled product that cannot overflow; the rest go
// through the magnitudes' significant limbs.
//
// The eight-limb half-width product is bound by its sixteen mulx rows (alone about three quarters
// of its time in bench_kernel_ints), not by instruction count; each of these measured slower on it
// (8.0-8.4 ns then, same runs): an AVX2 width test (four vptests, half the instructions) in a
// target-attributed function with the product out of line (8.5-9.2 ns), the product alone out of
// line (9.7 ns: one more call and register save on the path), product_width inlined here (8.7 ns),
// the two-limb product's corrections formed after its products (the four-limb half-width set 3.45
// against 3.0 ns). Later, under load 20: every four- and eight-limb shortcut in one AVX2, BMI2 and
// ADX function chosen at start-up (vptest width tests, mulx two-limb product; 100 instead of 170
// instructions on the half-width path) was no faster there and 30-60% slower on the one-limb sets,
// which lose their inlined path to a call, a realigned frame and vzeroupper; rows formed on one
// add/adc chain each and summed on another (no adcx/adox) measured the same as the rows here;
// product_width forced inline again, with the leaner half-width block, ran 11% faster in a harness
// calling mul_into<8> through a wrapper but 6-45% slower on the eight-limb sets of the benchmark.
// On an AMD Zen 3 server (3.2 GHz), sixteen mulx alone take 16 cycles but do not overlap with the
// additions around them (with 32 independent adds 26.5 cycles): the rows alone take 25 cycles, the
// signed block with its masks and corrections 31 (9.6 ns), so even with no width test at all the
// half-width set stays at 1.95x mpz_mul's 18.7 ns there. Each of these measured no faster on it: the
// corrections applied between rows 2 and 3 or added as complements on the adcx chain, row 0 and the
// row ends on adcx, their sum formed first and subtracted once (1.3 cycles less alone, 20% slower in
// the benchmark), b's limbs held in registers (2% faster at half width, 8% slower at one limb, and
// beyond the sanitizer build's registers), the half-width test first with limb 3's own fill (6%
// faster at half width, 16% slower at one limb). Karatsuba on 2 x 2 blocks trades 4 mulx for about
// 20 more additions, which cost more than the mulx here. In both_fit, the fill formed in a vector
// register (from limb K-1's pair, or from limb K-1 loaded alone) made the four-limb half-width set
// up to 8% faster but w256's indirect_orient3d 2-3% slower, whose operands are fresh stores.
template <std::size_t N>
[[nodiscard]] inline bool mul_into(FixedInt<N>& r, const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  if constexpr (N >= 4 && N % 2 == 0) {
    switch (detail::product_width(a, b)) {
      case detail::ProductWidth::kOne:
        detail::mul_fitting<1>(r, a, b);
        return true;
      case detail::ProductWidth::kTwo:
        detail::mul_two_limbs(r, a, b);
        return true;
      case detail::ProductWidth::kHalf:
        if constexpr (N >= 8) {
          detail::mul_fitting<N / 2>(r, a, b);
          return true;
        }
        break;
      case detail::ProductWidth::kGeneral:
        break;
    }
  }
  return detail::mul_general(r, a, b);
}

// ---- Checked arithmetic as values ----

// a + b, or none when the exact sum lies outside the N-limb range.
template <std::size_t N>
[[nodiscard]] inline std::optional<FixedInt<N>> checked_add_limbs(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  FixedInt<N> r;
  if (!add_into(r, a, b)) return std::nullopt;
  return r;
}

// a - b, or none when the exact difference lies outside the N-limb range.
template <std::size_t N>
[[nodiscard]] inline std::optional<FixedInt<N>> checked_sub_limbs(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
  FixedInt<N> r;
  if (!sub_into(r, a, b)) return std::nullopt;
  return r;
}

// a * b, or none when the exact product lies outside the N-limb range (-2^(64N-1) fits).
template <std::size_t N>
[[nodiscard]] inline std::optional<FixedInt<N>> checked_mul_limbs(const FixedInt<N>& a, const FixedInt<N>& b) noexcept {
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
