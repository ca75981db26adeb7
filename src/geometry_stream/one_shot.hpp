#pragma once
// The one-shot geometry command: a whole model given as bytes, meshed at level 2 and answered at
// once as JSON, shifted by the run's relative-to-centre offset and turned Y up.

#include <expected>
#include <span>
#include <string>

#include "lib/ipc.hpp"

namespace ostrel::geometry {

// The GetGeometryResult object, or "empty IFC buffer".
[[nodiscard]] std::expected<ordered_json, std::string> get_geometry(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::geometry
