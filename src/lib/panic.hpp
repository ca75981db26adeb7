#pragma once
// A "panic" of the shell is an uncaught exception or a terminate. Every thread entry catches and
// reports; a terminate handler reports what escaped anyway, then calls the handler it replaced.

#include <exception>
#include <string>
#include <string_view>

#include "lib/ipc.hpp"

namespace ostrel {

inline constexpr std::string_view kPanicLogPrefix = "native panic: ";
inline constexpr std::string_view kPanicSource = "native-panic";

// Logs a panic at level error and posts it as a telemetry log with severity 4.
void report_panic(std::string_view text);

// Installs the terminate handler, which owns the one installed before it.
void install_panic_hook();

// The text of the exception in flight (inside a catch block).
std::string describe_current_exception();

// Runs `f` and turns an escaping exception into a reported panic; for thread entries.
template <class F>
void run_guarded(std::string_view where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    report_panic(std::string(where) + ": " + describe_current_exception());
  }
}

// Runs a command body; an escaping exception is reported and becomes an error reply.
template <class F>
Reply guarded_reply(std::string_view command, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    report_panic("command " + std::string(command) + ": " + describe_current_exception());
    return Reply::fail("The command " + std::string(command) + " failed with an internal error");
  }
}

}  // namespace ostrel
