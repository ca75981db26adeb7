// SipHash-1-3 against two independent implementations: digests produced by CPython's string hash
// (siphash13 with a zero key under PYTHONHASHSEED=0) and OpenSSL's SIPHASH MAC run with one
// compression and three finalisation rounds.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "korvo/core/siphash.hpp"

namespace korvo::core {
namespace {

// Byte i has the value i, so a dropped, repeated or swapped byte changes the input. The cast would
// wrap from 256 on; the longest length used here is 65.
std::vector<std::byte> counting(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i);
  return out;
}

// The span borrows the characters, so the text has to outlive the hash call.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(SipHash13, MatchesCPythonDigestsWithZeroKey) {
  // SipHash takes its input in 8-byte words and puts the left-over bytes, together with the
  // length, into a last word. The lengths therefore sit on both sides of word boundaries: 7, 8, 9,
  // then 15, 16, 17, then 63, 64, 65.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {1, 0x68a914128e01e473}, {2, 0x010bac45c41e3669}, {3, 0x4d4c9a4a8ef6e0ad}, {7, 0x2f098ab0c751325a},
      {8, 0xead411e67ebe2eea}, {9, 0x75927f9d95124362}, {15, 0xf30eb725bb91c9ea}, {16, 0x8972188433a5c5b7},
      {17, 0x4883c49a2c009c1d}, {63, 0x385d3e39e5f37359}, {64, 0x75e05fd5bbc870c6}, {65, 0x9551550c825974c6},
  };
  for (const auto& [n, digest] : cases) {
    EXPECT_EQ(siphash13(0, 0, counting(n)), digest) << n << " bytes";
  }
  EXPECT_EQ(siphash13(0, 0, bytes_of("medium\xff")), 0xc28fcefb2de6302eULL);
  // 300 bytes make 37 whole words and 4 bytes left over.
  std::string abc;
  for (int i = 0; i < 100; ++i) abc += "abc";
  EXPECT_EQ(siphash13(0, 0, bytes_of(abc)), 0xfd05ffa18fd3c492ULL);
}

// The key goes in as 16 little-endian bytes, k0 first, and the digest is read back in the same
// order. If OpenSSL fails at a step, the test is marked as failed and 0 is returned; both handles
// are freed on either path.
std::uint64_t openssl_siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> data) {
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OSSL_PARAM keeps pointers to these variables, so they must live until EVP_MAC_init has read
  // them. The size is set because OpenSSL would otherwise produce a 16-byte digest.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::uint64_t out = 0;
  unsigned char digest[8];
  std::size_t len = 0;
  if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &len, sizeof digest) == 1 && len == 8) {
    // Running from byte 7 down leaves digest[0] in the lowest 8 bits.
    for (int i = 7; i >= 0; --i) out = (out << 8) | digest[i];
  } else {
    ADD_FAILURE() << "OpenSSL SIPHASH unavailable";
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(SipHash13, MatchesOpenSslForRandomKeysLengthsAndSplits) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    // Every third round uses the zero key, the same one as in the CPython table.
    const std::uint64_t k0 = round % 3 == 0 ? 0 : rng();
    const std::uint64_t k1 = round % 3 == 0 ? 0 : rng();
    std::vector<std::byte> data(rng() % 200);
    for (auto& b : data) b = static_cast<std::byte>(rng());
    const std::uint64_t expected = openssl_siphash13(k0, k1, data);
    EXPECT_EQ(siphash13(k0, k1, data), expected);
    // The same bytes fed in arbitrary chunks.
    SipHash13 h(k0, k1);
    std::size_t at = 0;
    while (at < data.size()) {
      // Chunks are 0 to 10 bytes long, so writes can be empty, stay inside a word or cross a word
      // boundary.
      const std::size_t chunk = std::min<std::size_t>(rng() % 11, data.size() - at);
      h.write(std::span(data).subspan(at, chunk));
      at += chunk;
    }
    EXPECT_EQ(h.finish(), expected) << data.size() << " bytes";
  }
}

TEST(SipHash13, IntegersAreFedLittleEndian) {
  // All eight bytes differ, so feeding them in another order would show.
  const std::uint64_t v = 0x0102030405060708ULL;
  const unsigned char le[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(SipHash13().write_u64(v).finish(), SipHash13().write(le, 8).finish());
  unsigned char le128[16] = {};
  le128[0] = 0x2a;
  le128[8] = 0x01;
  // The value is 2^64 + 42: the low half comes first, which puts 0x2a at byte 0 and the 1 at byte
  // 8.
  const unsigned __int128 w = (static_cast<unsigned __int128>(1) << 64) | 0x2a;
  EXPECT_EQ(SipHash13().write_u128(w).finish(), SipHash13().write(le128, 16).finish());
}

}  // namespace
}  // namespace korvo::core
