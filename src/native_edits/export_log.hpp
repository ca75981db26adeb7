#pragma once
// The edit log of an open model as the exports take it: the snapshot's mutation log of the model,
// with its confirmed deletions appended, and its replay into the model's bytes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/exports/step_log.hpp"
#include "lib/app_handle.hpp"

namespace ostrel::panel_state {
class StateHub;
}

namespace ostrel::native_edits {

using MutationLog = korvo::exports::step_log::MutationLog;

// Whether a log has anything to replay.
[[nodiscard]] bool has_content(const MutationLog& log);

// The log of the model opened from `path` (and with `model_id` when given): exactly one match gives
// its snapshot log with a DELETE_ENTITY appended for each confirmed deletion the log does not hold
// yet; no match gives an empty log without a model id and "Export model is no longer loaded" with
// one; several matches without a model id give "Edited export requires the federation member id".
// The caller holds the hub's lock.
[[nodiscard]] std::expected<MutationLog, std::string> log_for(const panel_state::StateHub& hub, const std::string& path,
                                                              const std::optional<std::string>& model_id);

// An empty log when `apply` is off; else log_for under the shared state's lock.
[[nodiscard]] std::expected<MutationLog, std::string> export_log(AppHandle& app, const std::string& path,
                                                                 const std::optional<std::string>& model_id, bool apply);

// The bytes rewritten with the log's edits, or "Edit export failed: {}" (a value a REAL slot cannot
// take is such a failure, named by its warning); warnings are dropped.
[[nodiscard]] std::expected<std::string, std::string> apply_log(std::string_view bytes, const MutationLog& log);

// The bytes without the given records (local ids), or "Deletion export failed: {}"; the rewrite's
// warnings go to the log.
[[nodiscard]] std::expected<std::string, std::string> apply_deletions(std::string_view bytes,
                                                                      const std::vector<std::uint32_t>& ids);

}  // namespace ostrel::native_edits
