#pragma once

// SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds) with a 128-bit key
// given as two 64-bit halves, fed incrementally. Keys of the disk geometry cache are its digests, so
// the algorithm and its byte order are fixed: words are read little-endian and the last block
// carries the total length in its top byte, as in the reference design.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvo::core {

class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  SipHash13& write(const void* data, std::size_t size) noexcept;
  SipHash13& write(std::span<const std::byte> bytes) noexcept { return write(bytes.data(), bytes.size()); }
  SipHash13& write(std::string_view bytes) noexcept { return write(bytes.data(), bytes.size()); }
  // Little-endian integers.
  SipHash13& write_u64(std::uint64_t value) noexcept;
  SipHash13& write_u128(unsigned __int128 value) noexcept;

  // The digest of everything written so far; the hasher may be fed further afterwards.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // the bytes of an incomplete word, low byte first
  std::size_t tail_len_ = 0;    // 0 to 7
  std::uint64_t total_ = 0;     // bytes written, modulo 2^64
};

// One-call form.
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes) noexcept;

}  // namespace korvo::core
