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

  // Forgets everything and advances the revision by one.
  void clear();

  // Forgets one model: its deleted ids (lo < id <= hi) everywhere, batches left empty, its entries
  // in every snapshot; closes the session, drops the pending request and advances the revision.
  void forget(const std::string& model_id, std::int64_t lo, std::int64_t hi);
};

// The snapshot part of `forget`, applied to one snapshot value in place. Keys it looks at are
// created as null when missing.
void forget_snapshot(json& snapshot, const std::string& model_id, std::int64_t lo, std::int64_t hi);

}  // namespace ostrel::native_edits
