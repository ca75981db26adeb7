// Relationships that allow an object one parent keep one across the merged models: the first
// relationship that claims an object for an inverse owns it; a later model's claim is trimmed,
// dropped, or folded into the owner.
#include <algorithm>

#include <fmt/format.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/exports/merged.hpp"
#include "step/lexical.hpp"

namespace korvo::exports::merged::single_parents {

// Tracks which objects already have a relationship for each inverse, and keeps, trims or drops
// each relationship record as it passes through claim. A table gives, per type and schema family,
// the attributes to look at; claim_record reads them from the record's text and checks them
// against owners_ for single references and claimed_ for lists. Objects that a dropped record
// would have added to an owner wait in folds_, and those that cannot be added are counted in
// unplaced_. Records must be claimed in output order, and apply_folds runs last, on the assembled
// text, to make the additions and report losses.
std::vector<Rule> rules_of(std::string_view type, std::string_view family) {
  const bool x3 = family == "IFC2X3";
  const bool x43_or_5 = family == "IFC4X3" || family == "IFC5";
  // A row holds the inverse, the zero-based attribute whose objects may have one such
  // relationship, the attribute at the other end, and whether a duplicate may be folded into its
  // owner. Type names are compared exactly, in upper case; any other spelling gets no rules and
  // its record passes unchanged.
  if (type == "IFCRELCONTAINEDINSPATIALSTRUCTURE") return {{"ContainedInStructure", 4, 5, true}};
  if (type == "IFCRELAGGREGATES") return {{"Decomposes", 5, 4, true}};
  // In IFC2X3 nesting shares the inverse "Decomposes" with aggregation, so an object aggregated by
  // one model is also trimmed from a later model's nesting. In the other families the two are
  // tracked apart.
  if (type == "IFCRELNESTS") return {{x3 ? "Decomposes" : "Nests", 5, 4, true}};
  if (type == "IFCRELDECLARES") return x3 ? std::vector<Rule>{} : std::vector<Rule>{{"HasContext", 5, 4, true}};
  if (type == "IFCRELVOIDSELEMENT") return {{"VoidsElements", 5, 4, true}};
  if (type == "IFCRELFILLSELEMENT") return {{"FillsVoids", 5, 4, true}};
  if (type == "IFCRELCOVERSSPACES") return {{"CoversSpaces", 5, 4, true}};
  if (type == "IFCRELCOVERSBLDGELEMENTS") return {{x3 ? "Covers" : "CoversElements", 5, 4, true}};
  if (type == "IFCRELPROJECTSELEMENT") return {{"ProjectsElements", 5, 4, true}};
  if (type == "IFCRELSERVICESBUILDINGS") return {{"ServicesBuildings", 4, 5, true}};
  if (type == "IFCRELCONNECTSPORTTOELEMENT") return {{"ContainedIn", 4, 5, true}};
  if (type == "IFCRELCONNECTSSTRUCTURALACTIVITY") return {{"AssignedToStructuralItem", 5, 4, true}};
  // Two rules for one record: each port end is limited on its own, and each is the other's far
  // side.
  if (type == "IFCRELCONNECTSPORTS") return {{"ConnectedTo", 4, 5, true}, {"ConnectedFrom", 5, 4, true}};
  if (type == "IFCRELFLOWCONTROLELEMENTS") {
    return {{"AssignedToFlowElement", 4, 5, true}, {"HasControlElements", 5, 4, true}};
  }
  if (type == "IFCRELDEFINESBYTYPE") {
    if (x3) return {{"IsDefinedBy", 4, 5, true}, {"ObjectTypeOf", 5, 4, true}};
    return {{"IsTypedBy", 4, 5, true}, {"Types", 5, 4, true}};
  }
  if (type == "IFCRELDEFINESBYOBJECT") return x3 ? std::vector<Rule>{} : std::vector<Rule>{{"IsDeclaredBy", 4, 5, true}};
  if (type == "IFCRELADHERESTOELEMENT") {
    return x43_or_5 ? std::vector<Rule>{{"AdheresToElement", 5, 4, true}} : std::vector<Rule>{};
  }
  if (x3) {
    if (type == "IFCRELASSIGNSTASKS") return {{"ScheduleTimeControlAssigned", 7, 6, true}};
    if (type == "IFCRELASSIGNSTOGROUP") return {{"IsGroupedBy", 6, 4, true}};
    if (type == "IFCRELDEFINESBYPROPERTIES") return {{"PropertyDefinitionOf", 5, 4, true}};
    // Shares its inverse, and so its owners, with IFCRELDEFINESBYPROPERTIES. Being marked as not
    // folding, a later duplicate that names further objects is reported instead of merged.
    if (type == "IFCRELOVERRIDESPROPERTIES") return {{"PropertyDefinitionOf", 5, 4, false}};
  }
  return {};
}

// Gives one id for a reference, a vector for a list, and monostate for a missing attribute, "$" or
// anything else. "#12" and "#+12" both give 12; "(#3,#4)" gives {3, 4}. Which alternative comes
// back decides how claim_record treats the side, so an empty list is still a list.
Side read_side(std::string_view record, std::size_t index) {
  const auto attr = spatial::nth_attr(record, index);
  if (!attr) return std::monostate{};
  const std::string_view t = lex::trim_ws(*attr);
  if (t.size() >= 2 && t[0] == '#') {
    std::string_view digits = t.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (const auto id = lex::parse_u32(digits)) return *id;
    return std::monostate{};
  }
  if (!t.empty() && t[0] == '(') {
    std::vector<std::uint32_t> ids;
    if (auto items = core::StepListItems::of_list(t)) {
      while (const auto m = items->next()) {
        if (const auto id = lex::parse_ref(*m)) ids.push_back(*id);
      }
      // A list that does not close properly counts as empty, so ids read before the break are not
      // claimed.
      if (items->state() != core::StepListItems::State::ListClosed) ids.clear();
    }
    return ids;
  }
  return std::monostate{};
}

ParentClaims ParentClaims::for_schema(std::string_view schema_label) {
  ParentClaims c;
  const auto family = core::SchemaFamily::from_label(schema_label);
  // A label with no known family is handled by the IFC4 rules.
  c.family_ = family ? std::string(family->label()) : "IFC4";
  return c;
}

namespace {

// The record's own id from its head, passing white space and comments.
std::optional<std::uint32_t> own_id(std::string_view text) {
  const auto head = step_record_frame::record_head(text);
  if (!head) return std::nullopt;
  const auto hash = text.find('#');
  if (hash == std::string_view::npos || hash > head->eq) return std::nullopt;
  std::size_t e = hash + 1;
  while (e < text.size() && lex::is_digit(text[e])) ++e;
  return lex::parse_u32(text.substr(hash + 1, e - hash - 1));
}

std::vector<std::uint32_t> ids_of(const Side& side) {
  if (const auto* one = std::get_if<std::uint32_t>(&side)) return {*one};
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&side)) return *list;
  return {};
}

// Keeps file order while removing repeats, so "(#7,#7)" adds one object to a fold and counts once
// in a warning.
std::vector<std::uint32_t> first_occurrences(std::vector<std::uint32_t> ids) {
  std::vector<std::uint32_t> out;
  core::IdHashSet seen;
  for (const std::uint32_t id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace

// With merged false nothing is trimmed or dropped, but the record's objects are still claimed
// against later models.
std::optional<std::string> ParentClaims::claim(std::string_view type_name, std::string text, bool merged) {
  Claimed c = claim_record(type_name, text, merged);
  if (c.kind == Claimed::Kind::Drop) return std::nullopt;
  if (c.kind == Claimed::Kind::Edit) return std::move(c.text);
  return text;
}

const std::vector<Rule>& ParentClaims::rules_for(std::string_view type_name) {
  auto it = rules_.find(type_name);
  // Types without rules are cached too, as an empty vector, so the table is consulted once per
  // type name.
  if (it == rules_.end()) it = rules_.emplace(std::string(type_name), rules_of(type_name, family_)).first;
  return it->second;
}

namespace {

// The value of a map keyed by inverse names, made when missing, without a string per look-up.
template <class Map>
typename Map::mapped_type& by_inverse(Map& map, std::string_view inverse) {
  auto it = map.find(inverse);
  if (it == map.end()) it = map.emplace(std::string(inverse), typename Map::mapped_type{}).first;
  return it->second;
}

template <class Set>
void claim_all(Set& claimed, const Side& side) {
  if (const auto* one = std::get_if<std::uint32_t>(&side)) {
    claimed.insert_or_assign(*one, true);
  } else if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&side)) {
    for (const std::uint32_t o : *list) claimed.insert_or_assign(o, true);
  }
}

}  // namespace

ParentClaims::Claimed ParentClaims::claim_record(std::string_view type_name, std::string_view text, bool merged) {
  const std::vector<Rule>& rules = rules_for(type_name);
  if (rules.empty()) return {};
  const auto id = own_id(text);
  // Without a readable id the record could not be named as an owner, so it is kept as written and
  // claims nothing.
  if (!id) return {};

  core::IdHashSet remove;
  struct Pending {
    std::string_view inverse;
    std::uint32_t object;
    std::size_t other_index;
  };
  // Ownership waits until the record is known to be written. If a port connection's first end is
  // new but its second already has an owner, the record is dropped, and it must not be left behind
  // as the first end's owner.
  std::vector<Pending> pending;
  // Each rule's at-most-one side as read below: the record's claims when no object is removed.
  std::vector<Side> sides;
  sides.reserve(rules.size());
  for (const Rule& rule : rules) {
    const Side& side = sides.emplace_back(read_side(text, rule.one_side));
    if (const auto* x = std::get_if<std::uint32_t>(&side)) {
      auto& owners = by_inverse(owners_, rule.inverse);
      const auto found = owners.find(*x);
      if (found == owners.end()) {
        pending.push_back({rule.inverse, *x, rule.other_side});
        continue;
      }
      if (!merged) continue;
      Owner* owner = &found->second;
      const Side other = read_side(text, rule.other_side);
      const bool other_ok = !std::holds_alternative<std::monostate>(other);
      const std::vector<std::uint32_t> other_ids = first_occurrences(ids_of(other));
      std::vector<std::uint32_t> extra;
      for (const std::uint32_t o : other_ids)
        if (!owner->other.contains(o)) extra.push_back(o);
      // An other side that is empty or cannot be read also ends here, since it has nothing to add.
      if (extra.empty()) return {Claimed::Kind::Drop, {}};  // the relationship repeats its owner
      if (other_ok && rule.folds && owner->type == type_name) {
        // If owner #20 holds {1, 2} and this record names (#2,#3), only 3 is extra: the owner's
        // set becomes {1, 2, 3} and 3 is queued for #20. A third record naming #3 then finds
        // nothing to add. The queue is needed because claim has already handed back the owner's
        // text.
        owner->other.insert(extra.begin(), extra.end());
        auto [fold, inserted] = folds_.try_emplace(owner->relationship, owner->other_index, std::vector<std::uint32_t>{});
        fold->second.second.insert(fold->second.second.end(), extra.begin(), extra.end());
        // The objects of this record's at-most-one sides are placed now.
        for (const Rule& r : rules) {
          auto& claimed = by_inverse(claimed_, r.inverse);
          for (const std::uint32_t o : ids_of(read_side(text, r.one_side)))
            if (!remove.contains(o)) claimed.insert_or_assign(o, true);
        }
        return {Claimed::Kind::Drop, {}};
      }
      // The owner is of another type, or the rule does not fold; only the count is kept, for the
      // warning.
      unplaced_.emplace_back(*id, extra.size());
      return {Claimed::Kind::Drop, {}};
    }
    if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&side)) {
      auto& claimed = by_inverse(claimed_, rule.inverse);
      if (merged) {
        for (const std::uint32_t o : *list)
          if (claimed.contains(o)) remove.insert(o);
      }
    }
  }
  Claimed result;
  if (!remove.empty()) {
    auto d = line_edit::decide_line(text, remove);
    if (d.kind == line_edit::Decision::Kind::Drop) return {Claimed::Kind::Drop, {}};
    if (d.kind == line_edit::Decision::Kind::Edit) result = {Claimed::Kind::Edit, std::move(d.text)};
  }
  const bool edited = result.kind == Claimed::Kind::Edit;
  // This view may point into result.text, so result must stay unchanged until the claims below are
  // made.
  const std::string_view written = edited ? std::string_view(result.text) : text;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    auto& claimed = by_inverse(claimed_, rules[r].inverse);
    if (edited) {
      claim_all(claimed, read_side(written, rules[r].one_side));
    } else {
      // Sides and rules share an index because the loop above stores a side for each rule before
      // it can continue.
      claim_all(claimed, sides[r]);
    }
  }
  for (const Pending& p : pending) {
    // Read from the line as written, so objects just trimmed are not recorded as held by this
    // owner. If (#1,#2) was cut to (#2), the set is {2}.
    const auto other = ids_of(read_side(written, p.other_index));
    Owner owner{std::string(type_name), std::set<std::uint32_t>(other.begin(), other.end()), p.other_index, *id};
    by_inverse(owners_, p.inverse).insert_or_assign(p.object, std::move(owner));
  }
  return result;
}

// Copies the output while splicing in each edited owner, and returns a warning for every fold or
// record that could not be placed. The folds are not cleared, so a second call on the same text
// would apply them again.
std::vector<std::string> ParentClaims::apply_folds(std::string& output) {
  std::vector<std::string> warnings;
  for (const auto& [rel, count] : unplaced_) {
    warnings.push_back(fmt::format(
        "A later model's relationship (merged id #{}) was not written: an earlier model already wrote one for the same "
        "merged entity, and it could not take the {} other object(s) the later one named, so those objects lost that "
        "relationship.",
        rel, count));
  }
  if (folds_.empty()) return warnings;
  std::string out;
  out.reserve(output.size() + 64 * folds_.size());
  std::size_t copied = 0;
  // A working copy: entries are erased as they are applied, and what remains at the end is
  // reported.
  auto pending = folds_;
  core::EntityScanner scanner(output);
  while (const auto rec = scanner.next_entity()) {
    const auto it = pending.find(rec->id);
    if (it == pending.end()) continue;
    const std::string_view text = std::string_view(output).substr(rec->start, rec->end - rec->start);
    auto edited = line_edit::append_to_list_attr(text, it->second.first, it->second.second);
    // The record stays as it is and its entry stays pending, which leads to the warning below.
    if (!edited) continue;
    out.append(std::string_view(output).substr(copied, rec->start - copied));
    out.append(*edited);
    copied = rec->end;
    pending.erase(it);
  }
  out.append(std::string_view(output).substr(copied));
  // Comes after the scan and the last copy, as both read from the old output.
  output = std::move(out);
  for (const auto& [rel, fold] : pending) {
    warnings.push_back(fmt::format(
        "Could not add {} object(s) to relationship #{}, which a later model's duplicate relationship was merged into; "
        "those objects lost that relationship.",
        fold.second.size(), rel));
  }
  return warnings;
}

}  // namespace korvo::exports::merged::single_parents
