// Small text readers shared by the schema converters. They work on bytes: every delimiter they
// look for is ASCII, and bytes outside ASCII pass through untouched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::exports::schema::text {

[[nodiscard]] inline bool is_blank(char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;
[[nodiscard]] std::string upper(std::string_view s);
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool istarts_with(std::string_view s, std::string_view prefix) noexcept;

// After white space and complete /* */ comments; npos when a comment does not close.
[[nodiscard]] std::size_t skip_trivia(std::string_view s, std::size_t pos) noexcept;
// The text holds exactly `scalar` (ASCII case ignored) apart from white space and comments.
[[nodiscard]] bool scalar_equals(std::string_view s, std::string_view scalar) noexcept;
// A value that holds something: not empty, "$" or "*" once trimmed.
[[nodiscard]] bool is_set(std::string_view s) noexcept;

// Top-level values of an argument text (untrimmed copies); none when malformed.
[[nodiscard]] std::optional<std::vector<std::string>> split(std::string_view args);
[[nodiscard]] std::string join(const std::vector<std::string>& items, std::string_view sep = ",");

// "#", optional white space, optional "+", decimal digits fitting 32 bits (after trimming).
[[nodiscard]] std::optional<std::uint32_t> ref_id(std::string_view s) noexcept;
// Items of a parenthesised list, untrimmed; none when not a list or malformed.
[[nodiscard]] std::optional<std::vector<std::string>> list(std::string_view s);
// The ids of the items of a list that are references, in order.
[[nodiscard]] std::vector<std::uint32_t> ref_ids(std::string_view s);
// A finite decimal number making up the whole (trimmed) text.
[[nodiscard]] std::optional<double> num(std::string_view s) noexcept;
// 2 or 3 numbers from a list of exactly 2 or 3 numbers.
[[nodiscard]] std::optional<std::vector<double>> numbers(std::string_view s);
// "(x,y[,z])" with STEP reals.
// A STEP real of a number the converter computed; a value that overflowed is written "0.".
[[nodiscard]] std::string step_real(double v);
[[nodiscard]] std::string triple(const std::vector<double>& v);

// A record split at its first "=", the first "(" after it and the last ")" after that.
struct Parts {
  std::size_t eq = 0;
  std::size_t open = 0;
  std::size_t close = 0;
  std::string_view keyword;  // trimmed, as written
};
[[nodiscard]] std::optional<Parts> parts(std::string_view record) noexcept;

}  // namespace korvo::exports::schema::text
