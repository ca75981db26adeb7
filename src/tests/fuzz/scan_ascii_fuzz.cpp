// ASCII point files: the row parser on every line, then opening (probe, layout, statistics pass over
// small ranges) and decoding with a stride.
#include <atomic>
#include <string_view>

#include "scan_fuzz_file.hpp"
#include "scan_native/ascii_scan.hpp"

namespace sn = ostrel::scan_native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t columns : {3, 7, 16, 17}) {
    sn::AsciiLayout layout = *sn::ascii_layout(columns, sn::AsciiKind::Xyz);
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t nl = std::min(text.find('\n', at), text.size());
      (void)sn::parse_row(text.substr(at, nl - at), layout);
      at = nl + 1;
    }
  }
  MemFile file(data, size);
  if (!file.ok()) return 0;
  for (sn::AsciiKind kind : {sn::AsciiKind::Pts, sn::AsciiKind::Xyz}) {
    auto opened = sn::open_ascii(file.path(), kind, {0, 0, 0}, 64);
    if (!opened) continue;
    auto [tx, rx] = sn::make_channel(std::size_t{1} << 20);
    std::atomic<bool> cancel{false};
    sn::DecodeContext ctx;
    ctx.points_per_chunk = 5;
    ctx.stride = 2;
    ctx.cancel = &cancel;
    ctx.sender = &tx;
    (void)sn::decode_ascii(opened->first, ctx);
  }
  return 0;
}
