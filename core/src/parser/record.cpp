/*
 * Reads one STEP record such as "#12=WALL(...)" on demand, without building a tree. Parsing only
 * finds the '#' and the '(' that opens the attribute list; the other methods start from those two
 * offsets and scan the text again on each call. Id and keyword are read before the '(', attributes
 * after it. A record that parses can therefore still have a bad id, keyword or attribute, which
 * shows up later as an empty result or false.
 */
#include <cstring>

#include "korvo/core/step_record.hpp"
#include "parser/point_list.hpp"
#include "parser/text_rules.hpp"

namespace korvo::core {

using namespace text_rules;

std::optional<StepRecord> StepRecord::parse(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::size_t hash_at = 0;
  if (text[0] != '#') {
    const auto at = skip_ws_comments(text, 0);
    if (!at || *at >= text.size() || text[*at] != '#') return std::nullopt;
    hash_at = *at;
  }
  // Remembered for keyword_is, whose backward scan from the '(' cannot step over comments.
  bool head_has_comment = false;
  std::size_t pos = hash_at;
  std::size_t open_at = 0;
  for (;;) {
    const char* base = text.data() + pos;
    const std::size_t left = text.size() - pos;
    const char* paren = static_cast<const char*>(std::memchr(base, '(', left));
    const std::size_t limit = paren ? static_cast<std::size_t>(paren - base) : left;
    const char* slash = static_cast<const char*>(std::memchr(base, '/', limit));
    if (slash == nullptr) {
      if (paren == nullptr) return std::nullopt;
      open_at = pos + limit;
      break;
    }
    const std::size_t s = static_cast<std::size_t>(slash - text.data());
    if (opens_comment(text, s)) {
      const auto after = skip_step_comment(text, s);
      if (!after) return std::nullopt;
      head_has_comment = true;
      pos = *after;
    } else {
      pos = s + 1;
    }
  }
  std::size_t back = open_at;
  while (back > hash_at + 1 && is_ws(text[back - 1])) --back;
  // A '(' right after the '=' means there is no single keyword, as in "#5=(A()B())", so such
  // records are refused.
  if (back > hash_at + 1 && text[back - 1] == '=') return std::nullopt;
  return StepRecord(text, hash_at, open_at, head_has_comment);
}

// Checks what parse left open: digits after the '#', then an '=' that comes before the '('. The
// substr length cannot wrap, since open_at_ is at least hash_at_ + 1.
std::optional<StepRecord::Head> StepRecord::head() const noexcept {
  const std::string_view digits = text_.substr(hash_at_ + 1, open_at_ - hash_at_ - 1);
  const auto [consumed, value] = parse_express_id_prefix(digits);
  if (consumed == 0) return std::nullopt;
  const auto at = skip_ws_comments(text_, hash_at_ + 1 + consumed);
  if (!at || *at >= open_at_ || text_[*at] != '=') return std::nullopt;
  return Head{consumed, value, *at};
}

std::optional<std::uint32_t> StepRecord::id() const noexcept {
  const auto h = head();
  if (!h) return std::nullopt;
  return h->id;
}

std::optional<std::string_view> StepRecord::keyword_bytes() const noexcept {
  const auto h = head();
  if (!h) return std::nullopt;
  const auto start = skip_ws_comments(text_, h->equals_at + 1);
  if (!start || *start >= open_at_) return std::nullopt;
  std::size_t end = *start;
  while (end < open_at_ && is_ident(text_[end])) ++end;
  if (end == *start) return std::nullopt;
  const auto after = skip_ws_comments(text_, end);
  // Only white space and comments may stand between the keyword and the '(', so "#5=WALL X(" has
  // no keyword.
  if (!after || *after != open_at_) return std::nullopt;
  return text_.substr(*start, end - *start);
}

// Without comments in the head, compares backwards from the '(' and never reads the id or the '='.
// For "#12=WALL(" and the name "WALL", end is 8 and the compared bytes start at 4.
bool StepRecord::keyword_is(std::string_view name) const noexcept {
  const std::size_t len = name.size();
  if (head_has_comment_) {
    const auto kw = keyword_bytes();
    return kw && equals_ignore_case(*kw, name);
  }
  std::size_t end = open_at_;
  while (end > hash_at_ && is_ws(text_[end - 1])) --end;
  // Tested first so that the unsigned end - len cannot wrap and the byte before the name, read
  // below, exists.
  if (end < len || end - len <= hash_at_) return false;
  if (!equals_ignore_case(text_.substr(end - len, len), name)) return false;
  // Refuses a name that is only the tail of a longer keyword, such as "ALL" in "WALL".
  return !is_ident(text_[end - len - 1]);
}

namespace {

// A trimmed item that is exactly '#' and digits fitting 32 bits.
std::optional<std::uint32_t> item_as_ref(std::string_view item) noexcept {
  const auto ref = read_ref(item, 0);
  if (!ref || ref->end != item.size()) return std::nullopt;
  return ref->id;
}

}  // namespace

StepListItems StepRecord::items() const noexcept { return StepListItems(text_, open_at_ + 1); }

std::optional<std::uint32_t> StepRecord::ref_at(std::size_t index) const noexcept {
  // The first attribute is read in place, without the item iterator; the ',' or ')' check makes
  // sure that the reference is the whole attribute.
  if (index == 0) {
    const auto at = skip_ws_comments(text_, open_at_ + 1);
    if (!at) return std::nullopt;
    const auto ref = read_ref(text_, *at);
    if (!ref) return std::nullopt;
    const auto after = skip_ws_comments(text_, ref->end);
    if (!after || *after >= text_.size()) return std::nullopt;
    const char c = text_[*after];
    if (c != ',' && c != ')') return std::nullopt;
    return ref->id;
  }
  StepListItems it = items();
  for (std::size_t k = 0; k < index; ++k) {
    if (!it.next()) return std::nullopt;
  }
  const auto item = it.next();
  if (!item || item->empty()) return std::nullopt;
  return item_as_ref(*item);
}

// Fills out with the ids of a list such as "(#3,#7)". Whatever out held before is lost, even on
// failure, and an empty list "()" counts as success.
bool StepRecord::ref_list_at(std::size_t index, std::vector<std::uint32_t>& out) const {
  out.clear();
  std::string_view attr;
  if (index == 0) {
    // No end is needed here, because reading stops at the list's own ')'.
    attr = text_.substr(open_at_ + 1);
  } else {
    StepListItems it = items();
    for (std::size_t k = 0; k < index; ++k) {
      if (!it.next()) return false;
    }
    const auto item = it.next();
    if (!item) return false;
    attr = *item;
  }
  // Ids already pushed must not leak out: "(#3,$)" stores 3 before it fails.
  const auto fail = [&out] {
    out.clear();
    return false;
  };
  auto pos = skip_ws_comments(attr, 0);
  if (!pos || *pos >= attr.size() || attr[*pos] != '(') return fail();
  pos = skip_ws_comments(attr, *pos + 1);
  if (!pos || *pos >= attr.size()) return fail();
  if (attr[*pos] == ')') return true;
  for (;;) {
    const auto ref = read_ref(attr, *pos);
    if (!ref) return fail();
    out.push_back(ref->id);
    pos = skip_ws_comments(attr, ref->end);
    if (!pos || *pos >= attr.size()) return fail();
    if (attr[*pos] == ')') return true;
    if (attr[*pos] != ',') return fail();
    pos = skip_ws_comments(attr, *pos + 1);
    if (!pos) return fail();
  }
}

std::optional<std::array<double, 3>> StepRecord::point_at() const noexcept {
  const auto at = skip_ws_comments(text_, open_at_ + 1);
  if (!at || *at >= text_.size() || text_[*at] != '(') return std::nullopt;
  const auto read = [](std::string_view t) { return parse_step_numeric(t); };
  const auto point = parser::parse_point_coordinates_end(text_.substr(*at + 1), read);
  if (!point) return std::nullopt;
  // point->second counts from the byte after the '(', so *at + 1 turns it back into an offset in
  // text_.
  const auto after = skip_ws_comments(text_, *at + 1 + point->second);
  if (!after || *after >= text_.size()) return std::nullopt;
  const char c = text_[*after];
  if (c != ',' && c != ')') return std::nullopt;
  return point->first;
}

// Only a bad reference, separator or comment fails the call; a second attribute that is not a name
// between dots still returns the reference, with no name.
std::optional<std::pair<std::uint32_t, std::optional<std::string_view>>> StepRecord::ref_and_enum() const noexcept {
  auto pos = skip_ws_comments(text_, open_at_ + 1);
  if (!pos) return std::nullopt;
  const auto ref = read_ref(text_, *pos);
  if (!ref) return std::nullopt;
  pos = skip_ws_comments(text_, ref->end);
  if (!pos || *pos >= text_.size()) return std::nullopt;
  if (text_[*pos] == ')') return std::pair{ref->id, std::optional<std::string_view>{}};
  if (text_[*pos] != ',') return std::nullopt;
  pos = skip_ws_comments(text_, *pos + 1);
  if (!pos) return std::nullopt;
  std::optional<std::string_view> name;
  if (*pos < text_.size() && text_[*pos] == '.') {
    std::size_t end = *pos + 1;
    while (end < text_.size() && is_ident(text_[end])) ++end;
    // For ".T." the name is "T"; ".." gives none.
    if (end > *pos + 1 && end < text_.size() && text_[end] == '.') name = text_.substr(*pos + 1, end - *pos - 1);
  }
  return std::pair{ref->id, name};
}

}  // namespace korvo::core
