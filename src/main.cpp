// ostrel_desktop: the entry point of the desktop program.

#include <cstdio>

#include "lib/panic.hpp"
#include "lib/startup.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  // The updater's start-up hooks run here once the updater lands; its restarted hook calls
  // ostrel::lib::note_restarted_after_update(). Until then no start follows an update.
  try {
    return ostrel::shell::run(argc, argv);
  } catch (...) {
    // A panic that ends the start on the main thread.
    const std::string text = ostrel::describe_current_exception();
    ostrel::report_panic(text);
    std::fprintf(stderr, "Ostrel Desktop stopped: %s\n", text.c_str());
    return 101;
  }
}
