// The attribute table of the edit export and the named and positional attribute edits of one
// record line, applied without decoding the record.
#include <algorithm>
#include <cmath>

#include "korvo/core/schema_family.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/core/step_number.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log::attrs {
namespace {

using core::AttributeKind;
using core::SchemaVersion;

// The order here is the index order used throughout: family_index returns these positions, and row
// fills names and real_masks by them. Reordering this array alone would pair a label with another
// family's attributes.
constexpr SchemaVersion kFamilies[3] = {SchemaVersion::Ifc2x3, SchemaVersion::Ifc4, SchemaVersion::Ifc4x3};

// "IFC4" and any unrecognised label both give 1, so an unknown schema is handled as IFC4.
std::size_t family_index(std::string_view label) noexcept {
  if (label == "IFC2X3") return 0;
  if (label == "IFC4X3") return 2;
  return 1;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_word(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
}

// Bit i of the result stands for attribute position i. Positions from 64 on get no bit, since a
// shift by 64 or more would be undefined, so named_attribute treats such attributes as having no
// declared kind.
std::uint64_t mask_of(std::span<const std::uint8_t> flags, const auto& test) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < flags.size() && i < 64; ++i) {
    if (test(flags[i])) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

// The argument slots of a record line, with the frame to rebuild it.
struct Split {
  // Holds offsets into the line that was split, so with_args must be given that same line.
  RecordFrame frame;
  // Owned copies, so an edit can replace one slot without touching the line or the other slots.
  std::vector<std::string> slots;
};

// Gives nothing when the line has no record head, when neither framing attempt succeeds, or when
// the arguments do not split. The callers take that as "leave this line as it is".
std::optional<Split> split_line(std::string_view line) {
  const auto head = step_record_frame::record_head(line);
  if (!head) return std::nullopt;
  auto frame = step_record_frame::frame_with(line, *head, false);
  // The second framing mode is tried just when the first finds no frame, so a line that the first
  // accepts never reaches it.
  if (!frame) frame = step_record_frame::frame_with(line, *head, true);
  if (!frame) return std::nullopt;
  const auto slots = core::split_step_slots(frame->args(line));
  if (!slots) return std::nullopt;
  Split split{*frame, {}};
  split.slots.reserve(slots->size());
  for (const std::string_view s : *slots) split.slots.emplace_back(s);
  return split;
}

std::string join(const std::vector<std::string>& slots) {
  std::string out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(slots[i]);
  }
  return out;
}

std::string quote_text(std::string_view text) { return step_text::quoted(text); }

}  // namespace

// Builds the row from up to three family layouts. A keyword unknown to all three families gives
// nothing, and named_attribute then goes by the shape of the current token alone.
std::optional<Row> row(std::string_view keyword) {
  std::optional<core::AttributeLayout> layouts[3];
  bool any = false;
  // Rows are found by the exact upper-case keyword; callers upper-case first.
  if (std::any_of(keyword.begin(), keyword.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
      })) {
    return std::nullopt;
  }
  for (std::size_t f = 0; f < 3; ++f) {
    layouts[f] = SchemaVersion(kFamilies[f]).attribute_layout(keyword);
    // A layout without names counts as absent, so the family borrows the main layout below instead
    // of ending up with an empty name list.
    if (layouts[f] && layouts[f]->names.empty()) layouts[f].reset();
    any = any || layouts[f].has_value();
  }
  if (!any) return std::nullopt;
  Row r;
  // IFC4 is preferred, then IFC4X3, then IFC2X3. At least one is present here because of the check
  // on any above, so the last fallback can be dereferenced.
  const std::optional<core::AttributeLayout>& main = layouts[1] ? layouts[1] : layouts[2] ? layouts[2] : layouts[0];
  r.default_names = main->names;
  // The kind sits in the low four bits of a flag; the higher bits are masked off before comparing.
  // This mask and the string mask come from the main layout alone, whereas names and real masks
  // are kept per family.
  r.enumeration_mask = mask_of(main->flags, [](std::uint8_t f) {
    return (f & 0x0F) == static_cast<std::uint8_t>(AttributeKind::Enumeration);
  });
  r.string_mask = mask_of(main->flags, [](std::uint8_t f) {
    return (f & 0x0F) == static_cast<std::uint8_t>(AttributeKind::String);
  });
  for (std::size_t f = 0; f < 3; ++f) {
    // A family that lacks the keyword takes the main layout. A keyword found just in IFC2X3
    // therefore has the same names and real mask under all three indexes.
    const auto& layout = layouts[f] ? layouts[f] : main;
    r.names[f] = layout->names;
    r.real_masks[f] = mask_of(layout->flags, [](std::uint8_t fl) {
      return (fl & 0x0F) == static_cast<std::uint8_t>(AttributeKind::Real);
    });
  }
  return r;
}

// An unknown label gets default_names, which match names[1]: both come from the IFC4 layout or,
// without one, from the main layout. That agrees with the index real_mask picks for such a label.
// The returned span outlives the local row, so the names must be stored outside it.
std::span<const std::string_view> schema_names(std::string_view keyword, std::string_view label) {
  const auto r = row(keyword);
  if (!r) return {};
  if (label == "IFC2X3") return r->names[0];
  if (label == "IFC4") return r->names[1];
  if (label == "IFC4X3") return r->names[2];
  return r->default_names;
}

std::string_view schema_family(std::string_view source) {
  return core::SchemaFamily::label_or_default(core::SchemaFamily::detect(source));
}

std::uint64_t real_mask(const Row& r, std::string_view label) noexcept { return r.real_masks[family_index(label)]; }

// At least one character is needed between the dots, so ".." fails. Digits count as word
// characters, so ".5." passes as well as ".T.".
bool is_enum_like(std::string_view t) noexcept {
  return t.size() >= 3 && t.front() == '.' && t.back() == '.' && std::all_of(t.begin() + 1, t.end() - 1, is_word);
}

// The whole text must match, surrounding spaces included. Digits may be missing on one side of the
// point but not on both: "-1.", ".5" and "1.E-3" pass, while ".", "1E" and the empty text fail.
bool is_step_number(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const std::size_t int_digits = i - int_start;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    frac_digits = i - f;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == e) return false;
  }
  return i == t.size();
}

// Turns a plain value into a STEP token. The declared kind decides first (enumeration, string,
// real); without one, the shape of the current token does. Nothing is returned in a single case, a
// declared real whose value is not a finite number, and apply_named then reports the edit as
// unwritten.
std::optional<std::string> named_attribute(std::string_view keyword, std::size_t position, std::string_view value,
                                           std::string_view current, std::string_view label) {
  const auto r = row(keyword);
  const auto bit = [&](std::uint64_t mask) { return position < 64 && ((mask >> position) & 1) != 0; };
  if (r && bit(r->enumeration_mask)) {
    const std::string_view t = core::unicode::trim(value);
    if (t == "*") return std::string("*");
    std::string_view inner = t;
    // At most one dot is taken from each end, so "solid" and ".solid." both become ".SOLID.", and
    // ".$." becomes "$" just as an empty value does.
    if (!inner.empty() && inner.front() == '.') inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == '.') inner.remove_suffix(1);
    const std::string u = core::unicode::to_upper(core::unicode::trim(inner));
    if (u.empty() || u == "$") return std::string("$");
    const bool letter = (u[0] >= 'A' && u[0] <= 'Z');
    if (letter && std::all_of(u.begin(), u.end(), [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; })) {
      return "." + u + ".";
    }
    // Text that cannot be an enumeration item is written as a string: "2D" starts with a digit and
    // becomes '2D'.
    return quote_text(t);
  }
  if (r && bit(r->string_mask)) {
    // The comparison is exact, without trimming, so " $" is quoted as text. An empty value becomes
    // the empty string '' here, not "$" as in the branches for undeclared kinds.
    if (value == "*" || value == "$") return std::string(value);
    return quote_text(value);
  }
  if (r && bit(real_mask(*r, label))) {
    const std::string_view t = js_trim(value);
    // Empty text is settled before the conversion, so clearing a real writes "$" and does not
    // depend on what number an empty string converts to.
    if (t.empty()) return std::string("$");
    const double x = js_to_number(Json(std::string(t)));
    if (!std::isfinite(x)) return std::nullopt;
    return format_step_real(x);
  }
  const std::string_view c = core::unicode::trim(current);
  // A slot that holds a string stays a string: "#12" or "$" written over it is quoted, and just an
  // empty value clears it to "$". This must come before the reference and "$" checks below.
  if (c.size() >= 2 && c.front() == '\'' && c.back() == '\'') {
    if (value.empty()) return std::string("$");
    return quote_text(value);
  }
  if (value.empty()) return std::string("$");
  const std::string_view t = core::unicode::trim(value);
  if (t == "$" || t == "*") return std::string(t);
  if (t.size() >= 2 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), is_digit)) return std::string(t);
  const std::string cu = core::unicode::to_ascii_upper(c);
  // Logical tokens must be handled before the enumeration test, which ".T." would also pass:
  // "true" would come out as ".TRUE.". A value that is neither true nor false, such as "yes",
  // becomes ".U.".
  if (cu == ".T." || cu == ".F." || cu == ".U.") {
    const std::string tl = core::unicode::to_lower(t);
    if (tl == ".t." || tl == "true") return std::string(".T.");
    if (tl == ".f." || tl == "false") return std::string(".F.");
    return std::string(".U.");
  }
  // One enumeration-like side is enough: "hollow" over ".SOLID." gives ".HOLLOW.", and ".a." over
  // "$" gives ".A.".
  if (is_enum_like(c) || is_enum_like(t)) {
    std::string_view inner = t;
    if (!inner.empty() && inner.front() == '.') inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == '.') inner.remove_suffix(1);
    return "." + core::unicode::to_upper(inner) + ".";
  }
  // Both sides must be numbers, so "4" written over "$" falls through and is quoted as '4'.
  if (is_step_number(t) && is_step_number(c)) {
    const auto x = core::parse_step_real(t);
    if (!x || !std::isfinite(*x)) return std::string("$");
    // A real slot stays real and an integer slot stays integer while the value is whole: "4" over
    // "3." is formatted as a real, "4" over "3" as an integer, and "4.5" over "3" as a real.
    if (c.find_first_of(".eE") != std::string_view::npos || std::trunc(*x) != *x) return format_step_real(*x);
    return integral_token(*x);
  }
  return quote_text(value);
}

// Edits run in order on the split slots, so a later edit of the same attribute sees the earlier
// token as its current one. Unknown names and positions past the last slot are skipped without
// being reported; unwritten lists just the edits whose value gave no token. A line that does not
// split comes back unchanged.
Applied apply_named(std::string_view line, std::string_view keyword, const std::vector<NamedEdit>& edits,
                    std::string_view label, const std::function<bool(std::string_view)>& is_string) {
  Applied out{std::string(line), {}};
  auto split = split_line(line);
  if (!split) return out;
  const auto names = schema_names(keyword, label);
  bool replaced = false;
  for (const NamedEdit& edit : edits) {
    const auto it = std::find(names.begin(), names.end(), std::string_view(edit.name));
    if (it == names.end()) continue;
    const auto position = static_cast<std::size_t>(it - names.begin());
    if (position >= split->slots.size()) continue;
    // The caller's test overrides the declared kind, so even "$" or an empty value is written as a
    // quoted string.
    if (is_string && is_string(edit.name)) {
      split->slots[position] = quote_text(edit.value);
      replaced = true;
      continue;
    }
    auto token = named_attribute(keyword, position, edit.value, split->slots[position], label);
    if (!token) {
      out.unwritten.push_back(edit);
      continue;
    }
    split->slots[position] = std::move(*token);
    replaced = true;
  }
  if (replaced) out.line = split->frame.with_args(line, join(split->slots));
  return out;
}

// Unlike apply_named, the first value that cannot be written ends the call with its error, and the
// edits already made to the slots are dropped with it.
std::expected<std::string, Unwritable> apply_positional(std::string_view line, std::string_view keyword,
                                                        const std::vector<std::pair<std::size_t, Json>>& edits,
                                                        std::string_view label) {
  auto split = split_line(line);
  if (!split) return std::string(line);
  bool replaced = false;
  for (const auto& [position, value] : edits) {
    if (position >= split->slots.size()) continue;
    auto token = values::positional_override(keyword, position, value, split->slots[position], label);
    if (!token) return std::unexpected(token.error());
    split->slots[position] = std::move(*token);
    replaced = true;
  }
  if (!replaced) return std::string(line);
  return split->frame.with_args(line, join(split->slots));
}

// A line without a record head has no argument list to fail on and counts as scanning. False
// therefore means a record whose arguments cannot be framed or split, which the two apply
// functions return unedited.
bool argument_list_scans(std::string_view line) {
  if (!step_record_frame::record_head(line)) return true;
  return split_line(line).has_value();
}

}  // namespace korvo::exports::step_log::attrs
