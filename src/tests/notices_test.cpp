// Notices and label overlays.

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "panel_state/notices.hpp"

namespace ostrel {
namespace {

using testing::FakeApp;

// Sends notice and label commands to a FakeApp and checks the reply together with the change
// events it caused. A notice replies null and emits one change under its key; accepted labels
// reply null and emit nothing; refused labels give an error text that is compared in full. The
// label loops create a new FakeApp per case so that events can't carry over, while the notice test
// keeps one app because the sequence number counts across posts.
TEST(Notices, PostSetsTheNoticeKeyAndEmitsOnce) {
  FakeApp app;
  for (const char* text : {"", "Export still running"}) {
    // Events accumulate in the app, so they are cleared to make the count below cover this post
    // alone.
    app.events.clear();
    auto reply = app.call("notice_post", {{"text", text}});
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->text, "null");
    auto changes = app.changes();
    ASSERT_EQ(changes.size(), 1u) << text;
    EXPECT_EQ(changes[0]["key"], "notice");
    EXPECT_EQ(changes[0]["value"]["text"], text);
    EXPECT_EQ(changes[0]["value"]["level"], "info");
  }
  // Native callers post the same way; each post is a new notice even with the same text.
  app.events.clear();
  panel_state::post_notice_text(app, "Export still running");
  ASSERT_EQ(app.changes().size(), 1u);
  // The loop posted twice through the command, so this native post is the third: both routes share
  // one counter.
  EXPECT_EQ(app.changes()[0]["value"]["seq"], 3);
  auto missing = app.call("notice_post", json::object());
  EXPECT_EQ(missing->text, "invalid args `text` for command `notice_post`: command notice_post missing required key text");
}

TEST(Labels, AcceptedFormsReplyNullAndChangeNothing) {
  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"id", i}, {"lines", {"L" + std::to_string(i)}}});
  // An item may be an [id, lines] pair or an object with its keys in any order. Ids reach down to
  // the i64 minimum, and unknown fields are ignored even when repeated.
  const char* texts[] = {
      R"({"items":[],"textColor":"#fff","backgroundColor":"#000","backgroundEnabled":true})",
      R"({"items":[[7,["a","b"]]],"textColor":"","backgroundColor":"","backgroundEnabled":false})",
      R"({"items":[{"lines":["a"],"id":-9223372036854775808,"extra":{"x":1,"x":2},"extra":0}],)"
      R"("textColor":"","backgroundColor":"","backgroundEnabled":false})",
  };
  for (const char* text : texts) {
    FakeApp app;
    // The raw text is passed on because a json object can't hold the repeated keys.
    auto reply = app.call_text("native_labels_set", text);
    ASSERT_TRUE(reply && reply->ok()) << text << ": " << reply->text;
    EXPECT_EQ(reply->text, "null");
    EXPECT_TRUE(app.events.empty());
  }
  FakeApp app;
  auto reply = app.call("native_labels_set", {{"items", hundred}, {"textColor", "#fff"}, {"backgroundColor", "#000"},
                                              {"backgroundEnabled", true}});
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_TRUE(app.events.empty());
}

TEST(Labels, RefusalsNameTheFirstFailingArgument) {
  // Closes the argument object after an items value, with the remaining arguments valid, so that
  // items is the one at fault.
  const std::string tail = R"(,"textColor":"a","backgroundColor":"b","backgroundEnabled":true})";
  struct Case {
    std::string text;
    const char* argument;
    const char* reason;
  };
  // Reading stops at the first failure. In the fourth case the first item lacks lines, so the
  // duplicate in the second goes unreported; with textColor 1, backgroundColor 2 and
  // backgroundEnabled 3, textColor is named.
  const Case cases[] = {
      {R"({"items":[{"id":1.5,"lines":[]}])" + tail, "items", "invalid type: floating point `1.5`, expected i64"},
      {R"({"items":[{"id":1,"lines":[3]}])" + tail, "items", "invalid type: integer `3`, expected a string"},
      {R"({"items":[{"id":1,"lines":[],"id":2}])" + tail, "items", "duplicate field `id`"},
      {R"({"items":[{"id":1},{"lines":[],"id":1,"lines":[]}])" + tail, "items", "missing field `lines`"},
      {R"({"items":[{"id":1,"lines":[]},{"lines":[],"id":1,"lines":[]}])" + tail, "items", "duplicate field `lines`"},
      {R"({"items":[{"lines":[]}])" + tail, "items", "missing field `id`"},
      {R"({"items":[[7]])" + tail, "items", "invalid length 1, expected struct LabelItem with 2 elements"},
      {R"({"items":[[7,[],0]])" + tail, "items", "invalid length 3, expected fewer elements in array"},
      {R"({"items":[7])" + tail, "items", "invalid type: integer `7`, expected struct LabelItem"},
      {R"({"items":{})" + tail, "items", "invalid type: map, expected a sequence"},
      {R"({"items":[],"textColor":1,"backgroundColor":2,"backgroundEnabled":3})", "textColor",
       "invalid type: integer `1`, expected a string"},
      {R"({"items":[],"textColor":"a","backgroundColor":"b"})", "backgroundEnabled",
       "command native_labels_set missing required key backgroundEnabled"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto reply = app.call_text("native_labels_set", c.text);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.text;
    EXPECT_EQ(reply->text,
              "invalid args `" + std::string(c.argument) + "` for command `native_labels_set`: " + c.reason);
  }
}

}  // namespace
}  // namespace ostrel
