// The shared state hub: revisions, strict equality, id-set patches, notices, snapshots, commands.

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "lib/json_util.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::panel_state {
namespace {

using testing::FakeApp;

// Equality is stricter than the JSON library's own ==, which converts between number kinds and so
// calls 1 and 1.0 equal. The hub tests below depend on that: replacing 1.0 with 1 has to count as
// a change.
TEST(JsonEqual, NumbersKeepTheirKind) {
  struct Case {
    json a, b;
    bool equal;
  };
  // Signed and unsigned storage of the same number are equal, but -1 and 18446744073709551615 are
  // not, although they share the same 64 bits and a plain cast would match them. Member order in
  // objects is ignored, element order in arrays counts, and a null member differs from an absent
  // one.
  const Case cases[] = {
      {1, 1, true},
      {1, 1.0, false},
      {1.0, 1.0, true},
      {json(1u), json(1), true},
      {json(-1), json(18446744073709551615ull), false},
      {json::parse(R"({"a":1,"b":[1,2]})"), json::parse(R"({"b":[1,2],"a":1})"), true},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false},
      {json::parse("[1,2]"), json::parse("[2,1]"), false},
      {json::parse(R"({"a":null})"), json::parse("{}"), false},
      {"x", "x", true},
      {nullptr, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// An empty result from set means that nothing changed and the revision stayed. Here 1.0 gives
// revision 1, a second 1.0 gives nothing, and the integer 1 gives revision 2 because its number
// kind differs.
TEST(StateHub, SetRaisesTheRevisionOnlyOnEffectiveChanges) {
  StateHub hub;
  auto first = hub.set("k", 1.0, "main");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rev, 1u);
  EXPECT_FALSE(hub.set("k", 1.0, "main"));
  auto integer = hub.set("k", 1, "main");
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->rev, 2u);

  ASSERT_TRUE(hub.set("o", json::parse(R"({"a":1,"b":2})"), "main"));
  EXPECT_FALSE(hub.set("o", json::parse(R"({"b":2,"a":1})"), "main"));
}

TEST(StateHub, ChangePayloadMembers) {
  StateHub hub;
  // Members come out sorted by name, so z before a on input is written as a before z.
  auto value_change = hub.set("k", json::parse(R"({"z":1,"a":2})"), "main");
  EXPECT_EQ(dump_compact(value_change->to_json()), R"({"key":"k","rev":1,"origin":"main","value":{"a":2,"z":1}})");
  const std::int64_t add[] = {3};
  // An id-set change carries the ids it touched instead of a value, and an empty remove list is
  // left out of the text.
  auto ids_change = hub.patch_ids("s", add, {}, "tool");
  EXPECT_EQ(dump_compact(ids_change->to_json()), R"({"key":"s","rev":1,"origin":"tool","add":[3]})");
  // The text the broadcast sends is the same, written directly.
  EXPECT_EQ(value_change->to_text(), dump_compact(value_change->to_json()));
  EXPECT_EQ(ids_change->to_text(), dump_compact(ids_change->to_json()));
  // Built by hand to hold a value and id lists at once, with a quote and a byte that is not valid
  // UTF-8 in the key. The direct writer has to escape and order these exactly as the JSON dump
  // does.
  Change both{"k\"\xff", "o", json{{"b", {1.5, "x"}}, {"a", nullptr}}, {1, -2}, {3}, 7};
  EXPECT_EQ(both.to_text(), dump_compact(both.to_json()));
}

TEST(StateHub, PatchIdsEdgeCases) {
  StateHub hub;
  // Removing from a new key creates an empty set at revision 0 and changes nothing.
  const std::int64_t seven[] = {7};
  // No change is reported, yet the key now exists and its kind is settled as an id set.
  EXPECT_FALSE(hub.patch_ids("ids", {}, seven, "main"));
  EXPECT_EQ(dump_compact(hub.snapshot()), R"({"ids":{"rev":0,"kind":"ids","value":[]}})");

  // Duplicates in one patch collapse: 5 given twice is reported as added once.
  const std::int64_t five_twice[] = {5, 5};
  auto c = hub.patch_ids("ids", five_twice, {}, "main");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->add, std::vector<std::int64_t>{5});
  EXPECT_EQ(c->rev, 1u);

  // On a set without 7: add only.
  c = hub.patch_ids("ids", seven, seven, "main");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->add, std::vector<std::int64_t>{7});
  EXPECT_TRUE(c->remove.empty());
  // On a set holding 7: removed and put back, listed in both.
  c = hub.patch_ids("ids", seven, seven, "main");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->add, std::vector<std::int64_t>{7});
  EXPECT_EQ(c->remove, std::vector<std::int64_t>{7});
  // Removal runs before addition, so the set ends as it began, but the patch still counts as a
  // change: 5 gave revision 1, the first 7 gave 2, and this one gives 3.
  EXPECT_EQ(c->rev, 3u);
  EXPECT_TRUE(hub.ids("ids")->contains(7));
}

// The first write decides whether a key holds a value or an id set. Later writes of the other kind
// are ignored without an error, and value() on an id-set key gives null.
TEST(StateHub, KindsAreFixedAtCreation) {
  StateHub hub;
  const std::int64_t one[] = {1};
  ASSERT_TRUE(hub.patch_ids("set", one, {}, "main"));
  EXPECT_FALSE(hub.set("set", 5, "main"));
  ASSERT_TRUE(hub.set("value", 5, "main"));
  EXPECT_FALSE(hub.patch_ids("value", one, {}, "main"));
  EXPECT_EQ(hub.value("set"), nullptr);
  EXPECT_EQ(*hub.value("value"), json(5));
}

TEST(StateHub, NoticesCountUpAndPopupsAreForgotten) {
  StateHub hub;
  auto first = hub.post_notice("hello");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(dump_compact(to_ordered(*first[0].value)), R"({"level":"info","seq":1,"text":"hello"})");
  auto second = hub.post_notice("hello");
  ASSERT_EQ(second.size(), 1u);
  // The rising seq makes two notices with the same text different values, so the repeat is still
  // reported as a change.
  EXPECT_EQ((*second[0].value)["seq"], 2);

  hub.set("popup.a.doc", 1, "x");
  const std::int64_t one[] = {1};
  hub.patch_ids("popup.a.ids", one, {}, "x");
  // The prefix to forget ends with a dot: popup "a" owns "popup.a.doc" but not "popup.ab.doc".
  hub.set("popup.ab.doc", 1, "x");
  hub.forget_popup("a");
  EXPECT_EQ(hub.value("popup.a.doc"), nullptr);
  EXPECT_EQ(hub.ids("popup.a.ids"), nullptr);
  EXPECT_NE(hub.value("popup.ab.doc"), nullptr);
}

TEST(HubCommands, SetPatchAndSnapshot) {
  FakeApp app;
  EXPECT_EQ(app.call("shared_state_snapshot")->text, "{}");
  EXPECT_EQ(app.call("shared_state_set", {{"key", "sel"}, {"value", {{"b", 1}, {"a", 2}}}}, "tool")->text, "null");
  // The same object with its members reordered: the command still replies null, but no change goes
  // out, so the only one recorded keeps the origin "tool".
  EXPECT_EQ(app.call("shared_state_set", {{"key", "sel"}, {"value", {{"a", 2}, {"b", 1}}}})->text, "null");
  ASSERT_EQ(app.changes().size(), 1u);
  EXPECT_EQ(app.changes()[0]["origin"], "tool");

  EXPECT_EQ(app.call("shared_state_patch_ids", {{"key", "hidden.ids"}, {"add", {3, 1}}, {"remove", json::array()}})->text,
            "null");
  ASSERT_EQ(app.changes().size(), 2u);
  EXPECT_FALSE(app.changes()[1].contains("value"));

  // Writing an id-set key as a value, patching a value key and writing "native.edits" do nothing.
  app.call("shared_state_set", {{"key", "hidden.ids"}, {"value", 1}});
  app.call("shared_state_patch_ids", {{"key", "sel"}, {"add", {1}}, {"remove", json::array()}});
  app.call("shared_state_set", {{"key", "native.edits"}, {"value", 1}});
  app.call("shared_state_patch_ids", {{"key", "native.edits"}, {"add", {1}}, {"remove", json::array()}});
  EXPECT_EQ(app.changes().size(), 2u);

  auto snap = json::parse(app.call("shared_state_snapshot")->text);
  EXPECT_EQ(snap["hidden.ids"], json::parse(R"({"rev":1,"kind":"ids","value":[1,3]})"));
  EXPECT_EQ(snap["sel"]["kind"], "value");
  // The refused writes leave no entry at all, not even an empty one at revision 0.
  EXPECT_FALSE(snap.contains("native.edits"));
  // Null is a value like any other.
  app.call("shared_state_set", {{"key", "sel"}, {"value", nullptr}});
  EXPECT_EQ(app.changes().back()["value"], nullptr);
}

// set_shared emits only when the hub reports an effective change, so the second identical write
// stays silent.
TEST(SetShared, UnchangedLocaleEmitsNothing) {
  FakeApp app;
  set_shared(app, "locale", "de", "hub");
  set_shared(app, "locale", "de", "hub");
  EXPECT_EQ(app.changes().size(), 1u);
}

}  // namespace
}  // namespace ostrel::panel_state
