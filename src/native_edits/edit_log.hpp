#pragma once
// The native edit log of all loaded models. It lives inside the shared state hub and every
// operation runs with the hub's lock held by the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvo/exports/step_log.hpp"
#include "lib/json_util.hpp"

namespace ostrel::native_edits {

// One undoable step.
struct EditBatch {
  std::vector<std::int64_t> ids;  // global ids this step deleted; empty for a snapshot edit
  json selection;                 // "selection" just before the step
  std::optional<std::pair<json, json>> snapshots;  // before and after, for a snapshot edit
};

struct EditSession {
  std::string owner;  // label of the web view that opened it
  std::vector<EditBatch> undo;
  std::vector<EditBatch> redo;
  json snapshot;
  json selection;
  std::set<std::int64_t> deleted;
};

struct PendingDeletion {
  std::uint64_t token = 0;
  std::vector<std::int64_t> ids;
};

// The snapshot used wherever the log has none.
[[nodiscard]] json default_snapshot();

// The "selection" value that selects nothing.
[[nodiscard]] json empty_selection();

class EditLog {
 public:
  std::vector<EditBatch> undo;
  std::vector<EditBatch> redo;
  std::optional<EditSession> session;
  std::optional<PendingDeletion> request;
  std::optional<json> current_snapshot;
  std::set<std::int64_t> deleted;
  std::uint64_t revision = 0;

  // Success when `expected` is the current revision, else the stale-revision text.
  [[nodiscard]] std::expected<void, std::string> check_revision(std::uint64_t expected) const;

  // The deleted set together with the integer members of the snapshot's "deleted" array.
  [[nodiscard]] std::set<std::int64_t> effective_deleted() const;

  // A copy of the snapshot, or the default snapshot.
  [[nodiscard]] json snapshot() const;

  // The edit document published under "native.edits".
  [[nodiscard]] json document() const;

  // Advances the revision and makes `ids` the one pending deletion, its token the new revision.
  void request_deletion(std::vector<std::int64_t> ids);

  // Bounds an undo stack: at most 100 batches, and beyond the newest one no more than 64 MiB of
  // compact before-snapshots; the oldest batches go first.
  static void trim(std::vector<EditBatch>& stack);

  // Forgets everything and advances the revision by one.
  void clear();

  // Forgets one model: its deleted ids (lo < id <= hi) everywhere, batches left empty, its entries
  // in every snapshot; closes the session, drops the pending request and advances the revision.
  void forget(const std::string& model_id, std::int64_t lo, std::int64_t hi);
};

// The snapshot part of `forget`, applied to one snapshot value in place. Keys it looks at are
// created as null when missing.
void forget_snapshot(json& snapshot, const std::string& model_id, std::int64_t lo, std::int64_t hi);

// The global ids a selection names: "multi", then "groupIds", then "selectedId" (signed 64-bit
// integers only, duplicates kept). No selection gives none.
[[nodiscard]] std::vector<std::int64_t> selected_ids(const json* selection);

// A model a global id can belong to: offset < id <= offset + maxExpressId + 1,000,000.
struct ModelIds {
  std::string id;
  std::int64_t offset = 0;
  std::int64_t max_express_id = 0;
};

// Global ids grouped by model (model id -> local ids in input order); "Selected element is no
// longer loaded" for an id of no model. The first model in list order that holds an id wins.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::vector<std::uint32_t>>>, std::string> records_for(
    const std::vector<ModelIds>& models, const std::vector<std::int64_t>& ids);

// The mutation log a snapshot holds for one model: its overlay text parsed, its created entities
// in place of the log's own. "Invalid edit log: {}" / "Invalid created entities: {}".
[[nodiscard]] std::expected<korvo::exports::step_log::MutationLog, std::string> snapshot_log(const json& snapshot,
                                                                                            const std::string& model_id);

}  // namespace ostrel::native_edits
