#pragma once

// Attribute slots and the value syntax check, for code that writes STEP text from values that do not
// come from a model file (edited attributes, generated records, converted records).

#include <optional>
#include <string_view>
#include <vector>

namespace korvo::core {

// The top-level comma-separated slots of the text strictly between a record's attribute
// parentheses, untrimmed (each keeps its white space and comments). An empty or blank text gives an
// empty list. None when the text cannot be split (unbalanced parentheses, an unterminated string,
// binary or comment) or when a slot that is not blank fails `is_step_value`.
[[nodiscard]] std::optional<std::vector<std::string_view>> split_step_slots(std::string_view args);

// Whether the text, apart from white space and comments around it, is exactly one syntactically
// valid attribute value: $, *, #id, a string, a binary, an enumeration, a number, a list or a typed
// value, nested at most 256 parentheses deep.
[[nodiscard]] bool is_step_value(std::string_view text) noexcept;

}  // namespace korvo::core
