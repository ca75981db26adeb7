/*
 * Runs the commands that change the shared edit log: deletion in two steps, edit snapshots, edit
 * sessions, undo and redo. A change is made under the StateHub lock, written to the hub as a new
 * document together with any new selection, and broadcast once the lock is released. Long work,
 * such as scanning a model or checking a snapshot, uses copies between two holds of the lock, and
 * the second hold compares what it relied on. A deletion request stores the widened ids with a
 * token, and the confirmation has to name that token.
 */
#include "native_edits/commands.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/ifc_type.hpp"
#include "native_demesh/native_demesh.hpp"
#include "native_edits/delete_cancel.hpp"
#include "native_edits/placement.hpp"
#include "native_model/native_model.hpp"
#include "native_panels/native_panels.hpp"

namespace ostrel::native_edits {
namespace {

using panel_state::Change;
using panel_state::ModelRecord;
using panel_state::StateHub;
namespace sl = korvo::exports::step_log;

// The origin handed to the hub with the values set here.
const std::string kHub = "hub";
const std::string kSelection = "selection";
constexpr std::string_view kSessionBusy = "Finish or cancel the edit session in its panel first";
constexpr int kMaxSnapshotDepth = 128;

// Reduces the records to the id ranges that records_for needs to split global ids by model.
std::vector<ModelIds> ranges_of(const std::vector<ModelRecord>& models) {
  std::vector<ModelIds> out;
  out.reserve(models.size());
  for (const ModelRecord& m : models) out.push_back({m.id, m.offset, m.max_express_id});
  return out;
}

// Returns a copy, so it stays good after the hub's selection is replaced, and gives the empty
// selection when none has been set.
json current_selection(const StateHub& hub) {
  const json* sel = hub.value(kSelection);
  return sel != nullptr ? *sel : empty_selection();
}

// Publishes under the lock, releases it, then broadcasts.
template <class F>
auto locked(AppHandle& app, F&& body) {
  // The body fills this list and returns its own result, which must not be void; that is why undo
  // and redo return 0. A body that refuses before publishing leaves the list empty.
  std::vector<Change> changes;
  auto result = app.shared_state().with([&](StateHub& hub) { return body(hub, changes); });
  panel_state::broadcast(app, std::move(changes));
  return result;
}

// Whether a JSON value nests deeper than the limit (the document counting as level 1).
bool too_deep(const json& value) {
  // An explicit stack instead of recursion, so a deeply nested value cannot exhaust the call stack
  // while being measured.
  std::vector<std::pair<const json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // An array or object at level 128 is refused even when empty, while a plain number at level
    // 128 passes, since it was sorted out above.
    if (depth >= kMaxSnapshotDepth) return true;
    for (const json& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// True when `v` is an integer representable as signed 64-bit.
bool int64_of(const json& v, std::int64_t& out) { return as_i64(v, out); }

// ---- deletion request: the scan of one model

// Children of one model: parent local id -> dependents, from the five relationship kinds.
std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_map(korvo::core::EntityDecoder& decoder,
                                                                          std::string_view bytes) {
  struct Rel {
    std::string_view keyword;
    std::size_t parent;
    std::size_t children;
  };
  // Attribute positions count from zero. Four kinds name the parent at 4 and the dependents at 5;
  // spatial containment has them the other way round. Following these links, a wall brings its
  // openings, and an opening brings the door or window that fills it.
  static constexpr Rel kRels[] = {{"IFCRELAGGREGATES", 4, 5},
                                  {"IFCRELNESTS", 4, 5},
                                  {"IFCRELVOIDSELEMENT", 4, 5},
                                  {"IFCRELFILLSELEMENT", 4, 5},
                                  {"IFCRELCONTAINEDINSPATIALSTRUCTURE", 5, 4}};
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> map;
  korvo::core::EntityScanner scanner(bytes);
  while (auto record = scanner.next_entity()) {
    const Rel* rel = nullptr;
    for (const Rel& r : kRels) {
      // Keywords compare in ASCII upper case.
      if (record->keyword.size() == r.keyword.size() &&
          std::equal(r.keyword.begin(), r.keyword.end(), record->keyword.begin(),
                     [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b); })) {
        rel = &r;
        break;
      }
    }
    if (rel == nullptr) continue;
    // A relationship that cannot be decoded is passed over and does not fail the scan.
    auto entity = decoder.decode_at_uncached(record->start, record->end);
    if (!entity) continue;
    const auto* parent_value = entity->get(rel->parent);
    if (parent_value == nullptr) continue;
    const auto parent = parent_value->as_entity_ref();
    if (!parent) continue;
    const auto* children_value = entity->get(rel->children);
    if (children_value == nullptr) continue;
    auto& list = map[*parent];
    // The dependent side is a single reference in some kinds and a list in others. List items that
    // are not references are ignored.
    if (const auto single = children_value->as_entity_ref()) {
      list.push_back(*single);
    } else if (const auto* items = children_value->as_list()) {
      for (const auto& item : *items) {
        if (const auto child = item.as_entity_ref()) list.push_back(*child);
      }
    }
  }
  return map;
}

// The targets of one model: the selected ids checked, then widened to their dependents.
std::expected<std::vector<std::int64_t>, std::string> model_targets(const ModelRecord& record,
                                                                   const std::vector<std::uint32_t>& selected,
                                                                   const json& snapshot) {
  // The selected ids are local to this model, the returned ones global. Any failure refuses the
  // model's whole selection.
  auto model = native_model::get(record.path);
  if (!model) return std::unexpected(model.error());
  auto log = snapshot_log(snapshot, record.id);
  if (!log) return std::unexpected(log.error());
  // Entities created by edits are not in the file, so they are looked up here. The pointers refer
  // into log, which has to stay unchanged while they are used.
  std::unordered_map<std::uint32_t, const sl::LogNewEntity*> created;
  for (const auto& e : log->new_entities) created.emplace(e.express_id, &e);
  korvo::core::EntityDecoder decoder = (*model)->any_decoder();
  const std::string_view bytes = (*model)->bytes();

  for (const std::uint32_t id : selected) {
    if (const auto it = created.find(id); it != created.end()) {
      const auto& attrs = it->second->attributes;
      // A created entity has no decoded record to test, so the check is the length of its first
      // attribute: a GlobalId has 22 characters.
      if (attrs.empty() || !attrs[0].is_string() || attrs[0].get_ref<const std::string&>().size() != 22) {
        return std::unexpected("Select IFC objects rather than metadata records");
      }
      continue;
    }
    const auto span = (*model)->span(id);
    if (!span) return std::unexpected("Selected IFC entity is missing");
    auto entity = decoder.decode_at_uncached(span->start, span->end);
    if (!entity) return std::unexpected(fmt::format("Cannot read deletion target: {}", entity.error().debug()));
    const auto* first = entity->get(0);
    const auto* text = first != nullptr ? first->get_if<korvo::core::attr::String>() : nullptr;
    // Only objects that carry a GlobalId (IfcRoot and below) can be deleted; a 22-byte first
    // string on a resource record is not one.
    if (text == nullptr || text->text.size() != 22 ||
        !entity->ifc_type.is_subtype_of(korvo::core::IfcType::IfcRoot)) {
      return std::unexpected("Select IFC objects to delete, rather than a geometry or metadata record");
    }
  }
  // The reads so far may have run into damage, so this is asked before their results are used for
  // the scan.
  if (auto damaged = native_model::damage_error(**model)) return std::unexpected(*damaged);

  auto children = children_map(decoder, bytes);
  const std::int64_t lo = record.offset;
  // The upper end includes the room for created ids above the file's highest one. With offset 1000
  // and maximum 500, accepted global ids start at 1001 and end at 1500 plus that room.
  const std::int64_t hi = record.offset + record.max_express_id + panel_state::kCreatedIdRoom;
  if (const auto it = snapshot.find("reparented"); it != snapshot.end() && it->is_array()) {
    // Entries apply in order and a child's later entry overrides its earlier ones: each child ends
    // under the parent of its last entry (under none when that parent lies outside this model),
    // after the children its earlier-ending entries moved. Worked out in one pass over the entries
    // and one over the lists, not a sweep of every list per entry, which a long list made quadratic.
    struct Move {
      std::uint32_t child;
      std::int64_t parent;
    };
    std::vector<Move> moves;
    std::unordered_map<std::uint32_t, std::size_t> last;  // child -> index of its last entry in moves
    for (const json& pair : *it) {
      std::int64_t c = 0, p = 0;
      // Malformed entries are passed over, as are those whose child lies outside this model.
      if (!pair.is_array() || pair.size() < 2 || !int64_of(pair[0], c) || !int64_of(pair[1], p)) continue;
      if (!(lo < c && c <= hi)) continue;
      const auto local = static_cast<std::uint32_t>(c - lo);
      last[local] = moves.size();
      moves.push_back({local, p});
    }
    if (!moves.empty()) {
      // Takes the moved children out of the lists the file gave them. Without this a deleted
      // former parent would still take them along.
      for (auto& [parent, list] : children) std::erase_if(list, [&](std::uint32_t id) { return last.contains(id); });
      for (std::size_t i = 0; i < moves.size(); ++i) {
        const auto [child, p] = moves[i];
        // Entries [7, 20] and [7, 30] leave last[7] at index 1, so the first is passed over and 7
        // joins the list of 30 alone. If that last parent is outside this model, the child stays
        // in no list.
        if (last.at(child) != i || !(lo < p && p <= hi)) continue;
        children[static_cast<std::uint32_t>(p - lo)].push_back(child);
      }
    }
  }
  std::vector<std::int64_t> targets;
  std::unordered_set<std::uint32_t> visited;
  std::vector<std::uint32_t> stack(selected.begin(), selected.end());
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    // Handles an id once, so shared dependents are not repeated and a cycle in the relationships
    // comes to an end.
    if (!visited.insert(id).second) continue;
    // An id found neither in the file nor among the created ones is no target, but its dependents
    // are still followed.
    if ((*model)->span(id) || created.contains(id)) targets.push_back(record.offset + id);
    if (const auto it = children.find(id); it != children.end()) {
      stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
  }
  // Asked again, because the relationship scan has read much more of the file since the first
  // check.
  if (auto damaged = native_model::damage_error(**model)) return std::unexpected(*damaged);
  return targets;
}

Reply document_reply(const EditLog& log) { return Reply::value(log.document()); }

}  // namespace

// Needs the lock held and the log in its final state, revision included, because the document is
// built here. The changes are returned and not sent, so the caller can broadcast them after
// releasing the lock. Without a selection argument the current selection stays.
Published publish(StateHub& hub, std::optional<json> selection) {
  Published out;
  if (selection) {
    if (auto change = hub.set(kSelection, std::move(*selection), kHub)) out.changes.push_back(std::move(*change));
  }
  json doc = hub.edits.document();
  const json* demeshed = nullptr;
  if (const auto s = doc.find("snapshot"); s != doc.end() && s->is_object()) {
    if (const auto d = s->find("demeshed"); d != s->end()) demeshed = &*d;
  }
  // Must come before the next line: demeshed points into doc, which is moved into the hub there.
  native_demesh::reconcile(hub.models, demeshed != nullptr ? *demeshed : json(nullptr));
  if (auto change = hub.set(std::string(kEditsKey), std::move(doc), kHub)) out.changes.push_back(std::move(*change));
  out.models = hub.models;
  return out;
}

// Looks at any depth for an object with the marker key, whatever the key's value, since JSON has
// no way to write infinity or NaN. It keeps its own stack in place of recursion.
bool holds_nonfinite(const json& value) {
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (v->contains("__nonFiniteNumber")) return true;
      for (const json& child : *v) stack.push_back(&child);
    } else if (v->is_array()) {
      for (const json& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

// With a token it withdraws that very request, and returns false when another one or none is
// pending. Without a token it withdraws whatever is pending and returns true even if there was
// nothing. The revision rises only when a request was removed, so a needless cancel does not make
// other callers' revisions stale.
bool cancel(AppHandle& app, std::optional<std::uint64_t> token) {
  return locked(app, [&](StateHub& hub, std::vector<Change>& changes) {
    EditLog& log = hub.edits;
    if (token && (!log.request || log.request->token != *token)) return false;
    if (log.request) {
      log.request.reset();
      ++log.revision;
      changes = publish(hub, std::nullopt).changes;
    }
    return true;
  });
}

// With the renderer window present, native_panels opens the page; otherwise it gets a window of
// its own.
std::expected<void, std::string> open_confirmation(AppHandle& app) {
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    return native_panels::open_impl(app, kConfirmLabel, kConfirmPage, 460, 300, false, std::nullopt, true);
  }
  // A confirmation window that is already there is brought forward, not opened a second time.
  if (app.has_window(kConfirmLabel)) {
    app.request_window(kConfirmLabel, WindowRequest::Show);
    app.request_window(kConfirmLabel, WindowRequest::Focus);
    return {};
  }
  WindowOptions window;
  window.label = std::string(kConfirmLabel);
  window.url = std::string(kConfirmPage);
  window.title = "Ostrel \u2014 Delete";
  window.width = 460;
  window.height = 300;
  window.min_width = 360;
  window.min_height = 260;
  // Closing the window in any way counts as a cancel; a request left pending would make later
  // deletion requests return without effect. After a confirmation the request is already gone, so
  // this cancel changes nothing. The handler keeps a reference to app, which has to outlive the
  // window.
  window.events.destroyed = [&app]() {
    (void)cancel(app, std::nullopt);
    (void)native_panels::focus_active(app);
  };
  return app.open_window(window);
}

// Succeeds whether or not a request matched, so the caller does not learn which it was.
std::expected<void, std::string> native_delete_cancel(AppHandle& app, std::optional<std::uint64_t> request_id) {
  (void)cancel(app, request_id);
  return {};
}

// ---- deletion

Reply cmd_native_delete_request(Call& call) {
  OSTREL_ARG(ids_arg, call.args.optional<std::vector<std::int64_t>>("ids"));
  AppHandle& app = call.app;
  // 1-3. Under the lock: the ids and copies of what the scan needs.
  struct Copy {
    // Set when a request is already open; the other fields are then left empty.
    bool pending = false;
    std::vector<std::int64_t> ids;
    std::vector<ModelRecord> models;
    std::uint64_t revision = 0;
    std::uint64_t scene = 0;
    json snapshot;
  };
  Copy copy = app.shared_state().with([&](StateHub& hub) {
    Copy c;
    // One request at a time: a second call returns null and leaves the first alone.
    if (hub.edits.request) {
      c.pending = true;
      return c;
    }
    // Ids given with the call take the place of the selection, even when that list is empty.
    c.ids = ids_arg ? *ids_arg : selected_ids(hub.value(kSelection));
    c.models = hub.models;
    c.revision = hub.edits.revision;
    c.scene = hub.scene;
    // The scan needs the snapshot for the created entities and for moved children.
    c.snapshot = hub.edits.snapshot();
    return c;
  });
  if (copy.pending || copy.ids.empty()) return Reply::null();
  // 5-6. Without the lock: group, check and widen.
  auto grouped = records_for(ranges_of(copy.models), copy.ids);
  if (!grouped) return Reply::fail(grouped.error());
  // Merges the models' targets into one ascending list without duplicates.
  std::set<std::int64_t> targets;
  for (const ModelRecord& record : copy.models) {
    const auto group = std::find_if(grouped->begin(), grouped->end(), [&](const auto& g) { return g.first == record.id; });
    if (group == grouped->end()) continue;
    auto found = model_targets(record, group->second, copy.snapshot);
    if (!found) return Reply::fail(found.error());
    targets.insert(found->begin(), found->end());
  }
  // 7-10. Under the lock again: nothing may have changed meanwhile.
  std::optional<std::string> failure;
  bool opened = false;
  {
    std::vector<Change> changes;
    app.shared_state().with([&](StateHub& hub) {
      // The targets are global ids worked out from these models' offsets, so with another model
      // list they could name other elements.
      if (hub.scene != copy.scene || hub.models != copy.models) {
        failure = "Scene changed while preparing deletion";
        return;
      }
      if (auto ok = hub.edits.check_revision(copy.revision); !ok) {
        failure = ok.error();
        return;
      }
      // What is already deleted is left out, so the question covers just what would newly go.
      for (const std::int64_t id : hub.edits.effective_deleted()) targets.erase(id);
      // Nothing new to delete, or another call opened a request during the scan: that one stands,
      // and no window is opened here.
      if (targets.empty() || hub.edits.request) return;
      hub.edits.request_deletion(std::vector<std::int64_t>(targets.begin(), targets.end()));
      changes = publish(hub, std::nullopt).changes;
      opened = true;
    });
    panel_state::broadcast(app, std::move(changes));
  }
  if (failure) return Reply::fail(*failure);
  // Done after the lock is released, because the failure path below takes it again through cancel.
  if (opened) {
    // Without a window nobody could answer, so the request is withdrawn before the error is
    // returned.
    if (auto shown = open_confirmation(app); !shown) {
      (void)cancel(app, std::nullopt);
      return Reply::fail(shown.error());
    }
  }
  return Reply::null();
}

namespace {

// The confirmation as one step under the lock: the deletion recorded and published.
std::expected<void, std::string> confirm_locked(StateHub& hub, std::uint64_t token, std::vector<Change>& changes) {
  // Copied before publish empties the selection, so that undo can bring it back.
  const json selection = current_selection(hub);
  EditLog& log = hub.edits;
  if (!log.request) return std::unexpected("No pending deletion");
  if (log.request->token != token) return std::unexpected("Deletion confirmation is stale");
  std::vector<std::int64_t> ids;
  // Keeps just the ids this confirmation really adds. With 5 and 6 requested and 6 already
  // deleted, the batch holds 5, and undoing it leaves 6 deleted.
  for (const std::int64_t id : log.request->ids) {
    if (!log.deleted.contains(id)) ids.push_back(id);
  }
  log.request.reset();
  // With nothing new there is no undo step and no new revision, yet the request is cleared and the
  // selection emptied all the same.
  if (!ids.empty()) {
    // Inserted before the next line moves ids into the batch.
    log.deleted.insert(ids.begin(), ids.end());
    log.undo.push_back(EditBatch{std::move(ids), selection, std::nullopt});
    EditLog::trim(log.undo);
    log.redo.clear();
    ++log.revision;
  }
  changes = publish(hub, empty_selection()).changes;
  return {};
}

// What the confirmation reads of the log, copied under the lock.
struct ConfirmSeen {
  // Compared at the second hold to tell whether the log has changed since.
  std::uint64_t revision = 0;
  json selection;
  std::vector<std::int64_t> request_ids;
  std::vector<std::int64_t> deleted;  // ascending
  // Stays absent when the log has none, so the prepared document starts from the same state.
  std::optional<json> snapshot;
  // The session's owner alone is copied, not its saved stacks and sets.
  std::optional<std::string> owner;
};

}  // namespace

// A deletion of a whole site names thousands of ids: the new deleted set and the published document
// are built from a copy of the log taken under the lock, and only swapped in under it again, so
// that no hold of the lock grows with them. Should the log or the selection have changed in
// between, the confirmation runs again as one step under that second hold, as it would have then.
Reply cmd_native_delete_confirm(Call& call) {
  OSTREL_ARG(token, call.args.required<std::uint64_t>("token"));
  AppHandle& app = call.app;
  auto seen = app.shared_state().with([&](StateHub& hub) -> std::expected<ConfirmSeen, std::string> {
    const EditLog& log = hub.edits;
    if (!log.request) return std::unexpected("No pending deletion");
    if (log.request->token != token) return std::unexpected("Deletion confirmation is stale");
    ConfirmSeen out;
    out.revision = log.revision;
    out.selection = current_selection(hub);
    out.request_ids = log.request->ids;
    // A flat vector in the set's ascending order, which the binary search and the merge below rely
    // on.
    out.deleted.assign(log.deleted.begin(), log.deleted.end());
    out.snapshot = log.current_snapshot;
    if (log.session) out.owner = log.session->owner;
    return out;
  });
  if (!seen) return Reply::fail(seen.error());

  // The log after the confirmation, but for its undo and redo stacks (their depths are filled in
  // under the lock).
  std::vector<std::int64_t> ids;
  for (const std::int64_t id : seen->request_ids) {
    if (!std::binary_search(seen->deleted.begin(), seen->deleted.end(), id)) ids.push_back(id);
  }
  EditLog next;
  {
    // Sorted as a copy, because ids keeps the request's order for the undo batch.
    std::vector<std::int64_t> added = ids;
    std::sort(added.begin(), added.end());
    std::vector<std::int64_t> all;
    all.reserve(seen->deleted.size() + added.size());
    std::merge(seen->deleted.begin(), seen->deleted.end(), added.begin(), added.end(), std::back_inserter(all));
    // The values arrive in ascending order, so the end is the right hint and each insertion takes
    // constant time on average. Deleted 3 and 9 with 5 added go in as 3, 5, 9.
    for (const std::int64_t id : all) next.deleted.insert(next.deleted.end(), id);
  }
  next.current_snapshot = std::move(seen->snapshot);
  // Follows the same rule as the increment under the lock below. The two must agree, or the
  // published document would carry another revision than the log.
  next.revision = ids.empty() ? seen->revision : seen->revision + 1;
  if (seen->owner) {
    next.session.emplace();
    next.session->owner = std::move(*seen->owner);
  }
  json doc = next.document();
  // set_prepared takes two equal documents, so the second copy is made here, outside the lock.
  json twin = doc;

  std::vector<Change> changes;
  std::optional<std::string> failure;
  // Freed after the lock is released.
  json replaced;
  std::vector<EditBatch> dropped_redo;
  app.shared_state().with([&](StateHub& hub) {
    EditLog& log = hub.edits;
    const json* selection = hub.value(kSelection);
    // A hub without a selection matches a copy that was filled in as empty by current_selection.
    const bool same_selection = selection != nullptr ? *selection == seen->selection : seen->selection == empty_selection();
    // The prepared document is stale, so it is set aside and the confirmation starts over from the
    // present log. confirm_locked tests the token again and supplies the error text.
    if (log.revision != seen->revision || !log.request || log.request->token != token || !same_selection) {
      if (auto done = confirm_locked(hub, token, changes); !done) failure = done.error();
      return;
    }
    log.request.reset();
    if (!ids.empty()) {
      // A swap, not an assignment: the old set ends up in next and is freed after the lock is
      // released. The redo stack is handed to dropped_redo for the same reason.
      std::swap(log.deleted, next.deleted);
      log.undo.push_back(EditBatch{std::move(ids), std::move(seen->selection), std::nullopt});
      EditLog::trim(log.undo);
      dropped_redo.swap(log.redo);
      ++log.revision;
    }
    // As publish(hub, empty_selection()) does, with the document prepared above.
    if (auto change = hub.set(kSelection, empty_selection(), kHub)) changes.push_back(std::move(*change));
    // The depths are known only now, after the push and the trim, and go into both copies to keep
    // them equal.
    for (json* d : {&doc, &twin}) {
      (*d)["undoDepth"] = log.undo.size();
      (*d)["redoDepth"] = log.redo.size();
    }
    const json* demeshed = nullptr;
    if (const auto s = doc.find("snapshot"); s != doc.end() && s->is_object()) {
      if (const auto d = s->find("demeshed"); d != s->end()) demeshed = &*d;
    }
    // Comes before set_prepared, because demeshed points into doc, which is moved away there.
    native_demesh::reconcile(hub.models, demeshed != nullptr ? *demeshed : json(nullptr));
    if (auto change = hub.set_prepared(std::string(kEditsKey), std::move(doc), std::move(twin), kHub, replaced)) {
      changes.push_back(std::move(*change));
    }
  });
  panel_state::broadcast(app, std::move(changes));
  if (failure) return Reply::fail(*failure);
  // Reached only after success; a refused confirmation leaves its page open.
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    if (auto closed = native_panels::close(app, kConfirmLabel); !closed) return Reply::fail(closed.error());
  }
  if (app.has_window(kConfirmLabel)) app.request_window(kConfirmLabel, WindowRequest::Close);
  (void)native_panels::focus_active(app);
  return Reply::null();
}

Reply cmd_native_delete_cancel(Call& call) {
  OSTREL_ARG(token, call.args.optional<std::uint64_t>("token"));
  AppHandle& app = call.app;
  // The token belongs to no pending request, so the window is left alone: it may be showing a
  // newer one.
  if (!cancel(app, token)) return Reply::null();
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    if (auto closed = native_panels::close(app, kConfirmLabel); !closed) return Reply::fail(closed.error());
  }
  if (app.has_window(kConfirmLabel)) app.request_window(kConfirmLabel, WindowRequest::Close);
  (void)native_panels::focus_active(app);
  return Reply::null();
}

// ---- edit batches

namespace {

// Checks an edit snapshot against the loaded models and completes it in place: absent parts filled
// in, and the entity deletions its model logs record listed under "deleted". Reads no edit state,
// and gives the same snapshot when run again on its own output against the same models.
std::expected<void, std::string> prepare_snapshot(json& snapshot, const std::vector<ModelRecord>& models) {
  // Tested before any other field is touched, as the key lookups below need an object.
  if (!snapshot.is_object() || too_deep(snapshot)) return std::unexpected("Invalid edit snapshot");
  // An explicit null counts as absent here and for the two lists below.
  if (!snapshot.contains("transforms") || snapshot["transforms"].is_null()) snapshot["transforms"] = json::object();
  std::vector<std::string> model_ids;
  for (const ModelRecord& m : models) model_ids.push_back(m.id);
  if (auto ok = validate_placements(model_ids, snapshot["transforms"]); !ok) return std::unexpected(ok.error());
  for (const char* key : {"demeshed", "siteRefEdits"}) {
    if (!snapshot.contains(key) || snapshot[key].is_null()) snapshot[key] = json::array();
  }
  const json& demeshed = snapshot["demeshed"];
  bool demeshed_ok = demeshed.is_array();
  if (demeshed_ok) {
    // Stricter than the reader in native_demesh: one bad row refuses the whole snapshot. [1042, 3]
    // passes, while [1042, 0], [1042, 6] and [1042, 2.0] do not.
    for (const json& row : demeshed) {
      std::int64_t id = 0;
      if (!row.is_array() || row.size() < 2 || !int64_of(row[0], id) || row[1].is_number_float() ||
          !row[1].is_number_integer() || row[1].get<std::int64_t>() < 1 || row[1].get<std::int64_t>() > 5) {
        demeshed_ok = false;
        break;
      }
    }
  }
  if (!demeshed_ok) return std::unexpected("Invalid edit mirror: demeshed");
  // These lists have to be present, unlike the two above, which are filled in when absent.
  for (const char* key : {"reparented", "created", "matAssigned", "matRel", "georefEdits", "docLinks", "approvals"}) {
    const auto it = snapshot.find(key);
    if (it == snapshot.end() || !it->is_array()) return std::unexpected(fmt::format("Invalid edit mirror: {}", key));
  }
  for (const char* key : {"overlays", "newEntities"}) {
    const auto it = snapshot.find(key);
    if (it == snapshot.end() || !it->is_object()) return std::unexpected("Invalid model edit map");
    for (const auto& [model_id, value] : it->items()) {
      // Edits for a model that has been closed are refused, since there is no file left to check
      // them against.
      if (std::find(model_ids.begin(), model_ids.end(), model_id) == model_ids.end()) {
        return std::unexpected("Edited model is no longer loaded");
      }
    }
  }
  std::set<std::int64_t> deletions;
  for (const ModelRecord& record : models) {
    auto model_log = snapshot_log(snapshot, record.id);
    if (!model_log) return std::unexpected(model_log.error());
    // A model without edits is passed over, so its file need not be available.
    if (model_log->mutations.empty() && model_log->new_entities.empty() && !model_log->georef) continue;
    auto model = native_model::get(record.path);
    if (!model) return std::unexpected(model.error());
    std::unordered_set<std::uint32_t> created;
    for (const auto& e : model_log->new_entities) {
      const std::int64_t id = e.express_id;
      // With a highest id of 500 in the file, a created entity may start at 501 but not at 500,
      // which could name a source record. Going beyond the reserved room, or using an id twice, is
      // refused with the same text.
      if (!(record.max_express_id < id && id <= record.max_express_id + panel_state::kCreatedIdRoom) ||
          !created.insert(e.express_id).second) {
        return std::unexpected("Created entity id collides with the source or federation");
      }
      // Setting bit 0x20 turns an ASCII capital into its small letter, so IFC and ifc both pass.
      // The length is tested first to keep the three reads inside the string.
      if (e.type.size() < 3 || !((e.type[0] | 0x20) == 'i' && (e.type[1] | 0x20) == 'f' && (e.type[2] | 0x20) == 'c')) {
        return std::unexpected("Invalid IFC entity type");
      }
    }
    for (const auto& m : model_log->mutations) {
      if (m.new_value && holds_nonfinite(*m.new_value)) return std::unexpected("Edit values must be finite numbers");
      if (m.kind == sl::MutationKind::Unrecognised) return std::unexpected("Unsupported native mutation");
      // An edit may address a record of the file or an entity created in this same snapshot.
      if (!(*model)->span(m.entity_id) && !created.contains(m.entity_id)) {
        return std::unexpected(fmt::format("Edited IFC entity #{} is missing", m.entity_id));
      }
      if (m.kind == sl::MutationKind::DeleteEntity) deletions.insert(record.offset + m.entity_id);
    }
  }
  // Replaces whatever list came in, so the result depends on the model logs alone. That is what
  // makes a second run give the same snapshot.
  snapshot["deleted"] = json(std::vector<std::int64_t>(deletions.begin(), deletions.end()));
  return {};
}

// Records a prepared snapshot as the current one (an undoable batch when it differs) and publishes.
std::expected<json, std::string> record_snapshot(StateHub& hub, json& snapshot, std::vector<Change>& changes) {
  EditLog& log = hub.edits;
  const json selection = current_selection(hub);
  json before = log.snapshot();
  // An unchanged snapshot adds no undo step and leaves the revision, the redo stack and a pending
  // deletion as they were.
  if (!json_equal(before, snapshot)) {
    // Holds the states before and after: undo puts back the first, redo the second.
    log.undo.push_back(EditBatch{{}, selection, std::pair{std::move(before), snapshot}});
    log.current_snapshot = snapshot;
    log.redo.clear();
    log.request.reset();
    ++log.revision;
    EditLog::trim(log.undo);
  }
  json doc = log.document();
  changes = publish(hub, std::nullopt).changes;
  return doc;
}

}  // namespace

// A batch of 50,000 property edits carries a log of megabytes: it is parsed and checked against a
// copy of the model list taken under the lock, and only recorded under it again, so that no hold
// of the lock grows with the log. Should the models have changed in between, the checks run again
// under that second hold, as they would have then.
Reply cmd_native_edit_apply(Call& call) {
  OSTREL_ARG(revision, call.args.required<std::uint64_t>("revision"));
  OSTREL_ARG(snapshot, call.args.required<json>("snapshot"));
  const std::string caller = call.inv.webview_label;
  // Used at both holds of the lock, so a change of revision or session during the checks is
  // refused just as it would be at the start.
  auto allowed = [&](const EditLog& log) -> std::expected<void, std::string> {
    if (auto ok = log.check_revision(revision); !ok) return std::unexpected(ok.error());
    // A session of the caller's own does not block it; one owned by another web view does.
    if (log.session && log.session->owner != caller) return std::unexpected(std::string(kSessionBusy));
    return {};
  };
  auto models = call.app.shared_state().with([&](StateHub& hub) -> std::expected<std::vector<ModelRecord>, std::string> {
    if (auto ok = allowed(hub.edits); !ok) return std::unexpected(ok.error());
    return hub.models;
  });
  if (!models) return Reply::fail(models.error());
  // A refusal here is the answer the call would have had at the first hold.
  if (auto ok = prepare_snapshot(snapshot, *models); !ok) return Reply::fail(ok.error());
  auto outcome = locked(call.app, [&](StateHub& hub, std::vector<Change>& changes) -> std::expected<json, std::string> {
    if (auto ok = allowed(hub.edits); !ok) return std::unexpected(ok.error());
    // The snapshot was checked against other models, so it is checked again here. Running
    // prepare_snapshot over its own output is harmless.
    if (hub.models != *models) {
      if (auto ok = prepare_snapshot(snapshot, hub.models); !ok) return std::unexpected(ok.error());
    }
    return record_snapshot(hub, snapshot, changes);
  });
  if (!outcome) return Reply::fail(outcome.error());
  return Reply::value(*outcome);
}

Reply cmd_native_edit_session(Call& call) {
  OSTREL_ARG(revision, call.args.required<std::uint64_t>("revision"));
  OSTREL_ARG(action, call.args.required<std::string>("action"));
  const std::string caller = call.inv.webview_label;
  // The revision and the owner are checked before the action is read, so a stale call with an
  // unknown action is told about the revision.
  auto outcome = locked(call.app, [&](StateHub& hub, std::vector<Change>& changes) -> std::expected<json, std::string> {
    EditLog& log = hub.edits;
    if (auto ok = log.check_revision(revision); !ok) return std::unexpected(ok.error());
    if (log.session && log.session->owner != caller) return std::unexpected(std::string(kSessionBusy));
    const json selection = current_selection(hub);
    std::optional<json> publish_selection;
    if (action == "begin") {
      if (log.session) return std::unexpected("An edit session is already open");
      // Keeps what a cancel has to bring back: both stacks, the snapshot, the selection and the
      // deleted set.
      log.session = EditSession{caller, log.undo, log.redo, log.snapshot(), selection, log.deleted};
    } else if (action == "commit") {
      if (!log.session) return std::unexpected("No edit session is open");
      // Drops the saved state; the edits made during the session are already in the log and keep
      // their own undo steps.
      log.session.reset();
    } else if (action == "cancel") {
      if (!log.session) return std::unexpected("No edit session is open");
      // Moved out first, because the reset destroys the session held in the log.
      EditSession session = std::move(*log.session);
      log.session.reset();
      // The state returns to where the session began, but the revision does not: it goes up below,
      // so a call prepared during the session is refused as stale.
      log.current_snapshot = std::move(session.snapshot);
      log.deleted = std::move(session.deleted);
      log.undo = std::move(session.undo);
      log.redo = std::move(session.redo);
      publish_selection = std::move(session.selection);
    } else {
      return std::unexpected("Unknown edit session action");
    }
    // Any accepted action withdraws a pending deletion and raises the revision. The returned
    // document lets the caller go on from there.
    log.request.reset();
    ++log.revision;
    json doc = log.document();
    changes = publish(hub, std::move(publish_selection)).changes;
    return doc;
  });
  if (!outcome) return Reply::fail(outcome.error());
  return Reply::value(*outcome);
}

Reply cmd_native_edit_undo(Call& call) {
  locked(call.app, [&](StateHub& hub, std::vector<Change>& changes) {
    EditLog& log = hub.edits;
    // An empty stack is no error: nothing is published and the command still answers null.
    if (log.undo.empty()) return 0;
    EditBatch batch = std::move(log.undo.back());
    log.undo.pop_back();
    // A batch carries snapshots or deleted ids depending on the command that made it; the part it
    // lacks changes nothing.
    if (batch.snapshots) log.current_snapshot = batch.snapshots->first;
    for (const std::int64_t id : batch.ids) log.deleted.erase(id);
    // Copied before the batch is moved onto the redo stack.
    json selection = batch.selection;
    log.redo.push_back(std::move(batch));
    log.request.reset();
    ++log.revision;
    // The saved selection may name elements of a model closed since then. When its ids no longer
    // resolve, the empty selection is published instead.
    if (!records_for(ranges_of(hub.models), selected_ids(&selection))) selection = empty_selection();
    changes = publish(hub, std::move(selection)).changes;
    return 0;
  });
  return Reply::null();
}

Reply cmd_native_edit_redo(Call& call) {
  locked(call.app, [&](StateHub& hub, std::vector<Change>& changes) {
    EditLog& log = hub.edits;
    if (log.redo.empty()) return 0;
    EditBatch batch = std::move(log.redo.back());
    log.redo.pop_back();
    // Uses the ids before the batch is moved back onto the undo stack.
    log.deleted.insert(batch.ids.begin(), batch.ids.end());
    if (batch.snapshots) log.current_snapshot = batch.snapshots->second;
    log.undo.push_back(std::move(batch));
    log.request.reset();
    ++log.revision;
    // The selection is emptied, as after a confirmed deletion, because it could name elements that
    // have just been deleted again.
    changes = publish(hub, empty_selection()).changes;
    return 0;
  });
  return Reply::null();
}

// Reads the log under the lock and changes nothing, so it needs no revision from the caller.
Reply cmd_native_edit_snapshot(Call& call) {
  return call.app.shared_state().with([](StateHub& hub) { return document_reply(hub.edits); });
}

}  // namespace ostrel::native_edits
