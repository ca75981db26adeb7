/*
 * Gives access to the data bytes of a paged file while checking and hiding the checksum that ends
 * each page. A read is split at page boundaries; each page goes through the check, and its bytes
 * come either straight from the file's view or from a window loaded from the open file. The
 * checksum uses the processor's own instruction where there is one and a table otherwise, with the
 * same result.
 */
#include "scan_native/e57/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ostrel::scan_native::e57 {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The low bit is the one shifted out, as the reflected form of the CRC needs.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

// Takes and returns the bare register. The inversion before and after belongs to `crc32c`, which
// does it for both implementations.
std::uint32_t crc_table(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The SSE 4.2 instruction computes exactly this CRC, eight bytes at a time.
__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    n -= 8;
  }
  // A page's 1,020 data bytes make 127 steps of eight and leave 4 bytes for the loop below.
  c = static_cast<std::uint32_t>(c64);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}

// Must be asked before `crc_hw` is called, as the instruction faults on a processor that lacks it.
// The answer is kept after the first call.
bool has_hw() noexcept {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept {
#if defined(__x86_64__)
  if (has_hw()) return ~crc_hw(0xFFFFFFFFu, bytes.data(), bytes.size());
#endif
  return ~crc_table(0xFFFFFFFFu, bytes.data(), bytes.size());
}

// Rounding up gives a partial last page its own entry: 2,500 bytes make 3 entries, and `check`
// then refuses page 2 as cut short.
PagedFile::PagedFile(std::string_view file, std::optional<ReadFile> source)
    : file_(file), checked_((file.size() + kPageSize - 1) / kPageSize, false), source_(std::move(source)) {}

const std::uint8_t* PagedFile::page_bytes(std::uint64_t page) {
  if (!source_) return reinterpret_cast<const std::uint8_t*>(file_.data()) + page * kPageSize;
  // The first call always loads, since `window_pages_` starts at 0. Loading overwrites the window,
  // so a pointer returned earlier must not be kept across calls.
  if (page < window_first_ || page >= window_first_ + window_pages_) {
    // Reads go forward through the points, so a window starts at the page asked for.
    constexpr std::uint64_t kWindowPages = 2048;
    const std::uint64_t at = page * kPageSize;
    const std::uint64_t bytes = std::min<std::uint64_t>(kWindowPages * kPageSize, file_.size() - at);
    window_.resize(static_cast<std::size_t>(bytes));
    auto got = source_->read_at(at, window_);
    // A file that shrank since it was opened reads as zeros, which no checksum accepts.
    const std::size_t have = got ? *got : 0;
    std::fill(window_.begin() + static_cast<std::ptrdiff_t>(have), window_.end(), std::uint8_t{0});
    window_first_ = page;
    window_pages_ = (bytes + kPageSize - 1) / kPageSize;
  }
  return window_.data() + (page - window_first_) * kPageSize;
}

std::expected<void, std::string> PagedFile::check(std::uint64_t page) {
  if (page >= checked_.size()) return std::unexpected("read past the end of the file");
  if (checked_[page]) return {};
  const std::uint64_t at = page * kPageSize;
  if (file_.size() - at < kPageSize) return std::unexpected(fmt::format("page {} is cut short", page));
  const std::uint8_t* p = page_bytes(page);
  const std::uint32_t stored = (std::uint32_t{p[kPageData]} << 24) | (std::uint32_t{p[kPageData + 1]} << 16) |
                               (std::uint32_t{p[kPageData + 2]} << 8) | std::uint32_t{p[kPageData + 3]};
  if (crc32c(std::span<const std::uint8_t>(p, kPageData)) != stored) {
    return std::unexpected(fmt::format("checksum mismatch on page {}", page));
  }
  checked_[page] = true;
  return {};
}

// For 50 bytes from offset 1000, 20 come from page 0 and 30 from offset 1024 on. After an error
// `out` may be partly filled.
std::expected<void, std::string> PagedFile::read(std::uint64_t physical, std::span<std::uint8_t> out) {
  if (physical % kPageSize >= kPageData) return std::unexpected(fmt::format("offset {} lies in a checksum", physical));
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t page = physical / kPageSize;
    const std::uint64_t in_page = physical % kPageSize;
    if (auto ok = check(page); !ok) return ok;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kPageData - in_page, out.size() - done));
    std::memcpy(out.data() + done, page_bytes(page) + in_page, take);
    done += take;
    physical = (page + 1) * kPageSize;
    if (take < kPageData - in_page) break;
  }
  return {};
}

std::uint64_t PagedFile::advance(std::uint64_t physical, std::uint64_t logical_bytes) noexcept {
  const std::uint64_t page = physical / kPageSize;
  // Offset 1000 plus 50 bytes is logical 1050, which is byte 30 of page 1, so 1054. A sum of
  // exactly 1020 gives 1024, never an offset inside a checksum.
  const std::uint64_t logical = page * kPageData + physical % kPageSize + logical_bytes;
  return logical / kPageData * kPageSize + logical % kPageData;
}

}  // namespace ostrel::scan_native::e57
