// The error type of every fallible operation of the core package.
//
// Raw-text readers (scanner, header reader, numeric readers) answer "none" for text they do not
// accept; only the tokenizer and the entity decoder produce an Error. The variant order, the display
// text (message()) and the debug text (debug()) are part of the engine's observable behaviour: the
// shell shows both to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace korvo::core {

// The kinds of Error, in declaration order.
enum class ErrorKind : std::uint8_t {
  ParseError,           // a text could not be parsed or an entity could not be read
  InvalidEntityRef,     // an entity reference that is not valid
  InvalidIfcType,       // an IFC type name that is not valid
  UnexpectedToken,      // a token other than the one expected
  Io,                   // an operating-system I/O error
  Utf8,                 // a UTF-8 decoding error
  UnrepresentableReal,  // record refused: one of its REALs lies outside the double range
  MalformedRecord,      // record refused as malformed geometry input
  UnusableUnitFactor,   // the length unit's conversion factor is not a positive finite number
};

// Where a UTF-8 decoding failed: the length of the valid prefix and, for an invalid sequence, its
// length in bytes (none when the input ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // Finds the first UTF-8 error in a byte text; none when the text is valid.
  [[nodiscard]] static std::optional<Utf8Error> check(std::string_view bytes) noexcept;
  [[nodiscard]] std::string description() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

class Error {
 public:
  struct ParseError {
    std::size_t position = 0;  // byte offset into the parsed text; 0 where none applies
    std::string message;
    friend bool operator==(const ParseError&, const ParseError&) = default;
  };
  struct InvalidEntityRef {
    std::uint32_t id = 0;
    friend bool operator==(const InvalidEntityRef&, const InvalidEntityRef&) = default;
  };
  struct InvalidIfcType {
    std::string name;
    friend bool operator==(const InvalidIfcType&, const InvalidIfcType&) = default;
  };
  struct UnexpectedToken {
    std::size_t position = 0;
    std::string expected;
    std::string got;
    friend bool operator==(const UnexpectedToken&, const UnexpectedToken&) = default;
  };
  struct Io {
    std::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Utf8 {
    Utf8Error error;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  struct UnrepresentableReal {
    std::uint32_t id = 0;
    friend bool operator==(const UnrepresentableReal&, const UnrepresentableReal&) = default;
  };
  struct MalformedRecord {
    std::uint32_t id = 0;
    friend bool operator==(const MalformedRecord&, const MalformedRecord&) = default;
  };
  struct UnusableUnitFactor {
    std::uint32_t factor = 0;  // express id of the record that holds the factor
    bool overflowed = false;   // the factor is positive infinity
    friend bool operator==(const UnusableUnitFactor&, const UnusableUnitFactor&) = default;
  };

  // Alternatives in the order of ErrorKind.
  using Variant = std::variant<ParseError, InvalidEntityRef, InvalidIfcType, UnexpectedToken, Io, Utf8,
                               UnrepresentableReal, MalformedRecord, UnusableUnitFactor>;

  Error(ParseError v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  Error(InvalidEntityRef v) : v_(v) {}       // NOLINT
  Error(InvalidIfcType v) : v_(std::move(v)) {}  // NOLINT
  Error(UnexpectedToken v) : v_(std::move(v)) {}  // NOLINT
  Error(Io v) : v_(v) {}                      // NOLINT
  Error(Utf8 v) : v_(v) {}                    // NOLINT
  Error(UnrepresentableReal v) : v_(v) {}     // NOLINT
  Error(MalformedRecord v) : v_(v) {}         // NOLINT
  Error(UnusableUnitFactor v) : v_(v) {}      // NOLINT

  [[nodiscard]] static Error parse(std::size_t position, std::string message) {
    return ParseError{position, std::move(message)};
  }

  [[nodiscard]] ErrorKind kind() const noexcept { return static_cast<ErrorKind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }

  // The entity id carried by InvalidEntityRef, UnrepresentableReal and MalformedRecord.
  [[nodiscard]] std::optional<std::uint32_t> entity_id() const noexcept;

  // Display text, e.g. "Parse error at position 13: Failed to parse entity: ...".
  [[nodiscard]] std::string message() const;
  // Debug text, e.g. "InvalidEntityRef(42)" or "ParseError { position: 13, message: \"...\" }".
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

// A text rendered as a quoted literal, as the debug text and parse messages show it: double quotes
// around it; inside, '"' and '\' escaped with a backslash, tab, line feed, carriage return and NUL as
// \t \n \r \0, other control characters, non-printable characters and grapheme-extending marks as
// \u{hex}; invalid UTF-8 first replaced by U+FFFD; the apostrophe and printable characters as they are.
[[nodiscard]] std::string quote_text(std::string_view text);

}  // namespace korvo::core
