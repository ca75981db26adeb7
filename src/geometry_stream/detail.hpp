#pragma once
// The process-wide tessellation detail with which the shell meshes models (0 lowest to 4 highest,
// 2 until set). Streaming runs and cache keys read it; a run keeps the level it read at its start.

#include <cstdint>
#include <string_view>

namespace ostrel::geometry_stream {

// Lower-cases the name: "lowest" 0, "low" 1, "high" 3, "highest" 4, anything else 2.
void set_native_detail(std::string_view level);
[[nodiscard]] std::uint8_t native_detail();
// "lowest", "low", "medium", "high", "highest"; levels above 4 read as "highest".
[[nodiscard]] std::string_view detail_name(std::uint8_t level);

}  // namespace ostrel::geometry_stream
