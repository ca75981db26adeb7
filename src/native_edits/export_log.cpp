#include "native_edits/export_log.hpp"

#include <unordered_set>

#include "panel_state/state_hub.hpp"

namespace ostrel::native_edits {

namespace sl = korvo::exports::step_log;

bool has_content(const MutationLog& log) {
  return !log.mutations.empty() || !log.new_entities.empty() || log.georef.has_value();
}

std::expected<MutationLog, std::string> log_for(const panel_state::StateHub& hub, const std::string& path,
                                                const std::optional<std::string>& model_id) {
  const panel_state::ModelRecord* match = nullptr;
  std::size_t matches = 0;
  for (const auto& record : hub.models) {
    if (record.path != path) continue;
    if (model_id && record.id != *model_id) continue;
    if (++matches == 1) match = &record;
  }
  if (matches == 0) {
    if (model_id) return std::unexpected("Export model is no longer loaded");
    return MutationLog{};
  }
  if (matches > 1) return std::unexpected("Edited export requires the federation member id");
  auto log = snapshot_log(hub.edits.snapshot(), match->id);
  if (!log) return std::unexpected(log.error());
  // Confirmed deletions of this model that the overlay does not delete itself.
  std::unordered_set<std::uint32_t> deleted_by_log;
  for (const auto& m : log->mutations) {
    if (m.kind == sl::MutationKind::DeleteEntity) deleted_by_log.insert(m.entity_id);
  }
  const std::int64_t lo = match->offset + 1;
  const std::int64_t hi = match->offset + match->max_express_id + panel_state::kCreatedIdRoom;
  for (const std::int64_t id : hub.edits.deleted) {
    if (id < lo || id > hi) continue;
    const auto local = static_cast<std::uint32_t>(id - match->offset);
    if (deleted_by_log.contains(local)) continue;
    sl::LogMutation deletion;
    deletion.kind = sl::MutationKind::DeleteEntity;
    deletion.entity_id = local;
    log->mutations.push_back(std::move(deletion));
  }
  return log;
}

std::expected<MutationLog, std::string> export_log(AppHandle& app, const std::string& path,
                                                   const std::optional<std::string>& model_id, bool apply) {
  if (!apply) return MutationLog{};
  return app.shared_state().with([&](panel_state::StateHub& hub) { return log_for(hub, path, model_id); });
}

std::expected<std::string, std::string> apply_log(std::string_view bytes, const MutationLog& log) {
  if (!has_content(log)) return std::string(bytes);
  // The rewrite of records with edits is not part of this build: an export that asks for edits is
  // refused rather than written without them.
  return std::unexpected("Edit export failed: this build cannot write edits back into the file yet");
}

}  // namespace ostrel::native_edits
