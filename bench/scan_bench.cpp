// Scan readers and sessions, figures printed one JSON line per run with the machine's load average.
// Files are generated into $BENCH_SCAN_DIR (default /dev/shm, else /tmp) and removed afterwards.
//
//   bench_scan las [POINTS]        a generated LAS (20 M points, 560 MB) through the session API:
//                                  MB/s against `cat FILE >/dev/null`, peak RSS for several chunk sizes
//   bench_scan laz FILE...         LAZ points/s on 1 and 4 threads, beside laz-perf (WASM, via node),
//                                  each side the best of three runs
//   bench_scan laz-records FILE... each file's records decoded on the calling thread alone: their
//                                  checksum and count, and the thread's processor time in decoding
//                                  (a run to profile, or to compare the records of two builds);
//                                  with --threads N, chunks decoded ahead on N threads (the records
//                                  and their checksum only: the calling thread's time says little);
//                                  with --chunk-fields, only the fields a session's chunks are made
//                                  of (layered chunks then leave the other layers undecoded); with
//                                  --plain, the record loops' copy for any x86-64 processor; with
//                                  --repeat N, each file decoded N times, the least time kept
//   bench_scan e57 [POINTS]        a generated E57 (10 M points) through the session API, points/s
//   bench_scan ascii [BYTES]       a generated XYZ (2 GB) at 1, 2 and 4 threads, MB/s
//   bench_scan ply|pcd [BYTES]     a generated binary PLY or PCD (1 GB), MB/s
//   bench_scan stall               a consumer that stops reading: chunks alive a second later
//   bench_scan quotient            the latency of the LAZ decoder's quotient step: integer division,
//                                  double-precision division, a multiply in its place (ns a step)
//   bench_scan replies FORMAT FILE [CHUNK [STRIDE]]
//                                  every SCN1 reply of a session, untimed: their FNV-1a and count
//                                  (to compare the replies of two builds byte for byte)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>

#include "scan_native/e57/pages.hpp"
#include "scan_native/las/laz.hpp"
#include "scan_native/las/laz_items.hpp"
#include "scan_native/las/reader.hpp"
#include "scan_native/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace sn = ostrel::scan_native;
using ordered_json = nlohmann::ordered_json;

double load_average() {
  std::ifstream in("/proc/loadavg");
  double v = 0;
  in >> v;
  return v;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::uint64_t peak_rss() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

fs::path work_dir() {
  if (const char* d = std::getenv("BENCH_SCAN_DIR")) return d;
  return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

void print(ordered_json j) {
  j["load"] = load_average();
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// Streams a whole session the way the page does; the figures of the run.
struct StreamRun {
  std::uint64_t points = 0;
  std::uint64_t chunks = 0;
  double open_s = 0;
  double decode_s = 0;
  double decode_cpu_s = 0;  // user and system time of every thread while streaming: steadier than
                            // the wall time on a busy machine
  long page_faults = 0;     // minor faults of every thread while streaming: fresh memory touched
  std::string error;
};

// The calling thread's processor time: without the checksum the caller takes between reads.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

StreamRun stream(const std::string& path, sn::ScanFormat format, std::uint32_t max_points) {
  StreamRun r;
  const auto t0 = Clock::now();
  auto info = sn::open_session(path, format, std::nullopt, std::nullopt);
  r.open_s = seconds_since(t0);
  if (!info) {
    r.error = info.error();
    return r;
  }
  const auto t1 = Clock::now();
  const double cpu0 = cpu_seconds();
  const long faults0 = minor_faults();
  for (;;) {
    auto source = sn::acquire_source(info->session, max_points);
    if (!source) {
      r.error = source.error();
      break;
    }
    auto bytes = sn::next_chunk(**source);
    if (!bytes) {
      r.error = bytes.error();
      break;
    }
    if (bytes->empty()) break;
    std::uint32_t n = 0;
    std::memcpy(&n, bytes->data() + 4, 4);
    r.points += n;
    ++r.chunks;
  }
  r.decode_s = seconds_since(t1);
  r.decode_cpu_s = cpu_seconds() - cpu0;
  r.page_faults = minor_faults() - faults0;
  sn::scan_close(info->session);
  while (sn::live_decoders() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return r;
}

// --- LAS ------------------------------------------------------------------------------------------

void write_las(const fs::path& path, std::uint64_t points) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> h(227, 0);
  std::memcpy(h.data(), "LASF", 4);
  h[24] = 1;
  h[25] = 2;
  const std::uint16_t hs = 227, rl = 28;
  const std::uint32_t off = 227, count = static_cast<std::uint32_t>(points);
  std::memcpy(h.data() + 94, &hs, 2);
  std::memcpy(h.data() + 96, &off, 4);
  h[104] = 1;
  std::memcpy(h.data() + 105, &rl, 2);
  std::memcpy(h.data() + 107, &count, 4);
  for (int a = 0; a < 3; ++a) {
    const double scale = 0.001, offset = a == 2 ? 0 : 500000, mx = offset + 2000, mn = offset;
    std::memcpy(h.data() + 131 + 8 * a, &scale, 8);
    std::memcpy(h.data() + 155 + 8 * a, &offset, 8);
    std::memcpy(h.data() + 179 + 16 * a, &mx, 8);
    std::memcpy(h.data() + 187 + 16 * a, &mn, 8);
  }
  out.write(h.data(), static_cast<std::streamsize>(h.size()));
  std::vector<char> buf(28 * 65536);
  std::mt19937 rng(7);
  for (std::uint64_t i = 0; i < points;) {
    const std::uint64_t n = std::min<std::uint64_t>(65536, points - i);
    for (std::uint64_t k = 0; k < n; ++k, ++i) {
      char* r = buf.data() + 28 * k;
      const std::int32_t x = static_cast<std::int32_t>(rng() % 2'000'000), y = static_cast<std::int32_t>(rng() % 2'000'000),
                         z = static_cast<std::int32_t>(rng() % 100'000);
      const std::uint16_t in = static_cast<std::uint16_t>(rng());
      std::memcpy(r, &x, 4);
      std::memcpy(r + 4, &y, 4);
      std::memcpy(r + 8, &z, 4);
      std::memcpy(r + 12, &in, 2);
      r[14] = 0x11;
      r[15] = static_cast<char>(i % 7);
      std::memset(r + 16, 0, 12);
    }
    out.write(buf.data(), static_cast<std::streamsize>(28 * n));
  }
}

double cat_seconds(const fs::path& path) {
  const auto t0 = Clock::now();
  const std::string cmd = "cat '" + path.string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) return 0;
  return seconds_since(t0);
}

int bench_las(std::uint64_t points) {
  const fs::path path = work_dir() / fmt::format("bench-scan-{}.las", ::getpid());
  write_las(path, points);
  const double bytes = static_cast<double>(fs::file_size(path));
  (void)cat_seconds(path);  // into the page cache
  const double cat_s = cat_seconds(path);
  for (std::uint32_t chunk : {65'536u, 262'144u, 1'048'576u, 4'294'967'295u}) {
    // Each run in a process of its own, so that its peak RSS is its own.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const StreamRun r = stream(path.string(), sn::ScanFormat::las, chunk);
      print({{"bench", "las"},
             {"points", r.points},
             {"chunk", chunk},
             {"chunks", r.chunks},
             {"file_mb", bytes / 1e6},
             {"mb_per_s", bytes / 1e6 / r.decode_s},
             {"cat_mb_per_s", bytes / 1e6 / cat_s},
             {"share_of_cat", cat_s / r.decode_s},
             {"decode_cpu_s", r.decode_cpu_s},
             {"mb_per_cpu_s", bytes / 1e6 / r.decode_cpu_s},
             {"peak_rss_mb", static_cast<double>(peak_rss()) / 1e6},
             {"error", r.error}});
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  fs::remove(path);
  return 0;
}

// --- LAZ ------------------------------------------------------------------------------------------

// Each figure of bench_scan laz, ours and laz-perf's beside it, is the best of kLazRuns decodings
// (see laz-perf-speed.mjs): a single run on a machine shared with other work says as much of the
// neighbours as of the decoder, and laz-perf's first run also waits on its code being compiled
// anew; the two sides are measured alike.
constexpr int kLazRuns = 3;

double laz_perf_points_per_s(const std::string& file) {
  const std::string script = std::string(OSTREL_SOURCE_DIR) + "/web/tools/laz-perf-speed.mjs";
  if (!fs::exists(script)) return 0;
  const std::string cmd = "node '" + script + "' '" + file + "' " + std::to_string(kLazRuns) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  return got ? std::atof(line) : 0;
}

// FNV-1a of every record byte, in delivery order, from an untimed read: a change to the decoder
// that alters any record shows here, where the probe's sums could miss it.
std::uint64_t records_checksum(const std::string& file) {
  auto r = sn::las::Reader::open(file, sn::las::ReaderOptions{1, false});
  if (!r) return 0;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (;;) {
    auto got = r->read(262'144);
    if (!got || got->empty()) break;
    for (const std::uint8_t b : *got) h = (h ^ b) * 0x100000001b3ull;
  }
  return h;
}

void bench_laz_file(const std::string& file, const std::string& chunks) {
  const double reference = laz_perf_points_per_s(file);
  const std::string checksum = fmt::format("{:016x}", records_checksum(file));
  double one = 0;
  for (unsigned t : {1u, 4u}) {
    struct Run {
      double s = 0, cpu_s = 0;
      long faults = 0;
      std::uint64_t points = 0;
    };
    std::optional<Run> best;
    for (int run = 0; run < kLazRuns; ++run) {
      auto r = sn::las::Reader::open(file, sn::las::ReaderOptions{t, true});
      if (!r) {
        std::fprintf(stderr, "bench_scan: %s\n", r.error().c_str());
        return;
      }
      const auto t0 = Clock::now();
      const double cpu0 = cpu_seconds();
      const long faults0 = minor_faults();
      Run got_run;
      for (;;) {
        auto got = r->read(262'144);
        if (!got || got->empty()) break;
        got_run.points += got->size() / r->record_length();
      }
      got_run.s = seconds_since(t0);
      got_run.cpu_s = cpu_seconds() - cpu0;
      got_run.faults = minor_faults() - faults0;
      if (!best || got_run.s < best->s) best = got_run;
    }
    const double pps = static_cast<double>(best->points) / best->s;
    if (t == 1) one = pps;
    print({{"bench", "laz"},
           {"file", fs::path(file).filename().string()},
           {"chunks", chunks},
           {"threads", t},
           {"points", best->points},
           {"records_fnv1a", checksum},
           {"runs", kLazRuns},
           {"points_per_s", pps},
           {"laz_perf_points_per_s", reference},
           {"times_laz_perf", reference > 0 ? pps / reference : 0.0},
           {"times_one_thread", pps / one},
           // Processor time of every thread: on a machine shared by other work, wall time says
           // more of the neighbours than of the decoder.
           {"cpu_s", best->cpu_s},
           {"points_per_cpu_s", static_cast<double>(best->points) / best->cpu_s},
           // Fresh memory touched by the decoding threads and the reader: a page fault each.
           {"page_faults", best->faults}});
  }
}

int bench_laz_records(std::vector<std::string> files) {
  unsigned threads = 0;  // 0: on the calling thread
  int repeat = 1;
  std::uint32_t fields = sn::las::kAllFields;
  for (;;) {
    if (files.size() >= 2 && files[0] == "--threads") {
      threads = static_cast<unsigned>(std::max(1, std::atoi(files[1].c_str())));
      files.erase(files.begin(), files.begin() + 2);
    } else if (files.size() >= 2 && files[0] == "--repeat") {
      // Each file decoded this many times in one process, the least decoding time kept: a
      // comparison of two builds on a machine shared with other work.
      repeat = std::max(1, std::atoi(files[1].c_str()));
      files.erase(files.begin(), files.begin() + 2);
    } else if (!files.empty() && files[0] == "--plain") {
      // The record loops' copy for any x86-64 processor, on a processor that would take the other.
      sn::las::set_wide_decoding(false);
      files.erase(files.begin());
    } else if (!files.empty() && files[0] == "--chunk-fields") {
      // As the session reads them (see las_scan.cpp).
      fields = sn::las::kFieldZ | sn::las::kFieldIntensity | sn::las::kFieldClassification | sn::las::kFieldRgb;
      files.erase(files.begin());
    } else {
      break;
    }
  }
  for (const std::string& file : files) {
    std::uint64_t h = 0;
    std::uint64_t points = 0;
    std::string error;
    double decode_s = 0;
    std::string open_error;
    for (int run = 0; run < repeat && open_error.empty(); ++run) {
      auto r = sn::las::Reader::open(file, threads == 0 ? sn::las::ReaderOptions{1, false, fields}
                                                        : sn::las::ReaderOptions{threads, true, fields});
      if (!r) {
        open_error = r.error();
        break;
      }
      h = 0xcbf29ce484222325ull;
      points = 0;
      double run_s = 0;
      for (;;) {
        const double t0 = thread_cpu_seconds();
        auto got = r->read(262'144);
        run_s += thread_cpu_seconds() - t0;
        if (!got) {
          error = got.error();
          break;
        }
        if (got->empty()) break;
        points += got->size() / r->record_length();
        for (const std::uint8_t b : *got) h = (h ^ b) * 0x100000001b3ull;
      }
      decode_s = run == 0 ? run_s : std::min(decode_s, run_s);
    }
    if (!open_error.empty()) {
      print({{"bench", "laz-records"}, {"file", fs::path(file).filename().string()}, {"error", open_error}});
      continue;
    }
    print({{"bench", "laz-records"},
           {"file", fs::path(file).filename().string()},
           {"threads", threads},
           {"fields", fields == sn::las::kAllFields ? "all" : "chunks"},
           {"points", points},
           {"records_fnv1a", fmt::format("{:016x}", h)},
           {"decode_cpu_s", decode_s},
           {"points_per_cpu_s", static_cast<double>(points) / decode_s},
           {"error", error}});
  }
  return 0;
}

int bench_laz(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    bench_laz_file(file, "as stored");
    // The file's first chunk many times over: a file of many chunks, where threads can share the
    // work evenly (the samples hold 11 to 15 chunks, so 4 threads wait on the last round).
    const fs::path many = work_dir() / ("bench_scan_many_chunks_" + fs::path(file).filename().string());
    auto one_copy = sn::las::repeat_first_chunk(file, 1);
    if (!one_copy) {
      std::fprintf(stderr, "bench_scan: %s: %s\n", file.c_str(), one_copy.error().c_str());
      continue;
    }
    std::uint64_t first_points = 0;
    {
      std::ofstream(many, std::ios::binary) << *one_copy;
      auto r = sn::las::Reader::open(many.string(), sn::las::ReaderOptions{1, false});
      if (r) first_points = r->header().point_count;
    }
    if (first_points == 0) {
      fs::remove(many);
      continue;
    }
    // About 3 M points, in 16 to 1,024 chunks.
    const auto copies = static_cast<unsigned>(std::clamp<std::uint64_t>(3'000'000 / first_points, 16, 1024));
    auto bytes = sn::las::repeat_first_chunk(file, copies);
    if (!bytes) continue;
    std::ofstream(many, std::ios::binary) << *bytes;
    bench_laz_file(many.string(), fmt::format("first chunk x {}", copies));
    fs::remove(many);
  }
  return 0;
}

// --- E57 ------------------------------------------------------------------------------------------

// Writes E57 pages as the stream of logical bytes arrives.
class PageWriter {
 public:
  explicit PageWriter(const fs::path& path) : out_(path, std::ios::binary) {}
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
      const std::size_t take = std::min(n, page_.size() - used_);
      std::memcpy(page_.data() + used_, b, take);
      used_ += take, b += take, n -= take, logical_ += take;
      if (used_ == page_.size()) flush();
    }
  }
  void finish() {
    if (used_ > 0) {
      std::fill(page_.begin() + static_cast<std::ptrdiff_t>(used_), page_.end(), 0);
      flush();
    }
  }
  [[nodiscard]] std::uint64_t logical() const { return logical_; }
  static std::uint64_t physical(std::uint64_t logical) { return logical / 1020 * 1024 + logical % 1020; }
  static void seal(std::vector<std::uint8_t>& page) {
    const std::uint32_t c = sn::e57::crc32c(std::span(page.data(), 1020));
    for (int k = 0; k < 4; ++k) page[1020 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(c >> (8 * (3 - k)));
  }

 private:
  void flush() {
    std::vector<std::uint8_t> full(page_.begin(), page_.end());
    full.resize(1024);
    seal(full);
    out_.write(reinterpret_cast<const char*>(full.data()), 1024);
    used_ = 0;
  }
  std::ofstream out_;
  std::vector<std::uint8_t> page_ = std::vector<std::uint8_t>(1020);
  std::size_t used_ = 0;
  std::uint64_t logical_ = 0;
};

// A scan of ScaledInteger coordinates (mm over 2 km), 8-bit colours and 16-bit intensity.
void write_e57(const fs::path& path, std::uint64_t points) {
  constexpr unsigned kBits[7] = {21, 21, 17, 8, 8, 8, 16};
  constexpr std::uint64_t kPerPacket = 2048;  // a multiple of 8: every stream ends on a byte
  PageWriter w(path);
  std::vector<std::uint8_t> head(80, 0);  // file header and section header, patched at the end
  w.put(head.data(), head.size());
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint8_t>> streams(7);
  for (std::uint64_t done = 0; done < points;) {
    const std::uint64_t n = std::min(kPerPacket, points - done);
    for (int f = 0; f < 7; ++f) {
      auto& s = streams[static_cast<std::size_t>(f)];
      s.assign((n * kBits[f] + 7) / 8 + 8, 0);
      std::uint64_t bit = 0;
      for (std::uint64_t k = 0; k < n; ++k, bit += kBits[f]) {
        const std::uint64_t v = rng() & ((1u << kBits[f]) - 1);
        std::uint64_t word;
        std::memcpy(&word, s.data() + bit / 8, 8);
        word |= v << (bit % 8);
        std::memcpy(s.data() + bit / 8, &word, 8);
      }
      s.resize((n * kBits[f] + 7) / 8);
    }
    std::vector<std::uint8_t> packet(6 + 14, 0);
    packet[0] = 1;
    std::size_t size = packet.size();
    for (int f = 0; f < 7; ++f) {
      const auto len = static_cast<std::uint16_t>(streams[static_cast<std::size_t>(f)].size());
      std::memcpy(packet.data() + 6 + 2 * f, &len, 2);
      size += len;
    }
    const std::size_t padded = (size + 3) / 4 * 4;
    const auto lm1 = static_cast<std::uint16_t>(padded - 1);
    const std::uint16_t count = 7;
    std::memcpy(packet.data() + 2, &lm1, 2);
    std::memcpy(packet.data() + 4, &count, 2);
    w.put(packet.data(), packet.size());
    for (auto& s : streams) w.put(s.data(), s.size());
    const std::uint8_t zeros[4] = {};
    w.put(zeros, padded - size);
    done += n;
  }
  const std::uint64_t xml_at = w.logical();
  const std::string xml = fmt::format(
      "<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"><vectorChild type=\"Structure\">"
      "<colorLimits type=\"Structure\"><colorRedMinimum type=\"Integer\">0</colorRedMinimum><colorRedMaximum type=\"Integer\">255</colorRedMaximum>"
      "<colorGreenMinimum type=\"Integer\">0</colorGreenMinimum><colorGreenMaximum type=\"Integer\">255</colorGreenMaximum>"
      "<colorBlueMinimum type=\"Integer\">0</colorBlueMinimum><colorBlueMaximum type=\"Integer\">255</colorBlueMaximum></colorLimits>"
      "<points type=\"CompressedVector\" fileOffset=\"48\" recordCount=\"{}\"><prototype type=\"Structure\">"
      "<cartesianX type=\"ScaledInteger\" minimum=\"0\" maximum=\"2097151\" scale=\"0.001\"/>"
      "<cartesianY type=\"ScaledInteger\" minimum=\"0\" maximum=\"2097151\" scale=\"0.001\"/>"
      "<cartesianZ type=\"ScaledInteger\" minimum=\"0\" maximum=\"131071\" scale=\"0.001\"/>"
      "<colorRed type=\"Integer\" minimum=\"0\" maximum=\"255\"/><colorGreen type=\"Integer\" minimum=\"0\" maximum=\"255\"/>"
      "<colorBlue type=\"Integer\" minimum=\"0\" maximum=\"255\"/><intensity type=\"Integer\" minimum=\"0\" maximum=\"65535\"/>"
      "</prototype><codecs type=\"Vector\"/></points></vectorChild></data3D></e57Root>",
      points);
  w.put(xml.data(), xml.size());
  w.finish();
  const std::uint64_t physical = fs::file_size(path);
  // Page 0 again, with the header and the section header filled in.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<std::uint8_t> page(1024);
  f.read(reinterpret_cast<char*>(page.data()), 1024);
  std::memcpy(page.data(), "ASTM-E57", 8);
  const std::uint32_t major = 1;
  const std::uint64_t xml_phys = PageWriter::physical(xml_at), xml_len = xml.size(), page_size = 1024, data_at = 80;
  std::memcpy(page.data() + 8, &major, 4);
  std::memcpy(page.data() + 16, &physical, 8);
  std::memcpy(page.data() + 24, &xml_phys, 8);
  std::memcpy(page.data() + 32, &xml_len, 8);
  std::memcpy(page.data() + 40, &page_size, 8);
  page[48] = 1;
  std::memcpy(page.data() + 48 + 16, &data_at, 8);
  PageWriter::seal(page);
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(page.data()), 1024);
}

int bench_e57(std::uint64_t points) {
  const fs::path path = work_dir() / fmt::format("bench-scan-{}.e57", ::getpid());
  write_e57(path, points);
  const StreamRun r = stream(path.string(), sn::ScanFormat::e57, 262'144);
  print({{"bench", "e57"},
         {"points", r.points},
         {"file_mb", static_cast<double>(fs::file_size(path)) / 1e6},
         {"points_per_s", static_cast<double>(r.points) / r.decode_s},
         {"decode_cpu_s", r.decode_cpu_s},
         {"points_per_cpu_s", static_cast<double>(r.points) / r.decode_cpu_s},
         {"error", r.error}});
  fs::remove(path);
  return 0;
}

// --- ASCII, PLY, PCD --------------------------------------------------------------------------------

void write_xyz(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(3);
  std::string buf;
  std::uint64_t written = 0;
  while (written < bytes) {
    buf.clear();
    for (int k = 0; k < 10000; ++k) {
      fmt::format_to(std::back_inserter(buf), "{:.3f} {:.3f} {:.3f} {} {} {} {}\n", 500000 + (rng() % 2000000) / 1000.0,
                     4000000 + (rng() % 2000000) / 1000.0, (rng() % 100000) / 1000.0, rng() % 256, rng() % 256, rng() % 256,
                     rng() % 256);
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    written += buf.size();
  }
}

int bench_ascii(std::uint64_t bytes) {
  const fs::path path = work_dir() / fmt::format("bench-scan-{}.xyz", ::getpid());
  write_xyz(path, bytes);
  const double size = static_cast<double>(fs::file_size(path));
  double one = 0;
  for (int threads : {1, 2, 4}) {
    // Each run in a process of its own: the first run in a process also pays for growing the heap
    // (page faults for every chunk's fresh memory), which would count against whichever thread
    // count ran first. The run's MB/s comes back through a pipe for the later runs' ratio.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      const StreamRun r = stream(path.string(), sn::ScanFormat::xyz, 262'144);
      const double mbps = size / 1e6 / r.decode_s;
      if (threads == 1) one = mbps;
      print({{"bench", "ascii"},
           {"threads", threads},
           {"points", r.points},
           {"file_mb", size / 1e6},
           {"open_mb_per_s", size / 1e6 / r.open_s},
           {"mb_per_s", mbps},
           {"times_one_thread", mbps / one},
           {"decode_cpu_s", r.decode_cpu_s},
           {"mb_per_cpu_s", size / 1e6 / r.decode_cpu_s},
           {"page_faults", r.page_faults},
           {"error", r.error}});
      (void)!::write(fds[1], &mbps, sizeof mbps);
      std::_Exit(0);
    }
    ::close(fds[1]);
    double mbps = 0;
    if (pid > 0 && ::read(fds[0], &mbps, sizeof mbps) == static_cast<ssize_t>(sizeof mbps) && threads == 1) one = mbps;
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
  fs::remove(path);
  return 0;
}

int bench_binary(bool ply, std::uint64_t bytes) {
  const fs::path path = work_dir() / fmt::format("bench-scan-{}.{}", ::getpid(), ply ? "ply" : "pcd");
  const std::uint64_t record = ply ? 15 : 16;
  const std::uint64_t points = bytes / record;
  {
    std::ofstream out(path, std::ios::binary);
    if (ply) {
      out << "ply\nformat binary_little_endian 1.0\nelement vertex " << points
          << "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
             "end_header\n";
    } else {
      out << "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\nWIDTH " << points
          << "\nHEIGHT 1\nPOINTS " << points << "\nDATA binary\n";
    }
    std::vector<char> buf(record * 65536);
    std::mt19937 rng(5);
    for (std::uint64_t i = 0; i < points;) {
      const std::uint64_t n = std::min<std::uint64_t>(65536, points - i);
      for (std::uint64_t k = 0; k < n; ++k, ++i) {
        char* r = buf.data() + record * k;
        const float v[3] = {static_cast<float>(rng() % 100000) / 100, static_cast<float>(rng() % 100000) / 100,
                            static_cast<float>(rng() % 10000) / 100};
        std::memcpy(r, v, 12);
        const std::uint32_t c = rng();
        std::memcpy(r + 12, &c, record - 12);
      }
      out.write(buf.data(), static_cast<std::streamsize>(record * n));
    }
  }
  const double size = static_cast<double>(fs::file_size(path));
  const StreamRun r = stream(path.string(), ply ? sn::ScanFormat::ply : sn::ScanFormat::pcd, 262'144);
  print({{"bench", ply ? "ply" : "pcd"},
         {"points", r.points},
         {"file_mb", size / 1e6},
         {"open_mb_per_s", size / 1e6 / r.open_s},
         {"mb_per_s", size / 1e6 / r.decode_s},
         {"decode_cpu_s", r.decode_cpu_s},
         {"mb_per_cpu_s", size / 1e6 / r.decode_cpu_s},
         {"error", r.error}});
  fs::remove(path);
  return 0;
}

// --- A consumer that stops reading ------------------------------------------------------------------

int bench_stall() {
  const fs::path path = work_dir() / fmt::format("bench-scan-{}-stall.las", ::getpid());
  write_las(path, 4'000'000);
  const long before = sn::ChunkTally::live();
  auto info = sn::open_session(path.string(), sn::ScanFormat::las, std::nullopt, std::nullopt);
  if (!info) return 1;
  auto source = sn::acquire_source(info->session, 65'536);
  if (!source) return 1;
  (void)sn::next_chunk(**source);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Queued in the channel, built and waiting to be sent, and one being built at most.
  print({{"bench", "stall"}, {"chunks_alive", sn::ChunkTally::live() - before}, {"limit", 4}});
  sn::scan_close(info->session);
  source->reset();
  while (sn::live_decoders() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::remove(path);
  return 0;
}

// --- Replies, byte for byte ---------------------------------------------------------------------------

int bench_replies(const std::string& format_name, const std::string& file, std::uint32_t chunk, std::uint64_t stride) {
  const auto format = sn::scan_format_from_name(format_name);
  if (!format) {
    std::fprintf(stderr, "bench_scan: unknown format %s\n", format_name.c_str());
    return 2;
  }
  auto info = sn::open_session(file, *format, stride, std::nullopt);
  if (!info) {
    print({{"bench", "replies"}, {"file", fs::path(file).filename().string()}, {"open_error", info.error()}});
    return 0;
  }
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::uint64_t chunks = 0, points = 0;
  std::string error;
  for (;;) {
    auto source = sn::acquire_source(info->session, chunk);
    if (!source) {
      error = source.error();
      break;
    }
    auto bytes = sn::next_chunk(**source);
    if (!bytes) {
      error = bytes.error();
      break;
    }
    if (bytes->empty()) break;
    for (const std::uint8_t b : *bytes) h = (h ^ b) * 0x100000001b3ull;
    std::uint32_t n = 0;
    std::memcpy(&n, bytes->data() + 4, 4);
    points += n;
    ++chunks;
  }
  sn::scan_close(info->session);
  while (sn::live_decoders() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  print({{"bench", "replies"},
         {"file", fs::path(file).filename().string()},
         {"chunk", chunk},
         {"stride", stride},
         {"points", points},
         {"chunks", chunks},
         {"replies_fnv1a", fmt::format("{:016x}", h)},
         {"error", error}});
  return 0;
}

// --- The coder's quotient ---------------------------------------------------------------------------

// The latency of the LAZ decoder's symbol step's quotient (the value over the length shifted down by
// 15 bits: a 31-bit dividend, a divisor of 9 to 17 bits) as a chain where each quotient feeds the
// next dividend, the way each symbol's quotient waits on the step before. Taken three ways: the
// integer division the decoder uses; in double precision (both converted, divided, truncated back);
// and a multiply in its place, for what a step without a division would leave. The chain's own
// steps (an exclusive or and an or) are timed alone and taken off.
int bench_quotient() {
  constexpr int kSteps = 20'000'000;
  // Whether the double-precision quotient is the integer one: dividends at and next to multiples of
  // the divisor (where a rounding up would show), the extremes, then random pairs.
  std::uint64_t mismatches = 0;
  const auto check = [&](std::uint32_t a, std::uint32_t b) {
    if (b != 0) mismatches += a / b != static_cast<std::uint32_t>(static_cast<double>(a) / static_cast<double>(b));
  };
  for (const std::uint32_t b : {1u, 2u, 3u, 7u, 0x1FFu, 0xFFFFu, 0x10001u, 0x1FFFFu, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    for (const std::uint32_t k : {1u, 2u, 3u, 0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u, 0x7FFFFFu, 0xFFFFFFFFu / b}) {
      const std::uint64_t at = std::uint64_t{k} * b;
      for (const std::uint64_t a : {at - 1, at, at + 1}) {
        if (a <= 0xFFFFFFFFu) check(static_cast<std::uint32_t>(a), b);
      }
    }
    check(0xFFFFFFFFu, b);
    check(0xFFFFFFFEu, b);
    check(0, b);
  }
  std::mt19937 random(7);
  for (int i = 0; i < 10'000'000; ++i) check(static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()) >> (i % 32));
  const auto chain = [&](int way, std::uint32_t divisor) {
    std::uint32_t v = 0x7ABCDEF1u;
    const auto t0 = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      std::uint32_t q = 0;
      if (way == 1) q = v / divisor;
      if (way == 2) q = static_cast<std::uint32_t>(static_cast<double>(v) / static_cast<double>(divisor));
      if (way == 3) q = v * divisor;
      v = (v ^ q) | 0x40000000u;
      // Keeps the compiler from seeing through the chain or splitting it by way.
      __asm__ volatile("" : "+r"(v));
    }
    return seconds_since(t0) * 1e9 / kSteps;
  };
  for (const std::uint32_t divisor : {0x1FFu, 0x1FFFFu}) {
    std::array<double, 4> best{1e9, 1e9, 1e9, 1e9};
    for (int run = 0; run < 5; ++run) {
      for (int way = 0; way < 4; ++way) best[way] = std::min(best[way], chain(way, divisor));
    }
    print({{"bench", "quotient"},
           {"divisor", divisor},
           {"chain_ns", best[0]},
           {"integer_division_ns", best[1] - best[0]},
           {"double_division_ns", best[2] - best[0]},
           {"multiply_ns", best[3] - best[0]},
           {"double_quotient_mismatches", mismatches}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc >= 2 ? argv[1] : "";
  // Every mode that generates a file writes it there; a missing folder is said once, up front,
  // rather than surfacing as an uncaught filesystem error in the middle of a run.
  if (const char* d = std::getenv("BENCH_SCAN_DIR"); d != nullptr) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) {
      std::fprintf(stderr, "bench_scan: BENCH_SCAN_DIR=%s is not a folder\n", d);
      return 2;
    }
  }
  const auto number = [&](std::uint64_t fallback) { return argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : fallback; };
  if (what == "las") return bench_las(number(20'000'000));
  if (what == "laz" && argc >= 3) return bench_laz(std::vector<std::string>(argv + 2, argv + argc));
  if (what == "laz-records" && argc >= 3) return bench_laz_records(std::vector<std::string>(argv + 2, argv + argc));
  if (what == "e57") return bench_e57(number(10'000'000));
  if (what == "ascii") return bench_ascii(number(2'000'000'000));
  if (what == "ply" || what == "pcd") return bench_binary(what == "ply", number(1'000'000'000));
  if (what == "stall") return bench_stall();
  if (what == "quotient") return bench_quotient();
  if (what == "replies" && argc >= 4) {
    const std::uint32_t chunk = argc >= 5 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 262'144;
    const std::uint64_t stride = argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : 1;
    return bench_replies(argv[2], argv[3], chunk, stride);
  }
  std::fputs("usage: bench_scan las [POINTS] | laz FILE... | laz-records [--threads N] [--chunk-fields] [--plain] [--repeat N] FILE... | e57 [POINTS] | ascii [BYTES] | ply|pcd [BYTES] | stall | quotient | replies FORMAT FILE [CHUNK [STRIDE]]\n", stderr);
  return 2;
}
