#pragma once
// The dispatcher's own commands.

#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::lib {

inline constexpr std::string_view kPingGreeting = "Ostrel native side OK";  // 21 characters

Reply cmd_ping(Call& call);
Reply cmd_desktop_main_viewer_enabled(Call& call);
Reply cmd_js_log(Call& call);

}  // namespace ostrel::lib
