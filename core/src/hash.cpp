/*
 * Computes a 128-bit XXH3 digest over data handed in piece by piece. Every write feeds one running
 * state owned by the object, so the order of writes matters, and finish reads the digest from it.
 * Raw byte writes leave no trace of where one ends and the next begins, while float runs are
 * preceded by their count.
 */
#include "korvo/core/hash.hpp"

#include <array>
#include <bit>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace korvo::core {

struct ContentHash::State {
  XXH3_state_t xxh;
};

ContentHash::ContentHash() : state_(std::make_unique<State>()) { XXH3_128bits_reset(&state_->xxh); }

ContentHash::~ContentHash() = default;

// Copies the running state, so both hashers can continue separately from the same prefix.
ContentHash::ContentHash(const ContentHash& other) : state_(std::make_unique<State>()) {
  if (other.state_) {
    XXH3_copyState(&state_->xxh, &other.state_->xxh);
  } else {
    XXH3_128bits_reset(&state_->xxh);
  }
}

ContentHash& ContentHash::operator=(const ContentHash& other) {
  if (this != &other) {
    // The copy is made before the swap, so a failed allocation leaves this hasher as it was.
    ContentHash copy(other);
    state_.swap(copy.state_);
  }
  return *this;
}

// A moved-from hasher is left empty (reset), never without state.
ContentHash::ContentHash(ContentHash&& other) noexcept : state_(std::move(other.state_)) {}

ContentHash& ContentHash::operator=(ContentHash&& other) noexcept {
  state_.swap(other.state_);
  return *this;
}

// A hasher that was moved from has no state and starts afresh here. With size 0 the data pointer
// is not used.
ContentHash& ContentHash::write(const void* data, std::size_t size) {
  if (!state_) {
    state_ = std::make_unique<State>();
    XXH3_128bits_reset(&state_->xxh);
  }
  if (size > 0) XXH3_128bits_update(&state_->xxh, data, size);
  return *this;
}

ContentHash& ContentHash::write(std::span<const std::byte> bytes) { return write(bytes.data(), bytes.size()); }

ContentHash& ContentHash::write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

// The leading count separates {1}, {2, 3} from {1, 2}, {3}. Count and values are written lowest
// byte first, whatever the machine's byte order. Bit patterns are hashed, so 0.0 and -0.0 differ.
ContentHash& ContentHash::write_f32s(std::span<const float> values) {
  const std::uint64_t count = values.size();
  std::array<unsigned char, 8> head{};
  for (std::size_t k = 0; k < 8; ++k) head[k] = static_cast<unsigned char>(count >> (8 * k));
  write(head.data(), head.size());
  std::array<unsigned char, 4 * 256> buffer{};
  std::size_t used = 0;
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (std::size_t k = 0; k < 4; ++k) buffer[used++] = static_cast<unsigned char>(bits >> (8 * k));
    // The buffer holds 256 floats of 4 bytes, so it fills exactly at a float's end and cannot
    // overrun.
    if (used == buffer.size()) {
      write(buffer.data(), used);
      used = 0;
    }
  }
  if (used > 0) write(buffer.data(), used);
  return *this;
}

// The state is left intact, so writing may go on afterwards. Without a state the result is the
// digest of empty input.
Value128 ContentHash::finish() const {
  if (!state_) return ContentHash().finish();
  const XXH128_hash_t digest = XXH3_128bits_digest(&state_->xxh);
  return Value128{digest.low64, digest.high64};
}

}  // namespace korvo::core
