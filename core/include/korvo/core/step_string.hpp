// STEP string and binary literals (ISO 10303-21) into Unicode text and bytes.
//
// Directives: "\S\c" (c + 0x80, through the active ISO 8859 part), "\PA\".."\PI\" (choose ISO 8859
// part 1-9), "\X\hh" (ISO 8859-1 character hh), "\X2\...\X0\" (UTF-16 units, 4 hex digits each),
// "\X4\...\X0\" (code points, 8 hex digits each), "\\" (one backslash). Malformed directives stay
// literal text; impossible code points and invalid UTF-8 become U+FFFD. Decoding never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::core {

// Text that is either borrowed from the caller's input, unchanged, or newly built.
class CowStr {
 public:
  CowStr() = default;
  static CowStr borrowed(std::string_view text) { return CowStr(text); }
  static CowStr owned(std::string text) {
    CowStr s;
    s.owned_ = std::move(text);
    return s;
  }
  [[nodiscard]] std::string_view view() const noexcept { return owned_ ? std::string_view(*owned_) : borrowed_; }
  [[nodiscard]] bool is_borrowed() const noexcept { return !owned_.has_value(); }
  [[nodiscard]] std::string into_owned() && { return owned_ ? std::move(*owned_) : std::string(borrowed_); }
  friend bool operator==(const CowStr& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  explicit CowStr(std::string_view text) : borrowed_(text) {}
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

// Remembers the last search for the section terminator "\X0\" within one decoding, so that a text
// with many unterminated "\X2\" or "\X4\" openings stays linear.
class X0Search {
 public:
  // Byte position of the next "\X0\" at or after `from`.
  [[nodiscard]] std::optional<std::size_t> next_from(std::string_view haystack, std::size_t from);

 private:
  enum class State { NotSearched, None, Found };
  State state_ = State::NotSearched;
  std::size_t found_ = 0;
};

// Decodes the directives of a literal's content (apostrophes already undoubled). Returns the input
// itself, borrowed, when it holds no backslash; otherwise a new string.
[[nodiscard]] CowStr decode_ifc_string(std::string_view text);

// The bytes between a literal's apostrophes: lossy UTF-8, doubled apostrophes undoubled, directives
// decoded. Borrowed when the bytes are valid UTF-8 without apostrophe or backslash.
[[nodiscard]] CowStr decode_step_literal_inner(std::string_view bytes);

// A whole literal token, apostrophes included; none unless it has at least 2 bytes and starts and
// ends with an apostrophe.
[[nodiscard]] std::optional<CowStr> decode_step_literal(std::string_view token);

// A binary literal ("0" followed by pairs of hex digits; enclosing double quotes optional) into
// bytes; none for an empty text, even length, a leading digit other than 0 or a non-hex character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_step_binary(std::string_view text);

// Trims bytes 9-13 and 32 at both ends; none for none, blank or "$".
[[nodiscard]] std::optional<std::string_view> optional_text(std::optional<std::string_view> text) noexcept;

}  // namespace korvo::core
