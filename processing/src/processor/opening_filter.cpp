#include "processor/opening_filter.hpp"

#include <cctype>

#include "korvo/core/step_string.hpp"
#include "korvo/geometry/representation.hpp"

namespace korvo::processing::opening_filter {
namespace {

using core::DecodedEntity;
using core::IfcType;

constexpr std::uint32_t kDepthLimit = 32;

bool mentions_glass(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("glas") != std::string::npos;
}

std::vector<std::uint32_t> refs_of(const DecodedEntity& e, std::size_t i) {
  auto refs = e.get_refs(i);
  return refs ? std::move(*refs) : std::vector<std::uint32_t>{};
}

std::optional<std::uint32_t> ref_at(const DecodedEntity& e, std::size_t i) {
  const core::AttributeValue* v = e.get(i);
  return v == nullptr ? std::nullopt : v->as_entity_ref();
}

// The items of the representations the product's meshing uses.
std::vector<std::uint32_t> meshed_items(const DecodedEntity& product, core::EntityDecoder& decoder) {
  std::vector<std::uint32_t> items;
  if (product.size() < 7) return items;
  const auto shape_id = ref_at(product, 6);
  if (!shape_id) return items;
  const auto shape = decoder.decode_by_id(*shape_id);
  if (!shape) return items;
  std::vector<DecodedEntity> reps;
  for (const std::uint32_t rep : refs_of(*shape, 2)) {
    if (auto decoded = decoder.decode_by_id(rep)) reps.push_back(std::move(*decoded));
  }
  for (const DecodedEntity& rep : geometry::representation::meshed_representations(product, reps)) {
    for (const std::uint32_t item : refs_of(rep, 3)) items.push_back(item);
  }
  return items;
}

}  // namespace

bool is_opaque_opening(const EntityJob& filling, const prepass::GeometryStyles& styles,
                       const style::ElementMaterialColours& material_colours, core::EntityDecoder& decoder) {
  const auto product = decoder.decode_at(filling.record_start, filling.record_end);
  if (!product) return true;
  const core::AttributeValue* name_value = product->get(2);
  if (const auto name = core::optional_text(name_value == nullptr ? std::nullopt : name_value->as_string())) {
    if (mentions_glass(*name)) return false;
  }

  bool geometry_reached = false;
  bool unstyled_geometry = false;
  bool opaque_style = false;
  const std::vector<std::uint32_t> items = meshed_items(*product, decoder);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (auto it = items.rbegin(); it != items.rend(); ++it) stack.emplace_back(*it, 0);
  std::unordered_map<std::uint32_t, std::uint32_t> visited;
  while (!stack.empty()) {
    const auto [item, depth] = stack.back();
    stack.pop_back();
    bool styled = false;
    if (const auto style = styles.find(item); style != styles.end()) {
      if (style->second.color.a < 1.0F) return false;
      opaque_style = true;
      if (style->second.name && mentions_glass(*style->second.name)) return false;
      styled = true;
    }
    if (depth >= kDepthLimit) continue;
    if (const auto seen = visited.find(item); seen != visited.end() && seen->second <= depth) continue;
    visited[item] = depth;
    const auto entity = decoder.decode_by_id(item);
    if (!entity) continue;
    if (entity->ifc_type == IfcType::IfcMappedItem) {
      const auto source = ref_at(*entity, 0);
      if (!source) continue;
      const auto map = decoder.decode_by_id(*source);
      if (!map || map->size() < 2) continue;
      const auto rep_id = ref_at(*map, 1);
      if (!rep_id) continue;
      const auto rep = decoder.decode_by_id(*rep_id);
      if (!rep) continue;
      const auto children = refs_of(*rep, 3);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, depth + 1);
      continue;
    }
    geometry_reached = true;
    if (!styled) unstyled_geometry = true;
  }

  const auto listed = material_colours.find(filling.express_id);
  const bool has_list = listed != material_colours.end() && !listed->second.empty();
  const bool list_translucent = has_list && listed->second.any_below_one;
  const bool job_translucent = filling.color.a < 1.0F;  // a NaN alpha never counts as below
  if (!geometry_reached) {
    if (job_translucent) return false;
    if (!has_list) return true;
    return !list_translucent;
  }
  if (unstyled_geometry && has_list && list_translucent) return false;
  if (!opaque_style && !has_list) return !job_translucent;
  return true;
}

FilterOutput apply_opening_filter(const std::vector<EntityJob>& jobs, const geometry::VoidIndex& voids,
                                  const std::unordered_map<std::uint32_t, std::uint32_t>& fillings,
                                  const prepass::GeometryStyles& styles,
                                  const style::ElementMaterialColours& material_colours, core::EntityDecoder& decoder,
                                  std::uint8_t mode) {
  FilterOutput out;
  if (mode == 0) {
    out.void_index = voids;
    return out;
  }
  std::unordered_map<std::uint32_t, const EntityJob*> doors_and_windows;
  for (const EntityJob& job : jobs) {
    if (job.ifc_type == IfcType::IfcDoor || job.ifc_type == IfcType::IfcWindow) doors_and_windows[job.express_id] = &job;
  }
  if (doors_and_windows.empty()) {
    out.void_index = voids;
    return out;
  }
  if (mode == 1) {
    for (const auto& [id, job] : doors_and_windows) out.skipped_fillings.insert(id);
    return out;
  }
  for (const auto& [id, job] : doors_and_windows) {
    if (is_opaque_opening(*job, styles, material_colours, decoder)) out.skipped_fillings.insert(id);
  }
  std::unordered_set<std::uint32_t> opaque_openings;
  for (const auto& [opening, filling] : fillings) {
    if (out.skipped_fillings.contains(filling)) opaque_openings.insert(opening);
  }
  if (opaque_openings.empty()) {
    out.void_index = voids;
    return out;
  }
  for (const auto& [host, openings] : voids) {
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t o : openings) {
      if (!opaque_openings.contains(o)) kept.push_back(o);
    }
    if (!kept.empty()) out.void_index.emplace(host, std::move(kept));
  }
  return out;
}

}  // namespace korvo::processing::opening_filter
