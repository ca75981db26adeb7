#pragma once
// A LAS or LAZ file read record by record: the header, then the point records in the file's own
// layout, decompressed first when the file is LAZ.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "scan_native/bytes.hpp"
#include "scan_native/las/header.hpp"

namespace ostrel::scan_native::las {

// Where raw records come from: the file itself, or a LAZ decompressor.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Up to `n` next records (fewer at the end of the data), valid until the next call.
  virtual std::expected<std::span<const std::uint8_t>, std::string> read(std::size_t n) = 0;
};

struct ReaderOptions {
  // Threads that decompress independent LAZ chunks; 0 takes the data-parallel pool's workers.
  unsigned threads = 0;
  // Whether LAZ chunks are decoded ahead of the reads (false for a reader that reads a few records).
  bool ahead = true;
  // The fields the caller uses (RecordField bits). Layered LAZ chunks (point formats 6 to 10) code
  // each field in layers of its own, and the layers of the others are then not decoded: those
  // fields keep the values they start the chunk with, as if the chunk had left their layers out.
  // Every other kind of data gives every field.
  std::uint32_t fields = kAllFields;
};

class Reader {
 public:
  // Opens the file and reads its header; LAZ is recognised from the point format byte. Errors are
  // texts for "LAS: {}".
  [[nodiscard]] static std::expected<Reader, std::string> open(const std::string& path, ReaderOptions options = {});

  [[nodiscard]] const Header& header() const noexcept { return header_; }
  [[nodiscard]] std::size_t record_length() const noexcept { return header_.record_length; }

  // The next `n` records at most, in the file's record layout; fewer when the header's count or the
  // file's data ends first. The bytes stay valid until the next read.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> read(std::size_t n);

 private:
  Header header_;
  std::shared_ptr<ReadFile> file_;
  std::unique_ptr<RecordSource> source_;
  std::uint64_t delivered_ = 0;
};

}  // namespace ostrel::scan_native::las
