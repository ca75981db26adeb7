/*
 * Opens a LAS or LAZ file for a summary and later decodes its points into packed chunks. open_las
 * reads the header and a colour sample and returns a plan; decode_las reopens the file from that
 * plan, so no reader lives between the two. Decoding runs batch by batch: raw records are read,
 * every stride-th one is converted relative to the origin, and each non-empty chunk is emitted in
 * file order.
 */
#include "scan_native/las_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "scan_native/bytes.hpp"
#include "scan_native/las/reader.hpp"

namespace ostrel::scan_native {

// Finds the largest red, green or blue value in a spread of records. Returns 0 when the format's
// colour offset is 0 or the bytes hold no whole record, which also keeps the step below from
// dividing by zero.
std::uint16_t sample_max_rgb(std::span<const std::uint8_t> bytes, std::size_t record_length, unsigned format) {
  const std::size_t red = las::rgb_offset(format);
  if (red == 0 || record_length == 0 || bytes.size() < record_length) return 0;
  const std::size_t n = bytes.size() / record_length;
  // The step spreads the samples over the whole span: 5000 records give a step of 4 and 1250
  // samples, while 1024 or fewer are all examined.
  const std::size_t step = std::max<std::size_t>(1, n / std::min<std::size_t>(n, 1024));
  std::uint16_t best = 0;
  for (std::size_t i = 0; i < n; i += step) {
    const std::uint8_t* rec = bytes.data() + i * record_length + red;
    best = std::max({best, load_le<std::uint16_t>(rec), load_le<std::uint16_t>(rec + 2), load_le<std::uint16_t>(rec + 4)});
  }
  return best;
}

std::expected<std::pair<LasPlan, OpenSummary>, std::string> open_las(const std::string& path,
                                                                    const std::array<double, 3>& origin) {
  // The opening reads a sample of colours and nothing else of the records.
  auto reader = las::Reader::open(path, las::ReaderOptions{0, false, las::kFieldRgb});
  if (!reader) return std::unexpected("LAS: " + reader.error());
  const las::Header& h = reader->header();
  LasPlan plan;
  plan.path = path;
  plan.count = h.point_count;
  plan.point_format = h.point_format;
  plan.color = las::format_has_rgb(h.point_format);
  plan.scale = h.scale;
  plan.offset = h.offset;
  if (plan.color && plan.count > 0) {
    // Many writers put 8-bit colours into the 16-bit fields; a sample tells them apart.
    auto sample = reader->read(static_cast<std::size_t>(std::min<std::uint64_t>(plan.count, kLasColorSampleRecords)));
    if (!sample) return std::unexpected("LAS: " + sample.error());
    const std::uint16_t top = sample_max_rgb(*sample, h.record_length, h.point_format);
    // A scale of 257 maps 255 to 65535, so 8-bit colours reach full brightness. A top of 0 says
    // nothing about the range, so the plan's default scale stays.
    if (top >= 1 && top <= 255) plan.color_scale = 257.0;
  }
  OpenSummary s;
  s.count = plan.count;
  // The box is shifted by the origin, as batch_chunk shifts positions by the origin in its
  // context.
  for (int a = 0; a < 3; ++a) {
    s.bbox_min[a] = h.min[a] - origin[a];
    s.bbox_max[a] = h.max[a] - origin[a];
  }
  s.has_color = plan.color;
  s.has_intensity = true;
  s.has_classification = true;
  return std::pair{std::move(plan), s};
}

namespace {

// The kept records of one batch into one chunk.
// value × colour scale / 65535 for every 16-bit channel value, so that each point costs a lookup.
std::vector<float> colour_table(double scale) {
  // One entry for each possible 16-bit value, so a raw channel can index the table without a range
  // check.
  std::vector<float> t(65536);
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = static_cast<float>(static_cast<double>(v) * scale / 65535.0);
  return t;
}

// The record fields batch_chunk reads: layered LAZ chunks then leave the layers of the others
// (time, scan angle, point source, user data, flags, infrared, wave packets, extra bytes)
// undecoded.
constexpr std::uint32_t kChunkFields = las::kFieldZ | las::kFieldIntensity | las::kFieldClassification | las::kFieldRgb;

PackedChunk batch_chunk(const LasPlan& plan, const DecodeContext& ctx, std::span<const std::uint8_t> bytes,
                        std::size_t record_length, std::uint64_t batch_start, const std::vector<float>& colour) {
  const std::size_t n = bytes.size() / record_length;
  const std::uint64_t stride = ctx.stride;
  // Keeps the stride aligned to the file rather than to the batch: with stride 10 and a batch
  // starting at 25, first is 5, which is record 30. The outer modulo turns 10 into 0 when the
  // batch starts on a multiple.
  const std::uint64_t first = (stride - batch_start % stride) % stride;
  // Must equal the number of loop passes below, since the chunk is sized from it. With n 20, first
  // 5 and stride 10 it gives 2, for records 5 and 15; a stride that skips the whole batch gives 0.
  const std::size_t kept = first < n ? static_cast<std::size_t>((n - 1 - first) / stride + 1) : 0;
  // Straight into the reply's layout: the count is known before the first record.
  ChunkFiller chunk(kept, plan.color, true, true);
  float* pos = chunk.positions();
  std::uint16_t* inten = chunk.intensities();
  std::uint8_t* cls = chunk.classes();
  float* col = chunk.colors();
  // Point formats 0 to 5 keep the class in the low five bits of byte 15, with flags above it;
  // later formats give it all of byte 16.
  const std::size_t class_at = plan.point_format <= 5 ? 15 : 16;
  const std::uint8_t class_mask = plan.point_format <= 5 ? 0x1F : 0xFF;
  const std::size_t rgb_at = las::rgb_offset(plan.point_format);
  const auto [sx, sy, sz] = plan.scale;
  const auto [ox, oy, oz] = plan.offset;
  const auto [gx, gy, gz] = ctx.origin;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kInf, kInf, kInf};
  std::array<double, 3> hi{-kInf, -kInf, -kInf};
  std::size_t k = 0;
  for (std::uint64_t i = first; i < n; i += stride, ++k) {
    const std::uint8_t* rec = bytes.data() + i * record_length;
    // The origin is subtracted in double before narrowing to float, so large map coordinates don't
    // lose their fine digits.
    const double x = static_cast<double>(load_le<std::int32_t>(rec)) * sx + ox - gx;
    const double y = static_cast<double>(load_le<std::int32_t>(rec + 4)) * sy + oy - gy;
    const double z = static_cast<double>(load_le<std::int32_t>(rec + 8)) * sz + oz - gz;
    pos[3 * k] = static_cast<float>(x);
    pos[3 * k + 1] = static_cast<float>(y);
    pos[3 * k + 2] = static_cast<float>(z);
    // A non-finite position is still written, keeping the arrays in step, but it doesn't widen the
    // bounds. If no position is finite, lo and hi stay at their infinities.
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
      lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y), lo[2] = std::min(lo[2], z);
      hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y), hi[2] = std::max(hi[2], z);
    }
    inten[k] = load_le<std::uint16_t>(rec + 12);
    cls[k] = rec[class_at] & class_mask;
    if (col != nullptr) {
      const std::uint8_t* c = rec + rgb_at;
      col[3 * k] = colour[load_le<std::uint16_t>(c)];
      col[3 * k + 1] = colour[load_le<std::uint16_t>(c + 2)];
      col[3 * k + 2] = colour[load_le<std::uint16_t>(c + 4)];
    }
  }
  chunk.added(kept, lo, hi);
  return chunk.take();
}

}  // namespace

// Cancellation and a refused emit both return success, with the chunks sent so far; only failures
// to open or read, or missing records, return an error.
std::expected<void, std::string> decode_las(const LasPlan& plan, const DecodeContext& ctx) {
  auto reader = las::Reader::open(plan.path, las::ReaderOptions{plan.threads, true, kChunkFields});
  if (!reader) return std::unexpected("LAS: " + reader.error());
  const std::size_t record_length = reader->record_length();
  // The plan's count was read at open; the decoder keeps to it even if the file changed since.
  const std::uint64_t total = std::min(plan.count, reader->header().point_count);
  const std::vector<float> colour = plan.color ? colour_table(plan.color_scale) : std::vector<float>();
  std::uint64_t at = 0;
  while (at < total) {
    if (ctx.cancelled()) return {};
    std::uint64_t want = std::numeric_limits<std::uint64_t>::max();
    // The division tests for overflow before multiplying. If the product would not fit, want stays
    // at the maximum and the limits below decide.
    if (ctx.points_per_chunk <= want / ctx.stride) want = ctx.points_per_chunk * ctx.stride;
    // At least one record per batch, even if a single record exceeds the byte limit; otherwise the
    // loop could not advance.
    const std::uint64_t batch = std::max<std::size_t>(1, std::min(kLasBatchRecords, kLasBatchBytes / record_length));
    want = std::min({want, total - at, batch});
    auto bytes = reader->read(static_cast<std::size_t>(want));
    if (!bytes) return std::unexpected("LAS: " + bytes.error());
    const std::uint64_t got = bytes->size() / record_length;
    // want never exceeds the records left by the header's count, so a shorter read means the data
    // ended early.
    if (got < want) {
      return std::unexpected(fmt::format("LAS: decode expects {} records at point {}, got {} \u2014 file truncated?", want, at, got));
    }
    PackedChunk chunk = batch_chunk(plan, ctx, *bytes, record_length, at, colour);
    // Advances by all records read, not by those kept, because batch_chunk derives the stride's
    // phase from this position. It comes before the empty check so that a batch with nothing kept
    // still makes progress.
    at += got;
    if (chunk.empty()) continue;
    if (!ctx.emit(std::move(chunk))) return {};
  }
  return {};
}

}  // namespace ostrel::scan_native
