#pragma once
// The edit commands: deletion requests with their confirmation, edit batches, sessions, undo and
// redo, all over the one edit log in the shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::native_edits {

inline constexpr std::string_view kEditsKey = "native.edits";
inline constexpr std::string_view kConfirmLabel = "native-edit-confirm";
inline constexpr std::string_view kConfirmPage = "index.html?panel=edit-confirm";

// What a publish hands back: the model list as published, and the changes to broadcast once the
// hub's lock is released ("selection" first).
struct Published {
  std::vector<panel_state::ModelRecord> models;
  std::vector<panel_state::Change> changes;
};

// Publishes the log under the caller's lock: the selection when given, then the edit document;
// the snapshot's de-meshed rows go to the de-mesh reconciliation.
[[nodiscard]] Published publish(panel_state::StateHub& hub, std::optional<json> selection);

// Drops the pending deletion (any, or only the one with `token`): false when a token was given
// and does not name the pending request. Publishes and broadcasts when something was dropped.
bool cancel(AppHandle& app, std::optional<std::uint64_t> token);

// Opens the confirmation of the pending deletion, or brings it forward.
[[nodiscard]] std::expected<void, std::string> open_confirmation(AppHandle& app);

// Whether a value holds the non-finite number marker at any depth (walked without recursion).
[[nodiscard]] bool holds_nonfinite(const json& value);

Reply cmd_native_delete_request(Call& call);
Reply cmd_native_delete_confirm(Call& call);
Reply cmd_native_delete_cancel(Call& call);
Reply cmd_native_edit_apply(Call& call);
Reply cmd_native_edit_session(Call& call);
Reply cmd_native_edit_undo(Call& call);
Reply cmd_native_edit_redo(Call& call);
Reply cmd_native_edit_snapshot(Call& call);

}  // namespace ostrel::native_edits
