#pragma once
// LAZ (LASzip-compressed LAS) point data: the LASzip record, the chunk table and the decompressor
// that hands out records in the file's uncompressed layout. Independent chunks are decoded ahead on
// the data-parallel pool and delivered in file order.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scan_native/las/laz_items.hpp"
#include "scan_native/las/reader.hpp"

namespace ostrel::scan_native::las {

// What the LASzip record says of the compressed data.
struct LazDescription {
  std::uint16_t compressor = 0;  // 2: pointwise chunks, 3: layered chunks
  std::uint32_t chunk_size = 0;  // points per chunk; 0xFFFFFFFF: each chunk's count is in the table
  std::vector<LazItem> items;
};

// Reads the LASzip record's payload and checks its items against the header's point format and
// record length. Errors are texts for "LAS: {}".
[[nodiscard]] std::expected<LazDescription, std::string> parse_laszip_record(std::span<const std::uint8_t> payload,
                                                                            const Header& header);

// One chunk of compressed records: where it lies in the file and how many records it holds.
struct LazChunk {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t points = 0;
};

// The chunk table: after the chunks, found through the 8-byte offset in front of the point data (or,
// when a writer could not go back to fill that in, in the last 8 bytes of the file). Only chunks
// within the header's point count are listed; every entry must lie between the data and the table.
[[nodiscard]] std::expected<std::vector<LazChunk>, std::string> read_chunk_table(std::string_view file, const Header& header,
                                                                                const LazDescription& description);

// The chunk table as read_chunk_table reads it, starting at the table's offset: version 0, the
// count, then each chunk's point count (only when `variable`) and byte count, each coded as a
// correction of the previous chunk's.
[[nodiscard]] std::vector<std::uint8_t> write_chunk_table(std::span<const LazChunk> chunks, bool variable);

// A LAZ file whose point data is its first chunk `copies` times over (the chunk size set to that
// chunk's point count, the counts and chunk table to match, no EVLRs): files of many chunks for
// tests and benchmarks of chunk-parallel decoding, from any LAZ file. Errors are texts.
[[nodiscard]] std::expected<std::string, std::string> repeat_first_chunk(const std::string& path, unsigned copies);
// A LAZ file whose i-th chunk is the first chunk's bytes delivering counts[i] of its records (each
// at most its point count: the records after are left undecoded), in a chunk table of varying
// counts: chunks of different lengths whose records are known from the first chunk's.
[[nodiscard]] std::expected<std::string, std::string> cut_first_chunk(const std::string& path,
                                                                      std::span<const std::uint64_t> counts);

// A record source over the compressed point data of an open file whose header says LAZ.
// With `ahead`, chunks are decoded ahead on `threads` workers of the pool (0: all but one); without
// it, on the reading thread as far as they are read (for opening, which reads a few records).
// `fields` (RecordField bits): the fields the caller uses (see ReaderOptions::fields).
[[nodiscard]] std::expected<std::unique_ptr<RecordSource>, std::string> open_laz(std::shared_ptr<ReadFile> file,
                                                                                  const Header& header, unsigned threads,
                                                                                  bool ahead, const std::string& path,
                                                                                  std::uint32_t fields = kAllFields);

}  // namespace ostrel::scan_native::las
