#pragma once
// The edit log of an open model as the exports take it, and its replay into the model's bytes.
//
// This build records no attribute, property or georeferencing edits yet, so a model's log for export
// is always empty and the exports write the file as it is; the lookups and their refusals are the
// ones the exports rely on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/json_util.hpp"

namespace ostrel::panel_state {
class StateHub;
}

namespace ostrel::native_edits {

// A model's edits as the export replays them.
struct MutationLog {
  json mutations = json::array();
  json new_entities = json::array();
  std::optional<json> georeferencing;

  // Whether there is anything to replay.
  [[nodiscard]] bool has_content() const {
    return !mutations.empty() || !new_entities.empty() || georeferencing.has_value();
  }
};

// The log of the model opened from `path` (and with `model_id` when given): exactly one match gives
// its log; no match gives an empty log without a model id and "Export model is no longer loaded"
// with one; several matches without a model id give "Edited export requires the federation member
// id". The caller holds the hub's lock.
[[nodiscard]] std::expected<MutationLog, std::string> log_for(const panel_state::StateHub& hub, const std::string& path,
                                                              const std::optional<std::string>& model_id);

// An empty log when `apply` is off; else log_for under the shared state's lock.
[[nodiscard]] std::expected<MutationLog, std::string> export_log(AppHandle& app, const std::string& path,
                                                                 const std::optional<std::string>& model_id, bool apply);

// The bytes rewritten with the log's edits, or "Edit export failed: {}".
[[nodiscard]] std::expected<std::string, std::string> apply_log(std::string_view bytes, const MutationLog& log);

}  // namespace ostrel::native_edits
