#pragma once
// The open hand-over: what the running program does when a second start hands it its command line.

#include <string>
#include <vector>

#include "lib/app_handle.hpp"

namespace ostrel::lib {

// Once the notice is accepted: brings the main window forward and opens the first openable
// argument after the program path (a relative one taken from the second start's working
// directory). Before that: focuses the notice window and drops the arguments. Only sends requests
// to the event loop, so it may run on any thread.
void handover(AppHandle& app, std::vector<std::string> args, const std::string& cwd);

}  // namespace ostrel::lib
