#include "scan_fixtures.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "scan_native/chunk_reader.hpp"
#include "scan_native/las/header.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

ScanDir::ScanDir() {
  static std::atomic<int> counter{0};
  dir_ = fs::temp_directory_path() / ("ostrel-scan-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

ScanDir::~ScanDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string ScanDir::write(const std::string& name, std::string_view bytes) const {
  const fs::path p = dir_ / name;
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::string ScanDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

template <class T>
void put_at(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

}  // namespace

std::vector<std::uint8_t> las_bytes(const LasSpec& s) {
  const std::uint16_t header_size = s.minor >= 4 ? 375 : 227;
  const std::uint16_t rec = s.record_length != 0 ? s.record_length : scan_native::las::kMinRecordLength[s.format];
  const std::uint64_t count = s.count.value_or(s.points.size());
  std::vector<std::uint8_t> b(header_size, 0);
  std::memcpy(b.data(), "LASF", 4);
  b[24] = 1;
  b[25] = s.minor;
  put_at<std::uint16_t>(b, 94, header_size);
  put_at<std::uint32_t>(b, 96, header_size);
  put_at<std::uint32_t>(b, 100, 0);
  b[104] = static_cast<std::uint8_t>(s.format | s.format_bits);
  put_at<std::uint16_t>(b, 105, rec);
  put_at<std::uint32_t>(b, 107, s.format >= 6 ? 0 : static_cast<std::uint32_t>(count));
  for (int a = 0; a < 3; ++a) {
    put_at<double>(b, 131 + 8 * static_cast<std::size_t>(a), s.scale[static_cast<std::size_t>(a)]);
    put_at<double>(b, 155 + 8 * static_cast<std::size_t>(a), s.offset[static_cast<std::size_t>(a)]);
    put_at<double>(b, 179 + 16 * static_cast<std::size_t>(a), s.max[static_cast<std::size_t>(a)]);
    put_at<double>(b, 187 + 16 * static_cast<std::size_t>(a), s.min[static_cast<std::size_t>(a)]);
  }
  if (s.minor >= 4) put_at<std::uint64_t>(b, 247, count);
  const std::size_t class_at = s.format <= 5 ? 15 : 16;
  const std::size_t rgb = scan_native::las::rgb_offset(s.format);
  for (const LasPoint& p : s.points) {
    const std::size_t at = b.size();
    b.resize(at + rec, 0);
    put_at(b, at, p.x);
    put_at(b, at + 4, p.y);
    put_at(b, at + 8, p.z);
    put_at(b, at + 12, p.intensity);
    b[at + class_at] = p.class_byte;
    if (rgb != 0) {
      put_at(b, at + rgb, p.r);
      put_at(b, at + rgb + 2, p.g);
      put_at(b, at + rgb + 4, p.b);
    }
  }
  return b;
}

std::size_t Streamed::points() const {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

std::vector<float> Streamed::positions() const {
  std::vector<float> out;
  for (const auto& c : chunks) out.insert(out.end(), c.positions.begin(), c.positions.end());
  return out;
}

bool wait_for_decoders() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (scan_native::live_decoders() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Streamed decode_plan(const scan_native::Plan& plan, std::size_t points_per_chunk, std::uint64_t stride,
                     std::array<double, 3> origin) {
  auto [tx, rx] = scan_native::make_channel(std::size_t{1} << 30);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  scan_native::run_decoder(plan, std::move(tx), points_per_chunk, stride, origin, cancel);
  Streamed out;
  while (auto item = rx.receive()) {
    if (auto* c = std::get_if<scan_native::Chunk>(&*item)) {
      out.chunks.push_back(std::move(*c));
    } else {
      out.error = std::get<std::string>(*item);
    }
  }
  return out;
}

std::expected<Streamed, std::string> stream_scan(const std::string& path, scan_native::ScanFormat format,
                                                std::uint32_t max_points, std::optional<std::uint64_t> stride,
                                                std::optional<std::array<double, 3>> origin) {
  auto info = scan_native::open_session(path, format, stride, origin);
  if (!info) return std::unexpected(info.error());
  Streamed out;
  out.info = *info;
  for (;;) {
    auto source = scan_native::acquire_source(info->session, max_points);
    if (!source) {
      out.error = source.error();
      break;
    }
    auto bytes = scan_native::next_chunk(**source);
    if (!bytes) {
      out.error = bytes.error();
      break;
    }
    if (bytes->empty()) break;
    auto chunk = scan_native::read_chunk(*bytes);
    if (!chunk) {
      out.error = "bad chunk: " + chunk.error();
      break;
    }
    out.chunks.push_back(std::move(*chunk));
  }
  scan_native::scan_close(info->session);
  (void)wait_for_decoders();
  return out;
}

}  // namespace ostrel::testing
