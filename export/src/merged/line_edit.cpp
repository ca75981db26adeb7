// Edits of one merged record's text: removing references to records that are not written,
// classifying where references stand, renumbering into the merged id space and appending list members.
// Every byte an edit does not change is kept.
#include <algorithm>
#include <charconv>

#include "korvo/core/slots.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/merged.hpp"
#include "step/lexical.hpp"

namespace korvo::exports::merged::line_edit {

namespace {

// The top-level arguments of a record as views into its text; none when it cannot be read.
std::optional<std::vector<std::string_view>> arguments(std::string_view record) {
  const auto rec = core::StepRecord::parse(record);
  if (!rec) return std::nullopt;
  auto items = rec->items();
  std::vector<std::string_view> out;
  while (const auto item = items.next()) out.push_back(*item);
  // A record whose argument list does not end cleanly gives none, so callers do not act on a
  // partial list.
  if (items.state() != core::StepListItems::State::ListClosed) return std::nullopt;
  return out;
}

// The bracket test alone would also accept text such as (1)(2), so the whole argument must read as
// one value too.
bool is_list(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '(' && arg.back() == ')' && core::is_step_value(arg);
}

// The members of a list argument; none when it cannot be split.
std::optional<std::vector<std::string_view>> members(std::string_view list) {
  auto items = core::StepListItems::of_list(list);
  if (!items) return std::nullopt;
  std::vector<std::string_view> out;
  while (const auto m = items->next()) out.push_back(*m);
  if (items->state() != core::StepListItems::State::ListClosed) return std::nullopt;
  return out;
}

// `part` must be a view into the same buffer as `whole`; the pointer difference has no meaning for
// a copy.
std::size_t offset_in(std::string_view whole, std::string_view part) {
  return static_cast<std::size_t>(part.data() - whole.data());
}

// From `from`, past white space and complete comments, the offset of a comma; none when anything
// else comes first.
std::optional<std::size_t> comma_after(std::string_view text, std::size_t from) {
  const auto at = lex::skip_trivia(text, from);
  if (!at || *at >= text.size() || text[*at] != ',') return std::nullopt;
  return *at;
}

}  // namespace

// Only direct arguments and direct members of list arguments are tested against `remove`. A
// removed direct argument, or a list that would lose all its members, drops the whole record; a
// partly affected list has members cut out. Text that cannot be split gives the default Decision,
// and cuts already gathered from earlier lists are then discarded.
Decision decide_line(std::string_view record, const core::IdHashSet& remove) {
  const auto args = arguments(record);
  if (!args) return {};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [start, end) to cut
  for (const std::string_view arg : *args) {
    if (const auto id = lex::parse_ref(arg)) {
      if (remove.contains(*id)) return {Decision::Kind::Drop, {}};
      continue;
    }
    if (!is_list(arg)) continue;
    const auto list = members(arg);
    if (!list) return {};
    std::vector<bool> flagged(list->size(), false);
    std::size_t count = 0;
    for (std::size_t k = 0; k < list->size(); ++k) {
      const auto id = lex::parse_ref((*list)[k]);
      flagged[k] = id && remove.contains(*id);
      count += flagged[k] ? 1 : 0;
    }
    if (count == 0) continue;
    if (count == list->size()) return {Decision::Kind::Drop, {}};
    // `j` ends as the last kept member; one exists because fewer members are flagged than the list
    // holds. It decides which comma goes with each cut: in (#1,#2,#3) without #1 and #3, j is 1,
    // so #1 takes the comma after it and #3 the comma before it, leaving (#2). No comma is claimed
    // twice.
    std::size_t j = 0;
    for (std::size_t k = 0; k < list->size(); ++k)
      if (!flagged[k]) j = k;
    for (std::size_t k = 0; k < list->size(); ++k) {
      if (!flagged[k]) continue;
      const std::size_t start = offset_in(record, (*list)[k]);
      ranges.emplace_back(start, start + (*list)[k].size());
      // The comma after this member, or (past the last kept member) the one before it.
      const std::string_view before = k < j ? (*list)[k] : (*list)[k - 1];
      const auto comma = comma_after(record, offset_in(record, before) + before.size());
      if (!comma) return {};
      ranges.emplace_back(*comma, *comma + 1);
    }
  }
  if (ranges.empty()) return {};
  // For a member past `j` the comma is recorded after the member but stands before it in the text.
  // The copy below needs ascending starts, or `s - copied` would wrap.
  std::sort(ranges.begin(), ranges.end());
  Decision d{Decision::Kind::Edit, {}};
  d.text.reserve(record.size());
  std::size_t copied = 0;
  for (const auto& [s, e] : ranges) {
    d.text.append(record.substr(copied, s - copied));
    copied = e;
  }
  d.text.append(record.substr(copied));
  return d;
}

// Takes references at any depth of `text`; spans marked invalid are passed over.
void push_nested(std::string_view text, std::vector<std::pair<std::uint32_t, RefSlot>>& out) {
  for (const RefSpan& s : step_text::ref_spans(text)) {
    if (s.valid) out.emplace_back(s.id, RefSlot::Nested);
  }
}

// Ids come in text order and repeat when the record repeats them. For #9=X(#1,(#2,(#3)),T(#4)) the
// result is #1 as Attribute, #2 as ListItem, and #3 and #4 as Nested.
std::optional<std::vector<std::pair<std::uint32_t, RefSlot>>> classify_refs(std::string_view record) {
  const auto args = arguments(record);
  if (!args) return std::nullopt;
  std::vector<std::pair<std::uint32_t, RefSlot>> out;
  for (const std::string_view arg : *args) {
    if (const auto id = lex::parse_ref(arg)) {
      out.emplace_back(*id, RefSlot::Attribute);
      continue;
    }
    if (!is_list(arg)) {
      push_nested(arg, out);
      continue;
    }
    const auto list = members(arg);
    if (!list) return std::nullopt;
    for (const std::string_view m : *list) {
      if (const auto id = lex::parse_ref(m)) {
        out.emplace_back(*id, RefSlot::ListItem);
      } else {
        push_nested(m, out);
      }
    }
  }
  return out;
}

std::vector<std::uint32_t> arg_refs(std::string_view record) {
  std::vector<std::uint32_t> out;
  bool first = true;
  for (const RefSpan& s : step_text::ref_spans(record)) {
    // The first span is the record's own number, skipped before its validity is looked at, so an
    // unusable own number does not make the first argument disappear.
    if (first) {
      first = false;
      continue;
    }
    if (s.valid) out.push_back(s.id);
  }
  return out;
}

// Appends to `out`, so one buffer can collect many records; `record` must not view into `out`, as
// growth may move it. The record's own number is rewritten like the references. An id found in
// `lookup` takes the mapped value as it is, without the offset.
void rewrite_refs_into(std::string& out, std::string_view record, std::uint32_t offset,
                       const core::IdHashMap<std::uint32_t>& lookup) {
  out.reserve(out.size() + record.size() + 8);
  const bool any_lookup = !lookup.empty();
  std::size_t copied = 0;
  for (const RefSpan& s : step_text::ref_spans(record)) {
    // Since `copied` does not move here, an invalid span is carried over unchanged with the next
    // copied stretch.
    if (!s.valid) continue;
    out.append(record.substr(copied, s.start - copied));
    std::uint32_t id = 0;
    const auto it = any_lookup ? lookup.find(s.id) : lookup.end();
    if (it != lookup.end()) {
      id = it->second;
    } else {
      // The sum is made in 64 bits so it cannot wrap: 4294967290 with offset 10 gives 4294967300,
      // which is held at 4294967295.
      const std::uint64_t moved = static_cast<std::uint64_t>(s.id) + offset;
      id = moved > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(moved);
    }
    // The longest result is '#' and ten digits, eleven characters, so to_chars has enough room.
    char digits[12];
    digits[0] = '#';
    const auto end = std::to_chars(digits + 1, digits + sizeof digits, id).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    copied = s.end;
  }
  out.append(record.substr(copied));
}

std::string rewrite_refs(std::string_view record, std::uint32_t offset, const core::IdHashMap<std::uint32_t>& lookup) {
  std::string out;
  rewrite_refs_into(out, record, offset, lookup);
  return out;
}

// `index` counts from zero. An argument that is not a list, such as $, gives none rather than
// being turned into one; with no ids the record comes back unchanged.
std::optional<std::string> append_to_list_attr(std::string_view record, std::size_t index,
                                               const std::vector<std::uint32_t>& ids) {
  const auto args = arguments(record);
  if (!args || index >= args->size()) return std::nullopt;
  const std::string_view arg = (*args)[index];
  if (arg.size() < 2 || !is_list(arg)) return std::nullopt;
  const auto list = members(arg);
  if (!list) return std::nullopt;
  if (ids.empty()) return std::string(record);
  // An empty list may split into no members or into one empty member; both mean that no comma goes
  // before the first new id. Adding 5 and 6 turns (#1) into (#1,#5,#6) and () into (#5,#6).
  const bool has_members = !(list->size() == 1 && list->front().empty()) && !list->empty();
  const std::size_t close = offset_in(record, arg) + arg.size() - 1;
  std::string out;
  // Each id needs at most twelve characters: a comma, '#' and ten digits.
  out.reserve(record.size() + 12 * ids.size());
  out.append(record.substr(0, close));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0 || has_members) out.push_back(',');
    out.push_back('#');
    out.append(std::to_string(ids[i]));
  }
  out.append(record.substr(close));
  return out;
}

}  // namespace korvo::exports::merged::line_edit
