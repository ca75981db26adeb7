/*
 * Holds the edit state as a set of deleted ids, an optional JSON snapshot and two stacks of
 * batches, and renders it as one JSON document. Requesting a deletion, clearing the log and
 * forgetting a model each raise the revision, and check_revision compares a caller's number with
 * it, so an edit based on an older state is refused. The free functions near the end turn a
 * selection into global ids, those ids into per-model record numbers, and a snapshot into the
 * mutation log of one model.
 */
#include "native_edits/edit_log.hpp"

#include <algorithm>

namespace ostrel::native_edits {

// The keys here and the lists in forget_snapshot go together: a key added only here would keep its
// entries after their model is forgotten.
json default_snapshot() {
  json s = json::object();
  s["overlays"] = json::object();
  s["newEntities"] = json::object();
  s["transforms"] = json::object();
  for (const char* key : {"deleted", "reparented", "created", "matAssigned", "matRel", "georefEdits",
                          "siteRefEdits", "docLinks", "approvals", "demeshed"}) {
    s[key] = json::array();
  }
  return s;
}

json empty_selection() {
  return json{{"selectedId", nullptr},
              {"multi", json::array()},
              {"groupIds", json::array()},
              {"frameSeq", 0},
              {"selectedFileModelId", nullptr}};
}

// Demands an exact match, so a number ahead of the log fails just like a stale one.
std::expected<void, std::string> EditLog::check_revision(std::uint64_t expected) const {
  if (expected != revision) return std::unexpected("The model changed in another panel. Retry the edit");
  return {};
}

// Merges into a copy, leaving the member set as it was. With 3 and 5 in the set and 5 and 9 in the
// snapshot, the result is 3, 5, 9: ascending and without duplicates.
std::set<std::int64_t> EditLog::effective_deleted() const {
  std::set<std::int64_t> out = deleted;
  if (current_snapshot && current_snapshot->is_object()) {
    auto it = current_snapshot->find("deleted");
    if (it != current_snapshot->end() && it->is_array()) {
      for (const auto& v : *it) {
        std::int64_t id = 0;
        if (as_i64(v, id)) out.insert(id);
      }
    }
  }
  return out;
}

json EditLog::snapshot() const { return current_snapshot ? *current_snapshot : default_snapshot(); }

// The top-level "deleted" is the merged set, while the "deleted" inside "snapshot" holds only the
// snapshot's own ids, so the two can differ.
json EditLog::document() const {
  json doc = json::object();
  json del = json::array();
  for (auto id : effective_deleted()) del.push_back(id);
  doc["deleted"] = std::move(del);
  doc["undoDepth"] = undo.size();
  doc["redoDepth"] = redo.size();
  doc["snapshot"] = snapshot();
  doc["revision"] = revision;
  // Both branches are wrapped in json because the conditional operator needs a common type.
  doc["owner"] = session ? json(session->owner) : json(nullptr);
  if (request) {
    doc["request"] = json{{"token", request->token}, {"ids", request->ids}};
  } else {
    doc["request"] = nullptr;
  }
  return doc;
}

// The revision is raised before it is used as the token: at revision 7 the request gets token 8. A
// request still pending is replaced.
void EditLog::request_deletion(std::vector<std::int64_t> ids) {
  ++revision;
  request = PendingDeletion{revision, std::move(ids)};
}

// Walks from the newest batch at the back and drops the oldest at the front. If three batches
// measure 30 MiB each, the sum reaches 90 MiB at the third, so keep is 2 and the oldest goes.
void EditLog::trim(std::vector<EditBatch>& stack) {
  constexpr std::size_t kMaxBatches = 100;
  constexpr std::uint64_t kMaxBytes = 64ull << 20;
  std::size_t keep = stack.size();
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it, ++i) {
    // Tested before measuring, so a batch beyond the count limit is not serialized.
    if (i == kMaxBatches) {
      keep = kMaxBatches;
      break;
    }
    // Only the first snapshot of the pair is measured, by serializing it whole; a batch without
    // snapshots counts as 4 bytes.
    sum += it->snapshots ? dump_compact(it->snapshots->first).size() : 4;
    // The i > 0 test keeps the newest batch even when it exceeds the byte limit alone.
    if (i > 0 && sum > kMaxBytes) {
      keep = i;
      break;
    }
  }
  if (keep < stack.size()) stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(stack.size() - keep));
}

// The revision goes up instead of returning to zero; otherwise a number taken before the clear
// could match again later.
void EditLog::clear() {
  deleted.clear();
  undo.clear();
  redo.clear();
  request.reset();
  current_snapshot.reset();
  session.reset();
  ++revision;
}

namespace {

// The lower bound is excluded and the upper included: with lo 1000 and hi 2000, 1000 is outside
// while 1001 and 2000 are inside.
bool in_range(std::int64_t id, std::int64_t lo, std::int64_t hi) { return lo < id && id <= hi; }

bool integer_in_range(const json& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t id = 0;
  return as_i64(v, id) && in_range(id, lo, hi);
}

}  // namespace

// Removes one model's entries by three kinds of key: object members by model id, rows by a leading
// element id in the range, and georeference rows by a leading model id. Rows of another shape
// stay.
void forget_snapshot(json& snapshot, const std::string& model_id, std::int64_t lo, std::int64_t hi) {
  if (!snapshot.is_object()) return;
  for (const char* key : {"overlays", "newEntities", "transforms"}) {
    // Indexing adds a missing key as null, which the type check then passes over.
    json& v = snapshot[key];
    if (v.is_object()) v.erase(model_id);
  }
  for (const char* key : {"reparented", "created", "matAssigned", "matRel", "docLinks", "approvals", "demeshed"}) {
    json& v = snapshot[key];
    if (!v.is_array()) continue;
    auto& items = v.get_ref<json::array_t&>();
    std::erase_if(items, [&](const json& e) { return e.is_array() && !e.empty() && integer_in_range(e[0], lo, hi); });
  }
  for (const char* key : {"georefEdits", "siteRefEdits"}) {
    json& v = snapshot[key];
    if (!v.is_array()) continue;
    auto& items = v.get_ref<json::array_t&>();
    std::erase_if(items, [&](const json& e) {
      return e.is_array() && !e.empty() && e[0].is_string() && e[0].get_ref<const std::string&>() == model_id;
    });
  }
  json& deleted_ids = snapshot["deleted"];
  if (deleted_ids.is_array()) {
    std::erase_if(deleted_ids.get_ref<json::array_t&>(), [&](const json& e) { return integer_in_range(e, lo, hi); });
  }
}

// Strips the model from the deleted ids, both stacks and the current snapshot, so undo or redo
// can't bring its edits back. The session and the pending request are dropped whichever model they
// concern.
void EditLog::forget(const std::string& model_id, std::int64_t lo, std::int64_t hi) {
  std::erase_if(deleted, [&](std::int64_t id) { return in_range(id, lo, hi); });
  auto trim_stack = [&](std::vector<EditBatch>& stack) {
    for (auto& batch : stack) {
      std::erase_if(batch.ids, [&](std::int64_t id) { return in_range(id, lo, hi); });
      if (batch.snapshots) {
        forget_snapshot(batch.snapshots->first, model_id, lo, hi);
        forget_snapshot(batch.snapshots->second, model_id, lo, hi);
      }
    }
    // A batch that touched only this model is now without ids and has equal snapshots, so it would
    // be an undo step that changes nothing. A batch that also touched other models stays with
    // their part.
    std::erase_if(stack, [](const EditBatch& batch) {
      return batch.ids.empty() && (!batch.snapshots || json_equal(batch.snapshots->first, batch.snapshots->second));
    });
  };
  trim_stack(undo);
  trim_stack(redo);
  if (current_snapshot) forget_snapshot(*current_snapshot, model_id, lo, hi);
  session.reset();
  request.reset();
  ++revision;
}

// Ids come out in the order multi, groupIds, selectedId and are not deduplicated, so one listed in
// multi and also selected appears twice.
std::vector<std::int64_t> selected_ids(const json* selection) {
  std::vector<std::int64_t> out;
  if (selection == nullptr || !selection->is_object()) return out;
  for (const char* key : {"multi", "groupIds"}) {
    const auto it = selection->find(key);
    if (it == selection->end() || !it->is_array()) continue;
    for (const json& v : *it) {
      std::int64_t id = 0;
      if (as_i64(v, id)) out.push_back(id);
    }
  }
  if (const auto it = selection->find("selectedId"); it != selection->end()) {
    std::int64_t id = 0;
    if (as_i64(*it, id)) out.push_back(id);
  }
  return out;
}

// Groups global ids by model, in order of first appearance. One id that no model claims fails the
// whole call, so the caller never gets a partial result.
std::expected<std::vector<std::pair<std::string, std::vector<std::uint32_t>>>, std::string> records_for(
    const std::vector<ModelIds>& models, const std::vector<std::int64_t>& ids) {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
  for (const std::int64_t id : ids) {
    bool found = false;
    for (std::size_t m = 0; m < models.size(); ++m) {
      const ModelIds& model = models[m];
      // With offset 5,000,000 and a highest express id of 200, ids 5,000,001 to 6,000,200 match,
      // and 5,000,042 becomes 42. If ranges overlap, the earlier model in the list wins.
      if (!(model.offset < id && id <= model.offset + model.max_express_id + 1'000'000)) continue;
      auto group = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == model.id; });
      if (group == out.end()) {
        out.emplace_back(model.id, std::vector<std::uint32_t>{});
        // Set again because emplace_back may reallocate and invalidate the iterator.
        group = out.end() - 1;
      }
      group->second.push_back(static_cast<std::uint32_t>(id - model.offset));
      found = true;
      break;
    }
    if (!found) return std::unexpected("Selected element is no longer loaded");
  }
  return out;
}

// A model with no entry in the snapshot gives an empty log, not an error; only an entry that fails
// to parse is reported.
std::expected<korvo::exports::step_log::MutationLog, std::string> snapshot_log(const json& snapshot,
                                                                              const std::string& model_id) {
  namespace sl = korvo::exports::step_log;
  sl::MutationLog log;
  const json* overlay = nullptr;
  const json* created = nullptr;
  if (snapshot.is_object()) {
    if (const auto o = snapshot.find("overlays"); o != snapshot.end() && o->is_object()) {
      if (const auto e = o->find(model_id); e != o->end()) overlay = &*e;
    }
    if (const auto n = snapshot.find("newEntities"); n != snapshot.end() && n->is_object()) {
      if (const auto e = n->find(model_id); e != n->end()) created = &*e;
    }
  }
  // The overlay is JSON text stored as a string inside the snapshot, so it needs a parse of its
  // own.
  if (overlay != nullptr && overlay->is_string()) {
    auto parsed = sl::MutationLog::from_json(overlay->get_ref<const std::string&>());
    if (!parsed) return std::unexpected("Invalid edit log: " + parsed.error());
    log = std::move(*parsed);
  }
  std::vector<sl::LogNewEntity> entities;
  if (created != nullptr && created->is_array()) {
    auto read = sl::new_entities_from_json(*created);
    if (!read) return std::unexpected("Invalid created entities: " + read.error());
    entities = std::move(*read);
  }
  // Assigned even when empty, so the created entities come from "newEntities" alone and replace
  // whatever the parsed overlay held.
  log.new_entities = std::move(entities);
  return log;
}

}  // namespace ostrel::native_edits
