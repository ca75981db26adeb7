#pragma once
// E57 scans: what opening reports and how the decoder walks the points of every Data3D scan.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "scan_native/decode.hpp"

namespace ostrel::scan_native {

struct E57Plan {
  std::string path;
  bool color = false;
  bool intensity = false;
};

[[nodiscard]] std::expected<std::pair<E57Plan, OpenSummary>, std::string> open_e57(const std::string& path);

[[nodiscard]] std::expected<void, std::string> decode_e57(const E57Plan& plan, const DecodeContext& ctx);

}  // namespace ostrel::scan_native
