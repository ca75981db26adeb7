#pragma once
// The IPC command dispatcher: the fixed table of the 141 command names with their execution
// kinds, argument decoding and replies.
//
// Adding a command: write `Reply cmd_<name>(Call&)` in its module (decode with OSTREL_ARG and
// call.args, run, return a Reply), declare it in the module's header, and put it in place of
// `not_built` in its row of lib/command_table.cpp. The row's execution kind is fixed.

#include <span>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/ipc.hpp"

namespace ostrel {

enum class ExecKind { Inline, Async, Blocking };

// What a handler gets: the application, the call (name, payload, headers, calling web view).
struct Call {
  AppHandle& app;
  const Invocation& inv;
  Args args;
};

using Handler = Reply (*)(Call&);

struct CommandEntry {
  std::string_view name;
  ExecKind kind;
  Handler handler;
};

// The table, in its fixed order.
[[nodiscard]] std::span<const CommandEntry> command_table();

// The table entry of a name (exact, case-sensitive), or nullptr.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

// Handles one call. False (and the call untouched) when the name is not in the table; the shell
// then rejects it with `not_found_text`. True otherwise: the reply goes through `inv.respond`,
// before return for inline commands, from a worker for the others.
bool dispatch(AppHandle& app, Invocation&& inv);

[[nodiscard]] std::string not_found_text(std::string_view name);

// Commands that read their JSON arguments from the payload's text themselves, since a generic
// parse of a large payload costs more than their own work (native_grids/overlay_text.hpp): the
// shell hands them the bytes, with the content type "application/json", instead of a parsed value.
[[nodiscard]] inline bool reads_own_arguments(std::string_view command) {
  return command == "native_grids_set" || command == "native_bcf_document_set";
}

// The reply of every command whose subsystem has not been built into this program yet.
Reply not_built(Call& call);

}  // namespace ostrel
