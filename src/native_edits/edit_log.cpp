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

}  // namespace ostrel::native_edits
