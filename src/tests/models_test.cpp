// Model records: id blocks, the registration reply, and the reset of view state by models_clear;
// the edit log that the reset clears.

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "native_edits/edit_log.hpp"
#include "panel_state/commands.hpp"

namespace ostrel::panel_state {
namespace {

using testing::FakeApp;

// `hidden` is left out unless given, so that the default of a missing key can be tested too.
json reg(std::int64_t max_id, std::optional<bool> hidden = std::nullopt) {
  json args = {{"path", "/m/a.ifc"}, {"name", "a"}, {"maxExpressId", max_id}, {"fileSizeMb", 2.5}};
  if (hidden) args["hidden"] = *hidden;
  return args;
}

TEST(ModelRecords, FirstAndSecondRegistration) {
  FakeApp app;
  auto first = app.call("models_register", reg(500));
  ASSERT_TRUE(first && first->ok());
  // Compared as text because the order of the members is part of the reply; it is not the
  // ascending order used for stored values.
  EXPECT_EQ(first->text,
            R"({"id":"m0","name":"a","path":"/m/a.ifc","offset":0,"maxExpressId":500,"reservedMaxExpressId":500,)"
            R"("modelIndex":0,"fileSizeMb":2.5,"scene":0,"hiddenOnLoad":false,"tag":"","layers":[],"revision":0})");
  auto second = json::parse(app.call("models_register", reg(1000, true))->text);
  EXPECT_EQ(second["id"], "m1");
  // The first block starts at 0 with highest id 500, and the next one starts 1,000,001 after that:
  // 0 + 500 + 1,000,001 = 1,000,501.
  EXPECT_EQ(second["offset"], 1000501);
  EXPECT_EQ(second["hiddenOnLoad"], true);
  auto changes = app.changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1]["key"], "models");
  EXPECT_EQ(changes[1]["rev"], 2);
  // Each change carries the whole list, not just the new record.
  EXPECT_EQ(changes[1]["value"].size(), 2u);
  // Stored values write their members in ascending key order.
  EXPECT_EQ(changes[0]["value"][0].begin().key(), "fileSizeMb");
}

TEST(ModelRecords, IdSpaceLimits) {
  StateHub hub;
  std::vector<Change> changes;
  // With maxExpressId 0 every registration takes 1,000,001 ids: the 2000th still fits, the 2001st not.
  ASSERT_TRUE(register_model(hub, "p", "n", 0, 0, false, changes));
  EXPECT_EQ(hub.next_id_offset, 1'000'001);
  // Jumps to where the 2000th block starts, 1,999,001,999. After it the next offset is
  // 2,000,002,000, which is past the limit.
  hub.next_id_offset = 1999LL * 1'000'001;
  ASSERT_TRUE(register_model(hub, "p", "n", 0, 0, false, changes));
  auto refused = register_model(hub, "p", "n", 0, 0, false, changes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kIdSpaceExhausted);

  StateHub edge;
  // Shows the exact limit: offset plus highest id may be 2,000,000,000, and one more is refused.
  // The refused call comes first and must leave the offset alone, or the second would not fit.
  edge.next_id_offset = 1'000'000'000;
  EXPECT_FALSE(register_model(edge, "p", "n", 1'000'000'001, 0, false, changes));
  EXPECT_TRUE(register_model(edge, "p", "n", 1'000'000'000, 0, false, changes));

  FakeApp app;
  auto negative = app.call("models_register", reg(-1));
  EXPECT_EQ(negative->text, kIdSpaceExhausted);
  EXPECT_TRUE(app.events.empty());
  // Too large by itself, and adding the gap between blocks to it would overflow a signed 64-bit
  // number, so the limit has to be tested without that sum.
  auto huge = app.call("models_register", reg(INT64_MAX));
  EXPECT_EQ(huge->text, kIdSpaceExhausted);
}

// The edit log is published on each clear because its revision goes up each time. The model list
// is published only when its value changes: from unset to an empty list the first time, and not at
// all the second time.
TEST(ModelRecords, ClearOnAFreshHub) {
  FakeApp app;
  EXPECT_EQ(app.call("models_clear")->text, "null");
  auto changes = app.changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["key"], "native.edits");
  EXPECT_EQ(changes[0]["rev"], 1);
  EXPECT_EQ(changes[0]["value"]["revision"], 1);
  EXPECT_EQ(changes[1]["key"], "models");
  EXPECT_EQ(changes[1]["value"], json::array());
  app.events.clear();
  app.call("models_clear");
  ASSERT_EQ(app.changes().size(), 1u);
  EXPECT_EQ(app.changes()[0]["key"], "native.edits");

  auto next = json::parse(app.call("models_register", reg(10))->text);
  // Ids and offsets start again, while the scene number counts the two clears, so a new `m0` can
  // be told from an older one.
  EXPECT_EQ(next["id"], "m0");
  EXPECT_EQ(next["offset"], 0);
  EXPECT_EQ(next["scene"], 2);
}

// The keys are set in a different order from the one expected, so the result shows the order of
// the reset's own steps. `filter.groups` and `hover` already hold their empty values and must give
// no change.
TEST(ModelRecords, ClearResetsViewStateInStepOrder) {
  FakeApp app;
  auto set = [&](const char* key, json v) { app.call("shared_state_set", {{"key", key}, {"value", std::move(v)}}); };
  set("markup", {{"items", {1}}, {"tool", "pen"}, {"keep", 1}});
  set("walk", nullptr);
  set("filter.groups", json::array());
  set("colors.ids", {{"1", "red"}});
  set("hover", nullptr);
  set("selection", {{"selectedId", 12}, {"frameSeq", 7}});
  app.call("shared_state_patch_ids", {{"key", "hidden.ids"}, {"add", {3, 1, 2}}, {"remove", json::array()}});
  app.call("models_register", reg(5));
  app.events.clear();

  app.call("models_clear");
  auto changes = app.changes();
  std::vector<std::string> keys;
  for (const auto& c : changes) keys.push_back(c["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"markup", "walk", "native.edits", "colors.ids", "hidden.ids", "selection",
                                            "models"}));
  // Members that the reset knows get their empty values, and the missing ones are added; an
  // unknown one such as `keep` survives.
  EXPECT_EQ(changes[0]["value"], json::parse(R"({"items":[],"draft":null,"selectedId":null,"textEdit":null,)"
                                             R"("tool":null,"keep":1})"));
  EXPECT_EQ(changes[1]["value"], json::parse(R"({"active":false})"));
  // A set of ids is emptied by a patch that removes them in ascending order, although they were
  // added as 3, 1, 2.
  EXPECT_EQ(changes[4]["remove"], json::parse("[1,2,3]"));
  // `frameSeq` is carried over; only the members that say what is selected are reset.
  EXPECT_EQ(changes[5]["value"], json::parse(R"({"frameSeq":7,"groupIds":[],"multi":[],"selectedFileModelId":null,)"
                                             R"("selectedId":null})"));
  for (const auto& c : changes) EXPECT_EQ(c["origin"], "hub");
}

// The value has only `frameSeq`, so there is nothing to reset, and filling in the empty members
// would publish a needless change.
TEST(ModelRecords, SelectionWithoutAnythingSelectedIsLeftAlone) {
  FakeApp app;
  app.call("shared_state_set", {{"key", "selection"}, {"value", {{"frameSeq", 7}}}});
  app.events.clear();
  app.call("models_clear");
  for (const auto& c : app.changes()) EXPECT_NE(c["key"], "selection");
}

// The object form ignores unknown keys and the array form goes by position. `enabled` has no
// default in either: leaving it out makes the whole layer invalid.
TEST(ModelRecords, IfcxLayerForms) {
  auto from_object = IfcxLayer::from_json(json::parse(R"({"id":"a","path":"p","name":"n","enabled":true,"x":1})"));
  ASSERT_TRUE(from_object);
  EXPECT_EQ(dump_compact(from_object->to_json()), R"({"id":"a","path":"p","name":"n","enabled":true})");
  auto from_array = IfcxLayer::from_json(json::parse(R"(["a","p","n",false])"));
  ASSERT_TRUE(from_array);
  EXPECT_FALSE(from_array->enabled);
  EXPECT_FALSE(IfcxLayer::from_json(json::parse(R"({"id":"a","path":"p","name":"n"})")));
  EXPECT_FALSE(IfcxLayer::from_json(json::parse(R"(["a","p","n"])")));
}

}  // namespace
}  // namespace ostrel::panel_state

namespace ostrel::native_edits {
namespace {

TEST(EditLog, FreshDocumentAndClear) {
  EditLog log;
  json doc = log.document();
  EXPECT_EQ(doc["deleted"], json::array());
  EXPECT_EQ(doc["undoDepth"], 0);
  EXPECT_EQ(doc["redoDepth"], 0);
  EXPECT_EQ(doc["revision"], 0);
  EXPECT_EQ(doc["owner"], nullptr);
  EXPECT_EQ(doc["request"], nullptr);
  EXPECT_EQ(doc["snapshot"], default_snapshot());
  EXPECT_EQ(dump_compact(doc).substr(0, 12), R"({"deleted":[)");

  log.deleted = {4, 2};
  log.undo.push_back(EditBatch{{4}, empty_selection(), std::nullopt});
  log.request = PendingDeletion{3, {9}};
  // The deleted ids are joined with those of the snapshot: 2 and 4 from the log, 7 from the
  // snapshot. 7.0 adds no further id and the string "9" is not taken.
  log.current_snapshot = json::parse(R"({"deleted":[7, 7.0, "9", 2]})");
  EXPECT_EQ(log.effective_deleted(), (std::set<std::int64_t>{2, 4, 7}));
  EXPECT_EQ(log.document()["request"], json::parse(R"({"ids":[9],"token":3})"));

  log.clear();
  // Clearing raises the revision instead of setting it back to 0, so a caller that still holds
  // revision 0 is refused below.
  EXPECT_EQ(log.revision, 1u);
  EXPECT_TRUE(log.deleted.empty() && log.undo.empty() && !log.request && !log.current_snapshot);
  EXPECT_FALSE(log.check_revision(0));
  EXPECT_TRUE(log.check_revision(1));
}

}  // namespace
}  // namespace ostrel::native_edits
