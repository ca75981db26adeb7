#pragma once

// The probe's output files: written beside the target under a temporary name, synced, then renamed
// over it, so that a killed probe never leaves a partial file under the target's name.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace probe {

[[nodiscard]] std::expected<void, std::string> write_output(std::string_view path, std::string_view bytes);

// The same for a file handed over in pieces: `pieces` offers each to its argument in order and
// returns false when it stopped early (nothing is written then).
using Pieces = std::function<bool(const std::function<bool(std::string_view)>&)>;
[[nodiscard]] std::expected<void, std::string> write_output_pieces(std::string_view path, const Pieces& pieces);

}  // namespace probe
