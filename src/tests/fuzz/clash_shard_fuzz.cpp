// A mutated "BCFI" shard through the clash commands' cache reader: every mesh it accepts is
// gathered into an element as the prepare command gathers it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clash/clash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied so that the pools sit at multiples of four bytes, as in a shard read from its file.
  const std::vector<std::uint8_t> bytes(data, data + size);
  ostrel::clash::Accumulator acc;
  (void)ostrel::clash::for_each_shard_mesh(bytes, [&](const ostrel::clash::ShardMesh& m) {
    if (m.positions.size() + m.indices.size() > (1u << 20)) return;
    acc.entry(0, m.express_id).push_mesh(m.positions, m.indices, {1.0F, 2.0F, 3.0F});
  });
  return 0;
}
