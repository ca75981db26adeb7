#pragma once

// ContentHash: a streaming XXH3 128-bit hash (seed 0, default secret) used to key geometry and
// colours by content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "korvo/core/guid.hpp"

namespace korvo::core {

class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash& other);
  ContentHash& operator=(const ContentHash& other);
  ContentHash(ContentHash&&) noexcept;
  ContentHash& operator=(ContentHash&&) noexcept;

  // Feed bytes as they are.
  ContentHash& write(std::span<const std::byte> bytes);
  ContentHash& write(std::string_view bytes);
  ContentHash& write(const void* data, std::size_t size);

  // Feed the count as a little-endian u64, then each float's little-endian bit pattern, so that
  // -0.0 and 0.0 (or NaNs with different payloads) hash differently.
  ContentHash& write_f32s(std::span<const float> values);

  // The 128-bit digest of everything written so far; the hasher may be fed further afterwards.
  [[nodiscard]] Value128 finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvo::core
