// LAS and LAZ files: header, VLRs and EVLRs, the LASzip record, the chunk table, the LAZ
// decompressor and the record decoding into chunks, at two chunk sizes and two strides; then every
// field of the records, which the chunks do not all read (layered LAZ chunks leave the layers of
// the others undecoded for them).
#include <atomic>
#include <memory>

#include "scan_fuzz_file.hpp"
#include "scan_native/las/reader.hpp"
#include "scan_native/las_scan.hpp"

namespace sn = ostrel::scan_native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemFile file(data, size);
  if (!file.ok()) return 0;
  auto opened = sn::open_las(file.path(), {0, 0, 0});
  if (!opened) return 0;
  for (const auto& [per_chunk, stride] : {std::pair<std::size_t, std::uint64_t>{1000, 1}, {7, 3}}) {
    auto [tx, rx] = sn::make_channel(std::size_t{1} << 20);
    std::atomic<bool> cancel{false};
    sn::DecodeContext ctx;
    ctx.points_per_chunk = per_chunk;
    ctx.stride = stride;
    ctx.cancel = &cancel;
    ctx.sender = &tx;
    sn::LasPlan plan = opened->first;
    plan.threads = 2;
    (void)sn::decode_las(plan, ctx);
  }
  if (auto reader = sn::las::Reader::open(file.path(), sn::las::ReaderOptions{2, true, sn::las::kAllFields})) {
    for (;;) {
      auto got = reader->read(4096);
      if (!got || got->empty()) break;
    }
  }
  return 0;
}
