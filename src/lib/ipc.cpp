#include "lib/ipc.hpp"

namespace ostrel {

namespace detail {

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + dump_compact(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace detail

std::expected<const json*, std::string> Args::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBody>(inv_.payload)) {
    return std::unexpected(fail(key, "command " + inv_.command + " expected a value for key " +
                                         std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json& obj = std::get<json>(inv_.payload);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::string Args::fail(std::string_view key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + reason;
}

}  // namespace ostrel
