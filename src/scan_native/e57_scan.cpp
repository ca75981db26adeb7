#include "scan_native/e57_scan.hpp"

namespace ostrel::scan_native {

std::expected<std::pair<E57Plan, OpenSummary>, std::string> open_e57(const std::string&) {
  return std::unexpected("E57: reading E57 files is not available in this build yet");
}

std::expected<void, std::string> decode_e57(const E57Plan&, const DecodeContext&) {
  return std::unexpected("E57: reading E57 files is not available in this build yet");
}

}  // namespace ostrel::scan_native
