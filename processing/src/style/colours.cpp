/*
 * Reads colours and finishes from IFC style records and works out which colours an element gets
 * through its materials. The surface and fill readers follow references from a style record down
 * to a colour and take the first usable one, skipping unusable entries. The material path joins
 * two lookups: material to representations to styled items, and element to selection to materials.
 * Both are summarised in MaterialColours, whose append order decides which colour counts as first.
 * Representations and selections are cached within a build, since many materials or elements can
 * share them.
 */
#include "style/colours.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "korvo/core/id_hash.hpp"

namespace korvo::processing::style {
namespace {

using core::AttributeValue;
using core::DecodedEntity;
using core::EntityDecoder;
using core::IfcType;

// Fill lookups give up on a style list longer than this rather than search part of it.
constexpr std::size_t kMaxFillStyles = 64;

// The decoder's error is dropped here, so callers see a failed decode just as an absent record and
// move on.
std::optional<DecodedEntity> decode(EntityDecoder& decoder, std::uint32_t id) {
  auto entity = decoder.decode_by_id(id);
  if (!entity) return std::nullopt;
  return std::move(*entity);
}

// A missing or non-list attribute becomes an empty list, which lets callers loop over the result
// without a test.
IdList refs_of(const DecodedEntity& entity, std::size_t index) {
  auto refs = entity.get_refs(index);
  return refs ? std::move(*refs) : IdList{};
}

float clamp01(float v) noexcept { return std::clamp(v, 0.0F, 1.0F); }
double clamp01(double v) noexcept { return std::clamp(v, 0.0, 1.0); }

// A number read through typed values: an integer, a real, or a typed value holding one.
std::optional<double> number_of(const AttributeValue* value) {
  if (value == nullptr) return std::nullopt;
  return value->as_float();
}

}  // namespace

// The fields overlap: alpha 0.97 counts as opaque and still sets any_below_one. A NaN alpha fails
// both 0.95 comparisons, so such a colour can only become first.
void MaterialColours::append(const Rgba& colour) {
  if (!first) first = colour;
  if (!first_opaque && colour.a >= 0.95F) first_opaque = colour;
  if (!first_translucent && colour.a < 0.95F) first_translucent = colour;
  if (colour.a < 1.0F) any_below_one = true;
}

// Joining summaries gives the same answer as summarising the joined lists, provided other comes
// after this one. A list holding alpha 0.4 joined by one holding alpha 1.0 keeps the 0.4 colour as
// first and gains the other as first_opaque.
void MaterialColours::append(const MaterialColours& other) {
  if (!first) first = other.first;
  if (!first_opaque) first_opaque = other.first_opaque;
  if (!first_translucent) first_translucent = other.first_translucent;
  any_below_one = any_below_one || other.any_below_one;
}

std::optional<Rgba> read_colour_rgb(EntityDecoder& decoder, std::uint32_t id) {
  const auto entity = decode(decoder, id);
  if (!entity || entity->ifc_type != IfcType::IfcColourRgb) return std::nullopt;
  // Attribute 0 is the record's name, so the components start at 1. The 0.8 default applies per
  // component: a record with only red 0.2 readable gives (0.2, 0.8, 0.8).
  auto component = [&](std::size_t i) {
    const auto v = entity->get_float(i);
    return v ? static_cast<float>(*v) : 0.8F;
  };
  return Rgba{component(1), component(2), component(3), 1.0F};
}

std::optional<SurfaceColours> extract_surface_style_colors(EntityDecoder& decoder, std::uint32_t style_id) {
  const auto style = decode(decoder, style_id);
  if (!style || style->ifc_type != IfcType::IfcSurfaceStyle) return std::nullopt;
  const auto elements = style->get_refs(2);
  if (!elements) return std::nullopt;
  // An element without a readable surface colour is passed over, so a later shading can still
  // supply the colour. The first success ends the search, and a rendering gets no preference over
  // a shading before it.
  for (const std::uint32_t ref : *elements) {
    const auto element = decode(decoder, ref);
    if (!element) continue;
    const bool rendering = element->ifc_type == IfcType::IfcSurfaceStyleRendering;
    if (!rendering && element->ifc_type != IfcType::IfcSurfaceStyleShading) continue;
    const auto* surface_ref = element->get(0);
    if (surface_ref == nullptr || !surface_ref->as_entity_ref()) continue;
    auto surface = read_colour_rgb(decoder, *surface_ref->as_entity_ref());
    if (!surface) continue;

    const auto transparency = element->get_float(1);
    // Transparency is the opposite of alpha: 0.25 gives alpha 0.75, and a missing value gives an
    // opaque colour.
    surface->a = static_cast<float>(clamp01(transparency ? 1.0 - *transparency : 1.0));

    SurfaceColours out{*surface, std::nullopt};
    // Attribute 2 exists only on renderings. It holds either a colour of its own or a factor on
    // the surface colour, and the two are handled differently below.
    if (rendering && element->size() > 2) {
      const AttributeValue* diffuse = element->get(2);
      if (const auto diffuse_ref = diffuse->as_entity_ref()) {
        if (const auto d = read_colour_rgb(decoder, *diffuse_ref)) {
          if (d->r != surface->r || d->g != surface->g || d->b != surface->b) {
            // The colour record carries no transparency and reads as alpha 1, so the surface's
            // alpha is carried over to keep both colours equally see-through.
            out.diffuse = Rgba{d->r, d->g, d->b, surface->a};
          }
        }
      } else if (const auto factor = number_of(diffuse)) {
        // A factor scales the surface colour itself and leaves diffuse unset: red 0.8 with factor
        // 0.5 becomes 0.4. Alpha is not scaled.
        const auto f = static_cast<float>(clamp01(*factor));
        out.color.r *= f;
        out.color.g *= f;
        out.color.b *= f;
      }
    }
    return out;
  }
  return std::nullopt;
}

// Gathers three clues from a rendering: the reflectance method, the specular colour or level, and
// the highlight. An explicit highlight decides the roughness; otherwise it is derived from the
// specular level. Shadings are skipped because they have none of these attributes.
std::optional<SpecularMaterial> extract_surface_style_specular(EntityDecoder& decoder, std::uint32_t style_id) {
  const auto style = decode(decoder, style_id);
  if (!style || style->ifc_type != IfcType::IfcSurfaceStyle) return std::nullopt;
  const auto elements = style->get_refs(2);
  if (!elements) return std::nullopt;
  for (const std::uint32_t ref : *elements) {
    const auto rendering = decode(decoder, ref);
    if (!rendering || rendering->ifc_type != IfcType::IfcSurfaceStyleRendering) continue;

    bool metal = false;
    // The size tests guard the get calls below, whose results are dereferenced without a null
    // check; a short record simply lacks that clue.
    if (rendering->size() >= 9) {
      const auto method = rendering->get(8)->as_enum();
      metal = method && (*method == "METAL" || *method == "MIRROR");
    }

    std::optional<float> specular_level;
    if (rendering->size() >= 7) {
      const AttributeValue* specular = rendering->get(6);
      if (const auto colour_ref = specular->as_entity_ref()) {
        const auto c = read_colour_rgb(decoder, *colour_ref);
        if (c && std::isfinite(c->r) && std::isfinite(c->g) && std::isfinite(c->b)) {
          // Rec. 709 luminance weights, which add up to 1, so a grey of 0.5 gives level 0.5.
          const float luminance = 0.2126F * c->r + 0.7152F * c->g + 0.0722F * c->b;
          specular_level = clamp01(luminance);
          // A tinted highlight is taken as the mark of a metal. Specular (1.0, 0.8, 0.3) has a
          // spread of 0.7 and counts as metal, while a grey has spread 0 and leaves the method's
          // verdict standing. The components are not clamped before this test.
          const float spread = std::max({c->r, c->g, c->b}) - std::min({c->r, c->g, c->b});
          if (spread > 0.08F) metal = true;
        }
      } else if (const auto level = number_of(specular)) {
        const auto narrowed = static_cast<float>(*level);
        // Tested after narrowing, because a finite double can exceed the range of a float. A plain
        // level has no tint and so never makes the finish metallic.
        if (std::isfinite(narrowed)) specular_level = clamp01(narrowed);
      }
    }

    std::optional<float> roughness;
    if (rendering->size() >= 8) {
      const AttributeValue* highlight = rendering->get(7);
      std::optional<double> value;
      bool is_roughness = false;
      // A bare number has no measure name to say what it is, so it is read as an exponent; so is a
      // typed value with any name other than the roughness one.
      if (highlight->get_if<core::attr::Integer>() != nullptr || highlight->get_if<core::attr::Float>() != nullptr) {
        value = highlight->as_float();
      } else if (const auto* typed = highlight->get_if<core::attr::TypedValue>()) {
        is_roughness = typed->name == "IFCSPECULARROUGHNESS";  // typed value names are upper-cased
        value = typed->inner->as_float();
      }
      if (value) {
        const auto narrowed = static_cast<float>(*value);
        if (std::isfinite(narrowed)) {
          if (is_roughness) {
            roughness = clamp01(narrowed);
          } else {
            // Converts a Blinn-Phong style exponent to roughness: 0 gives 1, 30 gives sqrt(2 / 32)
            // = 0.25, and larger exponents approach 0. Raising negatives to 0 keeps the divisor at
            // 2 or more, so the root is defined.
            const float exponent = std::max(narrowed, 0.0F);
            roughness = std::min(std::sqrt(2.0F / (exponent + 2.0F)), 1.0F);
          }
        }
      }
    }
    // With no usable highlight, a stronger specular counts as smoother: level 0.8 gives roughness
    // 0.2.
    if (!roughness && specular_level) roughness = clamp01(1.0F - *specular_level);

    // A rendering that yields neither clue is passed over, so a later one in the same style can
    // still answer.
    if (!metal && !roughness) continue;
    SpecularMaterial out;
    if (metal) out.metallic = 1.0F;
    out.roughness = roughness;
    return out;
  }
  return std::nullopt;
}

// Stricter than read_colour_rgb: a record with a missing component is skipped here rather than
// filled with 0.8, and the search goes on to the next fill style.
std::optional<Rgba> extract_color_from_fill_area_style(const DecodedEntity& style, EntityDecoder& decoder) {
  for (const std::uint32_t ref : refs_of(style, 1)) {
    const auto fill = decode(decoder, ref);
    if (!fill || fill->ifc_type != IfcType::IfcColourRgb || fill->size() <= 3) continue;
    const auto r = fill->get_float(1);
    const auto g = fill->get_float(2);
    const auto b = fill->get_float(3);
    if (r && g && b) return Rgba{static_cast<float>(*r), static_cast<float>(*g), static_cast<float>(*b), 1.0F};
  }
  return std::nullopt;
}

// The type is tested first because attribute 1 means something else in other records. Without a
// colour there is no result, even if the style has a name.
std::optional<GeometryStyleInfo> fill_info(const DecodedEntity& style, EntityDecoder& decoder) {
  if (style.ifc_type != IfcType::IfcFillAreaStyle) return std::nullopt;
  const auto colour = extract_color_from_fill_area_style(style, decoder);
  if (!colour) return std::nullopt;
  GeometryStyleInfo info;
  if (const auto name = style.get_string(0)) info.name = std::string(*name);
  info.color = *colour;
  return info;
}

// Accepts fill styles listed directly or one level down inside a presentation style assignment,
// and returns the first with a usable colour. An assignment within an assignment is not followed,
// since fill_info refuses its type.
std::optional<GeometryStyleInfo> fill_style_from_styled_item(const DecodedEntity& styled_item,
                                                             EntityDecoder& decoder) {
  const AttributeValue* item_ref = styled_item.get(0);
  if (item_ref == nullptr || !item_ref->as_entity_ref()) return std::nullopt;
  const auto item = decode(decoder, *item_ref->as_entity_ref());
  if (!item || item->ifc_type != IfcType::IfcAnnotationFillArea) return std::nullopt;
  const IdList styles = refs_of(styled_item, 1);
  if (styles.size() > kMaxFillStyles) return std::nullopt;
  for (const std::uint32_t ref : styles) {
    const auto style = decode(decoder, ref);
    if (!style) continue;
    if (style->ifc_type.as_str() == "IFCPRESENTATIONSTYLEASSIGNMENT") {
      const IdList inner = refs_of(*style, 0);
      // An oversized inner list ends the whole search, including any outer styles still to come,
      // not just this assignment.
      if (inner.size() > kMaxFillStyles) return std::nullopt;
      for (const std::uint32_t inner_ref : inner) {
        const auto inner_style = decode(decoder, inner_ref);
        if (!inner_style) continue;
        if (auto info = fill_info(*inner_style, decoder)) return info;
      }
      continue;
    }
    if (auto info = fill_info(*style, decoder)) return info;
  }
  return std::nullopt;
}

IdList resolve_material_ids_inner(EntityDecoder& decoder, std::uint32_t selection_id, std::uint32_t depth) {
  // Depths 0 to 3 are followed, so a usage record that refers to itself ends after four decodes
  // instead of recursing without limit.
  if (depth > 3) return {};
  const auto selection = decode(decoder, selection_id);
  if (!selection) return {};
  // The Material reference of every member record listed in attribute `list`.
  auto members = [&](std::size_t list, std::size_t material) {
    IdList out;
    // A member without a material reference is left out, and a material used by several members
    // appears once for each. The ids are not decoded here, so their type is unchecked.
    for (const std::uint32_t ref : refs_of(*selection, list)) {
      const auto member = decode(decoder, ref);
      if (!member) continue;
      const AttributeValue* m = member->get(material);
      if (m != nullptr && m->as_entity_ref()) out.push_back(*m->as_entity_ref());
    }
    return out;
  };
  // A usage record only points to the set it uses, so its materials are those of the record in
  // attribute 0, resolved one level deeper.
  auto nested = [&]() -> IdList {
    const AttributeValue* inner = selection->get(0);
    if (inner == nullptr || !inner->as_entity_ref()) return {};
    return resolve_material_ids_inner(decoder, *inner->as_entity_ref(), depth + 1);
  };
  // The pairs passed to members are the position of the member list in the set and of the material
  // in the member: both 0 for layers, both 2 for profiles and constituents, whose first two
  // attributes are a name and a description.
  switch (selection->ifc_type.kind()) {
    case IfcType::IfcMaterial: return {selection->id};
    case IfcType::IfcMaterialLayerSet: return members(0, 0);
    case IfcType::IfcMaterialProfileSet: return members(2, 2);
    case IfcType::IfcMaterialConstituentSet: return members(2, 2);
    case IfcType::IfcMaterialList: return refs_of(*selection, 0);
    case IfcType::IfcMaterialLayerSetUsage:
    case IfcType::IfcMaterialProfileSetUsage:
    case IfcType::IfcMaterialProfileSetUsageTapering: return nested();
    default: return {};
  }
}

MaterialStyleIndex build_material_style_index(const MaterialRepresentations& representations,
                                              const StyledItemColours& styled_colours, EntityDecoder& decoder) {
  MaterialStyleIndex index;
  if (styled_colours.empty()) return index;
  core::IdHashMap<MaterialColours> by_representation;
  // Caches empty results too, so a representation without styled items is not decoded again. The
  // pointer leads into the cache and is used up before the next call, which may insert another
  // entry.
  auto representation_colours = [&](std::uint32_t rep_id) -> const MaterialColours* {
    if (const auto it = by_representation.find(rep_id); it != by_representation.end()) return &it->second;
    // A representation the index does not hold does not decode and contributes nothing.
    MaterialColours colours;
    if (const auto rep = decode(decoder, rep_id)) {
      for (const std::uint32_t item : refs_of(*rep, 3)) {
        if (const auto it = styled_colours.find(item); it != styled_colours.end()) colours.append(it->second);
      }
    }
    return &by_representation.emplace(rep_id, colours).first->second;
  };
  for (const auto& [material, reps] : representations) {
    MaterialColours colours;
    bool any = false;
    for (const std::uint32_t rep : reps) {
      const MaterialColours* of_rep = representation_colours(rep);
      // A material enters the index only when some representation gave it a colour, so an empty
      // index tells callers that there is nothing to resolve.
      if (of_rep->empty()) continue;
      colours.append(*of_rep);
      any = true;
    }
    if (any) index.emplace(material, colours);
  }
  return index;
}

ElementMaterialColours build_element_material_colors(const MaterialRepresentations& representations,
                                                     const StyledItemColours& styled_colours,
                                                     const ElementMaterials& element_materials,
                                                     EntityDecoder& decoder) {
  ElementMaterialColours out;
  // These early returns, and the one on an empty index, come before any selection is decoded, so a
  // model without styled materials costs no selection lookups.
  if (element_materials.empty() || styled_colours.empty()) return out;
  const MaterialStyleIndex index = build_material_style_index(representations, styled_colours, decoder);
  if (index.empty()) return out;
  core::IdHashMap<MaterialColours> by_selection;
  for (const auto& [element, selection] : element_materials) {
    auto it = by_selection.find(selection);
    if (it == by_selection.end()) {
      MaterialColours colours;
      for (const std::uint32_t material : resolve_material_ids_inner(decoder, selection, 0)) {
        if (const auto m = index.find(material); m != index.end()) colours.append(m->second);
      }
      // Stored even when empty, so elements sharing a selection without colours do not resolve it
      // again.
      it = by_selection.emplace(selection, colours).first;
    }
    // An element whose materials have no colour gets no entry at all, so a lookup that succeeds
    // always yields at least a first colour.
    if (!it->second.empty()) out.emplace(element, it->second);
  }
  return out;
}

SelectionMaterials resolve_selection_materials(const ElementMaterials& element_materials, EntityDecoder& decoder) {
  SelectionMaterials out;
  for (const auto& [element, selection] : element_materials) {
    // The test comes before the resolving because emplace alone would decode the selection again
    // for each element that shares it.
    if (!out.contains(selection)) out.emplace(selection, resolve_material_ids_inner(decoder, selection, 0));
  }
  return out;
}

ElementMaterialColours build_element_material_colors(const MaterialRepresentations& representations,
                                                     const StyledItemColours& styled_colours,
                                                     const ElementMaterials& element_materials,
                                                     const SelectionMaterials& selection_materials,
                                                     EntityDecoder& decoder, bool& selections_used) {
  // Reset before the early returns, so a value left by the caller cannot pass for an answer.
  selections_used = false;
  ElementMaterialColours out;
  if (element_materials.empty() || styled_colours.empty()) return out;
  const MaterialStyleIndex index = build_material_style_index(representations, styled_colours, decoder);
  if (index.empty()) return out;
  // Set once the index is known to hold something, even if no element ends up with a colour.
  selections_used = true;
  core::IdHashMap<MaterialColours> by_selection;
  for (const auto& [element, selection] : element_materials) {
    auto it = by_selection.find(selection);
    if (it == by_selection.end()) {
      MaterialColours colours;
      // A selection missing from the prepared map counts as having no materials; it is not
      // resolved here, so the map must cover every selection in element_materials to match the
      // other overload.
      if (const auto materials = selection_materials.find(selection); materials != selection_materials.end()) {
        for (const std::uint32_t material : materials->second) {
          if (const auto m = index.find(material); m != index.end()) colours.append(m->second);
        }
      }
      it = by_selection.emplace(selection, colours).first;
    }
    if (!it->second.empty()) out.emplace(element, it->second);
  }
  return out;
}

// Subtypes do not inherit a colour, which is why IfcWallStandardCase is listed beside IfcWall; an
// unlisted type gets the neutral grey. Windows, spaces, spatial zones, openings and curtain walls
// have alpha 0.5 or less, so what lies behind them can show through.
Rgba default_color_for_type(const IfcType& type) noexcept {
  switch (type.kind()) {
    case IfcType::IfcWall:
    case IfcType::IfcWallStandardCase: return {0.85F, 0.85F, 0.85F, 1.0F};
    case IfcType::IfcSlab: return {0.7F, 0.7F, 0.7F, 1.0F};
    case IfcType::IfcBeam:
    case IfcType::IfcColumn:
    case IfcType::IfcMember: return {0.6F, 0.65F, 0.7F, 1.0F};
    case IfcType::IfcDoor: return {0.6F, 0.45F, 0.3F, 1.0F};
    case IfcType::IfcWindow: return {0.6F, 0.8F, 1.0F, 0.4F};
    case IfcType::IfcRoof: return {0.6F, 0.5F, 0.4F, 1.0F};
    case IfcType::IfcStair:
    case IfcType::IfcStairFlight: return {0.75F, 0.75F, 0.75F, 1.0F};
    case IfcType::IfcRailing: return {0.4F, 0.4F, 0.45F, 1.0F};
    case IfcType::IfcFurnishingElement: return {0.7F, 0.55F, 0.4F, 1.0F};
    case IfcType::IfcSpace: return {0.2F, 0.85F, 1.0F, 0.3F};
    case IfcType::IfcSpatialZone: return {0.72F, 0.35F, 0.95F, 0.28F};
    case IfcType::IfcOpeningElement: return {1.0F, 0.42F, 0.29F, 0.4F};
    case IfcType::IfcSite: return {0.4F, 0.8F, 0.3F, 1.0F};
    case IfcType::IfcCurtainWall: return {0.5F, 0.7F, 0.9F, 0.5F};
    case IfcType::IfcBuildingElementProxy: return {0.6F, 0.6F, 0.6F, 1.0F};
    default: return {0.8F, 0.8F, 0.8F, 1.0F};
  }
}

}  // namespace korvo::processing::style
