#pragma once
// Little-endian writers for the binary replies of the model data services: integers and floats
// without padding, texts as a u32 byte length followed by the bytes.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace ostrel::model_data {

static_assert(std::endian::native == std::endian::little, "the replies are written in host order");

using Bytes = std::vector<std::uint8_t>;

template <class T>
inline void put(Bytes& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u32(Bytes& out, std::uint32_t v) { put(out, v); }
inline void put_u64(Bytes& out, std::uint64_t v) { put(out, v); }
inline void put_f64(Bytes& out, double v) { put(out, v); }
inline void put_bytes(Bytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// A text: u32 length, then the bytes. Texts longer than a u32 can count are cut at that length.
inline void put_text(Bytes& out, std::string_view text) {
  if (text.size() > UINT32_MAX) text = text.substr(0, UINT32_MAX);
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_bytes(out, text);
}
inline void patch_u32(Bytes& out, std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }

}  // namespace ostrel::model_data
