// E57 files: header, pages and their checksums, the XML section, and every scan's compressed vector
// (section header, packets, bit-packed bytestreams), through the scan decoder with a stride.
#include <atomic>
#include <vector>

#include "scan_fuzz_file.hpp"
#include "scan_native/e57/reader.hpp"
#include "scan_native/e57_scan.hpp"

namespace sn = ostrel::scan_native;

namespace {

void run(const std::uint8_t* data, std::size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(data, size);
  // Again with every page's checksum made right, so that mutations reach the XML and the packets.
  std::vector<std::uint8_t> sealed(data, data + size);
  for (std::size_t at = 0; at + 1024 <= sealed.size(); at += 1024) {
    const std::uint32_t c = sn::e57::crc32c(std::span(sealed.data() + at, 1020));
    for (int k = 0; k < 4; ++k) sealed[at + 1020 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(c >> (8 * (3 - k)));
  }
  run(sealed.data(), sealed.size());
  return 0;
}

namespace {

void run(const std::uint8_t* data, std::size_t size) {
  auto reader = sn::e57::Reader::open_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reader) return;
  for (std::size_t i = 0; i < reader->scans().size(); ++i) {
    std::uint64_t seen = 0;
    (void)reader->read_points(i, [&](const sn::e57::PointBatch& b) { return (seen += b.count) < 1'000'000; });
  }
  MemFile file(data, size);
  if (!file.ok()) return;
  auto opened = sn::open_e57(file.path());
  if (!opened) return;
  auto [tx, rx] = sn::make_channel(std::size_t{1} << 20);
  std::atomic<bool> cancel{false};
  sn::DecodeContext ctx;
  ctx.points_per_chunk = 100;
  ctx.stride = 3;
  ctx.cancel = &cancel;
  ctx.sender = &tx;
  (void)sn::decode_e57(opened->first, ctx);
}

}  // namespace
