/*
 * Maps building elements to the layered material buildup associated with them, so that a caller
 * can ask whether an element can be sliced into layers and how. Each association is read once, its
 * material is followed from usage to layer set to layers, and the outcome is stored for every
 * element it names. An outcome without a usable buildup is stored too, as a mark that a later
 * association may replace.
 */
#include <cmath>

#include "korvo/core/unicode.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "void_rels/read_relation.hpp"

namespace korvo::geometry::material_layer_index {
namespace {

using core::IfcType;

// Gives none for a missing or non-enum attribute; an empty optional equals no text, so the
// callers' comparisons then fall through to NoBuildup.
std::optional<std::string> enum_text(const core::DecodedEntity& e, std::size_t i) {
  const core::AttributeValue* v = e.get(i);
  const auto text = v ? v->as_enum() : std::nullopt;
  if (!text) return std::nullopt;
  return core::unicode::to_ascii_upper(*text);
}

Entry resolve_buildup(std::uint32_t material_id, core::EntityDecoder& decoder) {
  auto usage = decoder.decode_by_id(material_id);
  if (!usage || usage->ifc_type != IfcType::IfcMaterialLayerSetUsage || usage->size() < 2) return NoBuildup{};
  const auto set_id = usage->get(0)->as_entity_ref();
  if (!set_id) return NoBuildup{};
  LayerBuildup buildup;
  const auto direction = enum_text(*usage, 1);
  if (direction == "AXIS1") {
    buildup.axis = 0;
  } else if (direction == "AXIS2") {
    buildup.axis = 1;
  } else if (direction == "AXIS3") {
    buildup.axis = 2;
  } else {
    return NoBuildup{};
  }
  if (usage->size() < 3) return NoBuildup{};
  const auto sense = enum_text(*usage, 2);
  if (sense == "POSITIVE") {
    buildup.sense = 1.0;
  } else if (sense == "NEGATIVE") {
    buildup.sense = -1.0;
  } else {
    return NoBuildup{};
  }
  // An offset that cannot be read counts as 0, whereas an unknown direction or sense rejects the
  // whole buildup.
  buildup.offset = usage->get_float(3).value_or(0.0);

  auto set = decoder.decode_by_id(*set_id);
  if (!set || set->ifc_type != IfcType::IfcMaterialLayerSet || set->size() < 1) return NoBuildup{};
  const auto* layers = set->get(0)->as_list();
  if (!layers) return NoBuildup{};
  std::vector<std::uint32_t> layer_ids;
  for (const auto& v : *layers) {
    if (const auto id = v.as_entity_ref()) layer_ids.push_back(*id);
  }
  if (layer_ids.empty()) return NoBuildup{};
  for (const std::uint32_t id : layer_ids) {
    auto layer = decoder.decode_by_id(id);
    // One layer that fails to decode or has another type voids the buildup, unlike a layer without
    // positive thickness, which is merely left out.
    if (!layer || layer->ifc_type != IfcType::IfcMaterialLayer) return NoBuildup{};
    const core::AttributeValue* material = layer->get(0);
    // Reference 0 stands for a layer without a material; the layer still keeps its thickness.
    const std::uint32_t material_ref = material ? material->as_entity_ref().value_or(0) : 0;
    const double thickness = layer->get_float(1).value_or(0.0);
    if (std::isfinite(thickness) && thickness > 0.0) buildup.layers.emplace_back(thickness, material_ref);
  }
  // Counted after the thickness filter: 0.1, 0 and 0.2 leave two layers and pass, while 0.1 and 0
  // leave one and fail.
  if (buildup.layers.size() < 2) return NoBuildup{};
  return buildup;
}

}  // namespace

MaterialLayerIndex MaterialLayerIndex::from_spans(std::span<const RelationSpan> association_spans,
                                                  core::EntityDecoder& decoder) {
  MaterialLayerIndex index;
  for (const auto& span : association_spans) index.insert_association(span.id, span.start, span.end, decoder);
  return index;
}

void MaterialLayerIndex::insert_association(std::uint32_t association_id, std::uint64_t start, std::uint64_t end,
                                            core::EntityDecoder& decoder) {
  const auto rel = relations::read_relation(decoder, association_id, start, end);
  // The size check has to come first, because attributes 4 and 5 are dereferenced without a null
  // test.
  if (!rel || rel->size() < 6) return;
  const auto material = rel->get(5)->as_entity_ref();
  const auto* related = rel->get(4)->as_list();
  if (!material || !related) return;
  std::vector<std::uint32_t> elements;
  for (const auto& v : *related) {
    if (const auto id = v.as_entity_ref()) elements.push_back(*id);
  }
  if (elements.empty()) return;
  // Resolved once per association and shared by all its elements, after the cheap checks have
  // passed.
  const Entry entry = resolve_buildup(*material, decoder);
  for (const std::uint32_t element : elements) {
    auto [it, inserted] = entries_.try_emplace(element, entry);
    // The first buildup found for an element wins; a later buildup replaces an earlier mark.
    if (!inserted && std::holds_alternative<NoBuildup>(it->second)) it->second = entry;
  }
}

bool MaterialLayerIndex::is_sliceable(std::uint32_t element_id) const { return buildup(element_id) != nullptr; }

// Null both for an element never seen and for one marked NoBuildup. The pointer refers into the
// index's own entries, so it must not outlive the index.
const LayerBuildup* MaterialLayerIndex::buildup(std::uint32_t element_id) const {
  const auto it = entries_.find(element_id);
  return it == entries_.end() ? nullptr : std::get_if<LayerBuildup>(&it->second);
}

}  // namespace korvo::geometry::material_layer_index
