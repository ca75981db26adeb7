/*
 * Parses the start of a LAS file into a Header and lists its variable-length records, whose
 * payloads read_vlr fetches separately. The fixed fields are checked first, because the walks over
 * the records rely on them: VLRs must end before the point data, and each EVLR must lie within the
 * file. A bad fixed field or a failed read is an error, whereas a record that does not fit ends
 * its walk and those before it are kept.
 */
#include "scan_native/las/header.hpp"

#include <fmt/format.h>

#include <cstring>

namespace ostrel::scan_native::las {

namespace {

// A text that fills all n bytes has no NUL after it, so n bounds the length as well.
std::string fixed_text(const std::uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

std::expected<Header, std::string> read_header(const ReadFile& file) {
  // Room for the LAS 1.4 header; a shorter read is accepted as long as kHeaderMinBytes arrive.
  std::array<std::uint8_t, 375> raw{};
  auto got = file.read_at(0, raw);
  if (!got) return std::unexpected(got.error());
  if (*got < 4 || std::memcmp(raw.data(), "LASF", 4) != 0) return std::unexpected("not a LAS file (no LASF signature)");
  if (*got < kHeaderMinBytes) return std::unexpected(fmt::format("header cut short ({} of {} bytes)", *got, kHeaderMinBytes));
  const std::uint8_t* p = raw.data();
  Header h;
  h.version_major = p[24];
  h.version_minor = p[25];
  h.header_size = load_le<std::uint16_t>(p + 94);
  h.offset_to_points = load_le<std::uint32_t>(p + 96);
  const auto vlr_count = load_le<std::uint32_t>(p + 100);
  const std::uint8_t format_byte = p[104];
  h.record_length = load_le<std::uint16_t>(p + 105);
  h.point_count = load_le<std::uint32_t>(p + 107);
  for (int a = 0; a < 3; ++a) {
    h.scale[a] = load_le<double>(p + 131 + 8 * a);
    h.offset[a] = load_le<double>(p + 155 + 8 * a);
    // Each axis stores its maximum before its minimum, so the pairs are 16 bytes apart: y has them
    // at 195 and 203.
    h.max[a] = load_le<double>(p + 179 + 16 * a);
    h.min[a] = load_le<double>(p + 187 + 16 * a);
  }
  if (h.header_size < kHeaderMinBytes) {
    return std::unexpected(fmt::format("header size {} is below the {} bytes of every LAS version", h.header_size, kHeaderMinBytes));
  }
  if (h.offset_to_points < h.header_size) {
    return std::unexpected(fmt::format("point data offset {} lies inside the {}-byte header", h.offset_to_points, h.header_size));
  }
  // LAS 1.4 adds the EVLRs and a 64-bit point count; a writer may leave the 32-bit one at 0.
  if (h.version_major == 1 && h.version_minor >= 4 && h.header_size >= 375 && *got >= 375) {
    h.evlr_start = load_le<std::uint64_t>(p + 235);
    h.evlr_count = load_le<std::uint32_t>(p + 243);
    const auto count64 = load_le<std::uint64_t>(p + 247);
    if (count64 != 0) h.point_count = count64;
  }
  // Bits 7 and 6 mark LASzip compression; the format number is in the low bits.
  h.compressed = (format_byte & 0xC0) != 0;
  // A format byte of 0x83 means compressed data in point format 3. The range check must come
  // before the format indexes the table of record lengths.
  const unsigned format = format_byte & 0x3F;
  if (format >= kMinRecordLength.size()) return std::unexpected(fmt::format("unsupported point format {}", format));
  h.point_format = static_cast<std::uint8_t>(format);
  if (h.record_length < kMinRecordLength[format]) {
    return std::unexpected(fmt::format("point record length {} is below the {} bytes of point format {}", h.record_length,
                                       kMinRecordLength[format], format));
  }

  // The VLRs lie between the header and the point data; the count is a claim, so the walk stops
  // where the next one would not fit.
  std::uint64_t at = h.header_size;
  for (std::uint32_t i = 0; i < vlr_count; ++i) {
    // After a 227-byte header the first payload starts at 281; if it has 46 bytes, the next record
    // would start at 327. With the point data at 327 the walk ends there, whatever the count says.
    if (at + kVlrHeaderBytes > h.offset_to_points) break;
    std::array<std::uint8_t, kVlrHeaderBytes> vh{};
    auto n = file.read_at(at, vh);
    if (!n) return std::unexpected(n.error());
    if (*n < vh.size()) break;
    Vlr v;
    v.user_id = fixed_text(vh.data() + 2, 16);
    v.record_id = load_le<std::uint16_t>(vh.data() + 18);
    v.data_size = load_le<std::uint16_t>(vh.data() + 20);
    v.data_offset = at + kVlrHeaderBytes;
    if (v.data_offset + v.data_size > h.offset_to_points) break;
    h.vlrs.push_back(std::move(v));
    at += kVlrHeaderBytes + h.vlrs.back().data_size;
  }
  // EVLRs follow the point data (LAS 1.4); each must lie inside the file.
  if (h.evlr_count > 0 && h.evlr_start >= h.offset_to_points) {
    at = h.evlr_start;
    for (std::uint32_t i = 0; i < h.evlr_count; ++i) {
      // Testing at against the file size first keeps the subtraction from wrapping, since
      // evlr_start may lie past the end.
      if (at > file.size() || file.size() - at < kEvlrHeaderBytes) break;
      std::array<std::uint8_t, kEvlrHeaderBytes> vh{};
      auto n = file.read_at(at, vh);
      if (!n) return std::unexpected(n.error());
      if (*n < vh.size()) break;
      Vlr v;
      v.user_id = fixed_text(vh.data() + 2, 16);
      v.record_id = load_le<std::uint16_t>(vh.data() + 18);
      v.data_size = load_le<std::uint64_t>(vh.data() + 20);
      v.data_offset = at + kEvlrHeaderBytes;
      v.extended = true;
      // The size is compared with the bytes left, not added to the offset: a huge 64-bit size
      // could overflow the sum and seem to fit.
      if (v.data_size > file.size() - v.data_offset) break;
      h.vlrs.push_back(std::move(v));
      at = h.vlrs.back().data_offset + h.vlrs.back().data_size;
    }
  }
  return h;
}

std::expected<std::vector<std::uint8_t>, std::string> read_vlr(const ReadFile& file, const Vlr& vlr, std::uint64_t limit) {
  // Checked before the buffer is allocated, as an EVLR's size is a 64-bit number taken from the
  // file.
  if (vlr.data_size > limit) return std::unexpected(fmt::format("record {} of \"{}\" is too large ({} bytes)", vlr.record_id, vlr.user_id, vlr.data_size));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(vlr.data_size));
  auto n = file.read_at(vlr.data_offset, out);
  if (!n) return std::unexpected(n.error());
  if (*n < out.size()) return std::unexpected(fmt::format("record {} of \"{}\" is cut short", vlr.record_id, vlr.user_id));
  return out;
}

}  // namespace ostrel::scan_native::las
