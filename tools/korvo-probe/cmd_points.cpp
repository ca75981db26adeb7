// korvo-probe points FILE [--format F] [--stride N] [--chunk N] [--origin X,Y,Z] [--close-after K]:
// a scan read the way the web application reads it, through the scan commands: `scan_open`, then
// `scan_next` until the empty reply or an error, then `scan_close`. Every SCN1 reply is decoded here
// and summed, so that another reader of the same file can be compared with what the page receives.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/headless_app.hpp"
#include "probe.hpp"
#include "scan_native/chunk_reader.hpp"
#include "scan_native/session.hpp"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

// The format a file's extension names; ".asc" is read as XYZ.
std::string format_of(const std::string& path) {
  // Only the last extension counts: "Scan.LAZ" gives "laz", "cloud.asc" gives "xyz", and a name
  // without an extension gives an empty string. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "asc" ? "xyz" : ext;
}

std::uint64_t peak_rss_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

// A bound is still infinite when no chunk has narrowed it; it is then reported as null.
json bound_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

int cmd_points(std::span<const std::string_view> args) {
  if (args.empty()) {
    std::fputs("usage: korvo-probe points FILE [--format F] [--stride N] [--chunk N] [--origin X,Y,Z] [--close-after K]\n",
               stderr);
    return 2;
  }
  const std::string path(args[0]);
  // The format guessed from the name is only a starting value; --format overwrites it below.
  json open_args{{"path", path}, {"format", format_of(path)}};
  std::uint32_t chunk = 262'144;
  std::optional<std::uint64_t> close_after;
  // Options are read as name and value pairs after FILE, hence the step of two.
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string value(args[i + 1]);
    if (args[i] == "--format") {
      open_args["format"] = value;
    } else if (args[i] == "--stride") {
      open_args["stride"] = std::stoull(value);
    } else if (args[i] == "--chunk") {
      chunk = static_cast<std::uint32_t>(std::stoul(value));
    } else if (args[i] == "--close-after") {
      close_after = std::stoull(value);
    } else if (args[i] == "--origin") {
      json o = json::array();
      std::size_t from = 0;
      // For "10,20,30" the commas are found at 2 and 5, giving "10" and "20"; the third search
      // finds none, and substr clips the huge length to the rest, "30".
      for (int k = 0; k < 3; ++k) {
        const std::size_t comma = value.find(',', from);
        o.push_back(std::stod(value.substr(from, comma - from)));
        from = comma == std::string::npos ? value.size() : comma + 1;
      }
      open_args["originOffset"] = o;
    } else {
      std::fprintf(stderr, "korvo-probe points: unknown option %.*s\n", static_cast<int>(args[i].size()), args[i].data());
      return 2;
    }
  }

  // Constructed before the clock starts, so open_ms measures the scan_open call and not the start
  // of the application.
  ostrel::lib::HeadlessApp app;
  ordered_json out;
  const auto t0 = Clock::now();
  ostrel::Reply opened = app.call("scan_open", open_args);
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // No session exists after a failed open, so the reply holds just the error and the time, and
  // there is nothing to close.
  if (!opened.ok()) {
    out["open_error"] = opened.text;
    out["open_ms"] = open_ms;
    std::printf("%s\n", out.dump().c_str());
    return 1;
  }
  // Parsed with the key order kept, so the "open" part of the output lists its fields as the
  // command replied. The session number in it is needed by every later call.
  const ordered_json info = ordered_json::parse(opened.text);
  const std::uint32_t session = info["session"].get<std::uint32_t>();

  std::uint64_t points = 0, chunks = 0, max_chunk = 0, nonfinite = 0;
  std::uint32_t flags = 0;
  // The bounds start inverted, at plus and minus infinity, so that the first chunk with finite
  // bounds replaces them.
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  double sx = 0, sy = 0, sz = 0, sr = 0, sg = 0, sb = 0;
  std::uint64_t si = 0, sc = 0;
  json error = nullptr;
  const auto t1 = Clock::now();
  for (;;) {
    // Tested before the request, so exactly K chunks are read before the close if the scan is long
    // enough; K = 0 closes the session without reading one.
    if (close_after && chunks >= *close_after) break;
    ostrel::Reply next = app.call("scan_next", {{"session", session}, {"maxPoints", chunk}});
    if (!next.ok()) {
      error = next.text;
      break;
    }
    // An empty reply that is ok is the normal end and leaves `error` null. The status has to be
    // checked first, or a failure without bytes would pass for the end of the scan.
    if (next.bytes.empty()) break;
    auto c = ostrel::scan_native::read_chunk(next.bytes);
    if (!c) {
      // The prefix separates a reply that this reader could not decode from an error text sent by
      // the command itself.
      error = "probe: " + c.error();
      break;
    }
    ++chunks;
    // The flags are joined over the chunks, so a bit is set in the output if at least one chunk
    // carried it.
    flags |= c->flags();
    const std::size_t n = c->size();
    points += n;
    max_chunk = std::max<std::uint64_t>(max_chunk, n);
    for (int a = 0; a < 3; ++a) {
      // These are the bounds each chunk states for itself, not bounds recomputed from its
      // positions.
      lo[a] = std::min(lo[a], c->bounds_min[static_cast<std::size_t>(a)]);
      hi[a] = std::max(hi[a], c->bounds_max[static_cast<std::size_t>(a)]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const float* p = c->positions.data() + 3 * k;
      // One NaN would turn a whole sum into NaN, so a point with a non-finite coordinate is left
      // out of all three position sums and counted instead. It still counts in `points`, and its
      // colour, intensity and class are still added.
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        sx += p[0], sy += p[1], sz += p[2];
      } else {
        ++nonfinite;
      }
      // Colours, intensity and classification are optional per chunk; a channel that never appears
      // leaves its sum at 0.
      if (c->colors) sr += (*c->colors)[3 * k], sg += (*c->colors)[3 * k + 1], sb += (*c->colors)[3 * k + 2];
      if (c->intensity) si += (*c->intensity)[k];
      if (c->classification) sc += (*c->classification)[k];
    }
  }
  // Covers the scan_next calls together with the decoding and summing done here, but not the
  // close.
  const double decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  (void)app.call("scan_close", {{"session", session}});
  std::optional<bool> decoder_ended;
  // After an early close a decoder may still be running. The count of live decoders is polled
  // every millisecond for up to one second, then read once more for the verdict. The key is left
  // out of the reply when --close-after was not given.
  if (close_after) {
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (ostrel::scan_native::live_decoders() != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    decoder_ended = ostrel::scan_native::live_decoders() == 0;
  }
  std::error_code ec;
  // The overload with an error code does not throw; if the size cannot be read, ec makes the
  // throughput below 0.0. Otherwise 50,000,000 bytes in 2000 ms give 25 MB/s.
  const auto file_bytes = static_cast<double>(std::filesystem::file_size(path, ec));
  const double secs = decode_ms / 1000.0;

  out["open"] = info;
  out["points"] = points;
  out["chunks"] = chunks;
  out["max_chunk_points"] = max_chunk;
  out["flags"] = flags;
  out["bbox_min"] = {bound_or_null(lo[0]), bound_or_null(lo[1]), bound_or_null(lo[2])};
  out["bbox_max"] = {bound_or_null(hi[0]), bound_or_null(hi[1]), bound_or_null(hi[2])};
  out["nonfinite"] = nonfinite;
  out["sums"] = {{"x", sx}, {"y", sy}, {"z", sz}, {"r", sr}, {"g", sg}, {"b", sb}, {"intensity", si}, {"classification", sc}};
  out["error"] = error;
  out["open_ms"] = open_ms;
  out["decode_ms"] = decode_ms;
  out["mb_per_s"] = secs > 0 && !ec ? file_bytes / 1e6 / secs : 0.0;
  out["points_per_s"] = secs > 0 ? static_cast<double>(points) / secs : 0.0;
  out["peak_rss_bytes"] = peak_rss_bytes();
  if (decoder_ended) out["decoder_ended"] = *decoder_ended;
  std::printf("%s\n", out.dump().c_str());
  // An error in mid-scan still prints the totals gathered up to that point; only the exit code and
  // the "error" field differ from a complete read.
  return error.is_null() ? 0 : 1;
}

}  // namespace probe
