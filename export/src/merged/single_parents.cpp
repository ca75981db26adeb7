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

std::vector<Rule> rules_of(std::string_view type, std::string_view family) {
  const bool x3 = family == "IFC2X3";
  const bool x43_or_5 = family == "IFC4X3" || family == "IFC5";
  if (type == "IFCRELCONTAINEDINSPATIALSTRUCTURE") return {{"ContainedInStructure", 4, 5, true}};
  if (type == "IFCRELAGGREGATES") return {{"Decomposes", 5, 4, true}};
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
    if (type == "IFCRELOVERRIDESPROPERTIES") return {{"PropertyDefinitionOf", 5, 4, false}};
  }
  return {};
}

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
      if (items->state() != core::StepListItems::State::ListClosed) ids.clear();
    }
    return ids;
  }
  return std::monostate{};
}

ParentClaims ParentClaims::for_schema(std::string_view schema_label) {
  ParentClaims c;
  const auto family = core::SchemaFamily::from_label(schema_label);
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

std::vector<std::uint32_t> first_occurrences(std::vector<std::uint32_t> ids) {
  std::vector<std::uint32_t> out;
  core::IdHashSet seen;
  for (const std::uint32_t id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace

std::optional<std::string> ParentClaims::claim(std::string_view type_name, std::string text, bool merged) {
  const std::vector<Rule> rules = rules_of(type_name, family_);
  if (rules.empty()) return text;
  const auto id = own_id(text);
  if (!id) return text;

  core::IdHashSet remove;
  struct Pending {
    std::string_view inverse;
    std::uint32_t object;
    std::size_t other_index;
  };
  std::vector<Pending> pending;
  for (const Rule& rule : rules) {
    const Side side = read_side(text, rule.one_side);
    if (const auto* x = std::get_if<std::uint32_t>(&side)) {
      const Side other = read_side(text, rule.other_side);
      const bool other_ok = !std::holds_alternative<std::monostate>(other);
      const std::vector<std::uint32_t> other_ids = first_occurrences(ids_of(other));
      auto& owners = owners_[std::string(rule.inverse)];
      Owner* owner = owners.find(*x) == owners.end() ? nullptr : &owners[*x];
      if (owner == nullptr) {
        pending.push_back({rule.inverse, *x, rule.other_side});
        continue;
      }
      if (!merged) continue;
      std::vector<std::uint32_t> extra;
      for (const std::uint32_t o : other_ids)
        if (!owner->other.contains(o)) extra.push_back(o);
      if (extra.empty()) return std::nullopt;  // the relationship repeats its owner
      if (other_ok && rule.folds && owner->type == type_name) {
        owner->other.insert(extra.begin(), extra.end());
        auto [fold, inserted] = folds_.try_emplace(owner->relationship, owner->other_index, std::vector<std::uint32_t>{});
        fold->second.second.insert(fold->second.second.end(), extra.begin(), extra.end());
        // The objects of this record's at-most-one sides are placed now.
        for (const Rule& r : rules) {
          auto& claimed = claimed_[std::string(r.inverse)];
          for (const std::uint32_t o : ids_of(read_side(text, r.one_side)))
            if (!remove.contains(o)) claimed.insert(o);
        }
        return std::nullopt;
      }
      unplaced_.emplace_back(*id, extra.size());
      return std::nullopt;
    }
    if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&side)) {
      auto& claimed = claimed_[std::string(rule.inverse)];
      if (merged) {
        for (const std::uint32_t o : *list)
          if (claimed.contains(o)) remove.insert(o);
      }
    }
  }
  if (!remove.empty()) {
    auto d = line_edit::decide_line(text, remove);
    if (d.kind == line_edit::Decision::Kind::Drop) return std::nullopt;
    if (d.kind == line_edit::Decision::Kind::Edit) text = std::move(d.text);
  }
  for (const Rule& rule : rules) {
    auto& claimed = claimed_[std::string(rule.inverse)];
    for (const std::uint32_t o : ids_of(read_side(text, rule.one_side))) claimed.insert(o);
  }
  for (const Pending& p : pending) {
    const auto other = ids_of(read_side(text, p.other_index));
    Owner owner{std::string(type_name), std::set<std::uint32_t>(other.begin(), other.end()), p.other_index, *id};
    owners_[std::string(p.inverse)].insert_or_assign(p.object, std::move(owner));
  }
  return text;
}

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
  auto pending = folds_;
  core::EntityScanner scanner(output);
  while (const auto rec = scanner.next_entity()) {
    const auto it = pending.find(rec->id);
    if (it == pending.end()) continue;
    const std::string_view text = std::string_view(output).substr(rec->start, rec->end - rec->start);
    auto edited = line_edit::append_to_list_attr(text, it->second.first, it->second.second);
    if (!edited) continue;
    out.append(std::string_view(output).substr(copied, rec->start - copied));
    out.append(*edited);
    copied = rec->end;
    pending.erase(it);
  }
  out.append(std::string_view(output).substr(copied));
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
