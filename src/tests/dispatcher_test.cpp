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

// Pins the size of the table and the split between the kinds, so adding, removing or moving a
// command needs a change here and in the full list below.
TEST(CommandTable, Holds142UniqueNamesWithTheirKinds) {
  std::set<std::string_view> names;
  std::map<ExecKind, int> kinds;
  for (const auto& entry : command_table()) {
    // insert reports false for a name already in the set, so a duplicate is named in the failure.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 4u);
    EXPECT_LE(entry.name.size(), 39u);
    ++kinds[entry.kind];
  }
  // The surface's 141, and native_grid_axes of our own.
  EXPECT_EQ(names.size(), 142u);
  // The three kinds add up to the whole table: 91 + 43 + 8 = 142.
  EXPECT_EQ(kinds[ExecKind::Inline], 91);
  EXPECT_EQ(kinds[ExecKind::Async], 43);
  EXPECT_EQ(kinds[ExecKind::Blocking], 8);
}

// Compares the table with a written-out list, so a renamed command or a changed kind shows up by
// name, where the totals above could still agree.
TEST(CommandTable, EveryNameWithItsKind) {
  constexpr ExecKind I = ExecKind::Inline, A = ExecKind::Async, B = ExecKind::Blocking;
  // The whole surface, family by family, as the web application relies on it.
  const std::pair<std::string_view, ExecKind> expected[] = {
      {"ping", I}, {"desktop_main_viewer_enabled", I}, {"js_log", I}, {"eula_accept", I}, {"eula_decline", I},
      {"shared_state_set", I}, {"shared_state_patch_ids", I}, {"shared_state_snapshot", I}, {"models_register", I},
      {"models_clear", I}, {"federation_read", I}, {"layout_auto_open", I}, {"federation_write", A},
      {"models_remove", I}, {"apply_update", I}, {"check_for_updates", A}, {"update_window_open", A},
      {"memory_status", I}, {"native_labels_set", I}, {"notice_post", I}, {"ifc_file_size", I},
      {"native_model_close", I}, {"read_ifc_bytes", A}, {"read_ifc_chunk", A}, {"get_native_store", A},
      {"native_attribute_strings", A}, {"native_property_catalog", A}, {"native_property_rows", A},
      {"native_entity_closure", A}, {"native_entity_text", A}, {"extract_ifczip", B},
      {"native_federation_edit", B}, {"native_detail_set", B}, {"native_remove_model", B},
      {"native_open_paths", B}, {"demesh_report_enabled", I}, {"native_context_meshes_add", I},
      {"native_context_meshes_remove", I}, {"get_native_geometry_cache_manifest", I},
      {"get_native_instanced_shard", I}, {"set_native_detail", I}, {"get_native_geometry_cache_stream_status", I},
      {"get_native_geometry_cache_packed_shard", A}, {"get_geometry_streaming_from_path", A}, {"get_geometry", A},
      {"native_demesh", A}, {"save_to_downloads_write", I}, {"save_to_downloads_abort", I},
      {"save_to_downloads", A}, {"save_to_downloads_begin", A}, {"save_to_downloads_finish", A},
      {"export_glb_native", A}, {"export_ifc_native", A}, {"export_ifc_merged_native", A},
      {"native_edit_session", I}, {"native_edit_snapshot", I}, {"native_edit_undo", I}, {"native_edit_redo", I},
      {"native_delete_cancel", I}, {"native_delete_confirm", I}, {"native_edit_apply", A},
      {"native_delete_request", A}, {"app_restart", I}, {"native_detail_get", I}, {"native_bcf_test_enabled", I},
      {"native_grids_set", I}, {"native_grids_popup_anchor", I}, {"native_tool_popup_anchor", I},
      {"native_surface_show", I}, {"native_surface_close", I}, {"native_surface_close_top", I},
      {"native_surface_fit", I}, {"native_surface_outside", I}, {"renderer_switch_to_native", I},
      {"renderer_mode_set", I}, {"renderer_geometry_cache_set", I}, {"renderer_color_presentation_set", I},
      {"renderer_frame_limit_set", I}, {"renderer_graphics_preset_set", I}, {"renderer_ao_settings_set", I},
      {"renderer_shadow_settings_set", I}, {"renderer_edge_settings_set", I}, {"renderer_quality_settings_set", I},
      {"renderer_navigation_settings_set", I}, {"renderer_sun_controls_set", I}, {"renderer_sun_settings_set", I},
      {"renderer_architectural_profile_set", I}, {"renderer_visual_settings_set", I}, {"renderer_settings_set", I},
      {"renderer_settings_get", I}, {"native_bcf_document_set", A}, {"native_bcf_document_get", A},
      {"native_popup_open", A}, {"native_popup_close", A}, {"native_popup_dispose", A},
      {"native_grids_popup_toggle", A}, {"native_tool_popup_toggle", A}, {"native_tool_window_open", A},
      {"native_tool_window_close", A}, {"native_tool_window_fit", A}, {"export_window_open", A},
      {"tables_window_open", A}, {"renderer_settings_open", A}, {"renderer_geometry_cache_clear", A},
      {"scan_close", I}, {"scan_open", B}, {"scan_next", B}, {"native_clash_prepare", I},
      {"native_clash_bounds", I}, {"native_clash_run_rule", I}, {"native_clash_release", I},
      {"native_clash_element_triangles", I}, {"native_spike_camera_pose_get", I}, {"native_spike_screenshot", I},
      {"native_spike_raycast", I}, {"native_spike_open_federation", I}, {"native_spike_model_visible", I},
      {"native_spike_remove_model", I}, {"native_spike_add_ifc", I}, {"native_spike_cull", I},
      {"native_spike_clash_overlay", I}, {"native_spike_focus_pivot", I}, {"native_spike_frame_bounds", I},
      {"native_spike_tool", I}, {"native_spike_clip_model", I}, {"native_spike_clip_box", I},
      {"native_spike_clip_selection", I}, {"native_spike_oriented_section", I}, {"native_spike_section", I},
      {"native_spike_entities", I}, {"native_spike_open_ifc", I}, {"native_spike_set_panel", I},
      {"native_point_check", I}, {"native_load_cancel", I}, {"native_panel_width", I},
      {"native_spike_camera_pose_set", A}, {"native_bcf_apply", A}, {"native_bcf_capture", A},
      {"native_element_geometry", A}, {"native_ifcx_metadata", A}, {"native_glb_metadata", A},
      // Ours, beyond the surface the web application was written against.
      {"native_grid_axes", B},
  };
  // Both sides must have 142 names. As long as the list repeats none, finding each of its names in
  // the table also proves that the table holds no others.
  ASSERT_EQ(std::size(expected), 142u);
  std::map<std::string_view, ExecKind> table;
  // emplace keeps the first entry of a repeated name, so a duplicate would leave the map short of
  // 142.
  for (const auto& entry : command_table()) table.emplace(entry.name, entry.kind);
  EXPECT_EQ(table.size(), 142u);
  for (const auto& [name, kind] : expected) {
    auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->second, kind) << name;
  }
}

// Goes through find_command, the lookup by name, where the tests above walk the table directly.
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
    const CommandEntry* entry = find_command(name);
    // Must stop here on a null pointer, since the next check reads through it.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, kind) << name;
  }
}

// Names match exactly, with no folding of case and no trimming. An unknown name gives no reply at
// all instead of an error reply, so the caller can tell the two apart. The 40-letter name is one
// longer than the longest allowed in the table.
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
  // The reply text is JSON, so the string is decoded first; its raw text would also count the
  // quotes.
  EXPECT_EQ(json::parse(ping->text).get<std::string>().size(), 21u);
  // A command without named arguments accepts a raw byte body, because there is no key to look for
  // in it.
  auto flag = app.call_raw("desktop_main_viewer_enabled", {1, 2, 3});
  ASSERT_TRUE(flag && flag->ok());
  EXPECT_EQ(flag->text, "true");
}

// The fake application counts the two ways of starting a task separately, so a command sent the
// wrong way shows in the counters.
TEST(Dispatcher, AsyncAndBlockingCommandsRunAsTasks) {
  FakeApp app;
  auto reply = app.call("federation_write", json::object());
  ASSERT_TRUE(reply.has_value());
  // The empty object lacks the arguments, yet the command was still started as a task, as the
  // count of 1 shows: the failure comes back through the task like any other reply.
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

// Arguments are decoded in a fixed order and the first failure ends it, so an empty object for
// js_log names `level` and says nothing of `msg`. The whole text is compared, since the wording is
// part of what callers see.
TEST(Dispatcher, ArgumentErrorsNameTheFirstBadKey) {
  // A wrong kind of value is an "invalid type", while a number of the right kind but out of range
  // is an "invalid value": 1.5 is the first for an i64, 18446744073709551615 the second. A bad
  // item in an array is reported under the key of the array, as with "2" in `add`.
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
    // A new application for each case, so its event list starts empty and shows only what this
    // call did.
    FakeApp app;
    auto reply = app.call(c.command, c.payload);
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.command;
    EXPECT_EQ(reply->text, c.expected);
    // Holds commands to decoding all their arguments before they act. In models_register a bad
    // fourth argument must not leave the model half registered.
    EXPECT_TRUE(app.events.empty()) << "a failed decode changed state";
  }
}

// Bytes have no keys, so the first argument the command asks for is the one that fails, with a
// text that differs from that of a missing key.
TEST(Dispatcher, RawBodyFailsAtTheFirstNamedArgument) {
  FakeApp app;
  auto reply = app.call_raw("js_log", {'h', 'i'});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text,
            "invalid args `level` for command `js_log`: command js_log expected a value for key level but the IPC "
            "call used a bytes payload");
}

// Values outside the target type are refused and not cut down: 4294967295 is the largest that fits
// 32 unsigned bits, 4294967296 is one too many, and -1 fits no unsigned type.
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
  // Two layers: the outer result says that decoding succeeded, the inner optional that the key was
  // absent. A missing optional argument is therefore not an error.
  auto absent = args.optional<bool>("missing");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// A repeat is noted for the object it occurs in, so the same key in two sibling objects is none.
// Where a repeated key holds objects, the last one replaces the earlier one whole and the two are
// not merged.
TEST(ArgDecoding, ParseNotesRepeatedKeysAndKeepsTheLast) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> repeats;  // (object pointer, key)
  };
  // The object is named by a JSON pointer, in which a slash within a key is written ~1 and a tilde
  // ~0: the key a/b becomes /a~1b.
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
    // Taking notes must not change the result: the value has to equal that of a plain parse, which
    // also keeps the last of a repeated key.
    EXPECT_EQ(parsed->value, json::parse(c.text)) << c.text;
    EXPECT_EQ(parsed->repeated.empty(), c.repeats.empty()) << c.text;
    for (const auto& [object, key] : c.repeats) {
      // The question is put with the object itself, not its path, so the pointer is first resolved
      // in the parsed value.
      EXPECT_TRUE(parsed->repeated.repeated(parsed->value.at(json::json_pointer(object)), key)) << c.text;
    }
    EXPECT_FALSE(parsed->repeated.repeated(parsed->value, "zz")) << c.text;
  }
  // Refused inputs include a cut-off object, a trailing comma, text after the value, a byte that
  // is not valid UTF-8 and a broken literal.
  for (const char* bad : {"", "{", R"({"a":1,})", "[1] 2", "{\"a\":\"\xff\"}", "nul"}) {
    EXPECT_FALSE(parse_noting_repeats(bad).has_value()) << bad;
  }
}

// The outer message and one inner object each repeat a key. After the move every note must still
// answer for its own object only.
TEST(ArgDecoding, NotesFollowAnObjectThatMoves) {
  auto parsed = parse_noting_repeats(R"({"args":{"x":{"k":1,"k":2},"y":{"k":1}},"cmd":"c","cmd":"d"})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->repeated.repeated(parsed->value, "cmd"));
  // The channel moves the arguments out of the message; their notes stay theirs.
  json args = std::move(parsed->value["args"]);
  EXPECT_TRUE(parsed->repeated.repeated(args["x"], "k"));
  EXPECT_FALSE(parsed->repeated.repeated(args["y"], "k"));
  // The repeat of `cmd` belongs to the outer message, so it must not show up for the arguments
  // taken out of it.
  EXPECT_FALSE(parsed->repeated.repeated(args, "cmd"));
  // A value that is not an object has no keys, and the answer is false instead of an error.
  EXPECT_FALSE(parsed->repeated.repeated(json(1), "k"));
}

TEST(ArgDecoding, ManyRepeatsDeepDownStayCheap) {
  // Each of 20,000 nested objects repeats a key, and one object repeats 20,000 keys: the notes
  // grow with the input, not with its square.
  std::string text;
  // Each round opens one more object inside the `b` of the previous one; the matching braces are
  // added after the flat object.
  for (int i = 0; i < 20000; ++i) text += R"({"a":1,"a":2,"b":)";
  text += "{";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\":0,\"k" + std::to_string(i) + "\":1,";
  // `z` takes up the trailing comma of the loop above and is the one key of this object that is
  // not repeated.
  text += "\"z\":0}";
  for (int i = 0; i < 20000; ++i) text += "}";
  auto parsed = parse_noting_repeats(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->repeated.repeated(parsed->value, "a"));
  const json* deepest = &parsed->value;
  // Goes down by pointer, without copying a subtree at each of the 20,000 steps, and ends at the
  // flat object.
  for (int i = 0; i < 20000; ++i) deepest = &(*deepest)["b"];
  EXPECT_TRUE(parsed->repeated.repeated(*deepest, "k19999"));
  EXPECT_FALSE(parsed->repeated.repeated(*deepest, "z"));
}

TEST(ArgDecoding, PlainArgumentsKeepTheLastOfARepeatedKey) {
  // Arguments taken as any JSON value, and plain typed ones, are unaffected by repeats.
  FakeApp app;
  // Sent as text because a json value built here could not hold the same key twice. The later
  // `key` wins, so the value is stored under v and not under k.
  auto reply = app.call_text("shared_state_set", R"({"key":"k","value":{"a":1,"a":2},"key":"v"})");
  ASSERT_TRUE(reply && reply->ok()) << reply->text;
  auto snapshot = json::parse(app.call("shared_state_snapshot")->text);
  EXPECT_EQ(snapshot["v"]["value"], (json{{"a", 2}}));
}

// The variable is read at the time of each call, so one application gives both behaviours in turn.
// The reply is the same either way.
TEST(JsLog, EchoesOnlyWithAutoOpenAndRepliesNull) {
  FakeApp app;
  ::unsetenv("IFC_AUTO_OPEN");
  ::testing::internal::CaptureStdout();
  auto quiet = app.call("js_log", {{"level", "info"}, {"msg", "hello"}});
  // Fetching the output also ends the capture, so it comes before the ASSERT. An early return
  // would otherwise leave standard output redirected for the tests that follow.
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

// Looks for a command whose handler is still the shared placeholder and checks that it answers
// with an error naming itself. The test picks its own example, so it needs no change as commands
// are built.
TEST(NotBuilt, RepliesAnErrorNamingTheCommand) {
  // Any command whose module has not landed yet.
  const CommandEntry* pending = nullptr;
  for (const auto& entry : command_table()) {
    // The loop does not stop at a hit, so the last matching inline command is the one tested.
    if (entry.handler == not_built && entry.kind == ExecKind::Inline) pending = &entry;
  }
  // With no placeholder left there is nothing to call, and the test is reported as skipped instead
  // of passed.
  if (pending == nullptr) GTEST_SKIP() << "every command is built";
  FakeApp app;
  auto reply = app.call(std::string(pending->name));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, Reply::Kind::Error);
  EXPECT_EQ(reply->text, "The command " + std::string(pending->name) + " is not available in this build yet");
}

}  // namespace
}  // namespace ostrel
