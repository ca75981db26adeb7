/*
 * Describes failures as text and locates the first fault in a byte string that should be UTF-8. An
 * Error holds one of several alternatives in a variant, and message and debug each hand it to a
 * visitor: one writes a sentence for users, the other a structured form with field names. Both
 * visitors need an overload for each alternative, so adding a new one means extending both. The
 * debug form passes its text fields through quote_text, which keeps them on one line.
 */
#include "korvo/core/error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "korvo/core/unicode.hpp"

namespace korvo::core {

// Walks the text one sequence at a time and stops at the first invalid one, so valid_up_to is also
// the length of the usable prefix. Valid or empty input gives nullopt.
std::optional<Utf8Error> Utf8Error::check(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto step = unicode::decode_utf8(bytes, pos);
    if (step.valid) {
      pos += step.length;
      continue;
    }
    // A valid lead byte whose sequence the text cuts short is an incomplete sequence.
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    // Bytes 0xC2 to 0xF4 can start a multi-byte sequence. "ab" followed by a final 0xE2 stops at 2
    // with no error_len, since more input might complete it. A final 0xFF is wrong whatever
    // follows and gets error_len 1.
    const bool truncated = pos + step.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
    Utf8Error e;
    e.valid_up_to = pos;
    if (!truncated) e.error_len = static_cast<std::uint8_t>(step.length);
    return e;
  }
  return std::nullopt;
}

std::string Utf8Error::description() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Covers only the alternatives that blame an entity. UnusableUnitFactor gives nullopt here,
// although its message also shows a record number.
std::optional<std::uint32_t> Error::entity_id() const noexcept {
  if (const auto* e = get_if<InvalidEntityRef>()) return e->id;
  if (const auto* e = get_if<UnrepresentableReal>()) return e->id;
  if (const auto* e = get_if<MalformedRecord>()) return e->id;
  return std::nullopt;
}

namespace {

struct DisplayVisitor {
  std::string operator()(const Error::ParseError& e) const {
    return fmt::format("Parse error at position {}: {}", e.position, e.message);
  }
  std::string operator()(const Error::InvalidEntityRef& e) const {
    return fmt::format("Invalid entity reference: #{}", e.id);
  }
  std::string operator()(const Error::InvalidIfcType& e) const { return "Invalid IFC type: " + e.name; }
  std::string operator()(const Error::UnexpectedToken& e) const {
    return fmt::format("Unexpected token at position {}: expected {}, got {}", e.position, e.expected, e.got);
  }
  std::string operator()(const Error::Io& e) const {
    // The wording of the message comes from the error code's category and can vary by platform, so
    // the number is printed with it.
    return fmt::format("IO error: {} (os error {})", e.code.message(), e.code.value());
  }
  std::string operator()(const Error::Utf8& e) const { return "UTF-8 error: " + e.error.description(); }
  std::string operator()(const Error::UnrepresentableReal& e) const {
    return fmt::format("Entity #{} holds a REAL outside the double range; refused by input admission", e.id);
  }
  std::string operator()(const Error::MalformedRecord& e) const {
    return fmt::format("Entity #{} is malformed geometry input; refused", e.id);
  }
  std::string operator()(const Error::UnusableUnitFactor& e) const {
    return fmt::format("Length unit factor #{} is not a positive finite number; geometry refused", e.factor);
  }
};

// Doubled braces in these formats print as single ones, so a parse error at 0 reads ParseError {
// position: 0, message: "Expected list" }.
struct DebugVisitor {
  std::string operator()(const Error::ParseError& e) const {
    return fmt::format("ParseError {{ position: {}, message: {} }}", e.position, quote_text(e.message));
  }
  std::string operator()(const Error::InvalidEntityRef& e) const {
    return fmt::format("InvalidEntityRef({})", e.id);
  }
  std::string operator()(const Error::InvalidIfcType& e) const {
    return fmt::format("InvalidIfcType({})", quote_text(e.name));
  }
  std::string operator()(const Error::UnexpectedToken& e) const {
    return fmt::format("UnexpectedToken {{ position: {}, expected: {}, got: {} }}", e.position,
                       quote_text(e.expected), quote_text(e.got));
  }
  std::string operator()(const Error::Io& e) const {
    return fmt::format("Io(Os {{ code: {}, message: {} }})", e.code.value(), quote_text(e.code.message()));
  }
  std::string operator()(const Error::Utf8& e) const {
    // The length is optional, and its absence is written as None to keep an incomplete sequence
    // distinct from an invalid one.
    if (e.error.error_len) {
      return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: Some({}) }})", e.error.valid_up_to,
                         *e.error.error_len);
    }
    return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: None }})", e.error.valid_up_to);
  }
  std::string operator()(const Error::UnrepresentableReal& e) const {
    return fmt::format("UnrepresentableReal({})", e.id);
  }
  std::string operator()(const Error::MalformedRecord& e) const {
    return fmt::format("MalformedRecord({})", e.id);
  }
  std::string operator()(const Error::UnusableUnitFactor& e) const {
    return fmt::format("UnusableUnitFactor {{ factor: {}, overflowed: {} }}", e.factor, e.overflowed);
  }
};

}  // namespace

std::string Error::message() const { return std::visit(DisplayVisitor{}, v_); }

std::string Error::debug() const { return std::visit(DebugVisitor{}, v_); }

std::ostream& operator<<(std::ostream& os, const Error& error) { return os << error.message(); }

std::string quote_text(std::string_view bytes) {
  std::string storage;
  // The view may point into storage, which therefore has to live as long as text is used.
  const std::string_view text = unicode::to_utf8_lossy(bytes, storage);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto ch = unicode::decode_utf8(text, pos);
    const std::string_view raw = text.substr(pos, ch.length);
    // pos moves on before the switch because the escaped cases continue the loop directly and
    // would otherwise repeat forever.
    pos += ch.length;
    switch (ch.code_point) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (unicode::is_grapheme_extend(ch.code_point) || !unicode::is_printable(ch.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(ch.code_point));
    } else {
      out += raw;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace korvo::core
