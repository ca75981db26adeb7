// The edit commands through the dispatcher: deletion requests widened to their dependents and
// confirmed in their window, edit batches, sessions, undo and redo, and the logs the exports take.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fake_app.hpp"
#include "model_data_util.hpp"
#include "native_edits/commands.hpp"
#include "native_edits/export_log.hpp"
#include "panel_state/removal.hpp"

namespace ostrel::native_edits {
namespace {

using testing::FakeApp;
namespace sl = korvo::exports::step_log;

// Two storeys; the first holds a wall with an opening filled by a door, the second another wall.
constexpr std::string_view kHouse =
    "#10=IFCBUILDINGSTOREY('0aaaaaaaaaaaaaaaaaaaa1',$,'S1',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#11=IFCBUILDINGSTOREY('0aaaaaaaaaaaaaaaaaaaa2',$,'S2',$,$,$,$,$,.ELEMENT.,3.);\n"
    "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaa3',$,'W',$,$,$,$,$,$);\n"
    "#30=IFCOPENINGELEMENT('0aaaaaaaaaaaaaaaaaaaa4',$,'O',$,$,$,$,$,$);\n"
    "#40=IFCDOOR('0aaaaaaaaaaaaaaaaaaaa5',$,'D',$,$,$,$,$,$,$,$,$,$);\n"
    "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('0aaaaaaaaaaaaaaaaaaaa6',$,$,$,(#20,#40),#10);\n"
    "#51=IfcRelVoidsElement('0aaaaaaaaaaaaaaaaaaaa7',$,$,$,#20,#30);\n"
    "#52=IFCRELFILLSELEMENT('0aaaaaaaaaaaaaaaaaaaa8',$,$,$,#30,#40);\n"
    "#53=IFCRELCONTAINEDINSPATIALSTRUCTURE('0aaaaaaaaaaaaaaaaaaaa9',$,$,$,(#70),#11);\n"
    "#60=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#61=IFCPROPERTYSINGLEVALUE('0aaaaaaaaaaaaaaaaaaab0',$,$,$);\n"
    "#70=IFCWALL('0aaaaaaaaaaaaaaaaaaab1',$,'W2',$,$,$,$,$,$);\n";

class EditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.write("house.ifc", testing::step_file(kHouse)).string();
    ASSERT_TRUE(app_.call("get_native_store", {{"path", file_}})->ok());
    ASSERT_TRUE(app_.call("models_register", {{"path", file_}, {"name", "house"}, {"maxExpressId", 70}, {"fileSizeMb", 1}})
                    ->ok());
    app_.events.clear();
  }
  void TearDown() override { app_.call("native_model_close", {{"path", file_}}); }

  json doc() { return json::parse(app_.call("native_edit_snapshot")->text); }
  std::string call(const std::string& command, json args = json::object(), const std::string& label = "main") {
    auto reply = app_.call(command, std::move(args), label);
    EXPECT_TRUE(reply.has_value());
    return reply->ok() ? std::string() : reply->text;
  }
  std::string apply(json snapshot, const std::string& label = "main") {
    return call("native_edit_apply", {{"revision", doc()["revision"]}, {"snapshot", std::move(snapshot)}}, label);
  }
  static json snapshot_with(const std::string& key, json value) {
    json s = default_snapshot();
    s[key] = std::move(value);
    return s;
  }
  json selection() {
    return app_.state.with([](panel_state::StateHub& hub) {
      const json* s = hub.value("selection");
      return s != nullptr ? *s : json(nullptr);
    });
  }

  testing::TempDir dir_{"edits"};
  std::string file_;
  FakeApp app_;
};

TEST_F(EditCommands, DeletionWidensConfirmsUndoesAndRedoes) {
  app_.call("shared_state_set", {{"key", "selection"}, {"value", {{"selectedId", 20}, {"multi", json::array()},
                                                                  {"groupIds", json::array()}}}});
  EXPECT_EQ(call("native_delete_request"), "");
  json d = doc();
  ASSERT_TRUE(d["request"].is_object());
  EXPECT_EQ(d["request"]["ids"], json({20, 30, 40}));
  EXPECT_EQ(d["request"]["token"], d["revision"]);
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.opened[0].label, "native-edit-confirm");
  EXPECT_EQ(app_.opened[0].url, "index.html?panel=edit-confirm");
  EXPECT_EQ(app_.opened[0].title, "Ostrel \u2014 Delete");

  // A second request while one is pending changes nothing.
  EXPECT_EQ(call("native_delete_request", {{"ids", {70}}}), "");
  EXPECT_EQ(doc()["request"]["ids"], json({20, 30, 40}));

  const std::uint64_t token = d["request"]["token"];
  EXPECT_EQ(call("native_delete_confirm", {{"token", token - 1}}), "Deletion confirmation is stale");
  EXPECT_TRUE(doc()["request"].is_object());
  EXPECT_EQ(call("native_delete_confirm", {{"token", token}}), "");
  d = doc();
  EXPECT_EQ(d["deleted"], json({20, 30, 40}));
  EXPECT_EQ(d["undoDepth"], 1);
  EXPECT_TRUE(d["request"].is_null());
  EXPECT_EQ(selection(), empty_selection());
  EXPECT_EQ(call("native_delete_confirm", {{"token", token}}), "No pending deletion");

  EXPECT_EQ(call("native_edit_undo"), "");
  d = doc();
  EXPECT_EQ(d["deleted"], json::array());
  EXPECT_EQ(d["redoDepth"], 1);
  EXPECT_EQ(selection()["selectedId"], 20);  // the selection of the moment of the deletion
  EXPECT_EQ(call("native_edit_redo"), "");
  EXPECT_EQ(doc()["deleted"], json({20, 30, 40}));
  EXPECT_EQ(selection(), empty_selection());
  // Undo and redo on empty stacks do nothing.
  EXPECT_EQ(call("native_edit_redo"), "");
  EXPECT_EQ(doc()["undoDepth"], 1);

  // Deleting what is already deleted records nothing and opens nothing.
  app_.opened.clear();
  EXPECT_EQ(call("native_delete_request", {{"ids", {40}}}), "");
  EXPECT_TRUE(doc()["request"].is_null());
  EXPECT_TRUE(app_.opened.empty());
}

// The confirmation prepares its document outside the lock: what it publishes must still be the log's
// document as the snapshot command then reads it, whatever the log held before (deletions of its
// own and of the snapshot, a redo stack it clears, a session's owner), and the selection goes
// first.
TEST_F(EditCommands, ConfirmPublishesTheLogsDocument) {
  const struct {
    const char* name;
    json snapshot_deleted;  // the snapshot's "deleted" before the request
    bool redo;              // a confirmed deletion undone first
    bool session;
  } cases[] = {
      {"plain", json::array(), false, false},
      {"snapshot deletions", json({70, 30}), false, false},
      {"redo cleared", json::array(), true, false},
      {"in a session", json({70}), true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A model and an application of its own per case.
    const std::string path = dir_.write(fmt::format("case{}.ifc", n++), testing::step_file(kHouse)).string();
    FakeApp app;
    ASSERT_TRUE(app.call("get_native_store", {{"path", path}})->ok());
    ASSERT_TRUE(
        app.call("models_register", {{"path", path}, {"name", "house"}, {"maxExpressId", 70}, {"fileSizeMb", 1}})->ok());
    const auto run = [&](const std::string& command, json args = json::object()) {
      auto reply = app.call(command, std::move(args));
      return reply && reply->ok() ? std::string() : reply ? reply->text : std::string("no reply");
    };
    const auto edits = [&] { return json::parse(app.call("native_edit_snapshot")->text); };
    if (!c.snapshot_deleted.empty()) {
      ASSERT_EQ(run("native_edit_apply", {{"revision", edits()["revision"]},
                                          {"snapshot", snapshot_with("deleted", c.snapshot_deleted)}}),
                "");
    }
    if (c.redo) {
      ASSERT_EQ(run("native_delete_request", {{"ids", {70}}}), "");
      ASSERT_EQ(run("native_delete_confirm", {{"token", edits()["request"]["token"]}}), "");
      ASSERT_EQ(run("native_edit_undo"), "");
      ASSERT_EQ(edits()["redoDepth"], 1);
    }
    if (c.session) {
      ASSERT_EQ(run("native_edit_session", {{"revision", edits()["revision"]}, {"action", "begin"}}), "");
    }
    app.call("shared_state_set", {{"key", "selection"}, {"value", {{"selectedId", 20}, {"multi", json::array()},
                                                                   {"groupIds", json::array()}}}});
    ASSERT_EQ(run("native_delete_request"), "");
    const json before = edits();
    app.events.clear();
    ASSERT_EQ(run("native_delete_confirm", {{"token", before["request"]["token"]}}), "");
    const json after = edits();
    EXPECT_EQ(after["revision"], before["revision"].get<std::uint64_t>() + 1);
    EXPECT_EQ(after["redoDepth"], 0);
    EXPECT_EQ(after["undoDepth"], before["undoDepth"].get<std::size_t>() + 1);
    EXPECT_EQ(after["owner"], c.session ? json("main") : json(nullptr));
    const auto changes = app.changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["key"], "selection");
    EXPECT_EQ(changes[0]["value"], empty_selection());
    EXPECT_EQ(changes[1]["key"], "native.edits");
    EXPECT_EQ(changes[1]["value"], after);
    app.call("native_model_close", {{"path", path}});
  }
}

TEST_F(EditCommands, DeletionRefusals) {
  const struct {
    std::int64_t id;
    const char* error;
  } cases[] = {
      {60, "Select IFC objects to delete, rather than a geometry or metadata record"},
      {61, "Select IFC objects to delete, rather than a geometry or metadata record"},  // 22 bytes, not an object
      {65, "Selected IFC entity is missing"},
      {5'000'000, "Selected element is no longer loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("native_delete_request", {{"ids", {c.id}}}), c.error) << c.id;
  EXPECT_TRUE(doc()["request"].is_null());
  // No ids and an empty selection: nothing happens.
  EXPECT_EQ(call("native_delete_request"), "");
  EXPECT_EQ(doc()["revision"], 0);
}

TEST_F(EditCommands, ClosingTheConfirmationCancels) {
  EXPECT_EQ(call("native_delete_request", {{"ids", {70}}}), "");
  const std::uint64_t token = doc()["request"]["token"];
  // A stale cancel leaves the request and the window.
  EXPECT_EQ(call("native_delete_cancel", {{"token", token + 5}}), "");
  EXPECT_TRUE(doc()["request"].is_object());
  EXPECT_TRUE(app_.has_window("native-edit-confirm"));
  // The window manager closes it: the request goes.
  EXPECT_TRUE(app_.user_closes("native-edit-confirm"));
  EXPECT_TRUE(doc()["request"].is_null());
  EXPECT_EQ(doc()["revision"], token + 1);

  EXPECT_EQ(call("native_delete_request", {{"ids", {70}}}), "");
  EXPECT_EQ(call("native_delete_cancel"), "");
  EXPECT_TRUE(doc()["request"].is_null());
}

TEST_F(EditCommands, ReparentedElementsFollowTheirNewParent) {
  ASSERT_EQ(apply(snapshot_with("reparented", json::array({json::array({70, 10})}))), "");
  EXPECT_EQ(call("native_delete_request", {{"ids", {11}}}), "");
  EXPECT_EQ(doc()["request"]["ids"], json({11}));
  EXPECT_EQ(call("native_delete_cancel"), "");
  EXPECT_EQ(call("native_delete_request", {{"ids", {10}}}), "");
  EXPECT_EQ(doc()["request"]["ids"], json({10, 20, 30, 40, 70}));
}

TEST_F(EditCommands, ReparentEntriesApplyInOrderAndTheLastOneWins) {
  // Each case: the reparented list, then the ids a deletion request for #10 and for #11 names.
  const struct {
    json reparented;
    json under_10;
    json under_11;
  } cases[] = {
      {json::array({{70, 10}, {70, 11}}), {10, 20, 30, 40}, {11, 70}},
      // A last entry whose parent is not in this model leaves the child under no parent at all.
      {json::array({{70, 10}, {70, -5}}), {10, 20, 30, 40}, {11}},
      // A moved child leaves every list it was in, the fill of #30 included.
      {json::array({{20, 11}, {40, 11}}), {10}, {11, 20, 30, 40, 70}},
      {json::array({{40, 11}, {20, 11}, {40, 10}}), {10, 40}, {11, 20, 30, 70}},
      // Entries that name no child of this model, or are not pairs, change nothing.
      {json::array({{-3, 11}, json::array({70}), "x", {70, "10"}}), {10, 20, 30, 40}, {11, 70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reparented.dump());
    ASSERT_EQ(apply(snapshot_with("reparented", c.reparented)), "");
    EXPECT_EQ(call("native_delete_request", {{"ids", {10}}}), "");
    EXPECT_EQ(doc()["request"]["ids"], c.under_10);
    EXPECT_EQ(call("native_delete_cancel"), "");
    EXPECT_EQ(call("native_delete_request", {{"ids", {11}}}), "");
    EXPECT_EQ(doc()["request"]["ids"], c.under_11);
    EXPECT_EQ(call("native_delete_cancel"), "");
  }
}

TEST_F(EditCommands, ApplyChecksTheSnapshot) {
  const auto overlay = [](json mutations) {
    json s = default_snapshot();
    s["overlays"]["m0"] = json{{"mutations", std::move(mutations)}}.dump();
    return s;
  };
  json deep = default_snapshot();
  json* at = &deep["created"];
  for (int i = 0; i < 200; ++i) {
    *at = json::array({nullptr});
    at = &(*at)[0];
  }
  const struct {
    json snapshot;
    const char* error;
  } cases[] = {
      {json::array(), "Invalid edit snapshot"},
      {deep, "Invalid edit snapshot"},
      {json::object(), "Invalid edit mirror: reparented"},
      {snapshot_with("demeshed", {{42, 0}}), "Invalid edit mirror: demeshed"},
      {snapshot_with("demeshed", {{42, 6}}), "Invalid edit mirror: demeshed"},
      {snapshot_with("demeshed", {{42, 2.0}}), "Invalid edit mirror: demeshed"},
      {snapshot_with("approvals", json::object()), "Invalid edit mirror: approvals"},
      {snapshot_with("overlays", json::array()), "Invalid model edit map"},
      {snapshot_with("newEntities", {{"m9", json::array()}}), "Edited model is no longer loaded"},
      {snapshot_with("overlays", {{"m0", "{"}}), "Invalid edit log: EOF while parsing an object at line 1 column 1"},
      {overlay({{{"type", "NOPE"}, {"entityId", 20}}}), "Unsupported native mutation"},
      {overlay({{{"type", "DELETE_ENTITY"}, {"entityId", 999}}}), "Edited IFC entity #999 is missing"},
      {overlay({{{"type", "UPDATE_PROPERTY"}, {"entityId", 20}, {"newValue", {{"__nonFiniteNumber", "NaN"}}}}}),
       "Edit values must be finite numbers"},
      {snapshot_with("newEntities", {{"m0", {{{"expressId", 70}, {"type", "IfcWall"}}}}}),
       "Created entity id collides with the source or federation"},
      {snapshot_with("newEntities", {{"m0", {{{"expressId", 71}, {"type", "Wall"}}}}}), "Invalid IFC entity type"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.snapshot), c.error) << c.snapshot.dump().substr(0, 200);
  EXPECT_EQ(doc()["revision"], 0);
  EXPECT_EQ(call("native_edit_apply", {{"revision", 3}, {"snapshot", default_snapshot()}}),
            "The model changed in another panel. Retry the edit");

  // Created ids up to a million above the file's largest id; lower-case type names pass.
  json created = snapshot_with("newEntities", {{"m0", {{{"expressId", 71}, {"type", "ifcwall"}},
                                                      {{"expressId", 1'000'070}, {"type", "IFCSLAB"}}}}});
  EXPECT_EQ(apply(created), "");
  EXPECT_EQ(doc()["undoDepth"], 1);
}

TEST_F(EditCommands, ApplyRewritesDeletionsAndSkipsEqualSnapshots) {
  json s = default_snapshot();
  s["overlays"]["m0"] = R"({"mutations":[{"type":"DELETE_ENTITY","entityId":40},{"type":"DELETE_ENTITY","entityId":20}]})";
  s["deleted"] = {1, 2, 3};
  ASSERT_EQ(apply(s), "");
  json d = doc();
  EXPECT_EQ(d["snapshot"]["deleted"], json({20, 40}));
  EXPECT_EQ(d["deleted"], json({20, 40}));
  EXPECT_EQ(d["revision"], 1);
  // The same snapshot again (after its rewrite) adds no batch.
  ASSERT_EQ(apply(s), "");
  EXPECT_EQ(doc()["revision"], 1);
  EXPECT_EQ(doc()["undoDepth"], 1);
  EXPECT_EQ(call("native_edit_undo"), "");
  EXPECT_EQ(doc()["snapshot"], default_snapshot());
  EXPECT_EQ(call("native_edit_redo"), "");
  EXPECT_EQ(doc()["snapshot"]["deleted"], json({20, 40}));

  // The exports take the overlay's deletions, plus confirmed ones the overlay lacks, once each.
  EXPECT_EQ(call("native_delete_request", {{"ids", {70}}}), "");
  EXPECT_EQ(call("native_delete_confirm", {{"token", doc()["request"]["token"]}}), "");
  auto log = app_.state.with([&](panel_state::StateHub& hub) { return log_for(hub, file_, std::nullopt); });
  ASSERT_TRUE(log.has_value()) << log.error();
  std::vector<std::uint32_t> deleted;
  for (const auto& m : log->mutations) {
    EXPECT_EQ(m.kind, sl::MutationKind::DeleteEntity);
    deleted.push_back(m.entity_id);
  }
  EXPECT_EQ(deleted, (std::vector<std::uint32_t>{40, 20, 70}));
  EXPECT_EQ(app_.state.with([&](panel_state::StateHub& hub) { return log_for(hub, file_, "m7"); }).error(),
            "Export model is no longer loaded");
  EXPECT_FALSE(has_content(*export_log(app_, file_, std::nullopt, false)));
  EXPECT_EQ(apply_log("bytes", MutationLog{}).value(), "bytes");
  // The file rewritten without the deleted records and the relationships left without members.
  const std::string source = testing::step_file(kHouse);
  const auto written = apply_log(source, *log);
  ASSERT_TRUE(written.has_value()) << written.error();
  for (const char* gone : {"#20=", "#40=", "#70=", "#50=", "#53="}) EXPECT_EQ(written->find(gone), std::string::npos) << gone;
  EXPECT_NE(written->find("#10=IFCBUILDINGSTOREY"), std::string::npos);
  EXPECT_EQ(apply_deletions(source, {}).value(), source);
  EXPECT_EQ(apply_deletions(source, {70})->find("#70="), std::string::npos);
  // A property edit is written as a new set; an edit the writer cannot carry is refused, never dropped.
  MutationLog property = MutationLog::of({});
  property.mutations.push_back(sl::LogMutation{});
  property.mutations.back().kind = sl::MutationKind::UpdateProperty;
  property.mutations.back().entity_id = 20;
  property.mutations.back().pset_name = "Pset_WallCommon";
  property.mutations.back().prop_name = "FireRating";
  property.mutations.back().new_value = "EI60";
  const auto with_property = apply_log(source, property);
  ASSERT_TRUE(with_property.has_value()) << with_property.error();
  EXPECT_NE(with_property->find("IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);"), std::string::npos);
  // A value a REAL slot cannot take fails the export with its warning.
  MutationLog elevation = MutationLog::of({});
  elevation.mutations.push_back(sl::LogMutation{});
  elevation.mutations.back().kind = sl::MutationKind::UpdateAttribute;
  elevation.mutations.back().entity_id = 10;
  elevation.mutations.back().attribute_name = "Elevation";
  elevation.mutations.back().new_value = "high";
  EXPECT_EQ(apply_log(source, elevation).error(),
            "Edit export failed: entity #10: attribute Elevation not written - \"high\" is not a number and the slot "
            "is REAL-typed");
  property.new_entities.push_back({1'000'001, "IFC-WALL", {}});
  property.mutations.push_back(sl::LogMutation{});
  property.mutations.back().kind = sl::MutationKind::CreateEntity;
  property.mutations.back().entity_id = 1'000'001;
  EXPECT_TRUE(apply_log(source, property).error().starts_with("Edit export failed: export_step_with_log: "));
}

// A batch is parsed and checked between two holds of the lock. A model removed between them makes
// the batch stale; it is never recorded against a model that is gone.
TEST_F(EditCommands, ApplyRacingAModelRemovalIsRefusedNotRecorded) {
  json mutations = json::array();
  for (int i = 0; i < 20'000; ++i) {
    mutations.push_back({{"type", "UPDATE_PROPERTY"}, {"entityId", 20}, {"psetName", "Pset_A"}, {"propName", "P"},
                         {"newValue", i}});
  }
  json s = default_snapshot();
  s["overlays"]["m0"] = json{{"mutations", std::move(mutations)}}.dump();
  const json revision = doc()["revision"];
  std::vector<double> holds;
  app_.state.record_holds(&holds);
  // The holds a call makes up to the command's first one: a stale call is refused there.
  EXPECT_EQ(call("native_edit_apply", {{"revision", 99}, {"snapshot", default_snapshot()}}),
            "The model changed in another panel. Retry the edit");
  const std::size_t first_hold = app_.state.with([&](panel_state::StateHub&) { return std::exchange(holds, {}).size(); });
  std::size_t own_holds = 1;  // this thread's holds are recorded too, each as it ends
  std::string reply;
  std::thread editor([&] { reply = call("native_edit_apply", {{"revision", revision}, {"snapshot", std::move(s)}}); });
  // The removal lands as soon as the editor's first hold is over, while the log is being parsed.
  bool between = false;
  for (bool removed = false; !removed; ++own_holds) {
    app_.state.with([&](panel_state::StateHub& hub) {
      if (holds.size() - own_holds < first_hold) return;
      between = holds.size() - own_holds == first_hold;
      (void)panel_state::remove_model(hub, "m0");
      removed = true;
    });
    if (!removed) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  editor.join();
  app_.state.record_holds(nullptr);
  if (!between) GTEST_SKIP() << "this thread woke only after the batch was recorded";
  EXPECT_EQ(reply, "The model changed in another panel. Retry the edit");
  const json d = doc();
  EXPECT_EQ(d["undoDepth"], 0);
  EXPECT_FALSE(d["snapshot"]["overlays"].contains("m0")) << d["snapshot"]["overlays"].dump();
}

TEST_F(EditCommands, SessionsBelongToOneView) {
  const auto session = [&](const std::string& action, const std::string& label = "main") {
    return call("native_edit_session", {{"revision", doc()["revision"]}, {"action", action}}, label);
  };
  EXPECT_EQ(session("commit"), "No edit session is open");
  EXPECT_EQ(session("Begin"), "Unknown edit session action");
  ASSERT_EQ(session("begin"), "");
  EXPECT_EQ(doc()["owner"], "main");
  EXPECT_EQ(session("begin"), "An edit session is already open");
  EXPECT_EQ(session("cancel", "other"), "Finish or cancel the edit session in its panel first");
  EXPECT_EQ(apply(snapshot_with("reparented", {{70, 10}}), "other"), "Finish or cancel the edit session in its panel first");
  ASSERT_EQ(apply(snapshot_with("reparented", {{70, 10}})), "");
  ASSERT_EQ(apply(snapshot_with("reparented", {{70, 11}})), "");
  EXPECT_EQ(call("native_delete_request", {{"ids", {20}}}), "");
  EXPECT_EQ(call("native_delete_confirm", {{"token", doc()["request"]["token"]}}), "");
  EXPECT_EQ(doc()["undoDepth"], 3);
  ASSERT_EQ(session("cancel"), "");
  json d = doc();
  EXPECT_EQ(d["undoDepth"], 0);
  EXPECT_EQ(d["deleted"], json::array());
  EXPECT_EQ(d["snapshot"], default_snapshot());
  EXPECT_TRUE(d["owner"].is_null());

  ASSERT_EQ(session("begin"), "");
  ASSERT_EQ(apply(snapshot_with("reparented", {{70, 10}})), "");
  ASSERT_EQ(session("commit"), "");
  EXPECT_EQ(doc()["undoDepth"], 1);
  EXPECT_EQ(call("native_edit_session", {{"revision", 0}, {"action", "begin"}}),
            "The model changed in another panel. Retry the edit");
}

}  // namespace
}  // namespace ostrel::native_edits
