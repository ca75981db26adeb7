// Fuzz target for the shell's own parsers of outside text. The first byte picks the parser:
//   0  the IPC payload parse that notes repeated keys, checked against the library's own parse
//   1  update manifests
//   2  meminfo texts
//   3  two versions (one per line) compared both ways
//   4  placements read from JSON
// Each must answer, never crash or throw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/json_util.hpp"
#include "memory/memory.hpp"
#include "native_edits/placement.hpp"
#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto two_lines = [&] {
    const auto nl = text.find('\n');
    return std::pair<std::string, std::string>(text.substr(0, nl), nl == std::string::npos ? "" : text.substr(nl + 1));
  };
  switch (data[0] % 5) {
    case 0: {
      auto noted = ostrel::parse_noting_repeats(text);
      const ostrel::json plain = ostrel::json::parse(text, nullptr, false);
      // Same verdict and, when it parses, the same value (the last of repeated keys kept).
      if (noted.has_value() == plain.is_discarded()) __builtin_trap();
      if (noted && noted->value != plain) __builtin_trap();
      if (noted) (void)noted->repeated.repeated(noted->value, "a");
      break;
    }
    case 1:
      (void)ostrel::updater::parse_manifest(text);
      break;
    case 2:
      (void)ostrel::memory::status_from(text).to_json();
      break;
    case 3: {
      auto [a, b] = two_lines();
      auto ab = ostrel::updater::compare_versions(a, b);
      auto ba = ostrel::updater::compare_versions(b, a);
      if (ab.has_value() != ba.has_value() || (ab && *ab != -*ba)) __builtin_trap();
      break;
    }
    default: {
      const ostrel::json v = ostrel::json::parse(text, nullptr, false);
      if (v.is_discarded()) break;
      if (auto p = ostrel::native_edits::Placement::from_json(v)) (void)p->valid();
      (void)ostrel::native_edits::validate_placements({"m0"}, v);
      break;
    }
  }
  return 0;
}
