/*
 * Supplies the parts of argument decoding that need no template: finding a named member in the
 * payload, describing a value of the wrong type, and wording the errors. The Args templates call
 * lookup first, then decode, and wrap a decoding failure with fail.
 */
#include "lib/ipc.hpp"

#include <unistd.h>

namespace ostrel {

FileBytes::~FileBytes() {
  // A negative descriptor means there is nothing to close. Copying is deleted, so two objects
  // cannot close the same one through a copy.
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // Kept apart from the signed case because values above the int64 maximum would not survive a
    // read as int64.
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

std::expected<ArgValue, std::string> record_field(const ArgValue& object, std::string_view key) {
  // Asked before the value is used, since the parsed object can no longer show that its text gave
  // the key twice.
  if (object.repeated(key)) return std::unexpected("duplicate field `" + std::string(key) + "`");
  const json& v = object.json_value();
  if (!v.is_object() || !v.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  // member dereferences the found key unchecked; the contains test above is what makes this valid.
  return object.member(key);
}

}  // namespace detail

// A null pointer means absent, which required reports and optional turns into an empty result. An
// explicit JSON null is returned as a found value. The pointer refers into the invocation's
// payload and lives no longer than it.
std::expected<const json*, std::string> Args::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBody>(inv_.payload)) {
    return std::unexpected(fail(key, "command " + command_name() + " expected a value for key " +
                                         std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json& obj = std::get<json>(inv_.payload);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

// Reading a string from {"msg":5} in command c gives: invalid args `msg` for command `c`: invalid
// type: integer `5`, expected a string.
std::string Args::fail(std::string_view key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_name() + "`: " + reason;
}

std::string Args::command_name() const {
  // The renderer family's bindings name their commands as quoted strings in these texts.
  if (inv_.command.starts_with("native_spike_")) return "\"" + inv_.command + "\"";
  return inv_.command;
}

}  // namespace ostrel
