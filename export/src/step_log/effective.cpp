// The property and quantity sets of an entity after the edits: the source's sets with deleted sets
// and members removed, edits applied, members the log introduced placed in the first set of their
// name, and the sets the log created appended.
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log::effective {
namespace {

// Merges one entity's edits into its source sets, with the same steps for properties and
// quantities; psets_for and qsets_for pass in how to reach, change and build a member. A first
// walk over the source sets notes which set comes first for each set name and member name, and the
// second uses those indexes to apply an edit or place a new member just once. The source sets come
// by value, so their members can be moved out.
template <class Set, class Member, class Mut, class Apply, class Introduce>
std::vector<Set> sets_for(std::vector<Set> base, const core::TextHashSet& deleted_sets,
                          const std::vector<std::pair<std::string, std::string>>* order,
                          const core::TextHashMap<Mut>& edits, const std::vector<Set>* created, std::uint32_t id,
                          auto members_of, Apply apply, Introduce introduce) {
  core::TextHashMap<std::size_t> first_set;
  // Keyed with id 0 because the map is local to one entity, while edits are keyed with the real
  // id. With two sets named A that both hold X, X maps to index 0, so an edit changes the first
  // and leaves the second.
  core::TextHashMap<std::size_t> first_holder;
  for (std::size_t i = 0; i < base.size(); ++i) {
    first_set.try_emplace(base[i].name, i);
    for (const Member& m : members_of(base[i])) first_holder.try_emplace(member_key(0, base[i].name, m.name), i);
  }
  // The introduced members of each set name, in edit order.
  // Only sets of the source take introduced members: an entity without source sets (or edits of
  // sets it lacks, the rest of a long order) gathers none.
  core::TextHashMap<std::vector<const std::string*>> introduced;
  if (order != nullptr && !first_set.empty()) {
    for (const auto& [set, name] : *order) {
      if (first_set.contains(set)) introduced[set].push_back(&name);
    }
  }
  std::vector<Set> out;
  core::TextHashSet seen;
  for (std::size_t i = 0; i < base.size(); ++i) {
    Set& set = base[i];
    // A deleted set is not marked as seen, so a created set of the same name can take its place.
    if (deleted_sets.contains(set_key(id, set.name))) continue;
    seen.insert(set.name);
    std::vector<Member> members;
    core::TextHashSet names;
    for (Member& m : members_of(set)) {
      const auto edit = edits.find(member_key(id, set.name, m.name));
      const auto holder = first_holder.find(member_key(0, set.name, m.name));
      if (edit != edits.end() && holder->second == i) {
        if (edit->second.deleted) continue;
        apply(m, edit->second);
      }
      // Deleted members do not get here, yet they stay in first_holder, which keeps the step below
      // from introducing them again.
      names.insert(m.name);
      members.push_back(std::move(m));
    }
    if (first_set.at(set.name) == i) {
      if (const auto it = introduced.find(set.name); it != introduced.end()) {
        for (const std::string* name : it->second) {
          const auto edit = edits.find(member_key(id, set.name, *name));
          if (edit == edits.end() || edit->second.deleted) continue;
          // A name that a source set of this name already holds was edited above. The names test
          // stops a name listed twice in the order from being added twice.
          if (first_holder.contains(member_key(0, set.name, *name)) || names.contains(*name)) continue;
          names.insert(*name);
          members.push_back(introduce(*name, edit->second));
        }
      }
    }
    // A set left without members is dropped. Its name is already in seen, so a created set of that
    // name is not appended either.
    if (!members.empty()) {
      members_of(set) = std::move(members);
      out.push_back(std::move(set));
    }
  }
  if (created != nullptr) {
    for (const Set& set : *created) {
      // Created sets are copied as they stand, without a look at the edits.
      if (seen.empty() || !seen.contains(set.name)) out.push_back(set);
    }
  }
  return out;
}

}  // namespace

std::vector<PSet> psets_for(const Overlay& overlay, BaseSets& base, std::uint32_t id) {
  const auto order = overlay.prop_order.find(id);
  const auto created = overlay.new_psets.find(id);
  return sets_for<PSet, Prop, PropMut>(
      base.psets(id), overlay.deleted_psets, order == overlay.prop_order.end() ? nullptr : &order->second,
      overlay.prop_edits, created == overlay.new_psets.end() ? nullptr : &created->second, id,
      [](PSet& s) -> std::vector<Prop>& { return s.props; },
      [](Prop& p, const PropMut& edit) {
        // The value is replaced even when the edit carries no kind or unit; those two keep the
        // source's setting unless the edit names one.
        p.value = edit.value;
        if (edit.kind) p.kind = *edit.kind;
        if (edit.unit) p.unit = edit.unit;
      },
      [](const std::string& name, const PropMut& edit) {
        return Prop{name, edit.unit, std::nullopt, edit.value, edit.kind.value_or(0)};
      });
}

std::vector<QSet> qsets_for(const Overlay& overlay, BaseSets& base, std::uint32_t id) {
  const auto order = overlay.quant_order.find(id);
  const auto created = overlay.new_qsets.find(id);
  return sets_for<QSet, Quantity, QuantMut>(
      base.qsets(id), overlay.deleted_qsets, order == overlay.quant_order.end() ? nullptr : &order->second,
      overlay.quant_edits, created == overlay.new_qsets.end() ? nullptr : &created->second, id,
      [](QSet& s) -> std::vector<Quantity>& { return s.quantities; },
      [](Quantity& q, const QuantMut& edit) {
        // Unlike a property edit, a quantity edit may change the kind alone and keep the value.
        if (edit.value) q.value = *edit.value;
        if (edit.kind) q.kind = *edit.kind;
      },
      [](const std::string& name, const QuantMut& edit) {
        // Kind 3 is the one quantity_keyword writes as IFCQUANTITYCOUNT, so a new quantity without
        // a kind becomes a count, with value 0 if none was given.
        return Quantity{name, edit.value.value_or(0), edit.kind.value_or(3)};
      });
}

}  // namespace korvo::exports::step_log::effective
