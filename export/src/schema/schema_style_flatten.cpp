// IFC4X3 has neither presentation style assignments nor null styles: a conversion from IFC2X3 or
// IFC4 lists the assignments' styles directly in each styled item, leaves out styled items left
// without a style and removes the references to them. Grid placements are lifted on the way.
#include <fmt/format.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/exports/schema.hpp"
#include "schema/record_walk.hpp"
#include "schema/text.hpp"

namespace korvo::exports::schema {

namespace {

// One record cut into its parts. `keyword` and `args` are views into the text given to
// `split_record`, and `eq` and `open` are offsets into it, so the split is only valid while that
// text lives unchanged.
struct RecordSplit {
  std::string_view keyword;
  std::size_t eq;
  std::size_t open;
  std::string_view args;
};

// Takes the first '=', the first '(' after it and the last ')', so nested lists stay whole inside
// `args`. For "#5=IFCSTYLEDITEM(#1,(#2),$)" this gives eq 2, open 16 and args "#1,(#2),$". Text
// lacking one of the three marks gives none.
std::optional<RecordSplit> split_record(std::string_view t) {
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::size_t open = t.find('(', eq);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = t.rfind(')');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return RecordSplit{text::trim(t.substr(eq + 1, open - eq - 1)), eq, open, t.substr(open + 1, close - open - 1)};
}

// A value without parentheses counts as a list of one, so "#7" and "(#7)" both give the member
// "#7". None means that the inside of the list could not be split.
std::optional<std::vector<std::string>> list_members(std::string_view attr) {
  const std::string_view t = text::trim(attr);
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    auto items = text::split(t.substr(1, t.size() - 2));
    if (!items) return std::nullopt;
    for (auto& i : *items) i = std::string(text::trim(i));
    return items;
  }
  return std::vector<std::string>{std::string(t)};
}

// All or nothing: a single member that is no reference, such as an inline value, makes the whole
// result none. `set_styled` then forgets the item, so `settle` never drops a styled item whose
// styles are only partly understood.
std::optional<std::vector<std::uint32_t>> style_refs(std::string_view attr) {
  const auto members = list_members(attr);
  if (!members) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& m : *members) {
    const auto r = text::ref_id(m);
    if (!r) return std::nullopt;
    out.push_back(*r);
  }
  return out;
}

bool is_styled(std::string_view label, std::string_view keyword) {
  const std::string k = text::upper(keyword);
  return k == "IFCSTYLEDITEM" || core::is_subtype_of_for_schema(label, k, "IfcStyledItem");
}

// An assignment that held nothing but null styles comes back empty, and that emptiness is what
// `collect` and `settle` look for.
std::vector<std::string> without_null_style(std::vector<std::string> members) {
  std::erase_if(members, [](const std::string& m) {
    const std::string_view t = text::trim(m);
    constexpr std::string_view kNull = "IFCNULLSTYLE";
    // The size test guards the index, and requiring '(' right after the name keeps a longer
    // keyword with the same beginning from matching.
    return text::istarts_with(t, kNull) && t.size() > kNull.size() && t[kNull.size()] == '(';
  });
  return members;
}

}  // namespace

// For other schema pairs the object is returned with nothing noted and an empty source label,
// which also keeps `rewrite` from lifting grid placements.
StyleFlatten StyleFlatten::for_export(std::string_view bytes, std::string_view source_label,
                                     std::string_view target_label) {
  StyleFlatten f;
  const std::string_view source = canonical_label(source_label);
  if (canonical_label(target_label) != "IFC4X3" || (source != "IFC2X3" && source != "IFC4")) return f;
  // One pass finds the assignments and the grids (as GridFrames::scan would).
  const auto assignment = [](const core::ScannedRecord& rec) {
    return text::iequals(rec.keyword, "IFCPRESENTATIONSTYLEASSIGNMENT");
  };
  const auto grid = [](const core::ScannedRecord& rec) {
    return text::iequals(rec.keyword, "IFCGRID") || text::iequals(rec.keyword, "IFCVIRTUALGRIDINTERSECTION");
  };
  each_wanted_record(
      bytes, [&](const core::ScannedRecord& rec) { return assignment(rec) || grid(rec); },
      [&](const core::ScannedRecord& rec) {
        if (assignment(rec)) {
          f.note(rec.id, bytes.substr(rec.start, rec.end - rec.start));
        } else {
          f.grids_.note(rec.id, rec.keyword, bytes.substr(rec.start, rec.end - rec.start));
        }
      });
  // Must be set before `settle`, since the scan in `collect` tests keywords against this label.
  f.source_label_ = std::string(source);
  f.settle(bytes);
  return f;
}

// Every noted assignment goes, because its styles are written into the styled items themselves;
// styled items go only when `settle` found them left without a style. The answer is therefore
// current only after `settle`.
bool StyleFlatten::drops(std::uint32_t id) const noexcept {
  return assignments_.contains(id) || dropped_styled_.contains(id);
}

// Keeps the assignment's first attribute without its null styles. A repeated id replaces the
// earlier entry, and a record that cannot be read removes it, so that references to it are treated
// as ordinary styles.
void StyleFlatten::note(std::uint32_t id, std::string_view t) {
  const auto r = split_record(t);
  const auto values = r ? text::split(r->args) : std::nullopt;
  const auto members = values && !values->empty() ? list_members((*values)[0]) : std::nullopt;
  if (!members) {
    assignments_.erase(id);
    return;
  }
  assignments_.insert_or_assign(id, without_null_style(*members));
}

void StyleFlatten::note_styled(std::uint32_t id, std::string_view t) {
  const auto r = split_record(t);
  const auto values = r ? text::split(r->args) : std::nullopt;
  if (!values || values->size() < 2) {
    styled_.erase(id);
    return;
  }
  // The styles are the second attribute of a styled item, hence the minimum of two values above.
  set_styled(id, (*values)[1]);
}

void StyleFlatten::set_styled(std::uint32_t id, std::string_view styles) {
  if (auto refs = style_refs(styles)) {
    styled_.insert_or_assign(id, std::move(*refs));
  } else {
    styled_.erase(id);
  }
}

// Finds the styled items of the file, at most once. Only an assignment without styles can cause a
// styled item to be dropped, so the scan is put off until one exists; `collected_` stays false
// until then, and a later edit that empties an assignment still triggers it.
void StyleFlatten::collect(std::string_view bytes) {
  if (collected_) return;
  bool any_empty = false;
  for (const auto& [id, members] : assignments_) any_empty = any_empty || members.empty();
  if (!any_empty) return;
  collected_ = true;
  // Remembers the answer for each keyword, so the subtype lookup is not repeated for each record.
  core::TextHashMap<bool> styled_keyword;
  core::EntityScanner scanner(bytes);
  while (const auto rec = scanner.next_entity()) {
    auto it = styled_keyword.find(rec->keyword);
    if (it == styled_keyword.end()) {
      it = styled_keyword.emplace(std::string(rec->keyword), is_styled(source_label_, rec->keyword)).first;
    }
    // Items already noted, for instance by `note_all`, take precedence over the text in the file.
    if (it->second && !styled_.contains(rec->id)) note_styled(rec->id, bytes.substr(rec->start, rec->end - rec->start));
  }
}

// Rebuilds the dropped set from scratch, so it has to run after each change to the assignments or
// styled items. An item is dropped when each of its references is an assignment without styles.
// With #10 empty and #11 holding #20, an item with (#10) is dropped and one with (#10,#11) stays.
void StyleFlatten::settle(std::string_view bytes) {
  collect(bytes);
  dropped_styled_.clear();
  for (const auto& [id, list] : styled_) {
    // Without this an empty list would pass the test below, having no member to fail it.
    if (list.empty()) continue;
    bool all_empty = true;
    for (const std::uint32_t s : list) {
      const auto it = assignments_.find(s);
      if (it == assignments_.end() || !it->second.empty()) {
        all_empty = false;
        break;
      }
    }
    if (all_empty) dropped_styled_.insert(id);
  }
}

void StyleFlatten::note_all(std::string_view bytes, const std::vector<std::pair<std::uint32_t, std::string>>& records) {
  if (!active()) return;
  for (const auto& [id, t] : records) {
    const auto r = split_record(t);
    if (!r) continue;
    if (text::iequals(r->keyword, "IFCGRID") || text::iequals(r->keyword, "IFCVIRTUALGRIDINTERSECTION")) {
      grids_.note(id, r->keyword, t);
    } else if (text::iequals(r->keyword, "IFCPRESENTATIONSTYLEASSIGNMENT")) {
      note(id, t);
    } else if (is_styled(source_label_, r->keyword)) {
      note_styled(id, t);
    }
  }
  settle(bytes);
}

// The order matters: edits to assignments come first, because they decide whether `collect` has to
// scan; edits to styled items follow, because they apply only to items already found; clones come
// last, so that they copy the edited state of their shared record.
void StyleFlatten::note_edits(std::string_view bytes, const std::vector<CloneEdits>& clones,
                              const std::function<const std::map<std::size_t, std::string>*(std::uint32_t)>& edits_of,
                              const std::vector<std::uint32_t>& edited_ids) {
  if (!active()) return;
  const auto set_assignment = [&](std::uint32_t id, std::string_view value) {
    // A value that cannot be read as a list leaves the earlier members in place, whereas
    // `set_styled` forgets the item.
    if (const auto m = list_members(value)) assignments_.insert_or_assign(id, without_null_style(*m));
  };
  for (const std::uint32_t id : edited_ids) {
    const auto* edits = edits_of(id);
    if (edits == nullptr) continue;
    grids_.note_edits(id, *edits);
    if (assignments_.contains(id)) {
      if (const auto e = edits->find(0); e != edits->end()) set_assignment(id, e->second);
    }
  }
  collect(bytes);
  for (const std::uint32_t id : edited_ids) {
    const auto* edits = edits_of(id);
    if (edits == nullptr || !styled_.contains(id)) continue;
    if (const auto e = edits->find(1); e != edits->end()) set_styled(id, e->second);
  }
  for (const CloneEdits& c : clones) {
    const auto* shared_edits = edits_of(c.shared);
    // The clone's own edit of an attribute wins over the shared record's edit; null means neither
    // changes it, and the copied value stands.
    const auto pick = [&](std::size_t attr) -> const std::string* {
      if (c.edits != nullptr) {
        if (const auto e = c.edits->find(attr); e != c.edits->end()) return &e->second;
      }
      if (shared_edits != nullptr) {
        if (const auto e = shared_edits->find(attr); e != shared_edits->end()) return &e->second;
      }
      return nullptr;
    };
    if (const auto it = assignments_.find(c.shared); it != assignments_.end()) {
      // Copied out before the insert, so the value does not depend on what the insert does to the
      // container's storage.
      auto copy = it->second;
      assignments_.insert_or_assign(c.id, std::move(copy));
      if (const auto* v = pick(0)) set_assignment(c.id, *v);
    }
    if (const auto it = styled_.find(c.shared); it != styled_.end()) {
      auto copy = it->second;
      styled_.insert_or_assign(c.id, std::move(copy));
      if (const auto* v = pick(1)) set_styled(c.id, *v);
    }
  }
  settle(bytes);
}

// None means that the value itself is a reference to a dropped styled item; the caller then
// removes it from its list or, at the top level, writes "$". With #2 dropped, "(#1,#2)" becomes
// "(#1)". Lists are opened at depths 0 to 7; deeper ones come back as they are.
std::optional<std::string> StyleFlatten::strip(std::string_view t, int depth) const {
  if (const auto r = text::ref_id(t); r && dropped_styled_.contains(*r)) return std::nullopt;
  const std::string_view trimmed = text::trim(t);
  if (depth < 8 && trimmed.size() >= 2 && trimmed.front() == '(' && trimmed.back() == ')') {
    const auto items = text::split(trimmed.substr(1, trimmed.size() - 2));
    if (!items) return std::string(t);
    bool changed = false;
    std::vector<std::string> kept;
    for (const auto& i : *items) {
      auto s = strip(i, depth + 1);
      if (!s) {
        changed = true;
        continue;
      }
      if (*s != i) changed = true;
      kept.push_back(std::move(*s));
    }
    // The list is rebuilt only if a member changed, so the spacing of untouched values survives.
    if (changed) return "(" + text::join(kept) + ")";
  }
  return std::string(t);
}

// Uses the object's own keyword cache although the method is const. Calls running at the same time
// should use the overload below, each with its own `StyledTypes`.
StyleFlatten::Result StyleFlatten::rewrite(std::string_view source_label, std::string_view t, std::string& out) const {
  return rewrite(source_label, t, out, styled_types_);
}

StyleFlatten::Result StyleFlatten::rewrite(std::string_view source_label, std::string_view t, std::string& out,
                                           StyledTypes& styled) const {
  std::string_view body = t;
  while (!body.empty() && text::is_blank(body.back())) body.remove_suffix(1);
  // The closing ";" is taken off here and put back by the final format, so the input may come with
  // or without it.
  if (!body.empty() && body.back() == ';') body.remove_suffix(1);
  const auto r = split_record(body);
  if (!r) return Result::Unchanged;
  // Most records are no grid placement, no styled item and name no styled item left out: they stay
  // as they are without being split.
  if (!text::iequals(r->keyword, "IFCGRIDPLACEMENT") && (assignments_.empty() || !styled_type(source_label, r->keyword, styled)) &&
      !names_dropped_styled(r->args)) {
    return Result::Unchanged;
  }
  auto values = text::split(r->args);
  if (!values) return Result::Unchanged;
  bool changed = false;
  // Grid placements.
  if (!source_label_.empty() && text::iequals(r->keyword, "IFCGRIDPLACEMENT")) {
    if (auto lifted = grids_.lift(*values)) {
      *values = std::move(*lifted);
      changed = true;
    }
  }
  // Styled items.
  if (values->size() >= 2 && !assignments_.empty()) {
    const auto members = list_members((*values)[1]);
    if (members) {
      bool any = false;
      // Only items that name an assignment are flattened; those that already list their styles
      // directly keep their text.
      for (const auto& m : *members) {
        const auto id = text::ref_id(m);
        any = any || (id && assignments_.contains(*id));
      }
      if (any && is_styled(source_label, r->keyword)) {
        std::vector<std::string> flat;
        // Styles shared by several assignments are listed once, in order of first appearance: #10
        // with (#20,#21) and #11 with (#21) turn (#10,#11) into (#20,#21). Duplicates are
        // recognised by their text.
        core::TextHashSet seen;
        const auto add = [&](const std::string& m) {
          if (seen.insert(m).second) flat.push_back(m);
        };
        for (const auto& m : *members) {
          const auto id = text::ref_id(m);
          const auto it = id ? assignments_.find(*id) : assignments_.end();
          if (it != assignments_.end()) {
            for (const auto& s : it->second) add(s);
          } else {
            add(m);
          }
        }
        // This has to agree with the test in `settle`; otherwise an item would vanish while
        // references to it remain.
        if (flat.empty()) return Result::LeaveOut;
        (*values)[1] = "(" + text::join(flat) + ")";
        changed = true;
      }
    }
  }
  // References to styled items left out.
  if (!dropped_styled_.empty() && r->args.find('#') != std::string_view::npos) {
    for (auto& v : *values) {
      auto s = strip(v, 0);
      if (!s) {
        v = "$";
        changed = true;
      } else if (*s != v) {
        v = std::move(*s);
        changed = true;
      }
    }
  }
  if (!changed) return Result::Unchanged;
  // The second piece runs from after '=' up to and including '(', so the id and keyword keep their
  // original spelling and spacing.
  out = fmt::format("{}{}{});", body.substr(0, r->eq + 1), body.substr(r->eq + 1, r->open - r->eq), text::join(*values));
  return Result::Changed;
}

// Cached answers hold for one schema label only, so a change of label empties the cache.
bool StyleFlatten::styled_type(std::string_view source_label, std::string_view keyword, StyledTypes& styled) {
  if (source_label != styled.label) {
    styled.types.clear();
    styled.label = std::string(source_label);
  }
  auto it = styled.types.find(keyword);
  if (it == styled.types.end()) it = styled.types.emplace(std::string(keyword), is_styled(source_label, keyword)).first;
  return it->second;
}

// A false hit only costs a full split in `rewrite`, but a miss would leave a reference to a
// dropped item in the output.
bool StyleFlatten::names_dropped_styled(std::string_view args) const {
  if (dropped_styled_.empty()) return false;
  // Every "#" followed by digits, strings included: a superset of the references `strip` finds.
  for (std::size_t i = args.find('#'); i != std::string_view::npos; i = args.find('#', i + 1)) {
    std::size_t j = i + 1;
    while (j < args.size() && text::is_blank(args[j])) ++j;
    if (j < args.size() && args[j] == '+') ++j;
    std::uint64_t v = 0;
    const std::size_t d = j;
    // The bound stops the loop once the value exceeds 32 bits, which keeps the 64-bit sum from
    // overflowing. "#4294967296" is then rejected below instead of being cut down to 0.
    while (j < args.size() && args[j] >= '0' && args[j] <= '9' && v <= 0xFFFFFFFFull) {
      v = v * 10 + static_cast<std::uint64_t>(args[j] - '0');
      ++j;
    }
    if (j > d && v <= 0xFFFFFFFFull && dropped_styled_.contains(static_cast<std::uint32_t>(v))) return true;
  }
  return false;
}

bool StyleFlatten::line(std::string_view source_label, std::string& line) {
  return static_cast<const StyleFlatten&>(*this).line(source_label, line, styled_types_);
}

// False tells the caller to leave the record out, with `line` untouched; the text is replaced only
// when the rewrite changed something.
bool StyleFlatten::line(std::string_view source_label, std::string& line, StyledTypes& styled) const {
  std::string out;
  switch (rewrite(source_label, line, out, styled)) {
    case Result::Unchanged:
      return true;
    case Result::LeaveOut:
      return false;
    case Result::Changed:
      line = std::move(out);
      return true;
  }
  return true;
}

}  // namespace korvo::exports::schema
