/*
 * Signed 512-bit division done on magnitudes by GMP, with the signs put back afterwards so that
 * the quotient truncates toward zero.
 */
#include "kernel/fixed_int.hpp"

#include <gmp.h>

namespace korvo::geometry::kernel::fixed_int {

static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t) && GMP_NUMB_BITS == 64,
              "the division hands 64-bit limbs to GMP's low-level division");

std::optional<DivRem8> checked_div_rem(const FixedInt<8>& a, const FixedInt<8>& b) noexcept {
  // Also bounds the scan for bn below, which stops only at a nonzero limb.
  if (b.is_zero()) return std::nullopt;
  const bool na = a.is_negative(), nb = b.is_negative();
  const FixedInt<8> ma = na ? negate(a) : a;
  const FixedInt<8> mb = nb ? negate(b) : b;
  // Magnitudes as unsigned numbers of their significant limbs (2^511 for -2^511 reads correctly).
  std::size_t an = 8, bn = 8;
  while (an > 0 && ma.limbs[an - 1] == 0) --an;
  while (mb.limbs[bn - 1] == 0) --bn;
  DivRem8 out{};
  if (an >= bn) {
    // GMP writes an - bn + 1 quotient limbs and bn remainder limbs; the rest must already be zero.
    mp_limb_t q[8] = {}, r[8] = {};
    mpn_tdiv_qr(q, r, 0, reinterpret_cast<const mp_limb_t*>(ma.limbs.data()), static_cast<mp_size_t>(an),
                reinterpret_cast<const mp_limb_t*>(mb.limbs.data()), static_cast<mp_size_t>(bn));
    for (std::size_t i = 0; i < 8; ++i) {
      out.quotient.limbs[i] = q[i];
      out.remainder.limbs[i] = r[i];
    }
  } else {
    out.remainder = ma;  // |a| < |b|: quotient 0
  }
  // The quotient magnitude 2^511 (only -2^511 / -1) has no positive reading.
  if (na == nb && out.quotient.is_negative()) return std::nullopt;
  // For -7 / 2 the magnitudes give 3 and 1, hence -3 and -1. A magnitude of 2^511 negates to
  // itself, correctly reading -2^511.
  if (na != nb) out.quotient = negate(out.quotient);
  if (na) out.remainder = negate(out.remainder);
  return out;
}

}  // namespace korvo::geometry::kernel::fixed_int
