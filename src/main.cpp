// ostrel_desktop: the entry point of the desktop program.

#include <cstdio>
#include <string>
#include <vector>

#include "korvo/core/process_heap.hpp"
#include "lib/panic.hpp"
#include "lib/startup.hpp"
#include "shell/run.hpp"
#include "updater/updater.hpp"

int main(int argc, char** argv) {
  korvo::core::process_heap::configure();
  // A start that follows an update carries a mark, turned into the restarted note here.
  ostrel::updater::take_restart_mark();
  try {
    const int code = ostrel::shell::run(argc, argv);
    // After an update replaced the program, the shell has shut down (its windows closed, the
    // single-instance name released): run the new program in this process.
    ostrel::updater::exec_pending_restart(std::vector<std::string>(argv, argv + argc));
    return code;
  } catch (...) {
    // A panic that ends the start on the main thread.
    const std::string text = ostrel::describe_current_exception();
    ostrel::report_panic(text);
    std::fprintf(stderr, "Ostrel Desktop stopped: %s\n", text.c_str());
    return 101;
  }
}
