#pragma once
// JSON helpers shared by the shell: the hub's strict equality and conversion into member-ordered
// JSON for records whose member order is declared.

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

// True when `value` is an integer that fits a signed 64-bit number; its value in `out`.
[[nodiscard]] bool as_i64(const json& value, std::int64_t& out);

}  // namespace ostrel
