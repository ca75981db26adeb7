// Fuzz target for IPC calls: the first line is the command name, the rest its payload (JSON when
// it parses, else a raw body). Every built command must answer with a reply, never crash or throw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../fake_app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  std::string command = input.substr(0, newline);
  std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  // Commands that write files where the payload says, or reach the network, stay out of fuzzing.
  for (const char* outside : {"federation_write", "apply_update", "check_for_updates",
                              "get_geometry_streaming_from_path", "native_grid_axes"}) {
    if (command == outside) return 0;
  }
  ostrel::testing::FakeApp app;
  // Keep the state between two calls so that the second sees what the first changed.
  for (int round = 0; round < 2; ++round) {
    // Parsed as the shell parses payloads, repeated keys noted.
    std::optional<ostrel::Reply> reply;
    if (!ostrel::parse_noting_repeats(body)) {
      reply = app.call_raw(command, std::vector<std::uint8_t>(body.begin(), body.end()));
    } else {
      reply = app.call_text(command, body);
    }
    if (reply && reply->kind == ostrel::Reply::Kind::Json) {
      // A JSON reply must be valid JSON text.
      if (ostrel::json::parse(reply->text, nullptr, false).is_discarded()) __builtin_trap();
    }
  }
  (void)app.call("shared_state_snapshot");
  return 0;
}
