#pragma once
// The page layer of E57 files (ASTM E2807): the file is a run of 1,024-byte physical pages, each
// 1,020 bytes of data followed by the CRC-32C (Castagnoli polynomial 0x82F63B78) of those bytes,
// stored big-endian. Offsets in the file are physical; content is read as the logical stream of the
// pages' data bytes. Every page is checked once, when it is first read.

#include <cstddef>
#include <optional>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan_native/bytes.hpp"

namespace ostrel::scan_native::e57 {

inline constexpr std::uint64_t kPageSize = 1024;
inline constexpr std::uint64_t kPageData = 1020;

// CRC-32C of the bytes (reflected, initial and final value 0xFFFFFFFF).
[[nodiscard]] std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept;

class PagedFile {
 public:
  // Over the whole file's bytes (they must outlive the object). With `source`, the same file open
  // for reading, pages are read from it in windows instead of through the bytes: on a virtual
  // machine, mapping a file in page by page costs several times more than copying it in.
  explicit PagedFile(std::string_view file, std::optional<ReadFile> source = std::nullopt);

  [[nodiscard]] std::uint64_t physical_size() const noexcept { return file_.size(); }

  // Reads `out.size()` logical bytes starting at the physical offset. Errors: "checksum mismatch on
  // page {}", "read past the end of the file", "offset {} lies in a checksum".
  [[nodiscard]] std::expected<void, std::string> read(std::uint64_t physical, std::span<std::uint8_t> out);

  // The physical offset `logical_bytes` further on from `physical`, skipping checksums.
  [[nodiscard]] static std::uint64_t advance(std::uint64_t physical, std::uint64_t logical_bytes) noexcept;

 private:
  std::expected<void, std::string> check(std::uint64_t page);
  // The bytes of a page (as far as the file holds them).
  const std::uint8_t* page_bytes(std::uint64_t page);

  std::string_view file_;
  std::vector<bool> checked_;
  std::optional<ReadFile> source_;
  std::vector<std::uint8_t> window_;  // pages [window_first_, window_first_ + window_pages_) of source_
  std::uint64_t window_first_ = 0;
  std::uint64_t window_pages_ = 0;
};

}  // namespace ostrel::scan_native::e57
