#pragma once
// Cancelling a pending element deletion from code that is closing its confirmation itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ostrel {
class AppHandle;
}

namespace ostrel::native_edits {

// Clears the pending deletion (any, or only the one with `request_id`) and publishes the change;
// the caller closes the confirmation.
[[nodiscard]] std::expected<void, std::string> native_delete_cancel(AppHandle& app,
                                                                   std::optional<std::uint64_t> request_id);

}  // namespace ostrel::native_edits
