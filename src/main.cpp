// ostrel_desktop: the entry point of the desktop program.

#include "lib/startup.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  // The updater's start-up hooks run here once the updater lands; its restarted hook calls
  // ostrel::lib::note_restarted_after_update(). Until then no start follows an update.
  return ostrel::shell::run(argc, argv);
}
