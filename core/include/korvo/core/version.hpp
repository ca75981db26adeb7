#pragma once

#include <string_view>

namespace korvo::core {

// The engine's version, as the build configured it.
[[nodiscard]] std::string_view version() noexcept;

}  // namespace korvo::core
