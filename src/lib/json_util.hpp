#pragma once
// JSON helpers shared by the shell: the hub's strict equality and conversion into member-ordered
// JSON for records whose member order is declared.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Structural equality in which numbers are equal only when both are integers of the same value or
// both floating-point numbers of the same value (1 and 1.0 differ); objects compare member by
// member in any order, arrays element by element.
[[nodiscard]] bool json_equal(const json& a, const json& b);

// The same value as member-ordered JSON; object members keep the ascending key order that `json`
// iterates in.
[[nodiscard]] ordered_json to_ordered(const json& value);

// Compact text of a value, invalid UTF-8 replaced rather than thrown on.
[[nodiscard]] std::string dump_compact(const json& value);
[[nodiscard]] std::string dump_compact(const ordered_json& value);
// The compact text of a value appended to `out`, without a second copy of a large text.
void append_compact(std::string& out, const json& value);

// Keys that a parsed text gave more than once in one object. The parsed value keeps the last of
// them, as a plain parse does; decoders of records that refuse a repeated key look here. Objects
// are told apart by identity, which moving the parsed value (or a part of it) keeps; a copy has no
// notes.
class RepeatedKeys {
 public:
  void note(const json& object, std::string key);
  [[nodiscard]] bool empty() const { return by_object_.empty(); }
  // Whether `object` (a part of the parsed value) gave `key` more than once.
  [[nodiscard]] bool repeated(const json& object, std::string_view key) const;

 private:
  std::map<const void*, std::set<std::string, std::less<>>> by_object_;
};

struct NotedJson {
  json value;
  RepeatedKeys repeated;
};

// The deepest nesting of arrays and objects a document from outside may have where it is written
// back. The library's writer recurses once per level, so a crafted nesting a million deep would
// exhaust the stack the first time the value is written.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether no array or object of a JSON text lies deeper than `limit` (brackets inside strings do not
// count). One pass over the bytes; the text need not be valid JSON.
[[nodiscard]] bool nesting_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The same for a value already built: whether no array or object in it lies deeper than `limit`.
// Walks with a stack of its own, so any depth can be asked about.
[[nodiscard]] bool depth_within(const json& value, std::size_t limit = kMaxJsonDepth);

// Parses JSON text like `json::parse` (the last of repeated keys wins) and notes every repeated
// key; none when the text is not one valid JSON value.
[[nodiscard]] std::optional<NotedJson> parse_noting_repeats(std::string_view text);

// True when `value` is an integer that fits a signed 64-bit number; its value in `out`.
[[nodiscard]] bool as_i64(const json& value, std::int64_t& out);

}  // namespace ostrel
