// The native-renderer family: arguments decode as for any command, then one fixed refusal.

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "native_commands/native_commands.hpp"

namespace ostrel {
namespace {

using testing::FakeApp;

// Every call whose arguments decode must answer with exactly this text. It is compared as a whole
// string, so a new wording in the commands has to be repeated here.
constexpr std::string_view kDisabled = "native renderer is disabled";

// Reaching the refusal text proves that the payload decoded, because a payload that fails to
// decode answers with an "invalid args" text instead, as the last test shows. The rows therefore
// sit at the edge of what is accepted: 4294967295 is the largest u32, 18446744073709551615 the
// largest u64, and a null `pose` or an empty `path` still counts as present.
TEST(NativeCommands, EveryCommandRefusesAfterItsArgumentsDecode) {
  // An integer, a fraction and a negative number, so each must be accepted as an array element.
  // The length has to be three: the last test has 2 and 4 elements refused.
  const json p3 = {1, 2.5, -3};
  // Each command with a smallest payload that decodes.
  const std::pair<const char*, json> cases[] = {
      {"native_spike_camera_pose_set", {{"pose", nullptr}}},
      {"native_spike_camera_pose_get", json::object()},
      {"native_spike_screenshot", {{"path", "/tmp/x.png"}}},
      {"native_bcf_apply", {{"scene", {{"a", 1}}}}},
      {"native_bcf_capture", json::object()},
      {"native_element_geometry", {{"model", 4294967295u}}},
      {"native_spike_raycast", {{"x", 1}, {"y", 0.5}}},
      {"native_spike_open_federation", {{"path", ""}}},
      {"native_spike_model_visible", {{"model", 0}, {"visible", false}}},
      {"native_spike_remove_model", {{"model", 1}}},
      {"native_spike_add_ifc", {{"path", "a.ifc"}, {"model", nullptr}}},
      {"native_spike_cull", {{"minPx", 1e300}, {"frustum", true}}},
      {"native_spike_clash_overlay", {{"vertices", json::array()}}},
      {"native_spike_focus_pivot", json::object()},
      {"native_spike_frame_bounds", {{"min", p3}, {"max", p3}}},
      {"native_point_check", {{"range", 2}, {"cancel", false}}},
      {"native_load_cancel", {{"epoch", 18446744073709551615ull}}},
      {"native_spike_tool", {{"action", "orbit"}}},
      {"native_ifcx_metadata", {{"path", "a.ifcx"}, {"layers", {{{"id", "l"}, {"path", "p"}, {"name", "n"}, {"enabled", true}}, {"l2", "p2", "n2", false}}}}},
      {"native_glb_metadata", {{"path", "a.glb"}}},
      {"native_spike_clip_model", json::object()},
      {"native_spike_clip_box", {{"min", p3}, {"max", p3}}},
      {"native_spike_clip_selection", {{"margin", 0}, {"capture", true}}},
      {"native_spike_oriented_section", {{"normal", p3}, {"fraction", 0.5}, {"flip", false}, {"caps", true}}},
      {"native_spike_section", {{"action", "x"}}},
      {"native_spike_entities", {{"action", "color"}, {"ids", {1, 2}}, {"rgb", {255, 0, 7}}}},
      {"native_spike_open_ifc", {{"path", "a.ifc"}}},
      {"native_panel_width", {{"side", "left"}, {"width", 320.5}}},
      {"native_spike_set_panel", {{"side", "right"}, {"open", true}}},
  };
  // Pins the size of the table, so adding or dropping a row fails here until the number is changed
  // with it.
  EXPECT_EQ(std::size(cases), 29u);
  for (const auto& [command, payload] : cases) {
    // A new app for each row keeps the recorded events, requests and opened items of one command
    // from being blamed on the next.
    FakeApp app;
    auto reply = app.call(command, payload);
    // This has to stop the test, since the lines below dereference the optional reply.
    ASSERT_TRUE(reply.has_value()) << command;
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << command;
    EXPECT_EQ(reply->text, kDisabled) << command << ": " << reply->text;
    // A refusal must leave no trace: nothing emitted, requested or opened before the error is
    // returned.
    EXPECT_TRUE(app.events.empty() && app.requests.empty() && app.opened.empty()) << command;
  }
}

// With no key to look up, nothing in the payload can fail to decode. An unknown key and even a raw
// bytes payload still end in the refusal, whereas a bytes payload sent to a command with a key is
// an argument error.
TEST(NativeCommands, CommandsWithoutKeysRefuseWhateverIsSent) {
  for (const char* command : {"native_spike_camera_pose_get", "native_bcf_capture", "native_spike_clip_model"}) {
    FakeApp app;
    EXPECT_EQ(app.call(command, {{"junk", {1, 2}}})->text, kDisabled);
    EXPECT_EQ(app.call_raw(command, {1, 2, 3})->text, kDisabled);
  }
}

// Decoding stops at the first key that fails. In the second row both `x` (a string) and `y` (null)
// are unusable, yet the message speaks of `x` alone.
TEST(NativeCommands, TheFirstBadKeyIsReported) {
  struct Case {
    const char* command;
    json payload;
    const char* expected;
  };
  // Expected texts are complete, including the quoting: in these rows the `native_spike_` commands
  // appear in double quotes inside the backticks and the others appear bare. The numbers lie just
  // outside their type, such as 256 for u8 and 4294967296 for u32, one more than the value
  // accepted in the first test.
  const Case cases[] = {
      {"native_spike_raycast", {{"x", 1}},
       R"(invalid args `y` for command `"native_spike_raycast"`: command "native_spike_raycast" missing required key y)"},
      {"native_spike_raycast", {{"x", "1"}, {"y", nullptr}},
       R"(invalid args `x` for command `"native_spike_raycast"`: invalid type: string "1", expected f32)"},
      {"native_spike_camera_pose_set", json::object(),
       R"(invalid args `pose` for command `"native_spike_camera_pose_set"`: command "native_spike_camera_pose_set" )"
       "missing required key pose"},
      {"native_spike_frame_bounds", {{"min", {1, 2}}, {"max", {1, 2, 3}}},
       R"(invalid args `min` for command `"native_spike_frame_bounds"`: invalid length 2, expected an array of length 3)"},
      {"native_spike_clip_box", {{"min", {1, 2, 3}}, {"max", {1, 2, 3, 4}}},
       R"(invalid args `max` for command `"native_spike_clip_box"`: invalid length 4, expected fewer elements in array)"},
      {"native_spike_entities", {{"action", "c"}, {"ids", {1}}, {"rgb", {256, 0, 0}}},
       R"(invalid args `rgb` for command `"native_spike_entities"`: invalid value: integer `256`, expected u8)"},
      {"native_spike_section", {{"action", "x"}, {"axis", -1}},
       R"(invalid args `axis` for command `"native_spike_section"`: invalid value: integer `-1`, expected u8)"},
      {"native_element_geometry", {{"model", 4294967296ull}},
       "invalid args `model` for command `native_element_geometry`: invalid value: integer `4294967296`, expected u32"},
      {"native_load_cancel", {{"epoch", -1}},
       "invalid args `epoch` for command `native_load_cancel`: invalid value: integer `-1`, expected u64"},
      {"native_panel_width", {{"side", "left"}},
       "invalid args `width` for command `native_panel_width`: command native_panel_width missing required key width"},
      {"native_ifcx_metadata", {{"path", "a"}, {"layers", {{"a", "b", "c"}}}},
       "invalid args `layers` for command `native_ifcx_metadata`: invalid length 3, expected 4 elements"},
      {"native_spike_oriented_section", {{"normal", {0, 0, 1}}, {"point", "p"}},
       R"(invalid args `point` for command `"native_spike_oriented_section"`: invalid type: string "p", )"
       "expected an array of length 3"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto reply = app.call(c.command, c.payload);
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_EQ(reply->text, c.expected);
  }
  // A bytes payload has no keys at all, so the lookup of `action` fails with a text of its own,
  // different from the one for a missing key.
  FakeApp app;
  EXPECT_EQ(app.call_raw("native_spike_tool", {1})->text,
            R"(invalid args `action` for command `"native_spike_tool"`: command "native_spike_tool" expected a value )"
            "for key action but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace ostrel
