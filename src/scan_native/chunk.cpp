/*
 * Turns batches of scan points into "SCN1" messages along two routes. Chunk collects points in
 * growing vectors, and encode serialises them one array after another. ChunkFiller instead writes
 * points in place, at offsets ChunkLayout::of computes for its full capacity, and take closes the
 * gaps once the final count is known. Both routes must yield the same array order and the same
 * padding, so a change to the format has to be made in encode and in ChunkLayout::of together.
 */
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

// Presence decides, not length: an optional array that exists but is empty still sets its bit.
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

// `run` is the byte length of the array just appended, not of `out`: a run of 10 gets two zero
// bytes, a run of 12 none.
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
  // An upper bound, so the appends never reallocate: 27 is 12 + 12 + 2 + 1 bytes per point with
  // every array present, and 68 covers the 60-byte header plus at most 5 bytes of padding.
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

PackedChunk Chunk::pack() const { return PackedChunk{encode(), {}}; }

std::size_t PackedChunk::size() const noexcept {
  // A buffer too short to hold a header counts as zero points instead of being read past its end.
  if (bytes.size() < kChunkHeaderBytes) return 0;
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data() + 4, 4);
  return n;
}

// With all arrays and 5 points: positions at 60, colours at 120, intensity at 180 (10 bytes
// rounded up to 12), classification at 192 (5 rounded up to 8), total 200.
ChunkLayout ChunkLayout::of(std::size_t points, bool color, bool intensity, bool classification) noexcept {
  ChunkLayout l;
  std::size_t at = kChunkHeaderBytes + 12 * points;
  if (color) {
    l.colors = at;
    at += 12 * points;
  }
  if (intensity) {
    l.intensity = at;
    at += (2 * points + 3) / 4 * 4;
  }
  if (classification) {
    l.classification = at;
    at += (points + 3) / 4 * 4;
  }
  l.total = at;
  return l;
}

void write_chunk_header(std::uint8_t* out, std::size_t points, std::uint32_t flags, const std::array<double, 3>& bounds_min,
                        const std::array<double, 3>& bounds_max) noexcept {
  const auto n = static_cast<std::uint32_t>(points);
  std::memcpy(out, "SCN1", 4);
  std::memcpy(out + 4, &n, 4);
  std::memcpy(out + 8, &flags, 4);
  // The bounds start at offset 12, which is not a multiple of 8, so they are copied as bytes
  // rather than stored through a double pointer.
  std::memcpy(out + 12, bounds_min.data(), 24);
  std::memcpy(out + 36, bounds_max.data(), 24);
}

ChunkFiller::ChunkFiller(std::size_t capacity, bool color, bool intensity, bool classification)
    : layout_(ChunkLayout::of(capacity, color, intensity, classification)), capacity_(capacity) {
  flags_ = (color ? kChunkHasColor : 0) | (intensity ? kChunkHasIntensity : 0) | (classification ? kChunkHasClassification : 0);
  // Left uninitialised: the decoders write every value of the points they add, and `take` writes
  // the header and the padding.
  chunk_.bytes = ByteBuffer::uninitialized(layout_.total);
  std::uint8_t* b = chunk_.bytes.data();
  pos_ = reinterpret_cast<float*>(b + layout_.positions);
  col_ = color ? reinterpret_cast<float*>(b + layout_.colors) : nullptr;
  int_ = intensity ? reinterpret_cast<std::uint16_t*>(b + layout_.intensity) : nullptr;
  cls_ = classification ? b + layout_.classification : nullptr;
}

PackedChunk ChunkFiller::take() {
  const ChunkLayout now = ChunkLayout::of(n_, col_ != nullptr, int_ != nullptr, cls_ != nullptr);
  std::uint8_t* b = chunk_.bytes.data();
  // The moves must run front to back. With capacity 10 and 9 points, colours lie at 180 to 288
  // while intensity moves to 276, so moving intensity first would overwrite the last colour.
  if (n_ < capacity_) {
    // Each array moves down to where n points put it (never up: every offset shrinks with n).
    if (col_ != nullptr) std::memmove(b + now.colors, b + layout_.colors, 12 * n_);
    if (int_ != nullptr) std::memmove(b + now.intensity, b + layout_.intensity, 2 * n_);
    if (cls_ != nullptr) std::memmove(b + now.classification, b + layout_.classification, n_);
    // `b` is used again below, so shrinking must leave the bytes where they are.
    chunk_.bytes.shrink(now.total);
  }
  // The padding after the 16-bit and 8-bit arrays is the only part no point writes.
  if (int_ != nullptr) std::memset(b + now.intensity + 2 * n_, 0, (2 * n_ + 3) / 4 * 4 - 2 * n_);
  if (cls_ != nullptr) std::memset(b + now.classification + n_, 0, (n_ + 3) / 4 * 4 - n_);
  write_chunk_header(b, n_, flags_, bounds_min_, bounds_max_);
  n_ = 0;
  pos_ = col_ = nullptr;
  int_ = nullptr;
  cls_ = nullptr;
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(chunk_);
}

}  // namespace ostrel::scan_native
