/*
 * Opens an E57 file to report its point total and its colour and intensity flags, then decodes its
 * points into chunks for the caller. The plan carries just the path and the two flags, so decoding
 * opens the file again. All scans are read as one sequence: the stride, the estimate of points
 * left and the part-filled chunk carry over between batches and scans. A false result from emit
 * ends the whole walk.
 */
#include "scan_native/e57_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "scan_native/e57/reader.hpp"

namespace ostrel::scan_native {

namespace {

// A field that no E57 standard names, called "classification" (with or without a prefix).
bool classification_extension(const e57::Field& f) {
  const auto colon = f.name.rfind(':');
  // The text after the last colon is compared, case included: "ext:classification" matches, as
  // does the bare name.
  const std::string_view local = colon == std::string::npos ? std::string_view(f.name) : std::string_view(f.name).substr(colon + 1);
  return local == "classification";
}

}  // namespace

std::expected<std::pair<E57Plan, OpenSummary>, std::string> open_e57(const std::string& path) {
  auto reader = e57::Reader::open(path);
  if (!reader) return std::unexpected("E57: " + reader.error());
  if (reader->scans().empty()) return std::unexpected("E57: file contains no Data3D scans");
  E57Plan plan;
  plan.path = path;
  OpenSummary s;
  for (const e57::Scan& scan : reader->scans()) {
    for (const e57::Field& f : scan.fields) {
      if (classification_extension(f)) {
        return std::unexpected("NATIVE_FALLBACK: E57 classification extension is decoded by the JS reader");
      }
    }
    // Records with invalid coordinates count too, as their flags are seen only while decoding;
    // fewer points may be delivered.
    s.count += scan.records;
    plan.color = plan.color || scan.has_color;
    plan.intensity = plan.intensity || scan.has_intensity;
  }
  // E57 bounds are not computed at open: the page frames on the chunks' own bounds.
  s.has_color = plan.color;
  s.has_intensity = plan.intensity;
  return std::pair{std::move(plan), s};
}

std::expected<void, std::string> decode_e57(const E57Plan& plan, const DecodeContext& ctx) {
  auto reader = e57::Reader::open(plan.path);
  if (!reader) return std::unexpected("E57: " + reader.error());
  std::uint64_t left = 0;
  for (const e57::Scan& scan : reader->scans()) left += scan.records;
  // The stride runs on across scans, so it applies to the sum: two scans of 5 points at stride 4
  // keep indices 0, 4 and 8, three points, where separate counts would give four.
  left = strided_count(left, ctx.stride);
  std::optional<ChunkFiller> chunk;
  chunk.emplace(ctx.reserve_for(left), plan.color, plan.intensity, false);
  const auto [gx, gy, gz] = ctx.origin;
  std::uint64_t skip = 0;  // points, valid or not, until the next kept index
  bool stopped = false;
  const std::uint64_t stride = ctx.stride;
  // Colour and intensity arrive in 0..1 (NaN where a point has none); the chunk stores the colour
  // clamped and the intensity on 0..65535, rounded half up (the same as rounding to nearest for
  // these non-negative values).
  const auto unit = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
  // NaN is caught first, because clamp would pass it on and converting it to an integer is
  // undefined. 0.5 becomes 32767.5 + 0.5 = 32768; 1 becomes 65535.5, cut to 65535.
  const auto level = [](float v) -> std::uint16_t {
    if (std::isnan(v)) return 0;
    return static_cast<std::uint16_t>(static_cast<double>(std::clamp(v, 0.0f, 1.0f)) * 65535.0 + 0.5);
  };
  for (std::size_t i = 0; i < reader->scans().size() && !stopped; ++i) {
    if (ctx.cancelled()) return {};
    auto read = reader->read_points(i, [&](const e57::PointBatch& b) {
      if (skip >= b.count) {
        skip -= b.count;
        return true;
      }
      std::uint64_t k = skip;
      for (;;) {
        while (k < b.count && b.valid[k] == 0) k += stride;
        if (k >= b.count) break;
        if (chunk->full()) {
          if (!ctx.emit(chunk->take())) {
            stopped = true;
            return false;
          }
          chunk.emplace(std::max<std::size_t>(1, ctx.reserve_for(left)), plan.color, plan.intensity, false);
        }
        // A run of kept points straight into the chunk's arrays, as many as it has room for.
        const std::size_t at = chunk->size();
        const std::size_t room = chunk->capacity() - at;
        float* pos = chunk->positions() + 3 * at;
        float* col = plan.color ? chunk->colors() + 3 * at : nullptr;
        std::uint16_t* in = plan.intensity ? chunk->intensities() + at : nullptr;
        constexpr double kInf = std::numeric_limits<double>::infinity();
        std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
        std::size_t n = 0;
        for (; k < b.count && n < room; k += stride) {
          if (b.valid[k] == 0) continue;
          // The origin is subtracted in double before narrowing, since near 500000 a float moves
          // in steps of 0.03125.
          const double x = b.x[k] - gx, y = b.y[k] - gy, z = b.z[k] - gz;
          pos[3 * n] = static_cast<float>(x);
          pos[3 * n + 1] = static_cast<float>(y);
          pos[3 * n + 2] = static_cast<float>(z);
          // A non-finite point is still stored, but stays out of the bounds, which a single
          // infinity would spoil.
          if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
            lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y), lo[2] = std::min(lo[2], z);
            hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y), hi[2] = std::max(hi[2], z);
          }
          if (col != nullptr) {
            const float* c = b.color + 3 * k;
            col[3 * n] = unit(c[0]), col[3 * n + 1] = unit(c[1]), col[3 * n + 2] = unit(c[2]);
          }
          if (in != nullptr) in[n] = level(b.intensity[k]);
          ++n;
        }
        chunk->added(n, lo, hi);
        left -= std::min<std::uint64_t>(left, n);
        if (chunk->size() == ctx.points_per_chunk) {
          if (!ctx.emit(chunk->take())) {
            stopped = true;
            return false;
          }
          chunk.emplace(ctx.reserve_for(left), plan.color, plan.intensity, false);
        }
      }
      // k is at or past the batch's end here, so this cannot wrap. At stride 3 a batch of 10 is
      // visited at 0, 3, 6 and 9, k ends at 12, and the next batch starts at its index 2.
      skip = k - b.count;
      return true;
    });
    if (!read) return std::unexpected("E57: " + read.error());
  }
  // A part-filled chunk goes out last; emit's result is dropped because no work follows that it
  // could stop.
  if (!stopped && chunk->size() > 0) (void)ctx.emit(chunk->take());
  return {};
}

}  // namespace ostrel::scan_native
