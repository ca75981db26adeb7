/*
 * Compares, converts, writes and parses JSON values, treating number kinds and repeated keys more
 * strictly than the library does by default. For parsing, the library's event parser drives
 * NotingBuilder, which builds the tree in place and records in RepeatedKeys a key met again in the
 * same object. Those notes are tied to the addresses of member maps inside the parsed tree, so
 * value and notes belong together. The two depth checks use no recursion, while json_equal and
 * to_ordered call themselves once per nesting level and so use stack in proportion to depth.
 */
#include "lib/json_util.hpp"

#include <algorithm>
#include <limits>

namespace ostrel {

namespace {

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const json& a, const json& b) {
  const bool au = a.is_number_unsigned();
  const bool bu = b.is_number_unsigned();
  if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One unsigned, one signed: equal only when the signed one is not negative.
  const std::int64_t s = au ? b.get<std::int64_t>() : a.get<std::int64_t>();
  const std::uint64_t u = au ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
  // The sign test must come first: -1 cast to unsigned is 18446744073709551615 and would equal
  // that unsigned value.
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

}  // namespace

bool json_equal(const json& a, const json& b) {
  // Integers are settled before the type check below, because a signed 1 and an unsigned 1 have
  // different types and would fail it.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    // There is no tolerance, and a NaN is unequal even to itself.
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Keys are unique within an object, so with equal sizes, finding each key of a in b leaves
      // no key of b over.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      // Numbers have returned by now, so the library's own comparison, which treats 1 and 1.0 as
      // equal, sees none of them.
      return a == b;
  }
}

ordered_json to_ordered(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : value) out.push_back(to_ordered(item));
      return out;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_float:
      return value.get<double>();
    // Null ends up here, as does a kind without a case above, such as binary.
    default:
      return nullptr;
  }
}

std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_compact(std::string& out, const json& value) {
  // The adapter writes onto the end of out, so what it already holds stays. The two false
  // arguments below turn off indentation and ASCII-only escaping, which matches dump_compact.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// The identity of an object: its member map, which stays where it is when the value moves.
const void* identity(const json& object) {
  // A value that is not an object has no identity: note ignores it and repeated answers false.
  return object.is_object() ? static_cast<const void*>(&object.get_ref<const json::object_t&>()) : nullptr;
}

}  // namespace

void RepeatedKeys::note(const json& object, std::string key) {
  if (const void* id = identity(object)) by_object_[id].insert(std::move(key));
}

bool RepeatedKeys::repeated(const json& object, std::string_view key) const {
  const void* id = identity(object);
  if (id == nullptr) return false;
  auto it = by_object_.find(id);
  return it != by_object_.end() && it->second.contains(key);
}

namespace {

// Builds the value like the library's own parser and notes repeated keys. A repeated key shows as
// an insertion into an object that already holds it, so noting costs nothing until one occurs.
class NotingBuilder {
 public:
  explicit NotingBuilder(NotedJson& out) : out_(out) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) { return open(json::object()); }
  bool start_array(std::size_t /*elements*/) {
    // Room for a point's three coordinates from the start: arrays of coordinates make up most of
    // the large payloads, and growing each from one element costs two more allocations.
    json array = json::array();
    array.get_ref<json::array_t&>().reserve(4);
    return open(std::move(array));
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The parser reports a key before its value, so this makes the member as null and points member_
  // at the slot that place fills next. For {"a":1,"a":2} the second call finds "a" present, resets
  // it and notes it, and then 2 is stored.
  bool key(json::string_t& k) {
    Frame& top = open_.back();
    auto& members = top.value->get_ref<json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k), nullptr);
    member_ = &it->second;
    if (!inserted) {
      *member_ = nullptr;  // the later value replaces the earlier one
      out_.repeated.note(*top.value, it->first);
    }
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& /*e*/) {
    return false;
  }

 private:
  // A container still being filled. The pointer stays valid because a parent array gets no new
  // element, and so cannot reallocate, until the child has closed.
  struct Frame {
    json* value;
  };

  // Stores a scalar or a still empty container and returns where it now lives: the root when
  // nothing is open, the new last element of an array, or else the member slot chosen by key.
  json* place(json&& v) {
    if (open_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    json* parent = open_.back().value;
    if (parent->is_array()) {
      parent->get_ref<json::array_t&>().push_back(std::move(v));
      return &parent->get_ref<json::array_t&>().back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& empty) {
    open_.push_back(Frame{place(std::move(empty))});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  NotedJson& out_;
  std::vector<Frame> open_;
  // Keys of a nested object overwrite this. By then the nested object itself is already placed,
  // and the outer object gets another key call before its next value.
  json* member_ = nullptr;
};

}  // namespace

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote perhaps, ends nothing
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, the text [[[ fails at the third bracket.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps a stray closing bracket from wrapping the unsigned counter.
      --depth;
    }
  }
  return true;
}

bool depth_within(const json& value, std::size_t limit) {
  // Depth first with an explicit stack of the containers still to visit and their depth.
  std::vector<std::pair<const json*, std::size_t>> todo;
  if (value.is_structured()) todo.emplace_back(&value, 1);
  while (!todo.empty()) {
    // Copied out, since pop_back destroys the entry.
    const auto [v, depth] = todo.back();
    todo.pop_back();
    // The root counts as depth 1, so under a limit of 1 the value [1] passes and [[1]] fails.
    if (depth > limit) return false;
    for (const json& child : *v) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

std::optional<NotedJson> parse_noting_repeats(std::string_view text) {
  NotedJson out;
  NotingBuilder builder(out);
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything after the value, so "1 2" fails. Bad
    // syntax comes back as false through parse_error, not as an exception.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  // The value is moved into the result, not copied, so the map addresses held by the notes still
  // match.
  return out;
}

bool as_i64(const json& value, std::int64_t& out) {
  // Unsigned goes first because is_number_integer is true for it too, and a signed read would turn
  // 9223372036854775808 into a negative number. On failure out keeps its old value.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace ostrel
