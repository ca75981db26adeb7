/*
 * Collects the edits an export must replay for one open model and rewrites the model's bytes with
 * them. log_for reads the hub and merges two sources of deletions, the snapshot's log and the
 * hub's confirmed set. export_log runs it under the hub's lock and hands back a log by value, so
 * apply_log later works from bytes and log alone, without the hub. apply_deletions is the shorter
 * path for callers that already have local ids. Both rewrites use the same exporter and give up
 * the result when its counters report lost data.
 */
#include "native_edits/export_log.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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
    // Counting goes on past the first hit, because a second record with the same path makes the
    // choice ambiguous. The pointer refers into hub.models and is good only while the caller keeps
    // the lock.
    if (++matches == 1) match = &record;
  }
  if (matches == 0) {
    if (model_id) return std::unexpected("Export model is no longer loaded");
    // An empty log has no content, so apply_log returns the source bytes unchanged.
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
  // Both bounds are inclusive and keep out the ids of other models. With offset 1000, global id
  // 1001 is the first that belongs here, and global id 1042 becomes local id 42.
  const std::int64_t lo = match->offset + 1;
  const std::int64_t hi = match->offset + match->max_express_id + panel_state::kCreatedIdRoom;
  for (const std::int64_t id : hub.edits.deleted) {
    if (id < lo || id > hi) continue;
    const auto local = static_cast<std::uint32_t>(id - match->offset);
    // Skipping these keeps an entity from being deleted twice in one log.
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

namespace {

constexpr std::string_view kLossText =
    "IFC conversion cannot preserve all required data in the requested schema. Keep the source schema; no artifact "
    "was saved.";

// One nonzero counter is enough to refuse the whole export.
bool loses_data(const sl::LogExportStats& s) {
  return s.unwritten_reals != 0 || s.owner_history_unset != 0 || s.ifc2x3_required_unset != 0 ||
         s.ifc4_required_unset != 0 || s.enum_lost != 0 || s.enum_refused != 0;
}

}  // namespace

std::expected<std::string, std::string> apply_log(std::string_view bytes, const MutationLog& log) {
  if (!has_content(log)) return std::string(bytes);
  auto exported = sl::export_step_with_log(bytes, korvo::exports::step_api::StepOptions{}, log);
  if (!exported) return std::unexpected(fmt::format("Edit export failed: {}", exported.error().message()));
  // Without a conversion the only loss is a value a REAL slot cannot take: the export names it.
  if (exported->stats.unwritten_reals != 0) {
    // This search must come before the general loss check below, which also counts unwritten reals
    // and would hide the warning's detail behind the fixed text. If no warning matches, that fixed
    // text is still the result.
    for (const std::string& w : exported->stats.warnings) {
      if (w.find("is not a number and the slot is REAL-typed") != std::string::npos) {
        return std::unexpected(fmt::format("Edit export failed: {}", w));
      }
    }
  }
  if (loses_data(exported->stats)) return std::unexpected(std::string(kLossText));
  return std::move(exported->bytes);
}

std::expected<std::string, std::string> apply_deletions(std::string_view bytes, const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return std::string(bytes);
  std::vector<sl::LogMutation> mutations;
  mutations.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    sl::LogMutation deletion;
    deletion.kind = sl::MutationKind::DeleteEntity;
    deletion.entity_id = id;
    mutations.push_back(std::move(deletion));
  }
  auto exported =
      sl::export_step_with_log(bytes, korvo::exports::step_api::StepOptions{}, MutationLog::of(std::move(mutations)));
  if (!exported) return std::unexpected(fmt::format("Deletion export failed: {}", exported.error().message()));
  if (loses_data(exported->stats)) return std::unexpected(std::string(kLossText));
  // Reached only when nothing was lost, so these warnings accompany a successful rewrite.
  for (const std::string& w : exported->stats.warnings) spdlog::warn("Native deletion export: {}", w);
  return std::move(exported->bytes);
}

}  // namespace ostrel::native_edits
