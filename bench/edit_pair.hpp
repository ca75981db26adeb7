// The edits the edit-export figures are taken with: one property edit (the first property set's
// element, a new property in that set) and one deletion (the first element of the last property
// relationship). Shared by the benchmarks that time the edit export and the save command with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/exports/step_log.hpp"

namespace bench_edits {

namespace sl = korvo::exports::step_log;

inline sl::LogMutation mutation(sl::MutationKind kind, std::uint32_t entity) {
  sl::LogMutation m;
  m.kind = kind;
  m.entity_id = entity;
  return m;
}

inline std::vector<sl::LogMutation> edit_pair(std::string_view source) {
  std::vector<sl::LogMutation> mutations;
  const sl::Source index = sl::Source::index(source);
  for (const std::uint32_t r : index.by_type("IFCRELDEFINESBYPROPERTIES")) {
    const auto line = index.line(r);
    const auto record = line ? sl::extract_entity(*line) : std::nullopt;
    if (!record || record->args.size() < 6 || record->args[4].kind != sl::JsVal::Kind::List ||
        record->args[4].items.empty() || record->args[5].kind != sl::JsVal::Kind::Number) {
      continue;
    }
    const auto element = static_cast<std::uint32_t>(record->args[4].items[0].number);
    const auto set_line = index.line(static_cast<std::uint32_t>(record->args[5].number));
    const auto set = set_line ? sl::extract_entity(*set_line) : std::nullopt;
    if (!set || set->type_name != "IFCPROPERTYSET" || set->args.size() < 3) continue;
    sl::LogMutation edit = mutation(sl::MutationKind::UpdateProperty, element);
    edit.pset_name = set->args[2].text;
    edit.prop_name = "BenchEdited";
    edit.new_value = "yes";
    mutations.push_back(edit);
    break;
  }
  // The last product-like record assigned by a containment relationship is a safe deletion.
  if (const auto& rels = index.by_type("IFCRELDEFINESBYPROPERTIES"); rels.size() > 1) {
    const auto line = index.line(rels.back());
    const auto record = line ? sl::extract_entity(*line) : std::nullopt;
    if (record && record->args.size() > 4 && record->args[4].kind == sl::JsVal::Kind::List &&
        !record->args[4].items.empty()) {
      mutations.push_back(
          mutation(sl::MutationKind::DeleteEntity, static_cast<std::uint32_t>(record->args[4].items[0].number)));
    }
  }
  return mutations;
}

// The same edits in the wire form of a mutation log (what the viewer sends and `korvo-probe
// step-log` reads).
inline std::string edit_pair_json(const std::vector<sl::LogMutation>& mutations) {
  nlohmann::json list = nlohmann::json::array();
  for (const sl::LogMutation& m : mutations) {
    if (m.kind == sl::MutationKind::UpdateProperty) {
      list.push_back({{"type", "UPDATE_PROPERTY"}, {"entityId", m.entity_id}, {"psetName", m.pset_name.value_or("")},
                      {"propName", m.prop_name.value_or("")}, {"newValue", m.new_value.value_or(nullptr)}});
    } else if (m.kind == sl::MutationKind::DeleteEntity) {
      list.push_back({{"type", "DELETE_ENTITY"}, {"entityId", m.entity_id}});
    }
  }
  return nlohmann::json{{"mutations", list}}.dump();
}

}  // namespace bench_edits
