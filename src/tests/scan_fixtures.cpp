/*
 * Builds small LAS and E57 files byte by byte in memory, stores them in a temporary folder and
 * streams them back through the scan library. The byte vectors from las_bytes and e57_bytes go
 * through ScanDir::write, which returns the path that stream_scan opens, pulls from and closes.
 * decode_plan does without a session and runs one decoder on the calling thread. Both runners
 * collect into Streamed, so chunks received before a failure stay available beside its error text.
 * Numbers are copied in the host's byte order, which has to be little-endian to match the two
 * formats.
 */
#include "scan_fixtures.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <bit>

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
  // The process id keeps test processes running side by side apart, the counter the objects within
  // one process. It is atomic so that objects made on several threads get different folders.
  static std::atomic<int> counter{0};
  dir_ = fs::temp_directory_path() / ("ostrel-scan-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids come round again, so a run that ended without its destructor may have left a
  // folder of this name.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

ScanDir::~ScanDir() {
  // The overload with an error code does not throw, which would end the process from a destructor.
  // A folder that can't be removed is left behind.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string ScanDir::write(const std::string& name, std::string_view bytes) const {
  const fs::path p = dir_ / name;
  // Binary mode keeps newline bytes as they are, and an existing file of that name is replaced.
  // The stream closes on return, so the bytes are flushed before the caller opens the path.
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::string ScanDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// The width written is that of T, so calls name T wherever the argument's own type is wider or
// narrower than the field. A write past the end grows the buffer with zeros, and memcpy allows
// unaligned offsets such as 105.
template <class T>
void put_at(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

}  // namespace

std::vector<std::uint8_t> las_bytes(const LasFixture& s) {
  const std::uint16_t header_size = s.minor >= 4 ? 375 : 227;
  // The table is consulted only when no length is given, so a format outside it must bring its own
  // record_length.
  const std::uint16_t rec = s.record_length != 0 ? s.record_length : scan_native::las::kMinRecordLength[s.format];
  const std::uint64_t count = s.count.value_or(s.points.size());
  std::vector<std::uint8_t> b(header_size, 0);
  std::memcpy(b.data(), "LASF", 4);
  b[24] = 1;
  b[25] = s.minor;
  put_at<std::uint16_t>(b, 94, header_size);
  // The records follow the header directly, since the count of variable records at 100 is 0.
  put_at<std::uint32_t>(b, 96, header_size);
  put_at<std::uint32_t>(b, 100, 0);
  b[104] = static_cast<std::uint8_t>(s.format | s.format_bits);
  put_at<std::uint16_t>(b, 105, rec);
  // Formats 6 and up leave the 32-bit count at 0 and rely on the 64-bit one at 247, so they need
  // minor 4 or higher.
  put_at<std::uint32_t>(b, 107, s.format >= 6 ? 0 : static_cast<std::uint32_t>(count));
  for (int a = 0; a < 3; ++a) {
    put_at<double>(b, 131 + 8 * static_cast<std::size_t>(a), s.scale[static_cast<std::size_t>(a)]);
    put_at<double>(b, 155 + 8 * static_cast<std::size_t>(a), s.offset[static_cast<std::size_t>(a)]);
    // Each axis stores its maximum before its minimum: x at 179 and 187, y at 195 and 203, z at
    // 211 and 219, ending at byte 227.
    put_at<double>(b, 179 + 16 * static_cast<std::size_t>(a), s.max[static_cast<std::size_t>(a)]);
    put_at<double>(b, 187 + 16 * static_cast<std::size_t>(a), s.min[static_cast<std::size_t>(a)]);
  }
  // A 227-byte header has no such field; writing it there would grow the buffer into the place of
  // the first record.
  if (s.minor >= 4) put_at<std::uint64_t>(b, 247, count);
  const std::size_t class_at = s.format <= 5 ? 15 : 16;
  const std::size_t rgb = scan_native::las::rgb_offset(s.format);
  for (const LasPoint& p : s.points) {
    const std::size_t at = b.size();
    // Bytes no field covers stay zero. Points need a rec that holds all their fields: put_at would
    // grow the buffer past a shorter one, and the next record would start too late.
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

namespace {

// Bits of the values of an integer field from its range.
unsigned e57_bits(const E57FieldSpec& f) {
  if (f.kind == E57FieldSpec::Kind::Float) return f.single ? 32 : 64;
  // Subtracting as unsigned keeps the widest range, from the lowest to the highest 64-bit integer,
  // free of signed overflow.
  const auto range = static_cast<std::uint64_t>(f.max) - static_cast<std::uint64_t>(f.min);
  // A range of 255 takes 8 bits and 256 takes 9. When minimum and maximum are equal the value
  // needs no bits, and its stream is empty.
  return range == 0 ? 0 : static_cast<unsigned>(64 - std::countl_zero(range));
}

// Values follow each other without padding, lowest bit first. With a range of 0 to 7, the values 5
// and 6 fill bits 0-2 and 3-5 and give the single byte 0x35.
std::vector<std::uint8_t> bitpack(const E57FieldSpec& f, const std::vector<double>& values) {
  const unsigned bits = e57_bits(f);
  std::vector<std::uint8_t> out((values.size() * bits + 7) / 8 + 8, 0);
  std::size_t at = 0;
  for (double v : values) {
    std::uint64_t raw;
    if (f.kind == E57FieldSpec::Kind::Float) {
      raw = f.single ? std::bit_cast<std::uint32_t>(static_cast<float>(v)) : std::bit_cast<std::uint64_t>(v);
    } else {
      // Integers are stored as their distance from the minimum, so a value must lie within min and
      // max; outside them the bits above the field's width are lost.
      raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) - static_cast<std::uint64_t>(f.min);
    }
    for (unsigned b = 0; b < bits; ++b, ++at) {
      if ((raw >> b) & 1) out[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
    }
  }
  // Drops the spare bytes, keeping a last byte that is only partly filled: 6 bits leave one byte.
  out.resize((at + 7) / 8);
  return out;
}

// CRC-32C worked out bit by bit in its reflected form, starting from all ones and inverted at the
// end.
std::uint32_t crc32c_ref(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

// Every 1,020 bytes of the stream take 1,024 in the file because of the checksum behind them: 1019
// stays 1019, 1020 becomes 1024 and 2050 becomes 2058.
std::uint64_t physical_of(std::uint64_t logical) { return logical / 1020 * 1024 + logical % 1020; }

std::string e57_type(const E57FieldSpec& f) {
  switch (f.kind) {
    case E57FieldSpec::Kind::Integer:
      return fmt::format("type=\"Integer\" minimum=\"{}\" maximum=\"{}\"", f.min, f.max);
    case E57FieldSpec::Kind::ScaledInteger:
      // Seventeen significant digits bring a double back exactly when the text is parsed.
      return fmt::format("type=\"ScaledInteger\" minimum=\"{}\" maximum=\"{}\" scale=\"{:.17g}\" offset=\"{:.17g}\"", f.min,
                         f.max, f.scale, f.offset);
    case E57FieldSpec::Kind::Float:
      return fmt::format("type=\"Float\" precision=\"{}\"", f.single ? "single" : "double");
  }
  return {};
}

}  // namespace

std::vector<E57FieldSpec> e57_xyz_fields() {
  std::vector<E57FieldSpec> f(3);
  f[0].name = "cartesianX";
  f[1].name = "cartesianY";
  f[2].name = "cartesianZ";
  return f;
}

// Everything is laid out in logical offsets and cut into pages last. Offsets stored in the file
// therefore go through physical_of, while the section and XML lengths stay logical. Each field
// needs its own list in values, and packet_bytes must be at least 1 or the packet loop would not
// advance.
std::vector<std::uint8_t> e57_bytes(const std::vector<E57ScanSpec>& scans, std::size_t packet_bytes) {
  // The logical stream: header, one binary section per scan, then the XML.
  std::vector<std::uint8_t> logical(48, 0);
  std::vector<std::uint64_t> sections;
  for (const E57ScanSpec& scan : scans) {
    while (logical.size() % 4 != 0) logical.push_back(0);
    const std::uint64_t start = logical.size();
    sections.push_back(start);
    // The section header is reserved here and completed after the packets, when the section's
    // length is known.
    logical.resize(start + 32, 0);
    logical[start] = 1;
    std::vector<std::vector<std::uint8_t>> streams;
    for (std::size_t i = 0; i < scan.fields.size(); ++i) streams.push_back(bitpack(scan.fields[i], scan.values[i]));
    std::vector<std::size_t> pos(streams.size(), 0);
    const std::uint64_t data_start = logical.size();
    for (;;) {
      bool left = false;
      // Streams of different widths run out at different times; a finished one takes part in later
      // packets with length 0. A scan without points gets no packet.
      for (std::size_t i = 0; i < streams.size(); ++i) left = left || pos[i] < streams[i].size();
      if (!left) break;
      std::vector<std::uint8_t> packet(6 + 2 * streams.size(), 0);
      packet[0] = 1;
      std::vector<std::uint8_t> body;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        // The cut falls on bytes, not values: with 300 bytes per packet, a stream of doubles
        // breaks off 4 bytes into its 38th value.
        const std::size_t n = std::min(packet_bytes, streams[i].size() - pos[i]);
        put_at<std::uint16_t>(packet, 6 + 2 * i, static_cast<std::uint16_t>(n));
        body.insert(body.end(), streams[i].begin() + static_cast<std::ptrdiff_t>(pos[i]),
                    streams[i].begin() + static_cast<std::ptrdiff_t>(pos[i] + n));
        pos[i] += n;
      }
      packet.insert(packet.end(), body.begin(), body.end());
      while (packet.size() % 4 != 0) packet.push_back(0);
      // The field holds the length less one, padding included, so it is set after the padding.
      // Three streams of 8 bytes make 12 + 24 = 36 bytes, stored as 35. A packet can't exceed
      // 65,536 bytes.
      put_at<std::uint16_t>(packet, 2, static_cast<std::uint16_t>(packet.size() - 1));
      put_at<std::uint16_t>(packet, 4, static_cast<std::uint16_t>(streams.size()));
      logical.insert(logical.end(), packet.begin(), packet.end());
    }
    put_at<std::uint64_t>(logical, start + 8, logical.size() - start);
    put_at<std::uint64_t>(logical, start + 16, physical_of(data_start));
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e57Root type=\"Structure\" xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\">\n";
  if (!scans.empty()) {
    xml += "<data3D type=\"Vector\">\n";
    for (std::size_t s = 0; s < scans.size(); ++s) {
      const E57ScanSpec& scan = scans[s];
      xml += "<vectorChild type=\"Structure\">\n";
      // Either half is enough for a pose; the other becomes the identity rotation or a zero shift.
      if (scan.rotation || scan.translation) {
        const auto r = scan.rotation.value_or(std::array<double, 4>{1, 0, 0, 0});
        const auto t = scan.translation.value_or(std::array<double, 3>{0, 0, 0});
        xml += fmt::format(
            "<pose type=\"Structure\"><rotation type=\"Structure\"><w type=\"Float\">{:.17g}</w><x type=\"Float\">{:.17g}</x>"
            "<y type=\"Float\">{:.17g}</y><z type=\"Float\">{:.17g}</z></rotation><translation type=\"Structure\">"
            "<x type=\"Float\">{:.17g}</x><y type=\"Float\">{:.17g}</y><z type=\"Float\">{:.17g}</z></translation></pose>\n",
            r[0], r[1], r[2], r[3], t[0], t[1], t[2]);
      }
      xml += scan.limits_xml;
      // The first field speaks for all of them, so the lists in values must have equal lengths.
      const std::size_t records = scan.values.empty() ? 0 : scan.values[0].size();
      xml += fmt::format("<points type=\"CompressedVector\" fileOffset=\"{}\" recordCount=\"{}\">\n<prototype type=\"Structure\">\n",
                         physical_of(sections[s]), records);
      // The prototype's order tells a reader which bytestream belongs to which field, so it
      // follows the same list as the streams.
      for (const E57FieldSpec& f : scan.fields) xml += fmt::format("<{} {}/>\n", f.name, e57_type(f));
      xml += "</prototype>\n<codecs type=\"Vector\"/>\n</points>\n</vectorChild>\n";
    }
    xml += "</data3D>\n";
  }
  xml += "</e57Root>\n";
  const std::uint64_t xml_at = logical.size();
  logical.insert(logical.end(), xml.begin(), xml.end());
  std::memcpy(logical.data(), "ASTM-E57", 8);
  put_at<std::uint32_t>(logical, 8, 1);
  put_at<std::uint64_t>(logical, 24, physical_of(xml_at));
  put_at<std::uint64_t>(logical, 32, xml.size());
  put_at<std::uint64_t>(logical, 40, 1024);
  // Pages: 1,020 bytes of the stream and their checksum, big-endian.
  while (logical.size() % 1020 != 0) logical.push_back(0);
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < logical.size(); at += 1020) {
    out.insert(out.end(), logical.begin() + static_cast<std::ptrdiff_t>(at), logical.begin() + static_cast<std::ptrdiff_t>(at + 1020));
    const std::uint32_t c = crc32c_ref(logical.data() + at, 1020);
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(c >> (8 * k)));
  }
  // The length counts the checksums too, so three pages give 3072. Offset 16 lies in page 0, where
  // logical and physical offsets agree.
  put_at<std::uint64_t>(out, 16, out.size());
  // The length field changed page 0: its checksum again.
  const std::uint32_t c0 = crc32c_ref(out.data(), 1020);
  for (int k = 0; k < 4; ++k) out[1020 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(c0 >> (8 * (3 - k)));
  return out;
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

// Polls once a millisecond on a clock that adjustments of the system time don't move; false means
// decoders were still running at the deadline.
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
  // Nothing is received until run_decoder has returned, so a sender waiting for room would have
  // nobody to make it.
  auto [tx, rx] = scan_native::make_channel(std::size_t{1} << 30);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  scan_native::run_decoder(plan, std::move(tx), points_per_chunk, stride, origin, cancel);
  Streamed out;
  while (auto item = rx.receive()) {
    if (auto* c = std::get_if<scan_native::PackedChunk>(&*item)) {
      auto chunk = scan_native::read_chunk(c->bytes);
      if (!chunk) {
        out.error = "bad chunk: " + chunk.error();
        break;
      }
      out.chunks.push_back(std::move(*chunk));
    } else {
      // An error text doesn't leave the loop: the channel is drained until receive has nothing
      // more.
      out.error = std::get<std::string>(*item);
    }
  }
  return out;
}

std::expected<Streamed, std::string> stream_scan(const std::string& path, scan_native::ScanFormat format,
                                                std::uint32_t max_points, std::optional<std::uint64_t> stride,
                                                std::optional<std::array<double, 3>> origin) {
  auto info = scan_native::open_session(path, format, stride, origin);
  // Only a failed open returns an unexpected value; later failures go into out.error.
  if (!info) return std::unexpected(info.error());
  Streamed out;
  out.info = *info;
  for (;;) {
    // The source is scoped to one round, so it is gone before the next acquire and before
    // scan_close.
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
    // An empty reply is the regular end of the stream, not an error.
    if (bytes->empty()) break;
    auto chunk = scan_native::read_chunk(*bytes);
    if (!chunk) {
      out.error = "bad chunk: " + chunk.error();
      break;
    }
    out.chunks.push_back(std::move(*chunk));
  }
  // Every way out of the loop comes through here, so the session is closed after an error as well.
  scan_native::scan_close(info->session);
  (void)wait_for_decoders();
  return out;
}

}  // namespace ostrel::testing
