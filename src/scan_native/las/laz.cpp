#include "scan_native/las/laz.hpp"

namespace ostrel::scan_native::las {

std::expected<std::unique_ptr<RecordSource>, std::string> open_laz(std::shared_ptr<ReadFile>, const Header&, unsigned) {
  return std::unexpected("LAZ decompression is not available in this build yet");
}

}  // namespace ostrel::scan_native::las
