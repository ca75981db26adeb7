#pragma once

// The probe's output files: written beside the target under a temporary name, synced, then renamed
// over it, so that a killed probe never leaves a partial file under the target's name.
#include <expected>
#include <string>
#include <string_view>

namespace probe {

[[nodiscard]] std::expected<void, std::string> write_output(std::string_view path, std::string_view bytes);

}  // namespace probe
