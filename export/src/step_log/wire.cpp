// The mutation log reader: standard JSON read straight into the log's records.
//
// Each record is read from an object (keys in any order, unknown keys skipped, a known key only
// once) or from an array of its fields in declared order. Errors name the first problem and where
// it was found ("... at line L column C", the column counting bytes of the line up to the last one
// read). Nesting is limited to 127 levels, counted on the way down, so crafted depth cannot exhaust
// the stack.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// enter() raises the count before it compares, so the 127th open array or object is accepted and
// the 128th is refused.
constexpr int kMaxDepth = 128;

// The first problem met. It travels up unchanged through every caller, and with_position turns it
// into line and column only at the end. `at` is a count of bytes, not the index of the bad one.
struct Fail {
  std::string message;
  std::size_t at = 0;  // bytes consumed when the problem was found
};

// What a value that did not fit was, for "invalid type: {}, expected {}".
std::string describe(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>());
  // The unsigned test has to come before the integer one, because nlohmann's is_number_integer()
  // is also true for unsigned values, and reading a large one as int64 would print it as negative.
  if (value.is_number_unsigned()) return fmt::format("integer `{}`", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("integer `{}`", value.get<std::int64_t>());
  if (value.is_number_float()) {
    std::string text = js_number_to_string(value.get<double>());
    // Keeps a float recognisable as one: 3.0 is spelled "3" by the JS rules and becomes "3.0",
    // while text that already has a point, an exponent, Infinity or NaN is left alone.
    if (text.find_first_of(".eIN") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
  }
  if (value.is_string()) {
    std::string quoted = "\"";
    for (const char c : value.get_ref<const std::string&>()) {
      // Only quotes and backslashes are escaped here; control characters reach the message as they
      // are.
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return fmt::format("string {}\"", quoted);
  }
  if (value.is_array()) return "sequence";
  return "map";
}

// A recursive descent over one text, with a cursor shared by all methods. log() drives record(),
// which picks a field by index and calls back into the typed field readers; these use value() for
// free-form JSON and for anything that has the wrong type. On success each method leaves the
// cursor just past what it read. After a failure neither cursor nor depth is restored, so a Reader
// that has failed must not be used again.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A view, not a copy: the caller's buffer must outlive the Reader.
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;

  // Reports the bytes consumed so far. Use it when the problem is the end of the text or something
  // already read.
  std::unexpected<Fail> fail(std::string message) const { return std::unexpected(Fail{std::move(message), pos_}); }
  // Counts the byte under the cursor as well, for a problem with a byte that was only peeked at.
  // The clamp keeps the count within the text.
  std::unexpected<Fail> fail_next(std::string message) const {
    return std::unexpected(Fail{std::move(message), std::min(pos_ + 1, text_.size())});
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // The next significant byte, or 0 at the end.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Tests the position instead of peek()'s 0, which a zero byte inside the text would also
  // produce.
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }

  // Call it while the opening bracket is still unread, and pair it with leave() once the closing
  // one has been consumed. Error paths skip leave() because the whole read ends there.
  std::expected<void, Fail> enter() {
    if (++depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    return {};
  }
  void leave() { --depth_; }

  // Compares byte by byte so that the error lands on the first wrong byte: "nux" fails with three
  // bytes counted. What follows the word is not looked at; in "nullx" the caller stumbles over the
  // x when it looks for a comma or bracket.
  std::expected<void, Fail> expect_literal(std::string_view word) {
    for (const char c : word) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a value");
      if (text_[pos_] != c) return fail_next("expected ident");
      ++pos_;
    }
    return {};
  }

  std::expected<unsigned, Fail> hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      const char c = text_[pos_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // A string; the opening quote is next.
  std::expected<std::string, Fail> string() {
    ++pos_;
    std::string out;
    while (true) {
      const std::size_t run = pos_;
      // Plain bytes are taken in one run up to a quote, a backslash or a control byte. All of
      // these are ASCII, so a run never ends in the middle of a valid multi-byte character and can
      // be checked on its own.
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      const std::string_view raw = text_.substr(run, pos_ - run);
      // Checked before the end-of-text test, so an unfinished string with bad bytes in its last
      // run is reported for the bytes. The position is the end of the run, not the bad byte
      // itself.
      if (!core::unicode::is_valid_utf8(raw)) return fail("invalid unicode code point");
      out.append(raw);
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      const char c = text_[pos_++];
      // The stopping byte is already consumed, so a quote leaves the cursor just after the string.
      if (c == '"') return out;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      switch (text_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::unexpected(unit.error());
          char32_t code = *unit;
          // A low surrogate may only come as the second half of a pair, which is handled below, so
          // one found first is refused.
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Joins the halves into one code point above 0xFFFF. For D83D DE00: 0x3D << 10 is
            // 0xF400, DE00 - DC00 is 0x200, and 0x10000 + 0xF400 + 0x200 gives 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          core::unicode::append_utf8(out, code);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // A number; its first byte ("-" or a digit) is next.
  std::expected<Json, Fail> number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    // A leading zero stands alone. In "012" only the 0 is read, and the caller then fails on the 1
    // where it wanted a separator.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    } else {
      return fail_next("invalid number");
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      // At least one digit must follow the point; "1." at the end of the text and "1.x" get
      // different messages.
      if (pos_ == digits) return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail_next("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail_next("invalid number");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Literals with a minus go to int64 and the others to uint64, so the full range of both is
    // exact. One that does not fit falls through to double: 18446744073709551616, one above the
    // uint64 maximum, is read as a float.
    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      }
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      const std::string_view literal(first, static_cast<std::size_t>(last - first));
      const std::size_t e_at = literal.find_first_of("eE");
      // from_chars gives the same error for too large and too small, so the sign of the exponent
      // decides: 1e-400 becomes 0, -1e-400 becomes -0.0, and 1e400 is refused.
      const bool tiny = e_at != std::string_view::npos && e_at + 1 < literal.size() && literal[e_at + 1] == '-';
      if (!tiny) return fail("number out of range");
      return Json(negative ? -0.0 : 0.0);
    }
    if (ec != std::errc() || ptr != last) return fail("invalid number");
    return Json(value);
  }

  // Any JSON value. Objects keep one member per key (the last given), sorted by key.
  std::expected<Json, Fail> value() {
    switch (peek()) {
      case '\0':
        return fail("EOF while parsing a value");
      case 'n':
        if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
        return Json(nullptr);
      case 't':
        if (auto ok = expect_literal("true"); !ok) return std::unexpected(ok.error());
        return Json(true);
      case 'f':
        if (auto ok = expect_literal("false"); !ok) return std::unexpected(ok.error());
        return Json(false);
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Json(std::move(*s));
      }
      case '[': {
        // The depth is checked before the bracket is consumed, and so before any recursion into
        // the contents.
        if (auto ok = enter(); !ok) return std::unexpected(ok.error());
        ++pos_;
        Json array = Json::array();
        auto ok = elements([&]() -> std::expected<void, Fail> {
          auto item = value();
          if (!item) return std::unexpected(item.error());
          array.push_back(std::move(*item));
          return {};
        });
        if (!ok) return std::unexpected(ok.error());
        leave();
        return array;
      }
      case '{': {
        if (auto ok = enter(); !ok) return std::unexpected(ok.error());
        ++pos_;
        Json object = Json::object();
        auto ok = members([&](std::string key) -> std::expected<void, Fail> {
          auto item = value();
          if (!item) return std::unexpected(item.error());
          // Assignment through operator[] replaces an earlier member, so {"a":1,"a":2} yields 2.
          // record() is stricter and refuses a repeated known key.
          object[std::move(key)] = std::move(*item);
          return {};
        });
        if (!ok) return std::unexpected(ok.error());
        leave();
        return object;
      }
      default: {
        const char c = text_[pos_];
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail_next("expected value");
      }
    }
  }

  // The elements of an array whose "[" was read, up to and including "]".
  template <class Fn>
  std::expected<void, Fail> elements(Fn&& each) {
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      if (auto ok = each(); !ok) return ok;
      const char c = peek();
      if (c == ',') {
        ++pos_;
        // Looked for here because otherwise `each` would meet the bracket and complain about a bad
        // value instead of the comma.
        if (peek() == ']') return fail_next("trailing comma");
        continue;
      }
      if (c == ']') {
        ++pos_;
        return {};
      }
      if (c == '\0') return fail("EOF while parsing a list");
      return fail_next("expected `,` or `]`");
    }
  }

  // The members of an object whose "{" was read, up to and including "}"; `each` reads the value.
  template <class Fn>
  std::expected<void, Fail> members(Fn&& each) {
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      const char k = peek();
      if (k == '\0') return fail("EOF while parsing an object");
      if (k != '"') return fail_next("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      const char colon = peek();
      if (colon == '\0') return fail("EOF while parsing an object");
      if (colon != ':') return fail_next("expected `:`");
      ++pos_;
      if (auto ok = each(std::move(*key)); !ok) return ok;
      const char c = peek();
      if (c == ',') {
        ++pos_;
        if (peek() == '}') return fail_next("trailing comma");
        continue;
      }
      if (c == '}') {
        ++pos_;
        return {};
      }
      if (c == '\0') return fail("EOF while parsing an object");
      return fail_next("expected `,` or `}`");
    }
  }

  // ---- typed fields

  std::unexpected<Fail> invalid_type(const Json& met, std::string_view expected) const {
    return fail(fmt::format("invalid type: {}, expected {}", describe(met), expected));
  }

  // Strings are read directly without building a Json. Anything else is parsed only so that the
  // message can name it; null is refused too, unlike in optional_text().
  std::expected<std::string, Fail> text_field() {
    if (peek() == '"') return string();
    auto v = value();
    if (!v) return std::unexpected(v.error());
    return invalid_type(*v, "a string");
  }
  std::expected<std::optional<std::string>, Fail> optional_text() {
    // No other JSON value begins with n, so one byte is enough to choose the null path.
    if (peek() == 'n') {
      if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
      return std::nullopt;
    }
    auto s = text_field();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  std::expected<double, Fail> float_field() {
    auto v = value();
    if (!v) return std::unexpected(v.error());
    // Integers are accepted as well and converted, so 3 reads as 3.0; beyond 2^53 the conversion
    // may round.
    if (!v->is_number()) return invalid_type(*v, "f64");
    return v->get<double>();
  }
  std::expected<std::optional<double>, Fail> optional_float() {
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (v->is_null()) return std::nullopt;
    if (!v->is_number()) return invalid_type(*v, "f64");
    return std::optional<double>(v->get<double>());
  }
  // Accepts whole numbers from 0 to 4294967295. 4294967296 and -1 give "invalid value", while 7.0
  // or "7" give "invalid type".
  std::expected<std::uint32_t, Fail> id_field() {
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (v->is_number_unsigned()) {
      const std::uint64_t n = v->get<std::uint64_t>();
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
      }
      return static_cast<std::uint32_t>(n);
    }
    if (v->is_number_integer()) {
      // A value built in memory holds small non-negative integers as signed ones.
      const std::int64_t n = v->get<std::int64_t>();
      if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return static_cast<std::uint32_t>(n);
      return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return invalid_type(*v, "u32");
  }
  // The optional is always filled. A null in the text becomes a contained JSON null, not nullopt,
  // which keeps "given as null" apart from "nothing given".
  std::expected<std::optional<Json>, Fail> any_field() {
    auto v = value();
    if (!v) return std::unexpected(v.error());
    return std::optional<Json>(std::move(*v));
  }
  // Unlike any_field(), null turns into nullopt here, and anything other than an object is
  // refused.
  std::expected<std::optional<Json>, Fail> optional_map() {
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (v->is_null()) return std::nullopt;
    if (!v->is_object()) return invalid_type(*v, "a map");
    return std::optional<Json>(std::move(*v));
  }
  // A list read item by item.
  template <class Fn>
  std::expected<void, Fail> list_field(Fn&& each) {
    if (peek() != '[') {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      return invalid_type(*v, "a sequence");
    }
    if (auto ok = enter(); !ok) return ok;
    ++pos_;
    if (auto ok = elements(each); !ok) return ok;
    leave();
    return {};
  }

  // Takes a plain string or an object with one key. A spelling that kind_of() does not know yields
  // Unrecognised instead of failing the read.
  std::expected<MutationKind, Fail> kind_field() {
    const char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return kind_of(*s);
    }
    if (c == '{') {
      // The one-key form: {"DELETE_ENTITY": null}.
      if (auto ok = enter(); !ok) return std::unexpected(ok.error());
      ++pos_;
      if (peek() != '"') {
        if (peek() == '\0') return fail("EOF while parsing an object");
        return fail_next("expected value");
      }
      auto s = string();
      if (!s) return std::unexpected(s.error());
      if (peek() != ':') return peek() == '\0' ? fail("EOF while parsing an object") : fail_next("expected `:`");
      ++pos_;
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // The key alone carries the kind, so null is the only value allowed beside it.
      if (!v->is_null()) return invalid_type(*v, "unit variant");
      // A comma is an error here as well, which limits the object to a single key.
      if (peek() != '}') return peek() == '\0' ? fail("EOF while parsing an object") : fail_next("expected `}`");
      ++pos_;
      leave();
      return kind_of(*s);
    }
    auto v = value();
    if (!v) return std::unexpected(v.error());
    return invalid_type(*v, "enum MutationKind");
  }

  // ---- records

  // Reads a record in either form. `field(i)` reads field i; `required` tells which must be given;
  // `names` are the keys in declared order.
  template <std::size_t N, class Fn>
  std::expected<void, Fail> record(const char* (&names)[N], const bool (&required)[N], std::string_view struct_name,
                                   Fn&& field) {
    const char c = peek();
    bool seen[N] = {};
    if (c == '[') {
      if (auto ok = enter(); !ok) return ok;
      ++pos_;
      std::size_t given = 0;
      // Stops at a closing bracket or once all N fields are read; what follows is judged after the
      // loop. Values cannot be skipped in array form, so even an optional field needs a value its
      // reader accepts when a later one is given.
      while (given < N) {
        if (peek() == ']') break;
        if (given > 0) {
          if (peek() != ',') {
            if (peek() == '\0') return fail("EOF while parsing a list");
            return fail_next("expected `,` or `]`");
          }
          ++pos_;
          if (peek() == ']') return fail_next("trailing comma");
        }
        if (auto ok = field(given); !ok) return ok;
        seen[given] = true;
        ++given;
      }
      const char end = peek();
      if (end == ']') {
        // Trailing fields may be left out if none of them is required. An array of 4 for
        // LogMutation lacks index 4, entityId, and gives "invalid length 4, expected struct
        // LogMutation with 15 elements".
        for (std::size_t i = given; i < N; ++i) {
          if (required[i]) {
            ++pos_;
            return fail(fmt::format("invalid length {}, expected {} with {} elements", given, struct_name, N));
          }
        }
        ++pos_;
        leave();
        return {};
      }
      // There are more elements than fields. A comma directly before the bracket is still called a
      // trailing comma; anything else after it is surplus.
      if (end == ',') {
        ++pos_;
        if (peek() == ']') return fail_next("trailing comma");
        return fail("trailing characters");
      }
      if (end == '\0') return fail("EOF while parsing a list");
      return fail_next("expected `,` or `]`");
    }
    if (c == '{') {
      if (auto ok = enter(); !ok) return ok;
      ++pos_;
      auto ok = members([&](std::string key) -> std::expected<void, Fail> {
        for (std::size_t i = 0; i < N; ++i) {
          if (key != names[i]) continue;
          // Refused before the second value is read, so the position is just after its colon.
          if (seen[i]) return fail(fmt::format("duplicate field `{}`", names[i]));
          seen[i] = true;
          return field(i);
        }
        // Still parsed in full, because that is how its end is found; bad syntax or too much
        // nesting inside it fails the whole read.
        auto skipped = value();  // an unknown key, whatever its value
        if (!skipped) return std::unexpected(skipped.error());
        return {};
      });
      if (!ok) return ok;
      // Runs after the closing brace, since keys may come in any order. With several missing, the
      // first in declared order is named.
      for (std::size_t i = 0; i < N; ++i) {
        if (required[i] && !seen[i]) return fail(fmt::format("missing field `{}`", names[i]));
      }
      leave();
      return {};
    }
    auto v = value();
    if (!v) return std::unexpected(v.error());
    return invalid_type(*v, struct_name);
  }

  // Only type and entityId are required. The case numbers below are positions in `names`, so both
  // must change together.
  std::expected<LogMutation, Fail> mutation() {
    static const char* names[] = {"id", "type", "timestamp", "modelId", "entityId", "psetName", "propName", "oldValue",
                                  "newValue", "valueType", "quantityType", "unit", "attributeName", "entityType",
                                  "predefinedType"};
    static const bool required[] = {false, true, false, false, true, false, false, false,
                                    false, false, false, false, false, false, false};
    LogMutation m;
    // Moves a reader's result into its field, or passes the failure on and leaves the field as it
    // was.
    auto assign = [](auto& slot, auto&& result) -> std::expected<void, Fail> {
      if (!result) return std::unexpected(result.error());
      slot = std::move(*result);
      return {};
    };
    auto ok = record(names, required, "struct LogMutation", [&](std::size_t i) -> std::expected<void, Fail> {
      switch (i) {
        case 0: return assign(m.id, text_field());
        case 1: return assign(m.kind, kind_field());
        case 2: return assign(m.timestamp, float_field());
        case 3: return assign(m.model_id, text_field());
        case 4: return assign(m.entity_id, id_field());
        case 5: return assign(m.pset_name, optional_text());
        case 6: return assign(m.prop_name, optional_text());
        // The log, its list and this record already use three levels when each is nested in the
        // usual way, which leaves 124 for arrays and objects inside the value.
        case 7: return assign(m.old_value, any_field());
        case 8: return assign(m.new_value, any_field());
        case 9: return assign(m.value_type, optional_float());
        case 10: return assign(m.quantity_type, optional_float());
        case 11: return assign(m.unit, optional_text());
        case 12: return assign(m.attribute_name, optional_text());
        case 13: return assign(m.entity_type, optional_text());
        default: return assign(m.predefined_type, optional_text());
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return m;
  }

  // expressId and type are required, attributes may be left out. As an array, [7, "X"] is
  // therefore complete.
  std::expected<LogNewEntity, Fail> new_entity() {
    static const char* names[] = {"expressId", "type", "attributes"};
    static const bool required[] = {true, true, false};
    LogNewEntity e;
    auto ok = record(names, required, "struct LogNewEntity", [&](std::size_t i) -> std::expected<void, Fail> {
      if (i == 0) {
        auto id = id_field();
        if (!id) return std::unexpected(id.error());
        e.express_id = *id;
        return {};
      }
      if (i == 1) {
        auto t = text_field();
        if (!t) return std::unexpected(t.error());
        e.type = std::move(*t);
        return {};
      }
      // Attributes can be any JSON value, null included, and keep their order.
      return list_field([&]() -> std::expected<void, Fail> {
        auto v = value();
        if (!v) return std::unexpected(v.error());
        e.attributes.push_back(std::move(*v));
        return {};
      });
    });
    if (!ok) return std::unexpected(ok.error());
    return e;
  }

  // null gives nullopt, while an empty object gives a filled optional whose fields were never set.
  std::expected<std::optional<GeorefMutations>, Fail> georef() {
    if (peek() == 'n') {
      if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
      return std::nullopt;
    }
    static const char* names[] = {"projectedCRS", "mapConversion", "sourceCrs"};
    static const bool required[] = {false, false, false};
    GeorefMutations g;
    auto ok = record(names, required, "struct GeorefMutations", [&](std::size_t i) -> std::expected<void, Fail> {
      // The first two fields are both maps that may be null and differ only in where they are
      // stored; the remaining index is the list of ids.
      if (i < 2) {
        auto m = optional_map();
        if (!m) return std::unexpected(m.error());
        (i == 0 ? g.projected_crs : g.map_conversion) = std::move(*m);
        return {};
      }
      return list_field([&]() -> std::expected<void, Fail> {
        auto id = id_field();
        if (!id) return std::unexpected(id.error());
        g.source_crs.push_back(*id);
        return {};
      });
    });
    if (!ok) return std::unexpected(ok.error());
    return std::optional<GeorefMutations>(std::move(g));
  }

  // No field is required, so both {} and [] are valid logs. It stops right after the closing
  // bracket; from_json() checks what comes behind it.
  std::expected<MutationLog, Fail> log() {
    static const char* names[] = {"modelId", "mutations", "exportedAt", "newEntities", "georefMutations"};
    static const bool required[] = {false, false, false, false, false};
    MutationLog log;
    auto ok = record(names, required, "struct MutationLog", [&](std::size_t i) -> std::expected<void, Fail> {
      switch (i) {
        case 0: {
          auto t = text_field();
          if (!t) return std::unexpected(t.error());
          log.model_id = std::move(*t);
          return {};
        }
        case 1:
          return list_field([&]() -> std::expected<void, Fail> {
            // Items are appended as they are read. If a later one fails, the partly filled log is
            // dropped and only the failure is returned.
            auto m = mutation();
            if (!m) return std::unexpected(m.error());
            log.mutations.push_back(std::move(*m));
            return {};
          });
        case 2: {
          auto f = optional_float();
          if (!f) return std::unexpected(f.error());
          log.exported_at = *f;
          return {};
        }
        case 3:
          return list_field([&]() -> std::expected<void, Fail> {
            auto e = new_entity();
            if (!e) return std::unexpected(e.error());
            log.new_entities.push_back(std::move(*e));
            return {};
          });
        default: {
          auto g = georef();
          if (!g) return std::unexpected(g.error());
          log.georef = std::move(*g);
          return {};
        }
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return log;
  }
};

std::string with_position(std::string_view text, const Fail& failure) {
  const std::size_t at = std::min(failure.at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", failure.message, line, at - line_start);
}

// A created-entity payload from a parsed value (the snapshot's own list), by the same rules.
std::expected<LogNewEntity, std::string> entity_from_value(const Json& value) {
  static constexpr std::string_view kStruct = "struct LogNewEntity";
  LogNewEntity e;
  auto id_of = [](const Json& v) -> std::expected<std::uint32_t, std::string> {
    if (v.is_number_unsigned()) {
      const std::uint64_t n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
      return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer()) {
      // A value built in memory keeps a non-negative integer as signed; only its range matters.
      const std::int64_t n = v.get<std::int64_t>();
      if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return static_cast<std::uint32_t>(n);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u32", describe(v)));
  };
  auto set_field = [&](std::size_t i, const Json& v) -> std::expected<void, std::string> {
    if (i == 0) {
      auto id = id_of(v);
      if (!id) return std::unexpected(id.error());
      e.express_id = *id;
    } else if (i == 1) {
      if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
      e.type = v.get<std::string>();
    } else {
      if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(v)));
      // Copies the items, since the source value is const and stays with the caller.
      e.attributes.assign(v.begin(), v.end());
    }
    return {};
  };
  if (value.is_array()) {
    // The size is settled before any field is read: 2 or 3 elements pass, because only the last
    // field is optional.
    if (value.size() > 3) return std::unexpected(std::string("trailing characters"));
    if (value.size() < 2) return std::unexpected(fmt::format("invalid length {}, expected {} with 3 elements", value.size(), kStruct));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = set_field(i, value[i]); !ok) return std::unexpected(ok.error());
    }
    return e;
  }
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), kStruct));
  static const char* names[] = {"expressId", "type", "attributes"};
  // Looks the fields up in declared order instead of walking the members, so unknown keys are
  // simply never seen and the first problem in that order is the one reported.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto it = value.find(names[i]);
    if (it == value.end()) {
      if (i < 2) return std::unexpected(fmt::format("missing field `{}`", names[i]));
      continue;
    }
    if (auto ok = set_field(i, *it); !ok) return std::unexpected(ok.error());
  }
  return e;
}

}  // namespace

// The table is indexed by the enumerator's number, so its order must match the enum exactly, and a
// new kind needs its entry at the same place. The value is not range-checked. The views point to
// static literals and stay valid.
std::string_view kind_name(MutationKind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "CREATE_PROPERTY",     "UPDATE_PROPERTY",  "DELETE_PROPERTY",     "CREATE_PROPERTY_SET",
      "DELETE_PROPERTY_SET", "CREATE_QUANTITY",  "UPDATE_QUANTITY",     "DELETE_QUANTITY",
      "DELETE_QUANTITY_SET", "UPDATE_ATTRIBUTE", "UPDATE_POSITIONAL_ATTRIBUTE", "UPDATE_ENTITY_TYPE",
      "CREATE_ENTITY",       "DELETE_ENTITY",    ""};
  return kNames[static_cast<std::size_t>(kind)];
}

// Searches through kind_name(), so both directions share one table. The match is exact, including
// case. The loop ends before Unrecognised, which must therefore stay the last enumerator.
MutationKind kind_of(std::string_view spelling) noexcept {
  for (std::uint8_t k = 0; k < static_cast<std::uint8_t>(MutationKind::Unrecognised); ++k) {
    if (kind_name(static_cast<MutationKind>(k)) == spelling) return static_cast<MutationKind>(k);
  }
  return MutationKind::Unrecognised;
}

std::expected<MutationLog, std::string> MutationLog::from_json(std::string_view text) {
  Reader reader(text);
  auto log = reader.log();
  if (!log) return std::unexpected(with_position(text, log.error()));
  // Whitespace after the log is allowed, anything else is not. The added 1 counts the offending
  // byte, as fail_next() does.
  if (!reader.at_end()) return std::unexpected(with_position(text, Fail{"trailing characters", reader.pos_ + 1}));
  return std::move(*log);
}

// Wraps mutations made in memory; the other fields keep their defaults. The vector is taken by
// value, so a caller who moves it in avoids a copy.
MutationLog MutationLog::of(std::vector<LogMutation> mutations) {
  MutationLog log;
  log.mutations = std::move(mutations);
  return log;
}

// All or nothing: the first bad item ends the read and its message is returned without the item's
// index. An empty array gives an empty list, but null is a type error.
std::expected<std::vector<LogNewEntity>, std::string> new_entities_from_json(const Json& value) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(value)));
  std::vector<LogNewEntity> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    auto e = entity_from_value(item);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace korvo::exports::step_log
