/*
 * Reports exceptions and terminations to the log and to telemetry, then hands a termination on to
 * the handler that was there before.
 */
#include "lib/panic.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "telemetry/telemetry.hpp"

namespace ostrel {

namespace {
std::terminate_handler g_previous = nullptr;

void on_terminate() {
  std::string text = "terminate called";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (...) {
      text = "uncaught exception: " + describe_current_exception();
    }
  }
  report_panic(text);
  if (g_previous != nullptr) g_previous();
  std::abort();
}
}  // namespace

std::string describe_current_exception() {
  try {
    // Rethrows the exception being handled; with none in flight this would terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_panic(std::string_view text) {
  // A silenced logger skips only the log line; the telemetry call below is made either way.
  if (spdlog::default_logger_raw()->should_log(spdlog::level::err)) {
    spdlog::error("{}{}", kPanicLogPrefix, text);
  }
  telemetry::track_log(4, std::string(text), json{{"source", kPanicSource}});
}

void install_panic_hook() {
  std::terminate_handler prev = std::set_terminate(on_terminate);
  // A second install gets on_terminate back; storing it would make the handler call itself without
  // end.
  if (prev != on_terminate) g_previous = prev;
}

}  // namespace ostrel
