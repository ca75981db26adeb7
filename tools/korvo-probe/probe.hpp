#pragma once

#include <span>
#include <string_view>

namespace probe {

// A subcommand gets the arguments after its name and returns the process exit code. It prints one
// line of JSON to standard output; errors go to standard error.
using Command = int (*)(std::span<const std::string_view> args);

int cmd_types(std::span<const std::string_view> args);
int cmd_units(std::span<const std::string_view> args);
int cmd_scan(std::span<const std::string_view> args);
int cmd_decode(std::span<const std::string_view> args);
int cmd_version(std::span<const std::string_view> args);
int cmd_walk(std::span<const std::string_view> args);
int cmd_georef(std::span<const std::string_view> args);
int cmd_item(std::span<const std::string_view> args);
int cmd_product(std::span<const std::string_view> args);
int cmd_process(std::span<const std::string_view> args);
int cmd_curve(std::span<const std::string_view> args);
int cmd_placement(std::span<const std::string_view> args);
int cmd_store(std::span<const std::string_view> args);
int cmd_predicate(std::span<const std::string_view> args);
int cmd_glb(std::span<const std::string_view> args);
int cmd_ifc(std::span<const std::string_view> args);
int cmd_merge(std::span<const std::string_view> args);
int cmd_step_log(std::span<const std::string_view> args);
int cmd_arrange(std::span<const std::string_view> args);

#ifdef KORVO_PROBE_SHELL
int cmd_shell(std::span<const std::string_view> args);
int cmd_stream(std::span<const std::string_view> args);
int cmd_points(std::span<const std::string_view> args);
int cmd_edit(std::span<const std::string_view> args);
int cmd_clash(std::span<const std::string_view> args);
#endif

}  // namespace probe
