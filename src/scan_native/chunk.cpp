#include "scan_native/chunk.hpp"

#include <bit>
#include <cstring>

namespace ostrel::scan_native {

static_assert(std::endian::native == std::endian::little, "the SCN1 writer copies arrays as they lie in memory");

Chunk Chunk::with_capacity(std::size_t points, bool color, bool intensity, bool classification) {
  Chunk c;
  c.positions.reserve(points * 3);
  if (color) {
    c.colors.emplace();
    c.colors->reserve(points * 3);
  }
  if (intensity) {
    c.intensity.emplace();
    c.intensity->reserve(points);
  }
  if (classification) {
    c.classification.emplace();
    c.classification->reserve(points);
  }
  return c;
}

std::uint32_t Chunk::flags() const noexcept {
  std::uint32_t f = 0;
  if (colors) f |= kChunkHasColor;
  if (intensity) f |= kChunkHasIntensity;
  if (classification) f |= kChunkHasClassification;
  return f;
}

namespace {

template <class T>
void append_raw(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  if (values.empty()) return;
  const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), p, p + values.size() * sizeof(T));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_f64(std::vector<std::uint8_t>& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void pad4(std::vector<std::uint8_t>& out, std::size_t run) {
  while (run % 4 != 0) {
    out.push_back(0);
    ++run;
  }
}

}  // namespace

std::vector<std::uint8_t> Chunk::encode() const {
  const std::size_t n = positions.size() / 3;
  std::vector<std::uint8_t> out;
  out.reserve(68 + 27 * n);
  out.insert(out.end(), {'S', 'C', 'N', '1'});
  append_u32(out, static_cast<std::uint32_t>(n));
  append_u32(out, flags());
  for (double v : bounds_min) append_f64(out, v);
  for (double v : bounds_max) append_f64(out, v);
  append_raw(out, positions);
  if (colors) append_raw(out, *colors);
  if (intensity) {
    append_raw(out, *intensity);
    pad4(out, intensity->size() * 2);
  }
  if (classification) {
    append_raw(out, *classification);
    pad4(out, classification->size());
  }
  return out;
}

}  // namespace ostrel::scan_native
