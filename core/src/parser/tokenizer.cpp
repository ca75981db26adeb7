// Recursive-descent parser of one STEP record. Each alternative of a value decides on its first
// byte; a failure is recoverable (an enclosing list may end there) or final (the depth limit), and
// carries the offset and the kind named in the error message.
#include "korvo/core/tokenizer.hpp"

#include <fmt/format.h>

#include "korvo/core/step_number.hpp"
#include "parser/byte_search.hpp"
#include "parser/lexical_impl.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

namespace {

// A value at depth 256 is still parsed; one at 257 fails for good.
constexpr std::uint32_t kMaxDepth = 256;

// Digit and MapRes arise only while record() reads the id, and TooLarge only from the depth check
// in value().
enum class FailKind : std::uint8_t { Char, Digit, MapRes, TakeWhile1, TooLarge };

std::string_view kind_name(FailKind k) {
  switch (k) {
    case FailKind::Char:
      return "Char";
    case FailKind::Digit:
      return "Digit";
    case FailKind::MapRes:
      return "MapRes";
    case FailKind::TakeWhile1:
      return "TakeWhile1";
    case FailKind::TooLarge:
      return "TooLarge";
  }
  return "Char";
}

// The offset counts from the start of the record text, not from the start of the value being read.
struct Fail {
  std::size_t at;
  FailKind kind;
  bool final;
};

// On success the second member is the offset in the record text where reading goes on.
template <class T>
using Parsed = std::expected<std::pair<T, std::size_t>, Fail>;

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class RecordParser {
 public:
  explicit RecordParser(std::string_view s) : s_(s), n_(s.size()) {}

  // White space and comments; an unclosed comment swallows the rest.
  std::size_t ws(std::size_t p) const noexcept {
    for (;;) {
      while (p < n_ && lexical_impl::is_ws(s_[p])) ++p;
      if (p + 1 < n_ && s_[p] == '/' && s_[p + 1] == '*') {
        const auto after = lexical_impl::skip_comment(s_, p);
        p = after ? *after : n_;
        continue;
      }
      return p;
    }
  }

  // Returns p itself when no identifier byte stands there; callers compare the two to detect a
  // missing name.
  std::size_t ident_end(std::size_t p) const noexcept {
    while (p < n_ && lexical_impl::is_ident(s_[p])) ++p;
    return p;
  }

  // The list rule: values separated by commas; a value failing recoverably ends the list before
  // it (and before its comma).
  Parsed<std::vector<Token>> list_rule(std::size_t p, std::uint32_t depth) {
    std::vector<Token> items;
    auto first = value(p, depth);
    if (!first) {
      if (first.error().final) return std::unexpected(first.error());
      // A first value that fails recoverably means an empty list, which is how "()" is read; the
      // caller then looks for ")" at this same offset.
      return std::pair{std::move(items), p};
    }
    items.push_back(std::move(first->first));
    p = first->second;
    for (;;) {
      // Looking ahead uses q, and p moves on only after a whole value is read. For "(1,)" the list
      // thus ends before the comma, and parenthesised() reports Char there because it wanted ")".
      std::size_t q = ws(p);
      if (q >= n_ || s_[q] != ',') return std::pair{std::move(items), p};
      q = ws(q + 1);
      auto next = value(q, depth);
      if (!next) {
        if (next.error().final) return std::unexpected(next.error());
        return std::pair{std::move(items), p};
      }
      items.push_back(std::move(next->first));
      p = next->second;
    }
  }

  // Tries the alternative chosen by the first byte, then a number, then a typed value. A break in
  // the switch means no match, so the same bytes go to the later alternatives. On success the
  // offset returned lies past trailing white space and comments.
  Parsed<Token> value(std::size_t p, std::uint32_t depth) {
    // Checked before anything is read, and final, so that no enclosing list can take the failure
    // for its own end and return a shortened result.
    if (depth > kMaxDepth) return std::unexpected(Fail{p, FailKind::TooLarge, true});
    p = ws(p);
    auto done = [&](Token::Variant v, std::size_t end) -> Parsed<Token> {
      return std::pair{Token{std::move(v)}, ws(end)};
    };
    if (p < n_) {
      const char c = s_[p];
      switch (c) {
        case '$':
          return done(token::Null{}, p + 1);
        case '*':
          return done(token::Derived{}, p + 1);
        case '#': {
          const auto [count, id] = parse_express_id_prefix(s_.substr(p + 1));
          if (count > 0 && id) return done(token::EntityRef{*id}, p + 1 + count);
          break;
        }
        case '.': {
          const std::size_t e = ident_end(p + 1);
          // The name between the dots must not be empty, and the token gets it without them: ".T."
          // at p = 0 has e = 2, yields T and ends at 3.
          if (e > p + 1 && e < n_ && s_[e] == '.') return done(token::Enum{s_.substr(p + 1, e - p - 1)}, e + 1);
          break;
        }
        case '\'':
          // The token gets the raw bytes between the apostrophes; doubled quotes and escapes are
          // not decoded here.
          if (auto q = string_end(p)) return done(token::String{s_.substr(p + 1, *q - p - 1)}, *q + 1);
          break;
        case '"': {
          const std::size_t q = bytes::find1(s_, p + 1, '"');
          if (q != bytes::npos && binary_ok(s_.substr(p + 1, q - p - 1))) {
            return done(token::Binary{s_.substr(p + 1, q - p - 1)}, q + 1);
          }
          break;
        }
        case '(': {
          auto list = parenthesised(p, depth);
          if (!list) {
            // Only the depth failure is passed up from here. A recoverable one is dropped, and the
            // later alternatives decide what is reported for this value.
            if (list.error().final) return std::unexpected(list.error());
            break;
          }
          return done(token::List{std::move(list->first)}, list->second);
        }
        default:
          break;
      }
      if (auto number = read_step_number(s_.substr(p))) {
        // The number reader sees a substring, so its length is added to p to get an offset in the
        // record.
        const std::size_t end = p + number->second;
        return std::visit(
            [&](const auto& v) -> Parsed<Token> {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, StepNumber::Integer>) return done(token::Integer{v.value}, end);
              if constexpr (std::is_same_v<V, StepNumber::Real>) return done(token::Real{v.value}, end);
              if constexpr (std::is_same_v<V, StepNumber::RealOutOfRange>) {
                return done(token::RealOutOfRange{v.text}, end);
              }
            },
            number->first.value);
      }
    }
    // The typed value, the last alternative; its failure is the value's failure.
    const std::size_t name_end = ident_end(p);
    if (name_end == p) return std::unexpected(Fail{p, FailKind::TakeWhile1, false});
    // White space and comments may stand between the type name and its parenthesis. A name without
    // one fails with Char at this offset.
    const std::size_t open = ws(name_end);
    auto list = parenthesised(open, depth);
    if (!list) return std::unexpected(list.error());
    return done(token::TypedValue{s_.substr(p, name_end - p), std::move(list->first)}, list->second);
  }

  // "(" ws list(depth + 1) ws ")" starting at p; the end is just past ")".
  Parsed<std::vector<Token>> parenthesised(std::size_t p, std::uint32_t depth) {
    if (p >= n_ || s_[p] != '(') return std::unexpected(Fail{p, FailKind::Char, false});
    // Depth grows once for each parenthesis, for plain lists and typed values alike, so a mix of
    // both meets the same limit.
    auto items = list_rule(ws(p + 1), depth + 1);
    if (!items) return std::unexpected(items.error());
    const std::size_t close = ws(items->second);
    if (close >= n_ || s_[close] != ')') return std::unexpected(Fail{close, FailKind::Char, false});
    return std::pair{std::move(items->first), close + 1};
  }

  // The closing apostrophe of the string opened at p.
  std::optional<std::size_t> string_end(std::size_t p) const noexcept {
    std::size_t from = p + 1;
    for (;;) {
      const std::size_t q = bytes::find1(s_, from, '\'');
      if (q == bytes::npos) return std::nullopt;
      // The distance test keeps the three bytes before q from reaching back past the opening
      // apostrophe.
      if (q - p >= 3 && lexical_impl::is_escaped_quote(s_, q)) {
        from = q + 1;
        continue;
      }
      // In 'it''s' the quote at offset 3 is followed by another, so the search resumes at 5 and
      // the closing one is found at 6.
      if (q + 1 < n_ && s_[q + 1] == '\'') {
        from = q + 2;
        continue;
      }
      return q;
    }
  }

  static bool binary_ok(std::string_view b) noexcept {
    if (b.empty() || b[0] < '0' || b[0] > '3') return false;
    for (std::size_t i = 1; i < b.size(); ++i) {
      if (!is_hex(b[i])) return false;
    }
    return true;
  }

  Error error(const Fail& fail) const {
    // substr throws when its start is beyond the end, so the offset is capped at the text's
    // length; the excerpt is then empty.
    const std::string_view rest = s_.substr(std::min(fail.at, n_));
    const std::string excerpt = quote_text(rest.substr(0, 64));
    return Error::parse(fail.at, fmt::format("Failed to parse entity: {} near {}", kind_name(fail.kind), excerpt));
  }

  // Reads "#id = KEYWORD ( list ) ;" from left to right and stops at the first part that does not
  // fit. Whatever follows the semicolon is not looked at.
  std::expected<ParsedEntity, Error> record() {
    std::size_t p = ws(0);
    if (p >= n_ || s_[p] != '#') return std::unexpected(error({p, FailKind::Char, false}));
    ++p;
    // With a digit assured here, a missing id below can only mean a number above 32 bits, which is
    // reported as MapRes.
    if (p >= n_ || !is_digit(s_[p])) return std::unexpected(error({p, FailKind::Digit, false}));
    const auto [count, id] = parse_express_id_prefix(s_.substr(p));
    if (!id) return std::unexpected(error({p, FailKind::MapRes, false}));
    p = ws(p + count);
    if (p >= n_ || s_[p] != '=') return std::unexpected(error({p, FailKind::Char, false}));
    p = ws(p + 1);
    const std::size_t kw_end = ident_end(p);
    if (kw_end == p) return std::unexpected(error({p, FailKind::TakeWhile1, false}));
    const std::string_view keyword = s_.substr(p, kw_end - p);
    p = ws(kw_end);
    if (p >= n_ || s_[p] != '(') return std::unexpected(error({p, FailKind::Char, false}));
    auto args = list_rule(ws(p + 1), 0);
    if (!args) return std::unexpected(error(args.error()));
    p = ws(args->second);
    // A bad argument usually surfaces here: in "#1=A(1,?);" the list ends after 1 and the error
    // points at the comma.
    if (p >= n_ || s_[p] != ')') return std::unexpected(error({p, FailKind::Char, false}));
    p = ws(p + 1);
    if (p >= n_ || s_[p] != ';') return std::unexpected(error({p, FailKind::Char, false}));
    return ParsedEntity{*id, IfcType::from_str(keyword), std::move(args->first)};
  }

 private:
  std::string_view s_;
  std::size_t n_;
};

}  // namespace

// Returns the count of leading digits and their value. "12=" gives 2 and 12, "4294967296" gives 10
// and no value, and text without a leading digit gives 0 and no value.
std::pair<std::size_t, std::optional<std::uint32_t>> parse_express_id_prefix(std::string_view bytes) noexcept {
  std::size_t i = 0;
  std::uint64_t value = 0;
  bool fits = true;
  for (; i < bytes.size() && is_digit(bytes[i]); ++i) {
    // Digits are still counted after an overflow but no longer added, so the 64-bit value cannot
    // wrap back into range.
    if (!fits) continue;
    value = value * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
    if (value > UINT32_MAX) fits = false;
  }
  if (i == 0 || !fits) return {i, std::nullopt};
  return {i, static_cast<std::uint32_t>(value)};
}

std::expected<ParsedEntity, Error> parse_entity(std::string_view text) { return RecordParser(text).record(); }

}  // namespace korvo::core
