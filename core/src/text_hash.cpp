#include "korvo/core/text_hash.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

#include "korvo/core/siphash.hpp"

namespace korvo::core {

TextHashKey draw_text_hash_key() noexcept {
  std::uint64_t words[2] = {0, 0};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  while (got < sizeof words) {
    const ssize_t n = getrandom(bytes + got, sizeof words - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof words) {
    // No kernel source: the random device where it opens, mixed with the clock and an address, so
    // that the key still differs between runs.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[0] ^= now;
    words[1] ^= reinterpret_cast<std::uintptr_t>(&got) * 0x9E3779B97F4A7C15ULL;
    try {
      std::random_device device;
      words[0] ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
      words[1] ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
    }
    // Spread the clock's few changing bits over both halves.
    words[0] = SipHash13(words[0], words[1]).write_u64(1).finish();
    words[1] = SipHash13(words[1], words[0]).write_u64(2).finish();
  }
  return TextHashKey{words[0], words[1]};
}

TextHashKey text_hash_key() noexcept {
  static const TextHashKey key = draw_text_hash_key();
  return key;
}

std::uint64_t seeded_text_hash(std::string_view text, TextHashKey key) noexcept {
  return SipHash13(key.k0, key.k1).write(text).finish();
}

}  // namespace korvo::core
