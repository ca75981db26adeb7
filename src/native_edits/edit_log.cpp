#include "native_edits/edit_log.hpp"

namespace ostrel::native_edits {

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

std::expected<void, std::string> EditLog::check_revision(std::uint64_t expected) const {
  if (expected != revision) return std::unexpected("The model changed in another panel. Retry the edit");
  return {};
}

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

json EditLog::document() const {
  json doc = json::object();
  json del = json::array();
  for (auto id : effective_deleted()) del.push_back(id);
  doc["deleted"] = std::move(del);
  doc["undoDepth"] = undo.size();
  doc["redoDepth"] = redo.size();
  doc["snapshot"] = snapshot();
  doc["revision"] = revision;
  doc["owner"] = session ? json(session->owner) : json(nullptr);
  if (request) {
    doc["request"] = json{{"token", request->token}, {"ids", request->ids}};
  } else {
    doc["request"] = nullptr;
  }
  return doc;
}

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

bool in_range(std::int64_t id, std::int64_t lo, std::int64_t hi) { return lo < id && id <= hi; }

bool integer_in_range(const json& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t id = 0;
  return as_i64(v, id) && in_range(id, lo, hi);
}

}  // namespace

void forget_snapshot(json& snapshot, const std::string& model_id, std::int64_t lo, std::int64_t hi) {
  if (!snapshot.is_object()) return;
  for (const char* key : {"overlays", "newEntities", "transforms"}) {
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

}  // namespace ostrel::native_edits
