#include "native_edits/export_log.hpp"

#include "panel_state/state_hub.hpp"

namespace ostrel::native_edits {

std::expected<MutationLog, std::string> log_for(const panel_state::StateHub& hub, const std::string& path,
                                                const std::optional<std::string>& model_id) {
  std::size_t matches = 0;
  for (const auto& record : hub.models) {
    if (record.path != path) continue;
    if (model_id && record.id != *model_id) continue;
    ++matches;
  }
  if (matches == 0) {
    if (model_id) return std::unexpected("Export model is no longer loaded");
    return MutationLog{};
  }
  if (matches > 1 && !model_id) return std::unexpected("Edited export requires the federation member id");
  return MutationLog{};
}

std::expected<MutationLog, std::string> export_log(AppHandle& app, const std::string& path,
                                                   const std::optional<std::string>& model_id, bool apply) {
  if (!apply) return MutationLog{};
  return app.shared_state().with([&](panel_state::StateHub& hub) { return log_for(hub, path, model_id); });
}

std::expected<std::string, std::string> apply_log(std::string_view bytes, const MutationLog& log) {
  if (!log.has_content()) return std::string(bytes);
  // Edits that cannot be written are refused rather than left out of a file that claims to hold them.
  return std::unexpected("Edit export failed: this build cannot write edited attributes back into the file");
}

}  // namespace ostrel::native_edits
