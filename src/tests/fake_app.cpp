#include "fake_app.hpp"

#include <algorithm>

namespace ostrel::testing {

bool FakeApp::has_window(std::string_view label) {
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

std::optional<Reply> FakeApp::call(const std::string& command, json payload, const std::string& label) {
  std::optional<Reply> reply;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.webview_label = label;
  inv.window_label = label;
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return std::nullopt;
  return reply;
}

std::optional<Reply> FakeApp::call_text(const std::string& command, std::string_view text) {
  auto parsed = parse_noting_repeats(text);
  if (!parsed) return Reply::fail("the IPC payload is not valid JSON");
  std::optional<Reply> reply;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(parsed->value);
  inv.repeated_keys = std::move(parsed->repeated);
  inv.webview_label = "main";
  inv.window_label = "main";
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return std::nullopt;
  return reply;
}

std::optional<Reply> FakeApp::call_raw(const std::string& command, std::vector<std::uint8_t> body) {
  std::optional<Reply> reply;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(body);
  inv.webview_label = "main";
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return std::nullopt;
  return reply;
}

std::vector<json> FakeApp::changes() const {
  std::vector<json> out;
  for (const auto& [event, payload] : events) {
    if (event == panel_state::kChangedEvent) out.push_back(json::parse(payload));
  }
  return out;
}

}  // namespace ostrel::testing
