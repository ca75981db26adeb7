// The entities an edit log creates, written as record lines with the log's later edits applied.
#include "korvo/core/slots.hpp"
#include "step_log/names.hpp"
#include "step_log/pass.hpp"

namespace korvo::exports::step_log {
namespace {

// Writes the log's created entities one by one, in log order. Attributes become tokens under the
// declared type, a retype reshapes them, named and then positional edits overwrite single slots,
// and the finished line passes cow_detach and the reference filter before it joins
// pass.created_lines. HasPropertySets values of created type objects come from
// pass.type_set_values, which generate fills, so generate has to run first. The first error ends
// the run and leaves the lines already added in the pass.
std::string join(const std::vector<std::string>& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(tokens[i]);
  }
  return out;
}

// What writing a created entity asks of its type name, the same for every entity of that name.
struct TypeFacts {
  bool entity_name = false;  // reads as an IFC entity name
  bool known = false;        // the written schema declares it
  std::string upper;
  values::SlotFacts slots;
};

TypeFacts type_facts(std::string_view type, std::string_view label) {
  TypeFacts facts;
  facts.entity_name = names::is_entity_name(type);
  facts.known = retype::known_type(label, type);
  facts.upper = core::unicode::to_upper(type);
  // Takes the uppercased name, so upper has to be set first.
  facts.slots = values::slot_facts(facts.upper, label);
  return facts;
}

}  // namespace

std::expected<void, Unwritable> write_created(Pass& pass) {
  const std::vector<LogNewEntity>& entities = pass.overlay.new_entities;
  const bool deletes_any = !pass.overlay.deleted_ids.empty();
  // Logs create runs of one type (points, faces): the schema lookups are made once per type name.
  core::TextHashMap<TypeFacts> facts_of;
  const std::string* last_type = nullptr;
  const TypeFacts* last_facts = nullptr;
  // A run of 1000 entities of one type costs one map lookup and 999 string compares. The
  // references handed out must stay valid across later inserts, because declared_facts is still
  // read after facts(effective) may have added an entry.
  const auto facts = [&](const std::string& type) -> const TypeFacts& {
    if (last_type != nullptr && *last_type == type) return *last_facts;
    auto it = facts_of.find(type);
    if (it == facts_of.end()) it = facts_of.emplace(type, type_facts(type, pass.label())).first;
    last_type = &it->first;
    last_facts = &it->second;
    return it->second;
  };
  const bool any_retype = !pass.overlay.retypes.empty();
  // The HasPropertySets value of each created type object the sets were written for (one per id).
  core::IdHashMap<const Json*> set_values;
  // The map points into type_set_values, so that vector must not grow before the loop below ends.
  for (const auto& [type_object, value] : pass.type_set_values) set_values.try_emplace(type_object, &value);
  std::vector<std::string> tokens;
  for (const LogNewEntity& entity : entities) {
    const std::uint32_t id = entity.express_id;
    if (pass.withheld.contains(id)) continue;
    const TypeFacts& declared_facts = facts(entity.type);
    // Only the form of the declared name is tested here. An entity declared under a name the
    // schema lacks still passes if a retype gives it a known one.
    if (!declared_facts.entity_name) {
      return std::unexpected(
          Unwritable{fmt::format("created entity #{}: \"{}\" is not a recognizable IFC entity name", id, entity.type)});
    }
    const auto retype = any_retype ? pass.overlay.retypes.find(id) : pass.overlay.retypes.end();
    const std::string& effective = retype != pass.overlay.retypes.end() ? retype->second.type_name : entity.type;
    // Without a retype, effective is bound to entity.type itself, so comparing addresses is enough
    // to spare a second lookup.
    const TypeFacts& effective_facts = &effective == &entity.type ? declared_facts : facts(effective);
    // A type the written schema does not define would make the file unreadable.
    if (!effective_facts.known) {
      return std::unexpected(
          Unwritable{fmt::format("created entity #{}: \"{}\" is not a recognizable IFC entity name", id, effective)});
    }
    const std::string& keyword = effective_facts.upper;
    const std::string& declared = declared_facts.upper;
    tokens.clear();
    for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
      // The attributes are in the order of the declared type, so they are serialized with its slot
      // facts even when the record will carry another keyword.
      auto token = values::attribute_slot(declared, declared_facts.slots, i, entity.attributes[i]);
      if (!token) return std::unexpected(token.error());
      tokens.push_back(std::move(*token));
    }
    // The retype comes before the edits below, whose names and positions are resolved against the
    // new keyword.
    if (retype != pass.overlay.retypes.end()) {
      tokens = retype::retype_tokens(tokens, entity.type, retype->second.type_name, retype->second.predefined,
                                     pass.label())
                   .tokens;
    }
    std::string args = join(tokens);

    std::vector<std::pair<std::size_t, Json>> positional;
    if (const auto it = pass.overlay.positional_edits.find(id); it != pass.overlay.positional_edits.end()) {
      positional = it->second;
    }
    if (const auto set_value = set_values.find(id); set_value != set_values.end()) {
      const Json& value = *set_value->second;
      // Position 5 counts from zero, so it is the sixth argument, HasPropertySets. The generated
      // value takes the place of a logged edit there, or is added as a further positional edit.
      const auto slot = std::find_if(positional.begin(), positional.end(), [](const auto& p) { return p.first == 5; });
      if (slot != positional.end()) {
        slot->second = value;
      } else {
        positional.emplace_back(5, value);
      }
    }
    const std::vector<attrs::NamedEdit>* named = pass.attribute_edits(id);
    if ((named != nullptr && !named->empty()) || !positional.empty()) {
      const auto split = core::split_step_slots(args);
      if (!split) return std::unexpected(Unwritable{"Cannot apply an overlay override to an invalid STEP argument list."});
      std::vector<std::string> slots(split->begin(), split->end());
      // Attribute names as the file's schema has them: another version's list has another arity.
      const auto names = attrs::schema_names(keyword, pass.label());
      std::vector<std::pair<std::size_t, const attrs::NamedEdit*>> overrides;
      if (named != nullptr) {
        for (const attrs::NamedEdit& edit : *named) {
          const auto at = std::find(names.begin(), names.end(), std::string_view(edit.name));
          if (at != names.end()) overrides.emplace_back(static_cast<std::size_t>(at - names.begin()), &edit);
        }
      }
      // With 5 slots and 8 schema names, an edit at position 5 pads the record to 8 slots with $.
      // An edit at position 9 does not, and is skipped below.
      const bool fill = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first >= slots.size(); }) ||
                        std::any_of(positional.begin(), positional.end(), [&](const auto& p) {
                          return p.first >= slots.size() && p.first < names.size();
                        });
      if (fill) {
        while (slots.size() < names.size()) slots.emplace_back("$");
      }
      for (const auto& [position, edit] : overrides) {
        if (position >= slots.size()) continue;
        auto token = attrs::named_attribute(keyword, position, edit->value, slots[position], pass.label());
        // A named edit that cannot be written costs only a warning and the slot keeps its token,
        // while a failing positional edit ends the export.
        if (!token) {
          pass.warnings.push_back(fmt::format(
              "entity #{}: attribute {} not written - {} is not a number and the slot is REAL-typed", id, edit->name,
              Json(edit->value).dump()));
          continue;
        }
        slots[position] = std::move(*token);
      }
      // Positional edits run after the named ones, so they win where both touch a slot, and they
      // are given the token the named edit left there.
      for (const auto& [position, value] : positional) {
        if (position >= slots.size()) continue;
        auto token = values::positional_override(keyword, position, value, slots[position], pass.label());
        if (!token) return std::unexpected(token.error());
        slots[position] = std::move(*token);
      }
      args = join(slots);
    }
    std::string line;
    // The 16 covers '#', up to ten id digits, '=', '(' and ');', which is 15 characters.
    line.reserve(args.size() + keyword.size() + 16);
    line.push_back('#');
    line += std::to_string(id);
    line.push_back('=');
    line += keyword;
    line.push_back('(');
    line += args;
    line += ");";
    auto detached = cow_detach(pass, id, std::move(line));
    if (!detached) continue;
    auto filtered = refilter::filter_source_line(*detached, id, keyword, pass.label(),
                                                 [&](std::uint32_t r) { return pass.is_omitted(r); }, deletes_any);
    // For a withheld record the filter's text is the warning. For a rewritten one it is the new
    // line, and otherwise the detached line stands as it was.
    if (filtered.kind == refilter::Outcome::Kind::Withheld) {
      pass.warnings.push_back(std::move(filtered.text));
      continue;
    }
    pass.created_lines.emplace_back(
        id, filtered.kind == refilter::Outcome::Kind::Rewritten ? std::move(filtered.text) : std::move(*detached));
    // Counted last, so entities skipped on the way here do not show up in the total.
    ++pass.additions;
  }
  return {};
}

}  // namespace korvo::exports::step_log
