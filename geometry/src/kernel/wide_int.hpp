// Exact products and differences of integers up to about 126 bits, held in 256-bit two's
// complement. Grid coordinates are 64-bit integers: their differences need 65 bits and the
// products of two differences 130, beyond __int128.
#pragma once

#include <array>
#include <cstdint>

namespace korvo::geometry::kernel {

struct Int256 {
  std::array<std::uint64_t, 4> w{};  // little-endian words, two's complement

  [[nodiscard]] static Int256 from_i128(__int128 v) noexcept {
    Int256 r;
    const auto u = static_cast<unsigned __int128>(v);
    r.w[0] = static_cast<std::uint64_t>(u);
    r.w[1] = static_cast<std::uint64_t>(u >> 64);
    const std::uint64_t fill = v < 0 ? ~std::uint64_t{0} : 0;
    r.w[2] = fill;
    r.w[3] = fill;
    return r;
  }

  [[nodiscard]] bool is_zero() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  [[nodiscard]] bool is_negative() const noexcept { return (w[3] >> 63) != 0; }
  // -1, 0 or +1.
  [[nodiscard]] int sign() const noexcept { return is_negative() ? -1 : (is_zero() ? 0 : 1); }

  [[nodiscard]] Int256 negated() const noexcept {
    Int256 r;
    unsigned carry = 1;
    for (int i = 0; i < 4; ++i) {
      const unsigned __int128 s = static_cast<unsigned __int128>(~w[i]) + carry;
      r.w[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
    return r;
  }

  friend Int256 operator+(const Int256& a, const Int256& b) noexcept {
    Int256 r;
    unsigned carry = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned __int128 s = static_cast<unsigned __int128>(a.w[i]) + b.w[i] + carry;
      r.w[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
    return r;
  }
  friend Int256 operator-(const Int256& a, const Int256& b) noexcept { return a + b.negated(); }
  friend bool operator==(const Int256&, const Int256&) = default;

  // The exact product of two values of magnitude below 2^127.
  [[nodiscard]] static Int256 mul(__int128 a, __int128 b) noexcept {
    const bool neg = (a < 0) != (b < 0);
    const auto ua = static_cast<unsigned __int128>(a < 0 ? -a : a);
    const auto ub = static_cast<unsigned __int128>(b < 0 ? -b : b);
    const std::uint64_t a0 = static_cast<std::uint64_t>(ua), a1 = static_cast<std::uint64_t>(ua >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(ub), b1 = static_cast<std::uint64_t>(ub >> 64);
    // Schoolbook on 64-bit limbs.
    Int256 r;
    const unsigned __int128 p00 = static_cast<unsigned __int128>(a0) * b0;
    const unsigned __int128 p01 = static_cast<unsigned __int128>(a0) * b1;
    const unsigned __int128 p10 = static_cast<unsigned __int128>(a1) * b0;
    const unsigned __int128 p11 = static_cast<unsigned __int128>(a1) * b1;
    r.w[0] = static_cast<std::uint64_t>(p00);
    unsigned __int128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    r.w[1] = static_cast<std::uint64_t>(mid);
    unsigned __int128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11);
    r.w[2] = static_cast<std::uint64_t>(high);
    r.w[3] = static_cast<std::uint64_t>((high >> 64) + static_cast<std::uint64_t>(p11 >> 64));
    return neg ? r.negated() : r;
  }
};

// The exact cross product (p1 - p0) x (p2 - p0) of integer grid points.
[[nodiscard]] inline std::array<Int256, 3> exact_cross(const std::array<std::int64_t, 3>& p0,
                                                        const std::array<std::int64_t, 3>& p1,
                                                        const std::array<std::int64_t, 3>& p2) noexcept {
  __int128 u[3], v[3];
  for (int k = 0; k < 3; ++k) {
    u[k] = static_cast<__int128>(p1[k]) - p0[k];
    v[k] = static_cast<__int128>(p2[k]) - p0[k];
  }
  return {Int256::mul(u[1], v[2]) - Int256::mul(u[2], v[1]), Int256::mul(u[2], v[0]) - Int256::mul(u[0], v[2]),
          Int256::mul(u[0], v[1]) - Int256::mul(u[1], v[0])};
}

}  // namespace korvo::geometry::kernel
