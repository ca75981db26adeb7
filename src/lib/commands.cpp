/*
 * Answers three small commands: two return constants, while the log command decodes two text
 * arguments and writes the message to the web view logger, with extra copies to standard output
 * and telemetry in some cases.
 */
#include "lib/commands.hpp"

#include <cstdio>

#include "lib/env.hpp"
#include "lib/logging.hpp"
#include "telemetry/telemetry.hpp"

namespace ostrel::lib {

static_assert(kPingGreeting.size() == 21);

Reply cmd_ping(Call& /*call*/) { return Reply::value(json(kPingGreeting)); }

Reply cmd_desktop_main_viewer_enabled(Call& /*call*/) { return Reply::value(json(true)); }

Reply cmd_js_log(Call& call) {
  OSTREL_ARG(level, call.args.required<std::string>("level"));
  OSTREL_ARG(msg, call.args.required<std::string>("msg"));
  // The variable's presence is what counts, so an empty value also turns this echo on.
  if (env_text("IFC_AUTO_OPEN")) {
    std::string line = "[webview:" + level + "] " + msg + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  auto& logger = logging::webview();
  if (level == "error") {
    logger.error("{}", msg);
  } else if (level == "warn") {
    logger.warn("{}", msg);
  } else {
    logger.info("{}", msg);
  }
  if (level == "error") telemetry::track_log(3, msg, json{{"source", "webview"}});
  return Reply::null();
}

}  // namespace ostrel::lib
