// The command table, argument decoding and the dispatcher's own commands.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "fake_app.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"

namespace ostrel {
namespace {

using testing::FakeApp;

TEST(CommandTable, Holds141UniqueNamesWithTheirKinds) {
  std::set<std::string_view> names;
  std::map<ExecKind, int> kinds;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 4u);
    EXPECT_LE(spec.name.size(), 39u);
    ++kinds[spec.kind];
  }
  EXPECT_EQ(names.size(), 141u);
  EXPECT_EQ(kinds[ExecKind::Inline], 91);
  EXPECT_EQ(kinds[ExecKind::Async], 43);
  EXPECT_EQ(kinds[ExecKind::Blocking], 7);
}

TEST(CommandTable, KindsOfSampleCommands) {
  const std::pair<std::string_view, ExecKind> cases[] = {
      {"ping", ExecKind::Inline},
      {"js_log", ExecKind::Inline},
      {"shared_state_snapshot", ExecKind::Inline},
      {"federation_write", ExecKind::Async},
      {"check_for_updates", ExecKind::Async},
      {"get_native_store", ExecKind::Async},
      {"extract_ifczip", ExecKind::Blocking},
      {"native_open_paths", ExecKind::Blocking},
      {"scan_open", ExecKind::Blocking},
      {"scan_next", ExecKind::Blocking},
      {"scan_close", ExecKind::Inline},
      {"native_clash_element_triangles", ExecKind::Inline},
      {"get_native_geometry_cache_packed_shard", ExecKind::Async},
      {"native_glb_metadata", ExecKind::Async},
      {"native_panel_width", ExecKind::Inline},
      {"renderer_geometry_cache_clear", ExecKind::Async},
      {"save_to_downloads_write", ExecKind::Inline},
  };
  for (const auto& [name, kind] : cases) {
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, kind) << name;
  }
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  FakeApp app;
  for (const std::string& name : std::vector<std::string>{"Ping", "ping ", "", "PING", std::string(40, 'p'), "plugin:dialog|open"}) {
    EXPECT_FALSE(app.call(name).has_value()) << "[" << name << "]";
  }
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(Dispatcher, PingAndViewerFlag) {
  FakeApp app;
  auto ping = app.call("ping");
  ASSERT_TRUE(ping && ping->ok());
  EXPECT_EQ(json::parse(ping->text).get<std::string>().size(), 21u);
  auto flag = app.call_raw("desktop_main_viewer_enabled", {1, 2, 3});
  ASSERT_TRUE(flag && flag->ok());
  EXPECT_EQ(flag->text, "true");
}

TEST(Dispatcher, AsyncAndBlockingCommandsRunAsTasks) {
  FakeApp app;
  auto reply = app.call("federation_write", json::object());
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(app.spawned, 1);
  reply = app.call("extract_ifczip", json::object());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(app.spawned_blocking, 1);
}

struct ArgCase {
  const char* command;
  json payload;
  const char* expected;  // the whole rejection text
};

TEST(Dispatcher, ArgumentErrorsNameTheFirstBadKey) {
  const ArgCase cases[] = {
      {"js_log", json::object(),
       "invalid args `level` for command `js_log`: command js_log missing required key level"},
      {"js_log", {{"level", "info"}},
       "invalid args `msg` for command `js_log`: command js_log missing required key msg"},
      {"js_log", {{"level", nullptr}, {"msg", "x"}},
       "invalid args `level` for command `js_log`: invalid type: null, expected a string"},
      {"js_log", {{"level", 3}, {"msg", "x"}},
       "invalid args `level` for command `js_log`: invalid type: integer `3`, expected a string"},
      {"eula_accept", {{"associate", "yes"}},
       "invalid args `associate` for command `eula_accept`: invalid type: string \"yes\", expected a boolean"},
      {"eula_accept", {{"associate", true}, {"associateScans", 1}},
       "invalid args `associateScans` for command `eula_accept`: invalid type: integer `1`, expected a boolean"},
      {"models_register", {{"path", "a"}, {"name", "a"}, {"maxExpressId", 1.5}, {"fileSizeMb", 1}},
       "invalid args `maxExpressId` for command `models_register`: invalid type: floating point `1.5`, expected i64"},
      {"models_register", {{"path", "a"}, {"name", "a"}, {"maxExpressId", 18446744073709551615ull}, {"fileSizeMb", 1}},
       "invalid args `maxExpressId` for command `models_register`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"models_register", {{"path", "a"}, {"name", "a"}, {"maxExpressId", 1}, {"fileSizeMb", "1"}},
       "invalid args `fileSizeMb` for command `models_register`: invalid type: string \"1\", expected f64"},
      {"shared_state_patch_ids", {{"key", "k"}, {"add", {1, "2"}}, {"remove", json::array()}},
       "invalid args `add` for command `shared_state_patch_ids`: invalid type: string \"2\", expected i64"},
      {"shared_state_patch_ids", {{"key", "k"}, {"add", json::array()}},
       "invalid args `remove` for command `shared_state_patch_ids`: command shared_state_patch_ids missing required "
       "key remove"},
      {"shared_state_set", {{"value", 1}},
       "invalid args `key` for command `shared_state_set`: command shared_state_set missing required key key"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto reply = app.call(c.command, c.payload);
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.command;
    EXPECT_EQ(reply->text, c.expected);
    EXPECT_TRUE(app.events.empty()) << "a failed decode changed state";
  }
}

TEST(Dispatcher, RawBodyFailsAtTheFirstNamedArgument) {
  FakeApp app;
  auto reply = app.call_raw("js_log", {'h', 'i'});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text,
            "invalid args `level` for command `js_log`: command js_log expected a value for key level but the IPC "
            "call used a bytes payload");
}

TEST(ArgDecoding, UnsignedAndSignedRanges) {
  Invocation inv;
  inv.command = "c";
  inv.payload = json{{"big", 4294967296ull}, {"neg", -1}, {"ok", 4294967295ull}, {"min", INT64_MIN}};
  Args args(inv);
  EXPECT_FALSE(args.required<std::uint32_t>("big").has_value());
  EXPECT_FALSE(args.required<std::uint32_t>("neg").has_value());
  EXPECT_EQ(args.required<std::uint32_t>("ok").value(), 4294967295u);
  EXPECT_EQ(args.required<std::int64_t>("min").value(), INT64_MIN);
  EXPECT_FALSE(args.required<std::uint8_t>("neg").has_value());
  auto absent = args.optional<bool>("missing");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(ArgDecoding, ParseNotesRepeatedKeysAndKeepsTheLast) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> repeats;  // (object pointer, key)
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {{"", "a"}}},
      {R"({"a":{"x":1},"a":{"y":2}})", {{"", "a"}}},
      {R"({"items":[{"id":1},{"id":2,"lines":[],"id":3}]})", {{"/items/1", "id"}}},
      {R"([{"k":1},{"k":2}])", {}},
      {R"({"a/b":{"k":1,"k":2},"t~":[[{"z":0,"z":1}]]})", {{"/a~1b", "k"}, {"/t~0/0/0", "z"}}},
      {R"({"a":{"b":{"c":1,"c":{"d":1,"d":2}}}})", {{"/a/b", "c"}, {"/a/b/c", "d"}}},
      {R"({"":1,"":2})", {{"", ""}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_noting_repeats(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->value, json::parse(c.text)) << c.text;
    EXPECT_EQ(parsed->repeated.empty(), c.repeats.empty()) << c.text;
    for (const auto& [object, key] : c.repeats) EXPECT_TRUE(parsed->repeated.repeated(object, key)) << c.text;
    EXPECT_FALSE(parsed->repeated.repeated("", "zz")) << c.text;
  }
  for (const char* bad : {"", "{", R"({"a":1,})", "[1] 2", "{\"a\":\"\xff\"}", "nul"}) {
    EXPECT_FALSE(parse_noting_repeats(bad).has_value()) << bad;
  }
}

TEST(ArgDecoding, RepeatsBelowAPrefixAreReRooted) {
  auto parsed = parse_noting_repeats(R"({"args":{"x":{"k":1,"k":2}},"argsx":{"k":1,"k":2},"cmd":"c","cmd":"d"})");
  ASSERT_TRUE(parsed.has_value());
  const RepeatedKeys below = parsed->repeated.below("/args");
  EXPECT_TRUE(below.repeated("/x", "k"));
  EXPECT_FALSE(below.repeated("", "cmd"));
  EXPECT_FALSE(below.repeated("x", "k"));
  EXPECT_TRUE(parsed->repeated.below("/nothing").empty());
}

TEST(ArgDecoding, PlainArgumentsKeepTheLastOfARepeatedKey) {
  // Arguments taken as any JSON value, and plain typed ones, are unaffected by repeats.
  FakeApp app;
  auto reply = app.call_text("shared_state_set", R"({"key":"k","value":{"a":1,"a":2},"key":"v"})");
  ASSERT_TRUE(reply && reply->ok()) << reply->text;
  auto snapshot = json::parse(app.call("shared_state_snapshot")->text);
  EXPECT_EQ(snapshot["v"]["value"], (json{{"a", 2}}));
}

TEST(JsLog, EchoesOnlyWithAutoOpenAndRepliesNull) {
  FakeApp app;
  ::unsetenv("IFC_AUTO_OPEN");
  ::testing::internal::CaptureStdout();
  auto quiet = app.call("js_log", {{"level", "info"}, {"msg", "hello"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(quiet && quiet->ok());
  EXPECT_EQ(quiet->text, "null");

  ::setenv("IFC_AUTO_OPEN", "", 1);
  ::testing::internal::CaptureStdout();
  auto loud = app.call("js_log", {{"level", "info"}, {"msg", "hello"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[webview:info] hello\n");
  ::unsetenv("IFC_AUTO_OPEN");
  ASSERT_TRUE(loud && loud->ok());
}

TEST(NotBuilt, RepliesAnErrorNamingTheCommand) {
  // Any command whose module has not landed yet.
  const CommandSpec* pending = nullptr;
  for (const auto& spec : command_table()) {
    if (spec.handler == not_built && spec.kind == ExecKind::Inline) pending = &spec;
  }
  if (pending == nullptr) GTEST_SKIP() << "every command is built";
  FakeApp app;
  auto reply = app.call(std::string(pending->name));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, Reply::Kind::Error);
  EXPECT_EQ(reply->text, "The command " + std::string(pending->name) + " is not available in this build yet");
}

}  // namespace
}  // namespace ostrel
