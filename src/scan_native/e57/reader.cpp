/*
 * Opens an E57 file, learns from its XML which scans it holds and how their points are laid out,
 * and then decodes the points of one scan in batches. Loading must come first, since it creates
 * the page layer and the list of scans that decoding uses. While decoding, each packet's buffers
 * go into one bit queue per field; the records that all queues can complete are unpacked to
 * doubles, turned into posed coordinates, scaled colours and intensities, and handed to the
 * callback. The order of the fields in the XML ties each queue to its field.
 */
#include "scan_native/e57/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <pugixml.hpp>

#include "scan_native/bytes.hpp"

namespace ostrel::scan_native::e57 {

namespace {

// The last header field read, the page size, occupies bytes 40 to 47.
constexpr std::uint64_t kHeaderBytes = 48;
// Checked before the XML buffer is allocated, because the length comes from the file.
constexpr std::uint64_t kMaxXmlBytes = 64ull << 20;

// `from_chars` accepts neither leading blanks nor a plus sign, so both are stripped first. The
// whole text must be used up: "12" and " +12 " give 12, while "12m", an empty text and a number
// beyond 64 bits give nothing.
std::optional<std::int64_t> to_int(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the same rules as `to_int`. `from_chars` ignores the locale, so the decimal separator is
// a point on every machine.
std::optional<double> to_double(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of a numeric element: Float and Integer as written, ScaledInteger as raw × scale + offset.
std::optional<double> number(const pugi::xml_node& n) {
  // A missing element gives nothing, which lets callers choose their own default or drop the
  // limits altogether.
  if (!n) return std::nullopt;
  const std::string_view type = n.attribute("type").value();
  const std::string_view text = n.child_value();
  if (type == "Integer") {
    const auto v = to_int(text);
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
  }
  if (type == "ScaledInteger") {
    const auto v = to_int(text);
    if (!v) return std::nullopt;
    // An unreadable scale or offset falls back to 1 or 0 here, whereas `read_field` treats it as
    // an error.
    const double scale = n.attribute("scale") ? to_double(n.attribute("scale").value()).value_or(1.0) : 1.0;
    const double offset = n.attribute("offset") ? to_double(n.attribute("offset").value()).value_or(0.0) : 0.0;
    return static_cast<double>(*v) * scale + offset;
  }
  return to_double(text);
}

// Turns one element of the prototype into a field. An absent attribute takes its fallback, but one
// that is present and unreadable fails the field, because a wrong minimum or maximum would change
// the bit width and with it every value decoded.
std::expected<Field, std::string> read_field(const pugi::xml_node& n) {
  Field f;
  f.name = n.name();
  const std::string_view type = n.attribute("type").value();
  const auto attr_int = [&](const char* key, std::int64_t fallback) -> std::expected<std::int64_t, std::string> {
    const auto a = n.attribute(key);
    if (!a) return fallback;
    const auto v = to_int(a.value());
    if (!v) return std::unexpected(fmt::format("field {} has an unreadable {}", f.name, key));
    return *v;
  };
  const auto attr_double = [&](const char* key, double fallback) -> std::expected<double, std::string> {
    const auto a = n.attribute(key);
    if (!a) return fallback;
    const auto v = to_double(a.value());
    if (!v) return std::unexpected(fmt::format("field {} has an unreadable {}", f.name, key));
    return *v;
  };
  if (type == "Integer" || type == "ScaledInteger") {
    f.kind = type == "Integer" ? Field::Kind::Integer : Field::Kind::ScaledInteger;
    // Without limits an integer spans the full 64-bit range, so `Field::bits` gives 64.
    auto mn = attr_int("minimum", std::numeric_limits<std::int64_t>::min());
    auto mx = attr_int("maximum", std::numeric_limits<std::int64_t>::max());
    if (!mn) return std::unexpected(mn.error());
    if (!mx) return std::unexpected(mx.error());
    f.min = *mn;
    f.max = *mx;
    // `Field::bits` subtracts the two as unsigned numbers and relies on this order.
    if (f.max < f.min) return std::unexpected(fmt::format("field {} has its maximum below its minimum", f.name));
    if (f.kind == Field::Kind::ScaledInteger) {
      auto s = attr_double("scale", 1.0);
      auto o = attr_double("offset", 0.0);
      if (!s) return std::unexpected(s.error());
      if (!o) return std::unexpected(o.error());
      f.scale = *s;
      f.offset = *o;
    }
  } else if (type == "Float") {
    f.kind = Field::Kind::Float;
    // Any precision other than "single", or none, means 64-bit values.
    f.single = std::string_view(n.attribute("precision").value()) == "single";
    auto mn = attr_double("minimum", f.single ? -std::numeric_limits<float>::max() : -std::numeric_limits<double>::max());
    auto mx = attr_double("maximum", f.single ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max());
    if (!mn) return std::unexpected(mn.error());
    if (!mx) return std::unexpected(mx.error());
    f.fmin = *mn;
    f.fmax = *mx;
  } else {
    return std::unexpected(fmt::format("field {} has the type \"{}\", which points cannot hold", f.name, type));
  }
  return f;
}

// A field's bit queue: the concatenated buffers of its bytestream, read least significant bit first.
class BitQueue {
 public:
  void append(const std::uint8_t* p, std::size_t n) {
    // Consumed bytes go once they are half the queue, so a stream that runs far ahead of the others
    // is not moved again and again.
    const std::size_t consumed = bit_ / 8;
    // With 20 bytes queued and `bit_` at 100, 12 whole bytes are consumed. They are erased, 8
    // remain and `bit_` becomes 4, the offset within the byte that is still partly unread.
    if (consumed > 0 && consumed * 2 >= size_) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(std::min(consumed, size_)));
      size_ -= std::min(consumed, size_);
      bit_ -= consumed * 8;
    }
    // Drops the zero padding of the previous call, so that the new bytes follow the last real one
    // directly and a value split between two packets joins up.
    bytes_.resize(size_);
    bytes_.insert(bytes_.end(), p, p + n);
    size_ += n;
    bytes_.resize(size_ + 16, 0);  // zeros past the end for word loads
  }
  // Counts whole values only. Two bytes hold three 5-bit values, and the bit left over waits for
  // the next append. A field of zero bits never limits the count; the caller bounds it by the
  // records still to come.
  [[nodiscard]] std::uint64_t available(unsigned bits) const noexcept {
    return bits == 0 ? std::numeric_limits<std::uint64_t>::max() : (size_ * 8 - bit_) / bits;
  }
  // Takes `count` values of `bits` bits each (the caller checked `available`), handing each to
  // `put(k, raw)`. Fields of up to 56 bits fit in one unaligned word load whatever their bit offset,
  // so the common case is a load, a shift and a mask per value.
  template <class Put>
  void take_n(unsigned bits, std::size_t count, Put&& put) noexcept {
    // A field whose minimum equals its maximum stores no bits: each raw value is 0 and the queue
    // does not move.
    if (bits == 0) {
      for (std::size_t k = 0; k < count; ++k) put(k, std::uint64_t{0});
      return;
    }
    const std::uint8_t* data = bytes_.data();
    std::size_t bit = bit_;
    // The offset within a byte is at most 7, and 7 + 56 = 63 bits still fit in the 64-bit word.
    // Reading the first bits from the low end of the word relies on a little-endian machine.
    if (bits <= 56) {
      const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
      for (std::size_t k = 0; k < count; ++k, bit += bits) {
        std::uint64_t v;
        std::memcpy(&v, data + bit / 8, 8);
        put(k, (v >> (bit % 8)) & mask);
      }
    } else {
      // Shifting a 64-bit one by 64 is undefined, so the full mask is written out.
      const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      for (std::size_t k = 0; k < count; ++k, bit += bits) {
        const std::size_t byte = bit / 8;
        const unsigned shift = static_cast<unsigned>(bit % 8);
        std::uint64_t v;
        std::memcpy(&v, data + byte, 8);
        v >>= shift;
        // A ninth byte fills the top. For 60 bits at offset 5 the word yields 59 and this byte the
        // last one. At offset 0 the shift would be 64, which is undefined, and the byte is not
        // needed.
        if (shift != 0) v |= static_cast<std::uint64_t>(data[byte + 8]) << (64 - shift);
        put(k, v & mask);
      }
    }
    bit_ = bit;
  }

 private:
  // Holds `size_` real bytes followed by the zero padding.
  std::vector<std::uint8_t> bytes_;
  std::size_t size_ = 0;
  // Position of the next unread bit, counted from the start of `bytes_`.
  std::size_t bit_ = 0;
};

// The part a field plays in a point. The values index the lookup arrays below, which `kRoleCount`
// sizes, so it has to stay last.
enum Role : std::uint8_t {
  kOther,
  kCartX,
  kCartY,
  kCartZ,
  kRange,
  kAzimuth,
  kElevation,
  kCartInvalid,
  kSphInvalid,
  kRed,
  kGreen,
  kBlue,
  kColorInvalid,
  kIntensity,
  kIntensityInvalid,
  kRoleCount
};

// Names must match exactly. A field that matches none is still kept and decoded, because its
// bytestream is present in each data packet.
Role role_of(std::string_view name) {
  static const std::pair<std::string_view, Role> kRoles[] = {
      {"cartesianX", kCartX},           {"cartesianY", kCartY},           {"cartesianZ", kCartZ},
      {"sphericalRange", kRange},       {"sphericalAzimuth", kAzimuth},   {"sphericalElevation", kElevation},
      {"cartesianInvalidState", kCartInvalid}, {"sphericalInvalidState", kSphInvalid},
      {"colorRed", kRed},               {"colorGreen", kGreen},           {"colorBlue", kBlue},
      {"isColorInvalid", kColorInvalid}, {"intensity", kIntensity},       {"isIntensityInvalid", kIntensityInvalid},
  };
  for (const auto& [n, r] : kRoles) {
    if (n == name) return r;
  }
  return kOther;
}

}  // namespace

// The width needed for the largest raw value, max - min. From -5 to 10 the range is 15, so 4 bits;
// from 0 to 256 it takes 9. Unsigned subtraction keeps the full 64-bit range from overflowing, and
// equal limits give 0 bits.
unsigned Field::bits() const noexcept {
  if (kind == Kind::Float) return single ? 32 : 64;
  const std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  return range == 0 ? 0 : static_cast<unsigned>(64 - std::countl_zero(range));
}

// The smallest value in the units that decoding produces. Together with `high` it scales colour
// and intensity when the scan states no limits of its own.
double Field::low() const noexcept {
  if (kind == Kind::Float) return fmin;
  if (kind == Kind::Integer) return static_cast<double>(min);
  return static_cast<double>(min) * scale + offset;
}

double Field::high() const noexcept {
  if (kind == Kind::Float) return fmax;
  if (kind == Kind::Integer) return static_cast<double>(max);
  return static_cast<double>(max) * scale + offset;
}

// Only a failed mapping is an error. If the file cannot also be opened for reading, `source_`
// stays empty and the page layer takes the points from the mapping instead.
std::expected<Reader, std::string> Reader::open(const std::string& path) {
  auto map = korvo::core::MappedFile::open(path);
  if (!map) return std::unexpected(map.error().message());
  Reader r;
  r.map_ = std::move(*map);
  r.bytes_ = r.map_.bytes();
  // The header and the XML come through the mapping; the pages of points are read from the file.
  if (auto source = ReadFile::open(path)) r.source_.emplace(std::move(*source));
  auto ok = r.load();
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// With no file to read from, the page layer takes every page directly from the bytes.
std::expected<Reader, std::string> Reader::open_bytes(std::string_view bytes) {
  Reader r;
  r.bytes_ = bytes;
  auto ok = r.load();
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// Reads the header, sets up the page layer, then fills `scans_` from the XML. One unreadable scan
// fails the whole load.
std::expected<void, std::string> Reader::load() {
  const std::string_view b = bytes_;
  if (b.size() < kHeaderBytes || b.substr(0, 8) != "ASTM-E57") return std::unexpected("not an E57 file (no ASTM-E57 signature)");
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto xml_offset = load_le<std::uint64_t>(p + 24);
  const auto xml_length = load_le<std::uint64_t>(p + 32);
  const auto page_size = load_le<std::uint64_t>(p + 40);
  // The page layer's arithmetic is built on constants, so no other size can be read.
  if (page_size != kPageSize) return std::unexpected(fmt::format("page size {} is not supported", page_size));
  pages_ = std::make_unique<PagedFile>(b, std::move(source_));
  source_.reset();
  if (xml_length > kMaxXmlBytes) return std::unexpected(fmt::format("the XML section is too large ({} bytes)", xml_length));
  // The start is tested first, so `advance` only adds numbers already known to be small. An end
  // equal to the file size is allowed: in a file of 2,048 bytes, XML that runs to the last data
  // byte, 2,043, advances to 2,048.
  if (xml_offset >= b.size() || PagedFile::advance(xml_offset, xml_length) > b.size()) {
    return std::unexpected("the XML section lies outside the file");
  }
  std::vector<std::uint8_t> xml(static_cast<std::size_t>(xml_length));
  if (auto ok = pages_->read(xml_offset, xml); !ok) return std::unexpected(ok.error());

  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(fmt::format("XML: {} at byte {}", parsed.description(), parsed.offset));
  const pugi::xml_node root = doc.child("e57Root");
  if (!root) return std::unexpected("the XML has no e57Root");
  std::size_t index = 0;
  // A missing data3D gives an empty loop, so such a file opens with no scans.
  for (const pugi::xml_node& s : root.child("data3D").children("vectorChild")) {
    Scan scan;
    const pugi::xml_node points = s.child("points");
    // A missing attribute reads as an empty text, which `to_int` refuses, so the test below
    // catches it as well.
    const auto records = to_int(points.attribute("recordCount").value());
    const auto offset = to_int(points.attribute("fileOffset").value());
    if (!points || !records || !offset || *records < 0 || *offset < 0) {
      return std::unexpected(fmt::format("scan {} has no readable points", index));
    }
    scan.records = static_cast<std::uint64_t>(*records);
    scan.file_offset = static_cast<std::uint64_t>(*offset);
    bool role_seen[kRoleCount] = {};
    for (const pugi::xml_node& f : points.child("prototype").children()) {
      if (f.type() != pugi::node_element) continue;
      auto field = read_field(f);
      if (!field) return std::unexpected(fmt::format("scan {}: {}", index, field.error()));
      role_seen[role_of(field->name)] = true;
      // Fields of unknown role are stored too, and in document order: `read_points` matches the
      // i-th bytestream to the i-th field.
      scan.fields.push_back(std::move(*field));
    }
    const bool cartesian = role_seen[kCartX] && role_seen[kCartY] && role_seen[kCartZ];
    const bool spherical = role_seen[kRange] && role_seen[kAzimuth] && role_seen[kElevation];
    if (!cartesian && !spherical) return std::unexpected(fmt::format("scan {} has no point coordinates", index));
    // Cartesian coordinates win when a scan carries both kinds.
    scan.spherical = !cartesian;
    // Colour counts only with all three channels, so later code may use their columns without
    // testing each.
    scan.has_color = role_seen[kRed] && role_seen[kGreen] && role_seen[kBlue];
    scan.has_intensity = role_seen[kIntensity];
    if (const pugi::xml_node pose = s.child("pose")) {
      const pugi::xml_node rot = pose.child("rotation");
      const pugi::xml_node tr = pose.child("translation");
      if (rot) {
        scan.rotation = {number(rot.child("w")).value_or(1), number(rot.child("x")).value_or(0), number(rot.child("y")).value_or(0),
                         number(rot.child("z")).value_or(0)};
      }
      if (tr) scan.translation = {number(tr.child("x")).value_or(0), number(tr.child("y")).value_or(0), number(tr.child("z")).value_or(0)};
    }
    if (const pugi::xml_node l = s.child("intensityLimits")) {
      const auto lo = number(l.child("intensityMinimum")), hi = number(l.child("intensityMaximum"));
      // One limit alone is not used; `read_points` then falls back to the field's own range.
      if (lo && hi) scan.intensity_limits = std::array<double, 2>{*lo, *hi};
    }
    if (const pugi::xml_node l = s.child("colorLimits")) {
      const char* keys[] = {"colorRedMinimum", "colorRedMaximum", "colorGreenMinimum", "colorGreenMaximum", "colorBlueMinimum",
                            "colorBlueMaximum"};
      std::array<double, 6> v{};
      // The six colour limits are taken together or not at all.
      bool all = true;
      for (int k = 0; k < 6; ++k) {
        const auto x = number(l.child(keys[k]));
        all = all && x.has_value();
        v[static_cast<std::size_t>(k)] = x.value_or(0);
      }
      if (all) scan.color_limits = v;
    }
    scans_.push_back(std::move(scan));
    ++index;
  }
  return {};
}

// Walks the packets of one scan and calls `on_batch` after each packet that completes at least one
// record. The batch points into buffers that the next packet overwrites, so the callback must copy
// what it wants to keep. A callback that returns false ends the reading, and that counts as
// success.
std::expected<void, std::string> Reader::read_points(std::size_t index, const std::function<bool(const PointBatch&)>& on_batch) {
  if (index >= scans_.size()) return std::unexpected("no such scan");
  const Scan& scan = scans_[index];
  const std::size_t nf = scan.fields.size();
  // The compressed vector's section header: id 1, then its length and the offset of its first packet.
  std::array<std::uint8_t, 32> section{};
  if (auto ok = pages_->read(scan.file_offset, section); !ok) return std::unexpected(ok.error());
  if (section[0] != 1) return std::unexpected(fmt::format("the points of scan {} are not a compressed vector", index));
  std::uint64_t at = load_le<std::uint64_t>(section.data() + 16);

  std::vector<Role> roles(nf);
  std::vector<unsigned> bits(nf);
  // Index of the field that plays each role, or -1 if there is none. If a name occurs twice, the
  // later field is used.
  int slot[kRoleCount];
  std::fill(std::begin(slot), std::end(slot), -1);
  for (std::size_t i = 0; i < nf; ++i) {
    roles[i] = role_of(scan.fields[i].name);
    bits[i] = scan.fields[i].bits();
    if (roles[i] != kOther) slot[roles[i]] = static_cast<int>(i);
  }
  // The scan's stated limits take precedence over the field's range. `channel` matters only for
  // colour. The role must have a field, which `has_color` and `has_intensity` guarantee at the
  // calls below.
  const auto limits = [&](Role r, int channel) -> std::array<double, 2> {
    if (r == kIntensity && scan.intensity_limits) return *scan.intensity_limits;
    if (r != kIntensity && scan.color_limits) return {(*scan.color_limits)[2 * channel], (*scan.color_limits)[2 * channel + 1]};
    const Field& f = scan.fields[static_cast<std::size_t>(slot[r])];
    return {f.low(), f.high()};
  };
  std::array<double, 2> lim[3] = {{0, 1}, {0, 1}, {0, 1}};
  if (scan.has_color) lim[0] = limits(kRed, 0), lim[1] = limits(kGreen, 1), lim[2] = limits(kBlue, 2);
  const std::array<double, 2> ilim = scan.has_intensity ? limits(kIntensity, 0) : std::array<double, 2>{0, 1};

  // The pose as a rotation matrix from its quaternion.
  const auto [qw, qx, qy, qz] = scan.rotation;
  // Stored row by row. A quarter turn about z has qw = qz = √½, which makes rm[1] = -1 and rm[3] =
  // 1, so (1, 0, 0) becomes (0, 1, 0).
  const double rm[9] = {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz),     2 * (qx * qz + qw * qy),
                        2 * (qx * qy + qw * qz),     1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx),
                        2 * (qx * qz - qw * qy),     2 * (qy * qz + qw * qx),     1 - 2 * (qx * qx + qy * qy)};
  // Lets the point loop skip nine multiplications when there is no rotation.
  const bool identity = qw == 1 && qx == 0 && qy == 0 && qz == 0;
  const auto [tx, ty, tz] = scan.translation;

  std::vector<BitQueue> queues(nf);
  std::vector<std::vector<double>> values(nf);
  std::vector<double> x, y, z;
  std::vector<std::uint8_t> valid;
  std::vector<float> color, intensity;
  std::vector<std::uint8_t> packet;
  std::uint64_t done = 0;
  // The record count ends the loop, not the packets. Each packet moves `at` forward by at least
  // one byte, so a file with too few records ends in a read error rather than an endless loop.
  while (done < scan.records) {
    // One packet: a 4-byte head (type, flags, length - 1), then the rest of it.
    std::array<std::uint8_t, 4> head{};
    if (auto ok = pages_->read(at, head); !ok) return std::unexpected(ok.error());
    const std::size_t length = std::size_t{load_le<std::uint16_t>(head.data() + 2)} + 1;
    packet.resize(length);
    // Reads the head again along with the rest, so offsets into `packet` count from the packet's
    // start.
    if (auto ok = pages_->read(at, packet); !ok) return std::unexpected(ok.error());
    at = PagedFile::advance(at, length);
    if (head[0] == 0 || head[0] == 2) continue;  // index and empty packets
    if (head[0] != 1) return std::unexpected(fmt::format("scan {} has a packet of unknown type {}", index, head[0]));
    if (length < 6) return std::unexpected(fmt::format("scan {} has a data packet cut short", index));
    const std::size_t streams = load_le<std::uint16_t>(packet.data() + 4);
    if (streams != nf) {
      return std::unexpected(fmt::format("scan {} has a data packet of {} bytestreams for {} fields", index, streams, nf));
    }
    // After the 6 bytes of head and stream count comes a 2-byte length per stream; with 3 fields
    // the buffers start at byte 12.
    std::size_t pos = 6 + 2 * nf;
    if (pos > length) return std::unexpected(fmt::format("scan {} has a data packet cut short", index));
    for (std::size_t i = 0; i < nf; ++i) {
      const std::size_t n = load_le<std::uint16_t>(packet.data() + 6 + 2 * i);
      if (pos + n > length) return std::unexpected(fmt::format("scan {} has a data packet cut short", index));
      queues[i].append(packet.data() + pos, n);
      pos += n;
    }
    // As many records as every field can give.
    std::uint64_t n = scan.records - done;
    // If one field can give 100 values and another 80, 80 records are decoded now and the other 20
    // values wait in their queue.
    for (std::size_t i = 0; i < nf; ++i) n = std::min(n, queues[i].available(bits[i]));
    // No record is complete yet; a later packet may supply the missing bits.
    if (n == 0) continue;
    const std::size_t count = static_cast<std::size_t>(n);
    // Every field is unpacked, even one of no known role, so that all queues advance by the same
    // number of records.
    for (std::size_t i = 0; i < nf; ++i) {
      const Field& f = scan.fields[i];
      auto& vec = values[i];
      vec.resize(count);
      double* v = vec.data();
      BitQueue& q = queues[i];
      switch (f.kind) {
        case Field::Kind::Float:
          if (f.single) {
            q.take_n(32, count, [v](std::size_t k, std::uint64_t raw) {
              v[k] = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
            });
          } else {
            q.take_n(64, count, [v](std::size_t k, std::uint64_t raw) { v[k] = std::bit_cast<double>(raw); });
          }
          break;
        case Field::Kind::Integer: {
          // Raw values count up from the minimum. Adding as unsigned numbers wraps correctly for a
          // negative one: minimum -5 and raw 3 give -2.
          const auto base = static_cast<std::uint64_t>(f.min);
          q.take_n(bits[i], count, [v, base](std::size_t k, std::uint64_t raw) {
            v[k] = static_cast<double>(static_cast<std::int64_t>(raw + base));
          });
          break;
        }
        case Field::Kind::ScaledInteger: {
          const auto base = static_cast<std::uint64_t>(f.min);
          const double scale = f.scale, offset = f.offset;
          q.take_n(bits[i], count, [v, base, scale, offset](std::size_t k, std::uint64_t raw) {
            // With minimum -1000, scale 0.001 and offset 2, raw 1500 becomes 500 × 0.001 + 2 =
            // 2.5.
            v[k] = static_cast<double>(static_cast<std::int64_t>(raw + base)) * scale + offset;
          });
          break;
        }
      }
    }
    x.resize(count), y.resize(count), z.resize(count), valid.resize(count);
    color.resize(3 * count), intensity.resize(count);
    // Gives a null pointer for a role without a field, which the tests in the point loop rely on.
    const auto col = [&](Role r) { return slot[r] >= 0 ? values[static_cast<std::size_t>(slot[r])].data() : nullptr; };
    const double* cx = col(kCartX);
    const double* cy = col(kCartY);
    const double* cz = col(kCartZ);
    const double* sr = col(kRange);
    const double* sa = col(kAzimuth);
    const double* se = col(kElevation);
    const double* inv = scan.spherical ? col(kSphInvalid) : col(kCartInvalid);
    const double* red = col(kRed);
    const double* green = col(kGreen);
    const double* blue = col(kBlue);
    const double* cinv = col(kColorInvalid);
    const double* in = col(kIntensity);
    const double* iinv = col(kIntensityInvalid);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Maps the lower limit to 0 and the upper to 1: 51 within 0 to 255 gives 0.2. Limits that are
    // equal or reversed give 0 instead of a division by zero.
    const auto unit = [](double v, const std::array<double, 2>& l) {
      return static_cast<float>(l[1] > l[0] ? (v - l[0]) / (l[1] - l[0]) : 0.0);
    };
    for (std::size_t k = 0; k < count; ++k) {
      double px, py, pz;
      if (!scan.spherical) {
        px = cx[k], py = cy[k], pz = cz[k];
      } else {
        // Elevation is measured from the xy plane, in radians like the azimuth. Range 2, elevation
        // 0 and azimuth π/2 give (0, 2, 0).
        const double ce = std::cos(se[k]);
        px = sr[k] * ce * std::cos(sa[k]);
        py = sr[k] * ce * std::sin(sa[k]);
        pz = sr[k] * std::sin(se[k]);
      }
      if (!identity) {
        // All three sums need the unrotated point, so the results are held apart until the last
        // one is done.
        const double rx = rm[0] * px + rm[1] * py + rm[2] * pz;
        const double ry = rm[3] * px + rm[4] * py + rm[5] * pz;
        const double rz = rm[6] * px + rm[7] * py + rm[8] * pz;
        px = rx, py = ry, pz = rz;
      }
      // The translation comes after the rotation and applies even when there is none.
      x[k] = px + tx, y[k] = py + ty, z[k] = pz + tz;
      // Without an invalid-state field each point is valid. An invalid point stays in the batch
      // with its flag at 0, so the arrays keep one entry per record.
      valid[k] = inv == nullptr || inv[k] == 0 ? 1 : 0;
      if (scan.has_color && (cinv == nullptr || cinv[k] == 0)) {
        color[3 * k] = unit(red[k], lim[0]);
        color[3 * k + 1] = unit(green[k], lim[1]);
        color[3 * k + 2] = unit(blue[k], lim[2]);
      } else {
        // NaN marks a colour that is absent or flagged invalid, which keeps it distinct from
        // black.
        color[3 * k] = color[3 * k + 1] = color[3 * k + 2] = nan;
      }
      intensity[k] = scan.has_intensity && (iinv == nullptr || iinv[k] == 0) ? unit(in[k], ilim) : nan;
    }
    done += n;
    PointBatch batch{count, x.data(), y.data(), z.data(), valid.data(), color.data(), intensity.data()};
    if (!on_batch(batch)) return {};
  }
  return {};
}

}  // namespace ostrel::scan_native::e57
