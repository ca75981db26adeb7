#pragma once
// Cancelling a pending element deletion, which also closes its confirmation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ostrel {
class AppHandle;
}

namespace ostrel::native_edits {

// Clears the pending deletion (any, or the one with `request_id`) and closes the confirmation.
[[nodiscard]] std::expected<void, std::string> native_delete_cancel(AppHandle& app,
                                                                   std::optional<std::uint64_t> request_id);

}  // namespace ostrel::native_edits
