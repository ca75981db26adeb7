#include "lib/dispatcher.hpp"

#include <memory>

#include "lib/panic.hpp"

namespace ostrel {

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Reply not_built(Call& call) {
  return Reply::fail("The command " + call.inv.command + " is not available in this build yet");
}

namespace {

Reply run_handler(AppHandle& app, const CommandSpec& spec, const Invocation& inv) {
  Call call{app, inv, Args(inv)};
  return guarded_reply(spec.name, [&] { return spec.handler(call); });
}

}  // namespace

bool dispatch(AppHandle& app, Invocation&& inv) {
  const CommandSpec* spec = find_command(inv.command);
  if (spec == nullptr) return false;
  if (spec->kind == ExecKind::Inline) {
    Reply reply = run_handler(app, *spec, inv);
    inv.respond(std::move(reply));
    return true;
  }
  // The task owns the call; it decodes, runs and replies on a worker.
  auto owned = std::make_shared<Invocation>(std::move(inv));
  auto task = [&app, spec, owned] {
    Reply reply = run_handler(app, *spec, *owned);
    owned->respond(std::move(reply));
  };
  if (spec->kind == ExecKind::Async) {
    app.spawn(std::move(task));
  } else {
    app.spawn_blocking(std::move(task));
  }
  return true;
}

}  // namespace ostrel
