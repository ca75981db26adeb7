#include "native_edits/delete_cancel.hpp"

namespace ostrel::native_edits {

// Deletion requests arrive with the element edits; until then none is ever pending, so there is
// nothing to cancel and no confirmation to close.
std::expected<void, std::string> native_delete_cancel(AppHandle& /*app*/, std::optional<std::uint64_t> /*request_id*/) {
  return {};
}

}  // namespace ostrel::native_edits
