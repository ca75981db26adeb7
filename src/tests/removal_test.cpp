// Removal of one model: its record, its edits and its ids in every shared key; colour maps.

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "panel_state/commands.hpp"
#include "panel_state/removal.hpp"

namespace ostrel::panel_state {
namespace {

using testing::FakeApp;

// Three models: m0 ids 0..=100, m1 1,000,101..=1,000,201, m2 after.
struct Federation {
  FakeApp app;
  Federation() {
    for (std::int64_t max : {100, 100, 100}) {
      app.call("models_register", {{"path", "/m.ifc"}, {"name", "m"}, {"maxExpressId", max}, {"fileSizeMb", 1}});
    }
    app.events.clear();
  }
  // Stores the value as plain JSON through the same command route as the other calls, so a list of
  // ids set this way is not an id set. Use ids() below when a test needs the removal to edit a
  // set.
  void set(const std::string& key, json value) {
    app.call("shared_state_set", {{"key", key}, {"value", std::move(value)}});
  }
  // Adds through the patch command, which makes the key an id set. Its later changes then arrive
  // as a "remove" list rather than a whole "value".
  void ids(const std::string& key, std::vector<std::int64_t> add) {
    app.call("shared_state_patch_ids", {{"key", key}, {"add", add}, {"remove", json::array()}});
  }
  json snapshot() { return json::parse(app.call("shared_state_snapshot")->text); }
  // Clears the recorded events first, so the returned changes are those of this removal and not of
  // the setup before it. The reply text is "null" for an unknown id as well, so callers tell the
  // two apart by the changes.
  std::vector<json> remove(const std::string& id) {
    app.events.clear();
    auto reply = app.call("models_remove", {{"id", id}});
    EXPECT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->text, "null");
    return app.changes();
  }
};

// Keeps the order of the changes, so comparing the result with a list also checks the order of
// publication.
std::vector<std::string> keys_of(const std::vector<json>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c["key"]);
  return out;
}

TEST(ModelRemoval, UnknownIdChangesNothing) {
  Federation f;
  f.set("hidden.x", 1);
  const json before = f.snapshot();
  EXPECT_TRUE(f.remove("m9").empty());
  // Model ids are matched case-sensitively: "M0" does not name m0.
  EXPECT_TRUE(f.remove("M0").empty());
  EXPECT_EQ(f.snapshot(), before);
}

TEST(ModelRemoval, OtherRecordsKeepOrderOffsetAndIndex) {
  Federation f;
  auto changes = f.remove("m1");
  ASSERT_EQ(keys_of(changes), std::vector<std::string>{"models"});
  const json models = changes[0]["value"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["id"], "m0");
  EXPECT_EQ(models[1]["id"], "m2");
  // Offsets advance by the model's maximum id plus 1,000,001: 0 + 100 + 1,000,001 = 1,000,101 for
  // m1, and the same step again gives 2,000,202 for m2. Removing m1 must not shift it, because ids
  // already in use are built on it.
  EXPECT_EQ(models[1]["offset"], 2'000'202);
  // The index stays 2 although the record now sits at position 1 of the array.
  EXPECT_EQ(models[1]["modelIndex"], 2);
  // A later registration does not reuse the freed block.
  auto next = json::parse(f.app.call("models_register", {{"path", "p"}, {"name", "n"}, {"maxExpressId", 1},
                                                        {"fileSizeMb", 1}})->text);
  // Two records remain, so an id taken from their count would be m2 again and clash with the
  // surviving model.
  EXPECT_EQ(next["id"], "m3");
}

TEST(ModelRemoval, SharedKeysForgetTheKeyRange) {
  Federation f;  // m0 is the range 0..=100
  // 100 and 101 sit on either side of the upper bound, and 0 tests the lower one.
  f.ids("hidden.ids", {5, 50, 150, 0, 100, 101});
  f.ids("focus.ids", {200});
  f.set("transparent.ids", json::array({1, 2}));  // a JSON value where an id set is expected: left alone
  // Integers 1 and 100 go. 1.5 and "2" stay because they are not integer ids, and 400 lies outside
  // the range.
  f.set("filter.result", {{"ids", {1, 1.5, "2", 100, 400}}, {"label", "walls"}});
  // A group is dropped when the removal empties it, as with {1, 2}. A group without ids, or whose
  // list was empty beforehand, stays.
  f.set("filter.groups", json::array({json{{"ids", {1, 2}}, {"n", "gone"}}, json{{"ids", {3, 500}}},
                                       json{{"n", "no ids"}}, json{{"ids", json::array()}}, json{{"ids", {600}}}}));
  auto changes = f.remove("m0");
  // The order differs from the order the keys were set in above, and "models" comes last.
  // focus.ids and transparent.ids are absent because an unchanged key publishes nothing.
  EXPECT_EQ(keys_of(changes), (std::vector<std::string>{"filter.result", "hidden.ids", "filter.groups", "models"}));
  EXPECT_EQ(changes[0]["value"], (json{{"ids", {1.5, "2", 400}}, {"label", "walls"}}));
  EXPECT_EQ(changes[1]["remove"], (json{0, 5, 50, 100}));
  EXPECT_EQ(changes[2]["value"], json::array({json{{"ids", {500}}}, json{{"n", "no ids"}},
                                              json{{"ids", json::array()}}, json{{"ids", {600}}}}));
  const json snap = f.snapshot();
  EXPECT_EQ(snap["hidden.ids"]["value"], (json{101, 150}));
  EXPECT_EQ(snap["focus.ids"]["value"], (json{200}));
  EXPECT_EQ(snap["transparent.ids"]["value"], (json{1, 2}));
}

TEST(ModelRemoval, ClashOverlayGoesTogetherOnlyWhenItNamesTheModel) {
  {
    Federation f;
    // Id 7 is the one hit. The colour map names just 600, outside m0, yet it changes along with
    // the ghost list and the clip.
    f.set("clash.ghostExcept", json::array({500, 7}));
    f.set("clash.clip", {{"box", 1}});
    f.set("colors.clash", json::array({json::array({255, {600}})}));
    EXPECT_EQ(keys_of(f.remove("m0")), (std::vector<std::string>{"clash.ghostExcept", "clash.clip", "colors.clash",
                                                                   "models"}));
  }
  {
    Federation f;  // the hit comes from the colour map alone
    // The clip is already null, so clearing it is no change and publishes nothing.
    f.set("clash.clip", nullptr);
    f.set("colors.clash", json::array({json::array({-1, {5}}), json::array({16711680, {99}})}));
    EXPECT_EQ(keys_of(f.remove("m0")), (std::vector<std::string>{"colors.clash", "models"}));
  }
  {
    Federation f;  // ghost list and colours without ids of the model: all three stay
    f.set("clash.ghostExcept", json::array({500}));
    f.set("clash.clip", 1);
    // Id 5 is in range, but its entries have the colours 1.5 and -3, which are not valid, so they
    // do not count as naming the model.
    f.set("colors.clash", json::array({json::array({255, {600}}), json::array({1.5, {5}}), json::array({-3, {5}})}));
    EXPECT_EQ(keys_of(f.remove("m0")), std::vector<std::string>{"models"});
  }
}

TEST(ModelRemoval, SelectionRule) {
  struct Case {
    const char* name;
    json stored;
    json expected;  // null: no change
  };
  const json empty_four = {{"selectedId", nullptr}, {"multi", json::array()}, {"groupIds", json::array()},
                           {"selectedFileModelId", nullptr}};
  // Removing the selected file model clears the selection even for ids outside its range (500,
  // 600, 700), and adds a missing groupIds. Otherwise ids are filtered: {5, 7, 900} leaves one id,
  // which moves to selectedId, while {900, 901, 1} leaves two, which stay in multi. Non-integers
  // such as 1.5 and "x" are dropped, unlike in filter.result. Members outside the four, such as
  // frameSeq, pass through.
  const Case cases[] = {
      {"file model removed", {{"selectedFileModelId", "m0"}, {"selectedId", 500}, {"multi", {600, 700}}, {"frameSeq", 3}},
       {{"selectedFileModelId", nullptr}, {"selectedId", nullptr}, {"multi", json::array()},
        {"groupIds", json::array()}, {"frameSeq", 3}}},
      {"multi collapses to the remaining id", {{"selectedId", nullptr}, {"multi", {5, 7, 900}}, {"groupIds", json::array()},
        {"selectedFileModelId", nullptr}},
       {{"selectedId", 900}, {"multi", json::array()}, {"groupIds", json::array()}, {"selectedFileModelId", nullptr}}},
      {"fractional selected id", {{"selectedId", 1.5}, {"multi", json::array()}, {"groupIds", json::array()},
        {"selectedFileModelId", "m1"}},
       {{"selectedId", nullptr}, {"multi", json::array()}, {"groupIds", json::array()}, {"selectedFileModelId", "m1"}}},
      {"selected id and groups in range", {{"selectedId", 5}, {"multi", {900, 901, 1}}, {"groupIds", {1, 901, "x"}},
        {"selectedFileModelId", nullptr}, {"other", true}},
       {{"selectedId", nullptr}, {"multi", {900, 901}}, {"groupIds", {901}}, {"selectedFileModelId", nullptr},
        {"other", true}}},
      {"unrelated selection", {{"selectedId", 900}, {"multi", json::array()}, {"groupIds", json::array()},
        {"selectedFileModelId", nullptr}}, nullptr},
      {"null becomes the four members", nullptr, empty_four},
      {"a number is left alone", 7, nullptr},
      {"an array is left alone", json::array({1}), nullptr},
  };
  for (const auto& c : cases) {
    // A fresh federation for each case, since m0 can be removed just once.
    Federation f;
    f.set("selection", c.stored);
    auto changes = f.remove("m0");
    if (c.expected.is_null()) {
      EXPECT_EQ(keys_of(changes), std::vector<std::string>{"models"}) << c.name;
    } else {
      ASSERT_EQ(keys_of(changes), (std::vector<std::string>{"selection", "models"})) << c.name;
      EXPECT_EQ(changes[0]["value"], c.expected) << c.name;
    }
  }
}

TEST(ModelRemoval, EditLogForgetsTheEditRangeAndIsRepublished) {
  Federation f;
  f.app.state.with([](StateHub& hub) {
    // The edit range is wider than the shared-key range: removing m0 takes 1, 100 and 1,000,100,
    // but leaves 0 and 1,000,101, which is m1's offset.
    hub.edits.deleted = {0, 1, 100, 1'000'100, 1'000'101};
    hub.edits.undo.push_back({{1, 2}, nullptr, std::nullopt});        // all in range: dropped
    hub.edits.undo.push_back({{1, 1'000'101}, nullptr, std::nullopt});  // keeps one id
    hub.edits.request = native_edits::PendingDeletion{3, {1}};
  });
  // Without the key the document is not published.
  auto changes = f.remove("m2");
  EXPECT_EQ(keys_of(changes), std::vector<std::string>{"models"});
  // Web views cannot set the key; the hub publishes it.
  f.app.state.with([](StateHub& hub) { (void)hub.set("native.edits", hub.edits.document(), "hub"); });
  // remove() clears the events first, so the hub's own publication above is not among these
  // changes.
  changes = f.remove("m0");
  ASSERT_EQ(keys_of(changes), (std::vector<std::string>{"native.edits", "models"}));
  const json doc = changes[0]["value"];
  EXPECT_EQ(doc["deleted"], (json{0, 1'000'101}));
  // The first undo step lost both ids and is gone; the second survives with 1,000,101.
  EXPECT_EQ(doc["undoDepth"], 1);
  // The pending request named just id 1, so nothing of it is left.
  EXPECT_TRUE(doc["request"].is_null());
  EXPECT_EQ(doc["revision"], 2);
}

TEST(ColorMap, EntriesAndTheirColours) {
  // Skipped are negative and fractional colours, ids that are not a list, entries without ids and
  // non-array entries. Within a list, 1.5, "6" and 2^64 - 1, which exceeds a signed 64-bit id, are
  // passed over while -7 is kept.
  const json map = json::parse(R"([[16744448,[1,2]],[33554687,[3]],[-1,[4]],[1.5,[5]],[7,"x"],[9],"junk",
                                   [65280,[2,1.5,"6",18446744073709551615,-7]]])");
  const auto colors = colors_from(map);
  // Colours are the low 24 bits: 16744448 is 0xFF8000, or 255, 128, 0, and 33554687 is 0x20000FF,
  // whose upper bits are ignored. Id 2 appears twice and the later entry, 65280 (0x00FF00), wins.
  const std::map<std::int64_t, Rgb> expected = {
      {1, {255, 128, 0}}, {2, {0, 255, 0}}, {3, {0, 0, 255}}, {-7, {0, 255, 0}}};
  EXPECT_EQ(colors, expected);
  // Anything but an array gives an empty map rather than an error.
  for (const char* other : {"{}", "5", "null", "[]"}) EXPECT_TRUE(colors_from(json::parse(other)).empty()) << other;
}

}  // namespace
}  // namespace ostrel::panel_state
