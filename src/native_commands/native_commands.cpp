/*
 * Refuses commands one by one, but only after decoding what each was called with, so a malformed
 * call gets its decoding error and a well-formed one gets the fixed text. OSTREL_DECODE returns
 * from the enclosing handler at the first argument that fails, which makes the order of its lines
 * the order in which errors are reported. The handlers share no state and depend on no earlier
 * call. The names and types in the decode lines are therefore the whole contract of a command
 * here.
 */
#include "native_commands/native_commands.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "panel_state/model_record.hpp"

namespace ostrel::detail {

// Lets the argument decoder build this record type for the layers list of
// cmd_native_ifcx_metadata. A specialisation has to be declared before the first use that would
// instantiate the template, so it stands ahead of the handlers.
template <>
struct ArgType<panel_state::IfcxLayer> {
  // Passes on the outcome of from_json as it is, value or error text.
  static std::expected<panel_state::IfcxLayer, std::string> from(const json& v) {
    return panel_state::IfcxLayer::from_json(v);
  }
};

}  // namespace ostrel::detail

namespace ostrel::native_commands {

namespace {

using Point = std::array<float, 3>;
using Colour = std::array<std::uint8_t, 3>;

// A string_view does not convert to std::string by itself, hence the explicit owned copy for the
// reply.
Reply disabled() { return Reply::fail(std::string(kRendererDisabled)); }

// Decodes each listed argument in order and stops at the first failure; the values are dropped.
#define OSTREL_DECODE(expr) \
  do {                                                        \
    auto decoded_ = (expr);                                   \
    if (!decoded_) return Reply::fail(decoded_.error());      \
  } while (false)

}  // namespace

// The pose is asked for as raw json, and nothing inside it is examined here: a pose with odd
// fields still ends in the refusal.
Reply cmd_native_spike_camera_pose_set(Call& call) {
  OSTREL_DECODE(call.args.required<json>("pose"));
  return disabled();
}

Reply cmd_native_spike_camera_pose_get(Call& /*call*/) { return disabled(); }

Reply cmd_native_spike_screenshot(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("path"));
  return disabled();
}

// As with the camera pose, the scene's contents are not looked into.
Reply cmd_native_bcf_apply(Call& call) {
  OSTREL_DECODE(call.args.required<json>("scene"));
  return disabled();
}

Reply cmd_native_bcf_capture(Call& /*call*/) { return disabled(); }

Reply cmd_native_element_geometry(Call& call) {
  OSTREL_DECODE(call.args.required<std::uint32_t>("model"));
  return disabled();
}

// With both coordinates missing, the caller hears about x, because its line comes first and
// returns.
Reply cmd_native_spike_raycast(Call& call) {
  OSTREL_DECODE(call.args.required<float>("x"));
  OSTREL_DECODE(call.args.required<float>("y"));
  return disabled();
}

Reply cmd_native_spike_open_federation(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("path"));
  return disabled();
}

Reply cmd_native_spike_model_visible(Call& call) {
  OSTREL_DECODE(call.args.required<std::uint32_t>("model"));
  OSTREL_DECODE(call.args.required<bool>("visible"));
  return disabled();
}

Reply cmd_native_spike_remove_model(Call& call) {
  OSTREL_DECODE(call.args.required<std::uint32_t>("model"));
  return disabled();
}

// A call without model goes on to the refusal, while one without path ends in a decoding error.
Reply cmd_native_spike_add_ifc(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("path"));
  OSTREL_DECODE(call.args.optional<std::uint32_t>("model"));
  return disabled();
}

Reply cmd_native_spike_cull(Call& call) {
  OSTREL_DECODE(call.args.required<float>("minPx"));
  OSTREL_DECODE(call.args.required<bool>("frustum"));
  return disabled();
}

Reply cmd_native_spike_clash_overlay(Call& call) {
  OSTREL_DECODE(call.args.required<std::vector<float>>("vertices"));
  return disabled();
}

// The single argument is optional, so an empty call gets the refusal and not a decoding error.
Reply cmd_native_spike_focus_pivot(Call& call) {
  OSTREL_DECODE(call.args.optional<Point>("point"));
  return disabled();
}

Reply cmd_native_spike_frame_bounds(Call& call) {
  OSTREL_DECODE(call.args.required<Point>("min"));
  OSTREL_DECODE(call.args.required<Point>("max"));
  return disabled();
}

Reply cmd_native_point_check(Call& call) {
  OSTREL_DECODE(call.args.required<float>("range"));
  OSTREL_DECODE(call.args.required<bool>("cancel"));
  return disabled();
}

Reply cmd_native_load_cancel(Call& call) {
  OSTREL_DECODE(call.args.required<std::uint64_t>("epoch"));
  return disabled();
}

Reply cmd_native_spike_tool(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("action"));
  return disabled();
}

// The layers are decoded through the ArgType specialisation at the top, so a malformed layer is
// reported even though no metadata is read.
Reply cmd_native_ifcx_metadata(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("path"));
  OSTREL_DECODE(call.args.optional<std::vector<panel_state::IfcxLayer>>("layers"));
  return disabled();
}

Reply cmd_native_glb_metadata(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("path"));
  return disabled();
}

Reply cmd_native_spike_clip_model(Call& /*call*/) { return disabled(); }

Reply cmd_native_spike_clip_box(Call& call) {
  OSTREL_DECODE(call.args.required<Point>("min"));
  OSTREL_DECODE(call.args.required<Point>("max"));
  return disabled();
}

Reply cmd_native_spike_clip_selection(Call& call) {
  OSTREL_DECODE(call.args.required<float>("margin"));
  OSTREL_DECODE(call.args.required<bool>("capture"));
  return disabled();
}

// Of the five arguments just point may be left out. A call lacking both normal and flip is
// answered for normal.
Reply cmd_native_spike_oriented_section(Call& call) {
  OSTREL_DECODE(call.args.required<Point>("normal"));
  OSTREL_DECODE(call.args.optional<Point>("point"));
  OSTREL_DECODE(call.args.required<float>("fraction"));
  OSTREL_DECODE(call.args.required<bool>("flip"));
  OSTREL_DECODE(call.args.required<bool>("caps"));
  return disabled();
}

// Just action is required; the other three are still decoded, so a wrong type in one of them is an
// error.
Reply cmd_native_spike_section(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("action"));
  OSTREL_DECODE(call.args.optional<std::uint8_t>("axis"));
  OSTREL_DECODE(call.args.optional<float>("fraction"));
  OSTREL_DECODE(call.args.optional<bool>("flip"));
  return disabled();
}

// The ids are decoded in full before rgb is looked at, so a bad id hides a bad colour.
Reply cmd_native_spike_entities(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("action"));
  OSTREL_DECODE(call.args.required<std::vector<std::uint32_t>>("ids"));
  OSTREL_DECODE(call.args.optional<Colour>("rgb"));
  OSTREL_DECODE(call.args.optional<std::uint32_t>("model"));
  return disabled();
}

Reply cmd_native_spike_open_ifc(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("path"));
  OSTREL_DECODE(call.args.optional<std::uint32_t>("model"));
  return disabled();
}

Reply cmd_native_panel_width(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("side"));
  OSTREL_DECODE(call.args.required<double>("width"));
  return disabled();
}

Reply cmd_native_spike_set_panel(Call& call) {
  OSTREL_DECODE(call.args.required<std::string>("side"));
  OSTREL_DECODE(call.args.required<bool>("open"));
  return disabled();
}

}  // namespace ostrel::native_commands
