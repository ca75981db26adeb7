#include "kernel/wide_int.hpp"

#include <algorithm>

namespace korvo::geometry::kernel {

std::string to_decimal(const Int256& v) {
  const bool negative = v.is_negative();
  // The magnitude as unsigned limbs (2^255 for the most negative value reads correctly).
  std::array<std::uint64_t, 4> m = (negative ? v.negated() : v).limbs;
  std::string digits;
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;  // 10^19
  auto is_zero = [&] { return std::all_of(m.begin(), m.end(), [](std::uint64_t w) { return w == 0; }); };
  do {
    // Divide the magnitude by 10^19, keeping the remainder: its 19 digits, low first.
    unsigned __int128 rem = 0;
    for (std::size_t i = m.size(); i-- > 0;) {
      const unsigned __int128 cur = (rem << 64) | m[i];
      m[i] = static_cast<std::uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    auto r = static_cast<std::uint64_t>(rem);
    for (int d = 0; d < 19; ++d) {
      digits.push_back(static_cast<char>('0' + r % 10));
      r /= 10;
      if (r == 0 && is_zero()) break;
    }
  } while (!is_zero());
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace korvo::geometry::kernel
