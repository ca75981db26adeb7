/*
 * Computes a keyed 64-bit SipHash with one mixing round per 8-byte word and three at the end.
 * write() adds bytes to a running state of four words and keeps up to seven leftover bytes in
 * tail_, so the way input is split over calls does not change the result. finish() works on
 * copies, so writing may go on after it.
 */
#include "korvo/core/siphash.hpp"

#include <bit>
#include <cstring>

namespace korvo::core {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le(const unsigned char* p) noexcept {
  std::uint64_t w = 0;
  // Goes from the highest byte down so that p[0] lands in the low bits whatever the host's byte
  // order: 01 02 and six zero bytes give 0x0201.
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t word) noexcept {
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

SipHash13& SipHash13::write(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += size;
  // Fill the pending word first.
  while (size > 0 && tail_len_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * tail_len_);
    ++p;
    --size;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  while (size >= 8) {
    compress(load_le(p));
    p += 8;
    size -= 8;
  }
  // Either no bytes remain here or the pending word is empty, so the rest starts at bit 0. With 3
  // bytes pending, a 10-byte write spends 5 on the old word and leaves 5.
  for (std::size_t i = 0; i < size; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  // With size 0 a part-filled word may still be pending, and its length must survive.
  tail_len_ = size == 0 ? tail_len_ : size;
  return *this;
}

SipHash13& SipHash13::write_u64(std::uint64_t value) noexcept {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  return write(b, 8);
}

SipHash13& SipHash13::write_u128(unsigned __int128 value) noexcept {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  return write(b, 16);
}

std::uint64_t SipHash13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes are pending, so the top byte is free for the total length modulo 256.
  const std::uint64_t last = tail_ | (total_ << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes) noexcept {
  return SipHash13(k0, k1).write(bytes).finish();
}

}  // namespace korvo::core
