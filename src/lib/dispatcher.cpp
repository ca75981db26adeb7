/*
 * Finds a command's table row by name and runs its handler, either on the calling thread or as a
 * task given to the application. Both ways go through run_handler, and the resulting Reply is
 * passed to the invocation's respond.
 */
#include "lib/dispatcher.hpp"

#include <memory>

#include "lib/panic.hpp"

namespace ostrel {

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : command_table()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Reply not_built(Call& call) {
  return Reply::fail("The command " + call.inv.command + " is not available in this build yet");
}

namespace {

// Call and Args hold references to inv, so it must outlive the handler.
Reply run_handler(AppHandle& app, const CommandEntry& entry, const Invocation& inv) {
  Call call{app, inv, Args(inv)};
  return guarded_reply(entry.name, [&] { return entry.handler(call); });
}

}  // namespace

bool dispatch(AppHandle& app, Invocation&& inv) {
  const CommandEntry* entry = find_command(inv.command);
  if (entry == nullptr) return false;
  if (entry->kind == ExecKind::Inline) {
    Reply reply = run_handler(app, *entry, inv);
    inv.respond(std::move(reply));
    return true;
  }
  // The task owns the call; it decodes, runs and replies on a worker.
  auto owned = std::make_shared<Invocation>(std::move(inv));
  // Copies of the task share one Invocation instead of duplicating its payload. app and entry are
  // not owned, so both must stay valid until the task has run.
  auto task = [&app, entry, owned] {
    Reply reply = run_handler(app, *entry, *owned);
    owned->respond(std::move(reply));
  };
  if (entry->kind == ExecKind::Async) {
    app.spawn(std::move(task));
  } else {
    app.spawn_blocking(std::move(task));
  }
  return true;
}

}  // namespace ostrel
