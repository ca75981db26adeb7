#pragma once
// One batch of decoded scan points and its binary form "SCN1", the only shape in which points reach
// the web application.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "lib/byte_buffer.hpp"

namespace ostrel::scan_native {

// Counts the chunks that exist in the process (a moved-from chunk no longer counts), so that the
// benchmarks can show how many a session holds at once.
class ChunkTally {
 public:
  ChunkTally() noexcept { live_.fetch_add(1, std::memory_order_relaxed); }
  ChunkTally(const ChunkTally&) noexcept { live_.fetch_add(1, std::memory_order_relaxed); }
  ChunkTally(ChunkTally&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  ChunkTally& operator=(const ChunkTally&) noexcept {
    if (!counted_) live_.fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
    return *this;
  }
  ChunkTally& operator=(ChunkTally&& other) noexcept {
    if (this != &other) {
      if (counted_) live_.fetch_sub(1, std::memory_order_relaxed);
      counted_ = std::exchange(other.counted_, false);
    }
    return *this;
  }
  ~ChunkTally() {
    if (counted_) live_.fetch_sub(1, std::memory_order_relaxed);
  }
  [[nodiscard]] static long live() noexcept { return live_.load(std::memory_order_relaxed); }

 private:
  bool counted_ = true;
  static inline std::atomic<long> live_{0};
};

inline constexpr std::uint32_t kChunkHasColor = 1;
inline constexpr std::uint32_t kChunkHasIntensity = 2;
inline constexpr std::uint32_t kChunkHasClassification = 4;
inline constexpr std::size_t kChunkHeaderBytes = 60;

struct PackedChunk;

struct Chunk {
  // x, y, z per point, relative to the session origin.
  std::vector<float> positions;
  // r, g, b per point as fractions of full scale; absent when the scan has no colour.
  std::optional<std::vector<float>> colors;
  std::optional<std::vector<std::uint16_t>> intensity;
  std::optional<std::vector<std::uint8_t>> classification;
  // Over the points whose three coordinates are finite; +inf / -inf while there is none.
  std::array<double, 3> bounds_min{kInf, kInf, kInf};
  std::array<double, 3> bounds_max{-kInf, -kInf, -kInf};
  ChunkTally tally;

  // An empty chunk with room for `points` points; each optional array is present exactly when its
  // flag asks for it.
  [[nodiscard]] static Chunk with_capacity(std::size_t points, bool color, bool intensity, bool classification);

  [[nodiscard]] std::size_t size() const noexcept { return positions.size() / 3; }
  [[nodiscard]] bool empty() const noexcept { return positions.size() < 3; }

  // Appends a position (already relative to the origin, in double precision): stored as 32-bit
  // floats, and widening the bounds by the double values when all three are finite.
  void push_position(double x, double y, double z) {
    positions.push_back(static_cast<float>(x));
    positions.push_back(static_cast<float>(y));
    positions.push_back(static_cast<float>(z));
    widen(x, y, z);
  }
  void widen(double x, double y, double z) noexcept {
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) return;
    bounds_min[0] = std::min(bounds_min[0], x);
    bounds_min[1] = std::min(bounds_min[1], y);
    bounds_min[2] = std::min(bounds_min[2], z);
    bounds_max[0] = std::max(bounds_max[0], x);
    bounds_max[1] = std::max(bounds_max[1], y);
    bounds_max[2] = std::max(bounds_max[2], z);
  }

  // The flag word of the "SCN1" header: from the presence of the optional arrays.
  [[nodiscard]] std::uint32_t flags() const noexcept;

  // The "SCN1" message: a 60-byte little-endian header (magic, count, flags, bounds minimum and
  // maximum as unaligned f64), then positions, colours, intensity (padded to 4 bytes) and
  // classification (padded to 4 bytes), each only when present. Never fails.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
  [[nodiscard]] PackedChunk pack() const;

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
};

// A chunk already in its "SCN1" form: what the decoders hand to the channel, so that the reply is the
// buffer they filled, with no copy between.
struct PackedChunk {
  ByteBuffer bytes;
  ChunkTally tally;

  // The point count of the header.
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
};

// Where each array of an "SCN1" message of `points` points lies, and its length in bytes.
struct ChunkLayout {
  std::size_t positions = kChunkHeaderBytes;
  std::size_t colors = 0;           // 0 when absent
  std::size_t intensity = 0;        // 0 when absent
  std::size_t classification = 0;   // 0 when absent
  std::size_t total = kChunkHeaderBytes;

  [[nodiscard]] static ChunkLayout of(std::size_t points, bool color, bool intensity, bool classification) noexcept;
};

// Writes the 60-byte "SCN1" header into `out`.
void write_chunk_header(std::uint8_t* out, std::size_t points, std::uint32_t flags, const std::array<double, 3>& bounds_min,
                        const std::array<double, 3>& bounds_max) noexcept;

// Builds one chunk of at most `capacity` points straight into its "SCN1" buffer, by index (for the
// decoders whose inner loops add points one by one). The buffer is laid out for `capacity` points;
// a chunk that ends short has its arrays moved down when it is taken.
class ChunkFiller {
 public:
  ChunkFiller(std::size_t capacity, bool color, bool intensity, bool classification);
  [[nodiscard]] std::size_t size() const noexcept { return n_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool full() const noexcept { return n_ == capacity_; }
  [[nodiscard]] bool has_color() const noexcept { return col_ != nullptr; }
  [[nodiscard]] bool has_intensity() const noexcept { return int_ != nullptr; }
  [[nodiscard]] bool has_classification() const noexcept { return cls_ != nullptr; }

  // Adds a point (relative to the origin, double precision); then its attributes by the setters.
  void add(double x, double y, double z) noexcept {
    float* p = pos_ + 3 * n_;
    p[0] = static_cast<float>(x);
    p[1] = static_cast<float>(y);
    p[2] = static_cast<float>(z);
    widen(x, y, z);
    ++n_;
  }
  void color(float r, float g, float b) noexcept {
    float* c = col_ + 3 * (n_ - 1);
    c[0] = r, c[1] = g, c[2] = b;
  }
  void intensity(std::uint16_t v) noexcept { int_[n_ - 1] = v; }
  void classification(std::uint8_t v) noexcept { cls_[n_ - 1] = v; }

  // The arrays, for decoders that write runs of points at once and then call `added`.
  [[nodiscard]] float* positions() noexcept { return pos_; }
  [[nodiscard]] float* colors() noexcept { return col_; }
  [[nodiscard]] std::uint16_t* intensities() noexcept { return int_; }
  [[nodiscard]] std::uint8_t* classes() noexcept { return cls_; }
  // Counts `n` points written through the arrays, with the bounds of their double coordinates.
  void added(std::size_t n, const std::array<double, 3>& lo, const std::array<double, 3>& hi) noexcept {
    n_ += n;
    for (int a = 0; a < 3; ++a) {
      bounds_min_[a] = std::min(bounds_min_[a], lo[a]);
      bounds_max_[a] = std::max(bounds_max_[a], hi[a]);
    }
  }

  // Widens the bounds by a point whose three coordinates are finite; others are left out.
  void widen(double x, double y, double z) noexcept {
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) return;
    bounds_min_[0] = std::min(bounds_min_[0], x);
    bounds_min_[1] = std::min(bounds_min_[1], y);
    bounds_min_[2] = std::min(bounds_min_[2], z);
    bounds_max_[0] = std::max(bounds_max_[0], x);
    bounds_max_[1] = std::max(bounds_max_[1], y);
    bounds_max_[2] = std::max(bounds_max_[2], z);
  }

  // The chunk of the points added; the filler is empty afterwards and must be built again.
  [[nodiscard]] PackedChunk take();

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  PackedChunk chunk_;
  ChunkLayout layout_;
  std::uint32_t flags_ = 0;
  std::size_t capacity_;
  std::size_t n_ = 0;
  std::array<double, 3> bounds_min_{kInf, kInf, kInf};
  std::array<double, 3> bounds_max_{-kInf, -kInf, -kInf};
  float* pos_ = nullptr;
  float* col_ = nullptr;
  std::uint16_t* int_ = nullptr;
  std::uint8_t* cls_ = nullptr;
};

}  // namespace ostrel::scan_native
