// Fuzz target for the disk geometry cache's manifest reader: any bytes as "manifest.json" of an
// entry that holds one complete and one cut shard. Every input gets an answer, never a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "geometry_stream/cache_entry.hpp"

namespace {

const std::filesystem::path& entry_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("ostrel_manifest_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    const auto shard = ostrel::geometry_stream::pack_shard({}, 0, 0);
    std::ofstream(d / "shard_00000.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(shard.data()), static_cast<std::streamsize>(shard.size()));
    std::ofstream(d / "shard_00001.bin", std::ios::binary) << "BCFI";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ostrel::geometry_stream::parse_manifest(text, entry_dir());
  if (m && m->coordinates) (void)ostrel::geometry_stream::to_json(*m->coordinates).dump();
  return 0;
}
