// The entity tokenizer: the full parse of one DATA-section record ("#id=KEYWORD(args);") into its
// express id, entity type and one Token per top-level argument.
//
// Tokens are views into the record text: nothing is copied, decoded or validated as UTF-8 here;
// only List and TypedValue own storage (their item vectors). A token lives no longer than the text
// it was cut from. Nesting is limited to 256 lists inside the argument list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/error.hpp"
#include "korvo/core/ifc_type.hpp"

namespace korvo::core {

struct Token;

namespace token {
struct EntityRef {
  std::uint32_t id;
};
// The bytes between the apostrophes, unchanged (doubled apostrophes and directives unresolved).
struct String {
  std::string_view bytes;
};
struct Integer {
  std::int64_t value;
};
struct Real {
  double value;  // finite
};
// A real literal whose value overflows the double range: its text, sign included.
struct RealOutOfRange {
  std::string_view text;
};
// The bytes between the double quotes: the leading digit (0-3) and the hexadecimal digits.
struct Binary {
  std::string_view bytes;
};
// The name between the dots.
struct Enum {
  std::string_view name;
};
struct List {
  std::vector<Token> items;
};
struct TypedValue {
  std::string_view name;
  std::vector<Token> items;
};
struct Null {};
struct Derived {};
}  // namespace token

// One STEP value; alternatives in this order.
struct Token {
  using Variant = std::variant<token::EntityRef, token::String, token::Integer, token::Real, token::RealOutOfRange,
                               token::Binary, token::Enum, token::List, token::TypedValue, token::Null,
                               token::Derived>;
  Variant value;
};

// A parsed record: express id, entity type (known, or the catch-all with the upper-cased keyword),
// tokens in argument order.
struct ParsedEntity {
  std::uint32_t id = 0;
  IfcType type;
  std::vector<Token> tokens;
};

// Parses one record. Every failure is Error::ParseError with the number of bytes consumed before
// the failure and the message "Failed to parse entity: <kind> near <excerpt>", kind one of "Char",
// "Digit", "MapRes", "TakeWhile1", "TooLarge" and the excerpt the first 64 bytes of the remaining
// input as quoted text.
[[nodiscard]] std::expected<ParsedEntity, Error> parse_entity(std::string_view text);

// The digits at the start of `bytes` (just after a '#'): (digits consumed, the id or none when it
// passes 4294967295). (0, none) when the first byte is not a digit.
[[nodiscard]] std::pair<std::size_t, std::optional<std::uint32_t>> parse_express_id_prefix(
    std::string_view bytes) noexcept;

}  // namespace korvo::core
