#pragma once
// Commands that address a native 3D renderer, native BCF capture and native metadata readers,
// none of which this program has. Each decodes its arguments like any command (so malformed calls
// still get their decoding error) and then refuses with one fixed text.

#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::native_commands {

inline constexpr std::string_view kRendererDisabled = "native renderer is disabled";

Reply cmd_native_spike_camera_pose_set(Call& call);
Reply cmd_native_spike_camera_pose_get(Call& call);
Reply cmd_native_spike_screenshot(Call& call);
Reply cmd_native_bcf_apply(Call& call);
Reply cmd_native_bcf_capture(Call& call);
Reply cmd_native_element_geometry(Call& call);
Reply cmd_native_spike_raycast(Call& call);
Reply cmd_native_spike_open_federation(Call& call);
Reply cmd_native_spike_model_visible(Call& call);
Reply cmd_native_spike_remove_model(Call& call);
Reply cmd_native_spike_add_ifc(Call& call);
Reply cmd_native_spike_cull(Call& call);
Reply cmd_native_spike_clash_overlay(Call& call);
Reply cmd_native_spike_focus_pivot(Call& call);
Reply cmd_native_spike_frame_bounds(Call& call);
Reply cmd_native_point_check(Call& call);
Reply cmd_native_load_cancel(Call& call);
Reply cmd_native_spike_tool(Call& call);
Reply cmd_native_ifcx_metadata(Call& call);
Reply cmd_native_glb_metadata(Call& call);
Reply cmd_native_spike_clip_model(Call& call);
Reply cmd_native_spike_clip_box(Call& call);
Reply cmd_native_spike_clip_selection(Call& call);
Reply cmd_native_spike_oriented_section(Call& call);
Reply cmd_native_spike_section(Call& call);
Reply cmd_native_spike_entities(Call& call);
Reply cmd_native_spike_open_ifc(Call& call);
Reply cmd_native_panel_width(Call& call);
Reply cmd_native_spike_set_panel(Call& call);

}  // namespace ostrel::native_commands
