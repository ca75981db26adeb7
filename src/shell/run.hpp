#pragma once
// `run`: assembles the shell in its fixed order, builds the application context on a thread with
// an 8 MiB stack, creates the main window when the loop is ready, runs the setup step and the
// event loop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

class Shell;

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct RunHooks {
  // Each start-up step's name, in order.
  std::function<void(std::string_view)> trace;
  // Called on the main thread once setup has run (tests drive the windows from here).
  std::function<void(Shell&)> after_setup;
  // Called where a callback of the event loop could fail ("setup", "scheme"); tests throw here.
  std::function<void(std::string_view where)> fault;
};

// Runs the program; returns the process exit code. `run` in the start-up order of the program.
int run(int argc, char** argv);
int run_with(std::vector<std::string> args, const RunHooks& hooks);

}  // namespace ostrel::shell
