// The scan commands through the dispatcher: argument decoding, replies and the session's life.
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "scan_fixtures.hpp"
#include "scan_native/chunk_reader.hpp"

namespace ostrel {
namespace {

using testing::FakeApp;

// Traces one session from open to close. With stride 2 the records 0 and 2 of three are kept, so
// the count is 2, and originOffset is subtracted from the coordinates: (1, 0, 0) arrives as (0, 0,
// 0) and (0, 0, 1) as (-1, 0, 1).
TEST(ScanCommands, OpenPullClose) {
  testing::ScanDir dir;
  testing::LasFixture s;
  s.format = 2;
  s.max = {1, 1, 1};
  s.points = {{100, 0, 0, 5, 2, 255, 0, 0}, {0, 100, 0, 6, 3, 0, 255, 0}, {0, 0, 100, 7, 4, 0, 0, 255}};
  const std::string path = dir.write("a.las", testing::las_bytes(s));
  FakeApp app;
  auto open = app.call("scan_open", {{"path", path}, {"format", "las"}, {"stride", 2}, {"originOffset", {1, 0, 0}}});
  ASSERT_TRUE(open && open->ok()) << (open ? open->text : "no reply");
  const json info = json::parse(open->text);
  // Looks at the raw text because parsing would hide the key order: the reply has to start with
  // the session key.
  EXPECT_EQ(open->text.rfind("{\"session\":", 0), 0u);
  EXPECT_EQ(info["totalPointCount"], 2);
  EXPECT_EQ(info["bboxMin"], json({-1.0, 0.0, 0.0}));
  // The header maximum (1, 1, 1) less the offset. Y stays 1 although neither kept point has a y
  // above 0, so the stride does not narrow these bounds.
  EXPECT_EQ(info["bboxMax"], json({0.0, 1.0, 1.0}));
  EXPECT_EQ(info["hasColor"], true);
  const auto id = info["session"].get<std::uint32_t>();
  EXPECT_EQ(app.spawned_blocking, 1);

  auto next = app.call("scan_next", {{"session", id}, {"maxPoints", 10}});
  ASSERT_TRUE(next && next->ok());
  ASSERT_EQ(next->kind, Reply::Kind::Bytes);
  auto chunk = scan_native::read_chunk(next->bytes);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->positions, (std::vector<float>{0, 0, 0, -1, 0, 1}));
  EXPECT_EQ(*chunk->intensity, (std::vector<std::uint16_t>{5, 7}));
  // Pulling past the last point is a success with an empty byte reply, which is how a caller
  // learns that the scan has ended.
  auto end = app.call("scan_next", {{"session", id}, {"maxPoints", 10}});
  ASSERT_TRUE(end && end->ok());
  EXPECT_EQ(end->kind, Reply::Kind::Bytes);
  EXPECT_TRUE(end->bytes.empty());

  auto close = app.call("scan_close", {{"session", id}});
  ASSERT_TRUE(close && close->ok());
  EXPECT_EQ(close->text, "null");
  // Closing forgets the id, so a further pull gets a text error instead of the empty reply seen at
  // the end of the data.
  auto after = app.call("scan_next", {{"session", id}, {"maxPoints", 10}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "scan: no open session " + std::to_string(id));
  // Closing an id that was not opened also succeeds, so a caller may close without tracking
  // whether the session still exists.
  EXPECT_TRUE(app.call("scan_close", {{"session", 999999}})->ok());
  EXPECT_TRUE(testing::wait_for_decoders());
}

TEST(ScanCommands, ArgumentErrors) {
  FakeApp app;
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"scan_open", {{"path", "/x.las"}, {"format", "LAS"}},
       "invalid args `format` for command `scan_open`: unknown variant `LAS`, expected one of `las`, `laz`, `e57`, "
       "`pts`, `xyz`, `ply`, `pcd`"},
      {"scan_open", {{"path", "/x.las"}, {"format", "las"}, {"originOffset", {1, 2}}},
       "invalid args `originOffset` for command `scan_open`: invalid length 2, expected an array of length 3"},
      {"scan_open", {{"path", "/x.las"}, {"format", 3}},
       "invalid args `format` for command `scan_open`: invalid type: integer `3`, expected enum ScanFormat"},
      {"scan_open", {{"format", "las"}}, "invalid args `path` for command `scan_open`: command scan_open missing required key path"},
      {"scan_next", {{"session", 1}}, "invalid args `maxPoints` for command `scan_next`: command scan_next missing required key maxPoints"},
      {"scan_next", {{"session", -1}, {"maxPoints", 1}},
       "invalid args `session` for command `scan_next`: invalid value: integer `-1`, expected u32"},
      {"scan_next", {{"session", 42}, {"maxPoints", 1}}, "scan: no open session 42"},
  };
  // A rejected call still yields a reply: the optional is set, ok() is false and the text is
  // compared in full, so a change of wording in the dispatcher breaks this test.
  for (const Case& c : cases) {
    auto r = app.call(c.command, c.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok());
    EXPECT_EQ(r->text, c.error);
  }
  // A format may also come as an object with one key.
  testing::ScanDir dir;
  // Unlike the paths in the table, this file has to exist, because here the open must succeed.
  const std::string path = dir.write("p.xyz", "1 2 3\n");
  auto obj = app.call("scan_open", {{"path", path}, {"format", {{"xyz", nullptr}}}});
  ASSERT_TRUE(obj && obj->ok()) << obj->text;
  EXPECT_EQ(json::parse(obj->text)["totalPointCount"], 1);
  app.call("scan_close", {{"session", json::parse(obj->text)["session"]}});
}

}  // namespace
}  // namespace ostrel
