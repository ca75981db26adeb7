// PLY and PCD headers, the layout checks, the record walk over the data (ascii, binary, compressed)
// and the LZF decompressor on its own. The first byte picks the container.
#include <algorithm>
#include <atomic>
#include <string_view>

#include "scan_extra/extra.hpp"

namespace extra = ostrel::scan_native::extra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::atomic<bool> never{false};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto plan = extra::parse_header(bytes, (data[0] & 1) != 0 ? extra::Container::Pcd : extra::Container::Ply);
  if (plan && extra::check_layout(*plan)) {
    std::uint64_t seen = 0;
    (void)extra::rows(*plan, bytes, never, [&](std::uint64_t, const extra::Record&) { return ++seen < 100'000; });
  }
  // LZF: the input after two bytes, expanded to at most the size those bytes give.
  if (size >= 3) {
    const std::size_t want = std::min<std::size_t>(data[1] | (std::size_t{data[2]} << 8), 88 * (size - 3) + 264);
    (void)extra::lzf(std::span<const std::uint8_t>(data + 3, size - 3), want, never);
  }
  return 0;
}
