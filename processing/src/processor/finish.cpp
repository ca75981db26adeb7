/*
 * Finds the surface finish for an output mesh by tracing which styled item gave the mesh its
 * colour. ModelFinishes resolves finishes and styles once from the styled items, then answers each
 * mesh through join_finish. That tries the mesh's own geometry item first and falls back to the
 * style sources of the whole element, matched by colour and cached per element.
 */
#include "processor/finish.hpp"

#include "element/element_color.hpp"

namespace korvo::processing::finish {

std::optional<SpecularMaterial> join_finish(std::uint32_t element_id, std::optional<std::uint32_t> geometry_item_id,
                                            const Rgba& colour, const ColourLookup& colour_of,
                                            const prepass::Finishes& finishes, SourceCache& cache,
                                            core::EntityDecoder& decoder) {
  if (finishes.empty()) return std::nullopt;
  const element_color::StylePredicate has_colour = [&](std::uint32_t id) { return colour_of(id).has_value(); };
  auto finish_of = [&](std::uint32_t source) -> std::optional<SpecularMaterial> {
    const auto it = finishes.find(source);
    return it == finishes.end() ? std::nullopt : std::optional<SpecularMaterial>(it->second);
  };
  if (geometry_item_id) {
    element_color::Visited visited;
    if (const auto source =
            element_color::find_geometry_item_style_source_at(*geometry_item_id, has_colour, decoder, 0, visited)) {
      // A style source found for the item settles the answer, even when it has no finish; only an
      // item without a source falls through to the element.
      return finish_of(*source);
    }
  }
  auto sources = cache.find(element_id);
  if (sources == cache.end()) {
    // An empty list is cached too, so an element without sources is decoded only once. The mesh
    // colour is not part of the key and is compared afterwards.
    std::vector<std::uint32_t> found;
    if (const auto element = decoder.decode_by_id(element_id)) {
      if (element->ifc_type.is_subtype_of(core::IfcType::IfcTypeProduct)) {
        // Attribute 6 of a type product is a list of representation maps; on other elements it is
        // a single shape reference.
        if (const auto maps = element->get_refs(6)) {
          for (const std::uint32_t map : *maps) {
            if (auto s = element_color::representation_map_style_source(map, has_colour, decoder)) found.push_back(*s);
          }
        }
      } else if (element->size() >= 7) {
        if (const auto shape = element->get(6)->as_entity_ref()) {
          if (auto s = element_color::product_shape_style_source(*shape, has_colour, decoder)) found.push_back(*s);
        }
      }
    }
    sources = cache.emplace(element_id, std::move(found)).first;
  }
  for (const std::uint32_t source : sources->second) {
    // Exact comparison, so the mesh colour must arrive unrounded. The first match decides, with or
    // without a finish.
    const auto c = colour_of(source);
    if (c && c->r == colour.r && c->g == colour.g && c->b == colour.b && c->a == colour.a) return finish_of(source);
  }
  return std::nullopt;
}

ModelFinishes ModelFinishes::from_spans(std::span<const prepass::RecordSpan> styled_items, core::EntityDecoder decoder) {
  ModelFinishes out(std::move(decoder));
  out.finishes_ = prepass::resolve_geometry_finishes(styled_items, out.decoder_);
  // Without finishes join_finish returns at once, so the styles are not resolved.
  if (!out.finishes_.empty()) {
    style::StyledItemColours item_less;
    std::vector<prepass::DeferredSpan> deferred;
    prepass::resolve_styled_items_into(styled_items, out.decoder_, false, item_less, out.styles_, deferred);
  }
  return out;
}

// Updates the cache and uses the shared decoder without a lock, so calls on one object must not
// overlap.
std::optional<SpecularMaterial> ModelFinishes::finish_for_mesh(std::uint32_t express_id,
                                                               std::optional<std::uint32_t> geometry_item_id,
                                                               const Rgba& colour) {
  const ColourLookup colour_of = [this](std::uint32_t id) -> std::optional<Rgba> {
    const auto it = styles_.find(id);
    return it == styles_.end() ? std::nullopt : std::optional<Rgba>(it->second.color);
  };
  return join_finish(express_id, geometry_item_id, colour, colour_of, finishes_, cache_, decoder_);
}

}  // namespace korvo::processing::finish
