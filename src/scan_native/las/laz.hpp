#pragma once
// LAZ (LASzip-compressed LAS) point data: the LASzip record, the chunk table and the decompressor
// that hands out records in the file's uncompressed layout.

#include <memory>

#include "scan_native/las/reader.hpp"

namespace ostrel::scan_native::las {

// A record source over the compressed point data of an open file whose header says LAZ. Errors are
// texts for "LAS: {}".
[[nodiscard]] std::expected<std::unique_ptr<RecordSource>, std::string> open_laz(std::shared_ptr<ReadFile> file,
                                                                                  const Header& header, unsigned threads);

}  // namespace ostrel::scan_native::las
