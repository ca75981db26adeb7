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

std::expected<ArgValue, std::string> record_field(const ArgValue& object, std::string_view key) {
  if (object.repeated(key)) return std::unexpected("duplicate field `" + std::string(key) + "`");
  const json& v = object.json_value();
  if (!v.is_object() || !v.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  return object.member(key);
}

}  // namespace detail

ArgValue ArgValue::argument(const json& value, std::string_view name, const RepeatedKeys* repeats) {
  // The payload root stands for itself; the argument hangs below it under its name.
  static const json kRoot;
  static const ArgValue root(kRoot, nullptr);
  return ArgValue(value, &root, name, 0, repeats);
}

bool ArgValue::repeated(std::string_view key) const {
  if (repeats_ == nullptr || repeats_->empty() || !value_.is_object()) return false;
  std::string pointer;
  append_pointer(pointer);
  return repeats_->repeated(pointer, key);
}

ArgValue ArgValue::member(std::string_view key) const {
  auto it = value_.find(key);
  return ArgValue(*it, this, key, 0, repeats_);
}

ArgValue ArgValue::element(std::size_t index) const { return ArgValue(value_.at(index), this, {}, index, repeats_); }

void ArgValue::append_pointer(std::string& out) const {
  if (parent_ == nullptr) return;
  parent_->append_pointer(out);
  out += '/';
  if (parent_->value_.is_array()) {
    out += std::to_string(index_);
  } else {
    out += pointer_token(key_);
  }
}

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

std::string Args::fail(std::string_view key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_name() + "`: " + reason;
}

std::string Args::command_name() const {
  // The renderer family's bindings name their commands as quoted strings in these texts.
  if (inv_.command.starts_with("native_spike_")) return "\"" + inv_.command + "\"";
  return inv_.command;
}

}  // namespace ostrel
