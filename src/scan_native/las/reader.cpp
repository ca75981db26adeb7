/*
 * Delivers point records as raw bytes in the file's own layout, whether the file stores them plain
 * or LAZ-compressed. Opening parses the header, then picks one source: a decompressor or a direct
 * file reader. Reads go through that source, capped by the header's point count, so callers see
 * the same interface either way.
 */
#include "scan_native/las/reader.hpp"

#include <fmt/format.h>

#include <vector>

#include "scan_native/las/laz.hpp"

namespace ostrel::scan_native::las {

namespace {

// Uncompressed records, read by offset into one reused buffer.
class RawSource final : public RecordSource {
 public:
  RawSource(std::shared_ptr<ReadFile> file, std::uint64_t start, std::size_t record_length)
      : file_(std::move(file)), next_(start), record_length_(record_length) {}

  std::expected<std::span<const std::uint8_t>, std::string> read(std::size_t n) override {
    // Only what the file can still hold is allocated, whatever is asked.
    const std::uint64_t left_bytes = next_ < file_->size() ? file_->size() - next_ : 0;
    // Rounds down to whole records: with 100 bytes left and 34-byte records, at most 2 are read.
    const std::uint64_t can = std::min<std::uint64_t>(n, left_bytes / record_length_);
    buffer_.resize(static_cast<std::size_t>(can) * record_length_);
    auto got = file_->read_at(next_, buffer_);
    if (!got) return std::unexpected(got.error());
    // A short read may end inside a record; the tail is dropped and next_ moves only past whole
    // records, so the position stays on a record boundary.
    const std::size_t whole = *got / record_length_ * record_length_;
    next_ += whole;
    return std::span<const std::uint8_t>(buffer_.data(), whole);
  }

 private:
  std::shared_ptr<ReadFile> file_;
  std::uint64_t next_;
  std::size_t record_length_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::expected<Reader, std::string> Reader::open(const std::string& path, ReaderOptions options) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto header = read_header(*file);
  if (!header) return std::unexpected(header.error());
  Reader r;
  r.header_ = std::move(*header);
  // Shared because the source keeps its own reference to the file next to the reader's.
  r.file_ = std::make_shared<ReadFile>(std::move(*file));
  r.file_->advise_sequential();
  if (r.header_.compressed) {
    auto laz = open_laz(r.file_, r.header_, options.threads, options.ahead, path, options.fields);
    if (!laz) return std::unexpected(laz.error());
    r.source_ = std::move(*laz);
  } else {
    r.source_ = std::make_unique<RawSource>(r.file_, r.header_.offset_to_points, r.header_.record_length);
  }
  return r;
}

std::expected<std::span<const std::uint8_t>, std::string> Reader::read(std::size_t n) {
  // Bytes past the header's count, such as trailing records, are never delivered; once the count
  // is reached the result is an empty span, not an error.
  const std::uint64_t left = header_.point_count - delivered_;
  if (left < n) n = static_cast<std::size_t>(left);
  if (n == 0) return std::span<const std::uint8_t>();
  auto got = source_->read(n);
  if (!got) return got;
  delivered_ += got->size() / header_.record_length;
  return got;
}

}  // namespace ostrel::scan_native::las
