/*
 * Builds the constant table that ties each command name to its execution kind and the handler that
 * answers it, and hands it out as one read-only view. The handlers live in the modules included
 * here, so a new command needs its module's header and one row; a misspelt handler stops the
 * build, while a misspelt name string compiles. The kind is chosen per row, not per module:
 * scan_close is Inline, yet scan_open and scan_next from the same module are Blocking. The array
 * takes its length from its rows, so no separate count has to be kept in step.
 */
#include "clash/clash.hpp"
#include "eula/eula.hpp"
#include "export_native/export_native.hpp"
#include "export_window/export_window.hpp"
#include "geometry_stream/commands.hpp"
#include "ifczip/commands.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "memory/memory.hpp"
#include "native_bcf/native_bcf.hpp"
#include "native_commands/native_commands.hpp"
#include "native_demesh/native_demesh.hpp"
#include "native_edits/commands.hpp"
#include "native_files/native_files.hpp"
#include "native_grids/native_grids.hpp"
#include "native_model/commands.hpp"
#include "native_panels/native_panels.hpp"
#include "native_query/commands.hpp"
#include "native_store/commands.hpp"
#include "panel_state/commands.hpp"
#include "panel_state/federation.hpp"
#include "panel_state/notices.hpp"
#include "panel_state/removal.hpp"
#include "save_file/commands.hpp"
#include "scan_native/commands.hpp"
#include "renderer_settings/commands.hpp"
#include "tables_window/tables_window.hpp"
#include "tool_window/tool_window.hpp"
#include "updater/updater.hpp"

namespace ostrel {

namespace {

// Every command of the IPC surface with its execution kind, grouped by the module that answers it.
// `not_built` rows are filled in as their modules land.
constexpr CommandEntry kCommands[] = {
    {"ping", ExecKind::Inline, lib::cmd_ping},
    {"desktop_main_viewer_enabled", ExecKind::Inline, lib::cmd_desktop_main_viewer_enabled},
    {"js_log", ExecKind::Inline, lib::cmd_js_log},
    {"eula_accept", ExecKind::Inline, eula::cmd_eula_accept},
    {"eula_decline", ExecKind::Inline, eula::cmd_eula_decline},
    {"shared_state_set", ExecKind::Inline, panel_state::cmd_shared_state_set},
    {"shared_state_patch_ids", ExecKind::Inline, panel_state::cmd_shared_state_patch_ids},
    {"shared_state_snapshot", ExecKind::Inline, panel_state::cmd_shared_state_snapshot},
    {"models_register", ExecKind::Inline, panel_state::cmd_models_register},
    {"models_clear", ExecKind::Inline, panel_state::cmd_models_clear},
    {"federation_read", ExecKind::Inline, panel_state::cmd_federation_read},
    {"layout_auto_open", ExecKind::Inline, panel_state::cmd_layout_auto_open},
    {"federation_write", ExecKind::Async, panel_state::cmd_federation_write},
    {"models_remove", ExecKind::Inline, panel_state::cmd_models_remove},
    {"apply_update", ExecKind::Inline, updater::cmd_apply_update},
    {"check_for_updates", ExecKind::Async, updater::cmd_check_for_updates},
    {"update_window_open", ExecKind::Async, updater::cmd_update_window_open},
    {"memory_status", ExecKind::Inline, memory::cmd_memory_status},
    {"native_labels_set", ExecKind::Inline, panel_state::cmd_native_labels_set},
    {"notice_post", ExecKind::Inline, panel_state::cmd_notice_post},
    {"ifc_file_size", ExecKind::Inline, ifczip::cmd_ifc_file_size},
    {"native_model_close", ExecKind::Inline, native_model::cmd_native_model_close},
    {"read_ifc_bytes", ExecKind::Async, native_files::cmd_read_ifc_bytes},
    {"read_ifc_chunk", ExecKind::Async, native_files::cmd_read_ifc_chunk},
    {"get_native_store", ExecKind::Async, native_store::cmd_get_native_store},
    {"native_attribute_strings", ExecKind::Async, native_query::cmd_native_attribute_strings},
    {"native_property_catalog", ExecKind::Async, native_query::cmd_native_property_catalog},
    {"native_property_rows", ExecKind::Async, native_query::cmd_native_property_rows},
    {"native_entity_closure", ExecKind::Async, native_model::cmd_native_entity_closure},
    {"native_entity_text", ExecKind::Async, native_model::cmd_native_entity_text},
    {"extract_ifczip", ExecKind::Blocking, ifczip::cmd_extract_ifczip},
    {"native_federation_edit", ExecKind::Blocking, native_files::cmd_native_federation_edit},
    {"native_detail_set", ExecKind::Blocking, native_files::cmd_native_detail_set},
    {"native_remove_model", ExecKind::Blocking, native_files::cmd_native_remove_model},
    {"native_open_paths", ExecKind::Blocking, native_files::cmd_native_open_paths},
    {"demesh_report_enabled", ExecKind::Inline, geometry_stream::cmd_demesh_report_enabled},
    {"native_context_meshes_add", ExecKind::Inline, geometry_stream::cmd_native_context_meshes_add},
    {"native_context_meshes_remove", ExecKind::Inline, geometry_stream::cmd_native_context_meshes_remove},
    {"get_native_geometry_cache_manifest", ExecKind::Inline, geometry_stream::cmd_get_native_geometry_cache_manifest},
    {"get_native_instanced_shard", ExecKind::Inline, geometry_stream::cmd_get_native_instanced_shard},
    {"set_native_detail", ExecKind::Inline, geometry_stream::cmd_set_native_detail},
    {"get_native_geometry_cache_stream_status", ExecKind::Inline, geometry_stream::cmd_get_native_geometry_cache_stream_status},
    {"get_native_geometry_cache_packed_shard", ExecKind::Async, geometry_stream::cmd_get_native_geometry_cache_packed_shard},
    {"get_geometry_streaming_from_path", ExecKind::Async, geometry_stream::cmd_get_geometry_streaming_from_path},
    {"get_geometry", ExecKind::Async, geometry_stream::cmd_get_geometry},
    {"native_demesh", ExecKind::Async, native_demesh::cmd_native_demesh},
    {"save_to_downloads_write", ExecKind::Inline, save_file::cmd_save_to_downloads_write},
    {"save_to_downloads_abort", ExecKind::Inline, save_file::cmd_save_to_downloads_abort},
    {"save_to_downloads", ExecKind::Async, save_file::cmd_save_to_downloads},
    {"save_to_downloads_begin", ExecKind::Async, save_file::cmd_save_to_downloads_begin},
    {"save_to_downloads_finish", ExecKind::Async, save_file::cmd_save_to_downloads_finish},
    {"export_glb_native", ExecKind::Async, export_native::cmd_export_glb_native},
    {"export_ifc_native", ExecKind::Async, export_native::cmd_export_ifc_native},
    {"export_ifc_merged_native", ExecKind::Async, export_native::cmd_export_ifc_merged_native},
    {"native_edit_session", ExecKind::Inline, native_edits::cmd_native_edit_session},
    {"native_edit_snapshot", ExecKind::Inline, native_edits::cmd_native_edit_snapshot},
    {"native_edit_undo", ExecKind::Inline, native_edits::cmd_native_edit_undo},
    {"native_edit_redo", ExecKind::Inline, native_edits::cmd_native_edit_redo},
    {"native_delete_cancel", ExecKind::Inline, native_edits::cmd_native_delete_cancel},
    {"native_delete_confirm", ExecKind::Inline, native_edits::cmd_native_delete_confirm},
    {"native_edit_apply", ExecKind::Async, native_edits::cmd_native_edit_apply},
    {"native_delete_request", ExecKind::Async, native_edits::cmd_native_delete_request},
    {"app_restart", ExecKind::Inline, renderer_settings::cmd_app_restart},
    {"native_detail_get", ExecKind::Inline, renderer_settings::cmd_native_detail_get},
    {"native_bcf_test_enabled", ExecKind::Inline, native_bcf::cmd_native_bcf_test_enabled},
    {"native_grids_set", ExecKind::Inline, native_grids::cmd_native_grids_set},
    {"native_grids_popup_anchor", ExecKind::Inline, tool_window::cmd_native_grids_popup_anchor},
    {"native_tool_popup_anchor", ExecKind::Inline, tool_window::cmd_native_tool_popup_anchor},
    {"native_surface_show", ExecKind::Inline, native_panels::cmd_native_surface_show},
    {"native_surface_close", ExecKind::Inline, native_panels::cmd_native_surface_close},
    {"native_surface_close_top", ExecKind::Inline, native_panels::cmd_native_surface_close_top},
    {"native_surface_fit", ExecKind::Inline, native_panels::cmd_native_surface_fit},
    {"native_surface_outside", ExecKind::Inline, native_panels::cmd_native_surface_outside},
    {"renderer_switch_to_native", ExecKind::Inline, renderer_settings::cmd_renderer_switch_to_native},
    {"renderer_mode_set", ExecKind::Inline, renderer_settings::cmd_renderer_mode_set},
    {"renderer_geometry_cache_set", ExecKind::Inline, renderer_settings::cmd_renderer_geometry_cache_set},
    {"renderer_color_presentation_set", ExecKind::Inline, renderer_settings::cmd_renderer_color_presentation_set},
    {"renderer_frame_limit_set", ExecKind::Inline, renderer_settings::cmd_renderer_frame_limit_set},
    {"renderer_graphics_preset_set", ExecKind::Inline, renderer_settings::cmd_renderer_graphics_preset_set},
    {"renderer_ao_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_ao_settings_set},
    {"renderer_shadow_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_shadow_settings_set},
    {"renderer_edge_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_edge_settings_set},
    {"renderer_quality_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_quality_settings_set},
    {"renderer_navigation_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_navigation_settings_set},
    {"renderer_sun_controls_set", ExecKind::Inline, renderer_settings::cmd_renderer_sun_controls_set},
    {"renderer_sun_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_sun_settings_set},
    {"renderer_architectural_profile_set", ExecKind::Inline, renderer_settings::cmd_renderer_architectural_profile_set},
    {"renderer_visual_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_visual_settings_set},
    {"renderer_settings_set", ExecKind::Inline, renderer_settings::cmd_renderer_settings_set},
    {"renderer_settings_get", ExecKind::Inline, renderer_settings::cmd_renderer_settings_get},
    {"native_bcf_document_set", ExecKind::Async, native_bcf::cmd_native_bcf_document_set},
    {"native_bcf_document_get", ExecKind::Async, native_bcf::cmd_native_bcf_document_get},
    {"native_popup_open", ExecKind::Async, tool_window::cmd_native_popup_open},
    {"native_popup_close", ExecKind::Async, tool_window::cmd_native_popup_close},
    {"native_popup_dispose", ExecKind::Async, tool_window::cmd_native_popup_dispose},
    {"native_grids_popup_toggle", ExecKind::Async, tool_window::cmd_native_grids_popup_toggle},
    {"native_tool_popup_toggle", ExecKind::Async, tool_window::cmd_native_tool_popup_toggle},
    {"native_tool_window_open", ExecKind::Async, tool_window::cmd_native_tool_window_open},
    {"native_tool_window_close", ExecKind::Async, tool_window::cmd_native_tool_window_close},
    {"native_tool_window_fit", ExecKind::Async, tool_window::cmd_native_tool_window_fit},
    {"export_window_open", ExecKind::Async, export_window::cmd_export_window_open},
    {"tables_window_open", ExecKind::Async, tables_window::cmd_tables_window_open},
    {"renderer_settings_open", ExecKind::Async, renderer_settings::cmd_renderer_settings_open},
    {"renderer_geometry_cache_clear", ExecKind::Async, renderer_settings::cmd_renderer_geometry_cache_clear},
    // Beyond the surface's 141: the grid axes of a model for the overlays, in IFC world metres.
    {"native_grid_axes", ExecKind::Blocking, native_grids::cmd_native_grid_axes},
    {"scan_close", ExecKind::Inline, scan_native::cmd_scan_close},
    {"scan_open", ExecKind::Blocking, scan_native::cmd_scan_open},
    {"scan_next", ExecKind::Blocking, scan_native::cmd_scan_next},
    {"native_clash_prepare", ExecKind::Inline, clash::cmd_native_clash_prepare},
    {"native_clash_bounds", ExecKind::Inline, clash::cmd_native_clash_bounds},
    {"native_clash_run_rule", ExecKind::Inline, clash::cmd_native_clash_run_rule},
    {"native_clash_release", ExecKind::Inline, clash::cmd_native_clash_release},
    {"native_clash_element_triangles", ExecKind::Inline, clash::cmd_native_clash_element_triangles},
    {"native_spike_camera_pose_get", ExecKind::Inline, native_commands::cmd_native_spike_camera_pose_get},
    {"native_spike_screenshot", ExecKind::Inline, native_commands::cmd_native_spike_screenshot},
    {"native_spike_raycast", ExecKind::Inline, native_commands::cmd_native_spike_raycast},
    {"native_spike_open_federation", ExecKind::Inline, native_commands::cmd_native_spike_open_federation},
    {"native_spike_model_visible", ExecKind::Inline, native_commands::cmd_native_spike_model_visible},
    {"native_spike_remove_model", ExecKind::Inline, native_commands::cmd_native_spike_remove_model},
    {"native_spike_add_ifc", ExecKind::Inline, native_commands::cmd_native_spike_add_ifc},
    {"native_spike_cull", ExecKind::Inline, native_commands::cmd_native_spike_cull},
    {"native_spike_clash_overlay", ExecKind::Inline, native_commands::cmd_native_spike_clash_overlay},
    {"native_spike_focus_pivot", ExecKind::Inline, native_commands::cmd_native_spike_focus_pivot},
    {"native_spike_frame_bounds", ExecKind::Inline, native_commands::cmd_native_spike_frame_bounds},
    {"native_spike_tool", ExecKind::Inline, native_commands::cmd_native_spike_tool},
    {"native_spike_clip_model", ExecKind::Inline, native_commands::cmd_native_spike_clip_model},
    {"native_spike_clip_box", ExecKind::Inline, native_commands::cmd_native_spike_clip_box},
    {"native_spike_clip_selection", ExecKind::Inline, native_commands::cmd_native_spike_clip_selection},
    {"native_spike_oriented_section", ExecKind::Inline, native_commands::cmd_native_spike_oriented_section},
    {"native_spike_section", ExecKind::Inline, native_commands::cmd_native_spike_section},
    {"native_spike_entities", ExecKind::Inline, native_commands::cmd_native_spike_entities},
    {"native_spike_open_ifc", ExecKind::Inline, native_commands::cmd_native_spike_open_ifc},
    {"native_spike_set_panel", ExecKind::Inline, native_commands::cmd_native_spike_set_panel},
    {"native_point_check", ExecKind::Inline, native_commands::cmd_native_point_check},
    {"native_load_cancel", ExecKind::Inline, native_commands::cmd_native_load_cancel},
    {"native_panel_width", ExecKind::Inline, native_commands::cmd_native_panel_width},
    {"native_spike_camera_pose_set", ExecKind::Async, native_commands::cmd_native_spike_camera_pose_set},
    {"native_bcf_apply", ExecKind::Async, native_commands::cmd_native_bcf_apply},
    {"native_bcf_capture", ExecKind::Async, native_commands::cmd_native_bcf_capture},
    {"native_element_geometry", ExecKind::Async, native_commands::cmd_native_element_geometry},
    {"native_ifcx_metadata", ExecKind::Async, native_commands::cmd_native_ifcx_metadata},
    {"native_glb_metadata", ExecKind::Async, native_commands::cmd_native_glb_metadata},
};

}  // namespace

// The array converts to a span that carries its address and its deduced row count, so nothing is
// copied and a caller sees an added row without a change here. kCommands is a namespace-scope
// constant with static storage, which keeps the returned view valid after the call; a table built
// as a local variable would leave it dangling. Rows stand in no alphabetical order ("ping" comes
// before "desktop_main_viewer_enabled"), so a search by name has to scan the rows or build its own
// index; a binary search on this span would miss entries. The const element type keeps callers
// from altering rows they share.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace ostrel
