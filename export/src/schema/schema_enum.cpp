// The run state of a conversion: enumeration values the target does not define, the slots IFC2X3
// requires, the body writer that buffers IFC2X3 output for the placement rewrite, and the checks
// that hold it all together.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "generated/conversion_tables.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "schema/text.hpp"

namespace korvo::exports::schema {

namespace {

// Binary search, so the rows must be sorted ascending by keyword; in an unsorted table a present
// keyword could be missed without any error. The match is exact and case-sensitive. The result
// points into the table itself, or is null when the keyword has no row.
template <class Row>
const Row* find_row(std::span<const Row> rows, std::string_view keyword) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), keyword,
                                   [](const Row& r, std::string_view k) { return r.keyword < k; });
  return it != rows.end() && it->keyword == keyword ? &*it : nullptr;
}

// Asks for a dot at each end and at least one letter, digit or underscore between them: `.AREA.`
// passes, while `$`, `..` and `'AREA'` do not. This is a test of shape only; whether the member is
// defined is decided against the slot's member list.
bool is_enum_literal(std::string_view v) noexcept {
  if (v.size() < 3 || v.front() != '.' || v.back() != '.') return false;
  for (const char c : v.substr(1, v.size() - 2)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The record's values, when it splits; with the parts that rebuild it.
struct Split {
  text::Parts parts;
  std::vector<std::string> values;
};

// The values are copies that can be edited freely, while `parts` holds offsets into `t`. Keep `t`
// unchanged until `rebuild` has run.
std::optional<Split> split_record(std::string_view t) {
  const auto p = text::parts(t);
  if (!p) return std::nullopt;
  auto values = text::split(t.substr(p->open + 1, p->close - p->open - 1));
  if (!values) return std::nullopt;
  return Split{*p, std::move(*values)};
}

// The record's values as views, when it splits (as `split_record` would).
std::optional<std::vector<std::string_view>> value_views(std::string_view t, const text::Parts& p) {
  return core::split_step_slots(t.substr(p.open + 1, p.close - p.open - 1));
}

// Copies everything up to and including the opening parenthesis and everything from the closing
// one on, and joins the values between them. `t` must be the text that was split, since the
// offsets refer to it; the values themselves may have changed length.
std::string rebuild(std::string_view t, const Split& s) {
  return std::string(t.substr(0, s.parts.open + 1)) + text::join(s.values) + std::string(t.substr(s.parts.close));
}

// Indexed by the numeric value of `Loss` in `warnings()`, so the order here and the order of that
// enumeration must change together.
constexpr std::string_view kVerbs[] = {
    "written as .USERDEFINED. but the label slot already held a value, so the member name was not kept",
    "written as .NOTDEFINED.",
    "written as $ (the attribute is optional in the target)",
    "KEPT as written, so the file is not valid against its header; the target schema offers no value for it",
};

}  // namespace

// ---- enumerations

std::string EnumReconciliation::apply(std::string t, std::string_view target_label) {
  std::span<const generated::EnumRow> table;
  if (target_label == "IFC4") {
    table = generated::enum_reconciliation::IFC4_ENUM_SLOTS;
  } else if (target_label == "IFC2X3") {
    table = generated::enum_reconciliation::IFC2X3_ENUM_SLOTS;
  } else if (target_label == "IFC4X3") {
    table = generated::enum_reconciliation::IFC4X3_ENUM_SLOTS;
  } else {
    return t;
  }
  const auto p = text::parts(t);
  if (!p) return t;
  const generated::EnumRow* row = find_row(table, p->keyword);
  if (row == nullptr) return t;
  // Most records hold only values the target defines: they are looked at without copies.
  {
    const auto views = value_views(t, *p);
    // Slot positions in the table are plain indexes into the attribute list. A record with another
    // number of attributes would have the wrong value replaced or be indexed past its end, so it
    // is left alone.
    if (!views || views->size() != row->attribute_count) return t;
    const bool foreign = std::any_of(row->slots.begin(), row->slots.end(), [&](const generated::EnumSlot& slot) {
      const std::string_view v = text::trim((*views)[slot.position]);
      if (!is_enum_literal(v)) return false;
      const std::string_view member = v.substr(1, v.size() - 2);
      // Members compare without regard to case, so `.area.` counts as defined when the table lists
      // AREA.
      return std::none_of(slot.members.begin(), slot.members.end(),
                          [&](std::string_view m) { return text::iequals(m, member); });
    });
    if (!foreign) return t;
  }
  auto s = split_record(t);
  // The pass above only says that some slot is foreign, not which one, so the loop below repeats
  // the tests on the editable copies.
  if (!s || s->values.size() != row->attribute_count) return t;
  bool changed = false;
  for (const generated::EnumSlot& slot : row->slots) {
    std::string& value = s->values[slot.position];
    const std::string_view v = text::trim(value);
    if (!is_enum_literal(v)) continue;
    const std::string_view member = v.substr(1, v.size() - 2);
    if (std::any_of(slot.members.begin(), slot.members.end(),
                    [&](std::string_view m) { return text::iequals(m, member); })) {
      continue;
    }
    // Built before the switch because `member` is a view into `value`, which the cases overwrite.
    std::string loss = fmt::format("{}.{} .{}.", row->keyword, slot.name, member);
    // The table picks the replacement per slot: 1 gives `.NOTDEFINED.`, 2 gives `$`, 0 gives
    // `.USERDEFINED.` with the name moved to a label, and any other number leaves the value as it
    // is.
    switch (slot.fallback) {
      case 1:
        value = ".NOTDEFINED.";
        changed = true;
        record(Loss::NotDefined, std::move(loss));
        break;
      case 2:
        value = "$";
        changed = true;
        record(Loss::Unset, std::move(loss));
        break;
      case 0: {
        // A copy is needed because the next assignment replaces the text `member` looks at, and
        // the name is still wanted for the label.
        const std::string member_text(member);
        value = ".USERDEFINED.";
        changed = true;
        // With `.FOO.` and a `$` label, the slot becomes `.USERDEFINED.`, the label takes FOO in
        // quotes, and nothing is recorded because the name survives. A label that already holds a
        // value is never overwritten; the lost name is recorded instead, as it is when the label
        // index lies outside the record.
        if (slot.label < s->values.size() && text::trim(s->values[slot.label]) == "$") {
          s->values[slot.label] = step_text::quoted(member_text);
        } else {
          record(Loss::UserDefined, std::move(loss));
        }
        break;
      }
      default:
        record(Loss::Kept, std::move(loss));
        break;
    }
  }
  // A record whose foreign values were all kept is returned as received, though those values have
  // been recorded.
  return changed ? rebuild(t, *s) : t;
}

// Sums occurrences, not distinct texts, and leaves out kept values, which `refused()` counts. With
// 3 NotDefined, 2 Unset and 4 Kept, this returns 5 and `refused()` returns 4.
std::uint64_t EnumReconciliation::lost() const noexcept {
  std::uint64_t n = 0;
  for (const auto& [kind, texts] : losses_) {
    if (kind == Loss::Kept) continue;
    for (const auto& [t, c] : texts) n += c;
  }
  return n;
}

std::uint64_t EnumReconciliation::refused() const noexcept {
  std::uint64_t n = 0;
  if (const auto it = losses_.find(Loss::Kept); it != losses_.end()) {
    for (const auto& [t, c] : it->second) n += c;
  }
  return n;
}

// Adds count by count, so absorbing the same object twice would double its losses.
void EnumReconciliation::absorb(const EnumReconciliation& other) {
  for (const auto& [kind, texts] : other.losses_) {
    auto& mine = losses_[kind];
    for (const auto& [t, c] : texts) mine[t] += c;
  }
}

// Gives one message per kind. The number is the total of occurrences while each distinct text is
// named once, so two texts seen 3 and 2 times read as 5 values followed by two names.
std::vector<std::string> EnumReconciliation::warnings() const {
  std::vector<std::string> out;
  for (const auto& [kind, texts] : losses_) {
    std::uint64_t n = 0;
    std::string names;
    for (const auto& [t, c] : texts) {
      n += c;
      if (!names.empty()) names.append(", ");
      names.append(t);
    }
    out.push_back(fmt::format("{} enum value(s) the target schema does not define were {}: {} (#5365).", n,
                              kVerbs[static_cast<int>(kind)], names));
  }
  return out;
}

// ---- IFC2X3 slots

std::string OwnerHistoryFill::apply(std::string t) {
  const auto p = text::parts(t);
  // Only rooted types are taken to carry OwnerHistory as their second attribute, which is what
  // makes the fixed index 1 below valid.
  if (!p || !rooted_type::is_rooted_type(p->keyword)) return t;
  {
    const auto views = value_views(t, *p);
    if (!views || views->size() < 2 || text::trim((*views)[1]) != "$") return t;
  }
  // Without an id to point at, the `$` stays and the record is counted for the warning.
  if (!owner_history) {
    ++missing_owner_history;
    return t;
  }
  auto s = split_record(t);
  if (!s) return t;
  s->values[1] = fmt::format("#{}", *owner_history);
  return rebuild(t, *s);
}

std::string Ifc2x3SlotFill::apply(std::string t) {
  // Runs first because it may return a different text; the offsets in `p` and the views below must
  // be taken from that result.
  t = OwnerHistoryFill::apply(std::move(t));
  const auto p = text::parts(t);
  if (!p) return t;
  const generated::RequiredRow* row = find_row(generated::IFC2X3_REQUIRED_SLOTS, p->keyword);
  if (row == nullptr) return t;
  // The first pass counts the slots that cannot be filled and notes whether any can; the second
  // only fills. A record with two `$` slots, one with a fill and one without, adds 1 to the
  // counter and has one slot rewritten.
  bool fills = false;
  {
    const auto views = value_views(t, *p);
    if (!views || views->size() != row->attribute_count) return t;
    for (const generated::RequiredSlot& slot : row->slots) {
      if (text::trim((*views)[slot.position]) != "$") continue;
      if (slot.fill.empty()) {
        ++unfilled_required_slots;
      } else {
        fills = true;
      }
    }
  }
  if (!fills) return t;
  auto s = split_record(t);
  if (!s) return t;
  for (const generated::RequiredSlot& slot : row->slots) {
    // Only `$` is replaced, so a value the record already has is kept.
    if (!slot.fill.empty() && text::trim(s->values[slot.position]) == "$") s->values[slot.position] = std::string(slot.fill);
  }
  return rebuild(t, *s);
}

std::vector<std::string> Ifc2x3SlotFill::warnings() const {
  std::vector<std::string> out;
  if (missing_owner_history != 0) {
    out.push_back(fmt::format(
        "{} record(s) keep $ in OwnerHistory, which IFC2X3 requires, because the export writes no IfcOwnerHistory to "
        "point them at; the file is not valid IFC2X3 (#4686).",
        missing_owner_history));
  }
  if (unfilled_required_slots != 0) {
    out.push_back(fmt::format(
        "{} slot(s) keep $ where IFC2X3 requires a value and the schema offers no default that claims nothing "
        "(measures, labels, references, and enums with no NOTDEFINED member); the file is not valid IFC2X3 (#4714).",
        unfilled_required_slots));
  }
  return out;
}

// ---- body

void Body::write_all(std::span<const std::string> pieces) {
  std::size_t total = 0;
  for (const std::string& p : pieces) total += p.size();
  // Below a few megabytes a thread of its own per piece costs more than it saves.
  constexpr std::size_t kParallelFrom = std::size_t{4} << 20;
  if (pieces.size() < 2 || total < kParallelFrom) {
    for (const std::string& p : pieces) out_->append(p);
    return;
  }
  // Each piece starts where the previous one ends: sizes 3, 0 and 5 give offsets 0, 3 and 3. The
  // ranges do not overlap, so the workers can copy without a lock.
  std::vector<std::size_t> at(pieces.size(), 0);
  for (std::size_t k = 1; k < pieces.size(); ++k) at[k] = at[k - 1] + pieces[k - 1].size();
  const std::size_t old = out_->size();
  // Growing this way keeps the first `old` bytes and avoids zeroing the new ones first. The string
  // may move, so the copies go through `data`, and all of them must be done before the lambda
  // returns `n`.
  out_->resize_and_overwrite(old + total, [&](char* data, std::size_t n) {
    processing::parallel_scan::pool_parallel_for(pieces.size(), [&](std::size_t k) {
      if (!pieces[k].empty()) std::memcpy(data + old + at[k], pieces[k].data(), pieces[k].size());
    });
    return n;
  });
}

std::expected<std::int64_t, Error> Body::finish() {
  // An unbuffered body has nothing to rewrite, and a second call must not rewrite the text again;
  // both report no change.
  if (!buffered_ || finished_) return 0;
  finished_ = true;
  std::int64_t change = 0;
  // Only the text from `start_` on is rewritten; what was in the output before it stays as it is.
  if (auto rewritten = place_each_object_once(std::string_view(*out_).substr(start_))) {
    out_->resize(start_);
    out_->append(rewritten->text);
    // The net change in records, which can be negative: 2 appended and 5 dropped give -3. The
    // casts come before the subtraction so that it cannot wrap.
    change = static_cast<std::int64_t>(rewritten->appended) - static_cast<std::int64_t>(rewritten->dropped);
  }
  return change;
}

// ---- checks

ConversionChecks ConversionChecks::for_source(std::string_view bytes, std::string_view source_label,
                                              std::string_view target_label, bool allow_scans,
                                              const StructuralAxes::IndexTest& indexed,
                                              std::optional<std::uint32_t>& next_free_id,
                                              const IndexedRecords& records) {
  ConversionChecks checks;
  const std::string_view source = canonical_label(source_label);
  const std::string_view target = canonical_label(target_label);
  checks.target_label = std::string(target);
  // The label is already set here, so checks made without scans can still name their target.
  if (!allow_scans) return checks;
  // Only these two directions scan the source; for any other pair the structural state stays
  // empty.
  if (source == "IFC2X3" && target == "IFC4") {
    checks.structural.axes = StructuralAxes::scan(bytes, indexed, records);
    checks.structural.varying = StructuralVarying::scan_ifc2x3(bytes, indexed, next_free_id, records);
  } else if (source == "IFC4" && target == "IFC2X3") {
    checks.structural.links = StructuralLinks::scan(bytes, indexed, records);
    checks.structural.varying = StructuralVarying::scan_ifc4(bytes, indexed, records);
  }
  return checks;
}

// Pending records go out before `body.finish()`, so a buffered body includes them in its rewrite.
// The result is the net number of records added: 4 pending and a change of -3 give 1.
std::expected<std::int64_t, Error> ConversionChecks::finish(Body& body) {
  std::int64_t written = 0;
  for (const auto& [id, text] : structural.varying.pending) {
    body.write_all(text);
    body.write_all("\n");
    ++written;
  }
  // Cleared once written, so another call cannot write the same records twice.
  structural.varying.pending.clear();
  auto finished = body.finish();
  if (!finished) return std::unexpected(finished.error());
  return written + *finished;
}

// True as soon as one of these collections holds something. `finish()` empties `pending`, so the
// answer can change after it.
bool ConversionChecks::lines_need_scans() const noexcept {
  const StructuralVarying& v = structural.varying;
  return !structural.axes.axes.empty() || !structural.links.elements.empty() || !structural.links.members.empty() ||
         !v.to_ifc4.empty() || !v.to_ifc2x3.empty() || !v.drops.empty() || !v.pending.empty();
}

// Starts with just the label and zero counts, so what `absorb` later adds is the lane's own work.
ConversionChecks ConversionChecks::lane(std::string_view target_label) {
  ConversionChecks checks;
  checks.target_label = std::string(canonical_label(target_label));
  return checks;
}

// Merges counters only. The axes, links and varying records of a lane are not carried over, and
// each lane should be absorbed once, since the counts add up.
void ConversionChecks::absorb(const ConversionChecks& lane) {
  conversion_required_slots += lane.conversion_required_slots;
  conversion_dropped_attributes += lane.conversion_dropped_attributes;
  enums.absorb(lane.enums);
  for (const auto& [t, c] : lane.unknown_types_) unknown_types_[t] += c;
  for (const auto& [m, c] : lane.structural.counts) structural.counts[m] += c;
}

// Counts records rather than distinct types: one type seen twice and another seen once give 3.
std::uint64_t ConversionChecks::conversion_unknown_types() const noexcept {
  std::uint64_t n = 0;
  for (const auto& [t, c] : unknown_types_) n += c;
  return n;
}

std::vector<std::string> ConversionChecks::warnings() const {
  std::vector<std::string> out;
  if (!unknown_types_.empty()) {
    std::string types;
    for (const auto& [t, c] : unknown_types_) {
      if (!types.empty()) types.append(", ");
      types.append(fmt::format("{} {}", t, c));
    }
    out.push_back(fmt::format(
        "{} record(s) of types that {} does not define were kept as written ({}); the file is not valid against its "
        "header.",
        conversion_unknown_types(), target_label, types));
  }
  if (conversion_required_slots != 0) {
    out.push_back(fmt::format(
        "{} slot(s) keep $ where IFC4 requires a value and the source offers none (the converter does not invent "
        "measures, labels, identifiers, references, flags or enums); the file is not valid IFC4 (#5202).",
        conversion_required_slots));
  }
  // The returned list lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (auto& w : enums.warnings()) out.push_back(std::move(w));
  for (auto& w : structural.warnings()) out.push_back(std::move(w));
  return out;
}

}  // namespace korvo::exports::schema
