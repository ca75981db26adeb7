// korvo-probe shell ...: the desktop shell's services on their own, one JSON line each.
//   shell memory [FILE]                the memory figures of /proc/meminfo, or of a meminfo text
//   shell federation SETUP TARGET      writes the federation file of a setup document
//   shell update-check FEED PUBKEY     the update status a feed offers (PUBKEY: 64 hex digits or a file)
//   shell telemetry-body event|log TEXT  the body telemetry would post, and whether it is enabled
//   shell call CMD ARGS [CMD ARGS ...]   commands through the dispatcher of a program without windows
//                                        (ARGS: JSON text, or @FILE holding it): every reply, and the
//                                        shared keys they changed with their last values
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/headless_app.hpp"
#include "lib/json_util.hpp"
#include "memory/memory.hpp"
#include "panel_state/federation.hpp"
#include "probe.hpp"
#include "telemetry/telemetry.hpp"
#include "updater/updater.hpp"

namespace probe {

namespace {

std::optional<std::string> read_file(std::string_view path) {
  std::ifstream in(std::string(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

int print(const ostrel::ordered_json& out) {
  std::puts(ostrel::dump_compact(out).c_str());
  return 0;
}

int fail(const std::string& text) {
  std::puts(ostrel::dump_compact(ostrel::ordered_json{{"error", text}}).c_str());
  return 1;
}

int memory(std::span<const std::string_view> args) {
  if (args.empty()) return print(ostrel::memory::memory_status().to_json());
  auto text = read_file(args[0]);
  if (!text) return fail("cannot read " + std::string(args[0]));
  return print(ostrel::memory::status_from(text).to_json());
}

int federation(std::span<const std::string_view> args) {
  if (args.size() != 2) return fail("usage: shell federation SETUP TARGET");
  auto text = read_file(args[0]);
  if (!text) return fail("cannot read " + std::string(args[0]));
  ostrel::json setup = ostrel::json::parse(*text, nullptr, false);
  if (setup.is_discarded()) return fail(std::string(args[0]) + " is not JSON");
  auto saved = ostrel::panel_state::write_federation(args[1], std::move(setup));
  if (!saved) return fail(saved.error());
  return print(saved->to_json());
}

int update_check(std::span<const std::string_view> args) {
  if (args.size() != 2) return fail("usage: shell update-check FEED PUBKEY");
  ostrel::updater::FeedConfig config;
  config.base_url = std::string(args[0]);
  config.key = ostrel::updater::key_from_hex(args[1]);
  if (!config.key) {
    auto text = read_file(args[1]);
    if (text && text->size() == 32) {
      ostrel::updater::PublicKey key{};
      std::copy(text->begin(), text->end(), key.begin());
      config.key = key;
    } else if (text) {
      std::string hex = *text;
      while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
      config.key = ostrel::updater::key_from_hex(hex);
    }
  }
  if (!config.key) return fail("PUBKEY is neither 64 hex digits nor a file holding a key");
  config.current_version = KORVO_PROBE_VERSION;
  auto result = ostrel::updater::check(config);
  if (!result) return fail(result.error());
  ostrel::ordered_json out = ostrel::ordered_json::object();
  out["status"] = std::string(ostrel::updater::status_text(result->status));
  out["version"] = result->manifest.version ? ostrel::ordered_json(*result->manifest.version) : nullptr;
  out["current"] = config.current_version;
  return print(out);
}

int telemetry_body(std::span<const std::string_view> args) {
  if (args.size() != 2 || (args[0] != "event" && args[0] != "log")) {
    return fail("usage: shell telemetry-body event|log TEXT");
  }
  const auto now = std::chrono::system_clock::now();
  ostrel::json body = args[0] == "event"
                          ? ostrel::telemetry::event_body(args[1], ostrel::json::object(), now)
                          : ostrel::telemetry::log_body(3, args[1], ostrel::json{{"source", "webview"}}, now);
  // The key is never printed: only whether posts could go anywhere.
  ostrel::ordered_json out = ostrel::ordered_json::object();
  out["body"] = ostrel::to_ordered(body);
  out["enabled"] = ostrel::telemetry::enabled();
  return print(out);
}

// A failing command is part of the answer, not a failure of the probe: exit code 0.
int call(std::span<const std::string_view> args) {
  if (args.empty() || args.size() % 2 != 0) return fail("usage: shell call CMD ARGS [CMD ARGS ...] (ARGS: JSON or @FILE)");
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i].starts_with('@')) {
      auto text = read_file(args[i].substr(1));
      if (!text) return fail("cannot read " + std::string(args[i].substr(1)));
      texts.push_back(std::move(*text));
    } else {
      texts.emplace_back(args[i]);
    }
  }
  ostrel::lib::HeadlessApp app;
  ostrel::ordered_json replies = ostrel::ordered_json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const ostrel::Reply reply = app.call_text(args[2 * i], texts[i]);
    ostrel::ordered_json one = ostrel::ordered_json::object();
    switch (reply.kind) {
      case ostrel::Reply::Kind::Json:
        one["value"] = ostrel::ordered_json::parse(reply.text, nullptr, false);
        break;
      case ostrel::Reply::Kind::Bytes:
        one["bytes"] = reply.bytes.size();
        break;
      case ostrel::Reply::Kind::Error:
        one["error"] = reply.text;
        break;
    }
    replies.push_back(std::move(one));
  }
  ostrel::ordered_json out = ostrel::ordered_json::object();
  out["replies"] = std::move(replies);
  out["shared"] = app.changed_shared();
  return print(out);
}

}  // namespace

int cmd_shell(std::span<const std::string_view> args) {
  if (args.empty()) return fail("usage: shell memory|federation|update-check|telemetry-body|call ...");
  const std::string_view what = args[0];
  const auto rest = args.subspan(1);
  if (what == "memory") return memory(rest);
  if (what == "federation") return federation(rest);
  if (what == "update-check") return update_check(rest);
  if (what == "telemetry-body") return telemetry_body(rest);
  if (what == "call") return call(rest);
  return fail("unknown shell subcommand " + std::string(what));
}

}  // namespace probe
