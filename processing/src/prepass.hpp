// The style prepass: everything about appearance and a few relationships resolved once per model
// from the record spans the entity scan collected, before any product job runs. Also the finishes
// of styled items and the resolution of deferred styled items.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/processing/style.hpp"
#include "style/colours.hpp"
#include "style/indexed_colour.hpp"

namespace korvo::processing::prepass {

using RecordSpan = geometry::RelationSpan;  // start, id, end

struct DeferredSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const DeferredSpan&, const DeferredSpan&) = default;
};

// The record spans of eight keywords, in file order.
struct PrepassSpans {
  std::vector<RecordSpan> styled_items;
  std::vector<RecordSpan> indexed_colour_maps;
  std::vector<RecordSpan> material_definition_representations;
  std::vector<RecordSpan> rel_associates_material;
  std::vector<RecordSpan> rel_voids_element;
  std::vector<RecordSpan> rel_fills_element;
  std::vector<RecordSpan> rel_aggregates;
  std::vector<RecordSpan> rel_defines_by_type;
};

// Geometry item id -> its style.
using GeometryStyles = core::IdHashMap<GeometryStyleInfo>;
using IndexedColours = core::IdHashMap<Rgba>;
using Finishes = core::IdHashMap<SpecularMaterial>;

struct ResolvedPrepass {
  std::vector<DeferredSpan> deferred_styled_items;
  GeometryStyles geometry_styles;
  IndexedColours indexed_colours;
  style::FullIndexedColours full_indexed_colours;
  style::StyledItemColours styled_item_colours;
  style::MaterialRepresentations material_representations;
  style::ElementMaterials element_materials;
  style::ElementMaterialColours element_material_colours;
  geometry::VoidIndex void_index;
  core::IdHashMap<std::uint32_t> opening_fillings;  // opening -> filling element
  std::vector<std::uint32_t> refused_ids;            // refused by the factory's decoders
};

struct StyleSeeds {
  style::StyledItemColours styled_item_colours;
  GeometryStyles geometry_styles;
};

// Decoders over the same bytes and index as the caller's, for reading on the pool.
using DecoderFactory = std::function<core::EntityDecoder()>;

// With a decoder factory, many styled items are read on the pool by decoders of its making; their
// refusals are then listed in `refused_ids` rather than noted by `decoder`.
[[nodiscard]] ResolvedPrepass resolve_prepass_with_style_seeds(const PrepassSpans& spans, core::EntityDecoder& decoder,
                                                               bool keep_full_indexed_maps, bool defer_item_styles,
                                                               std::optional<StyleSeeds> seeds = std::nullopt,
                                                               const DecoderFactory& make_decoder = {});

void resolve_styled_items_into(std::span<const RecordSpan> spans, core::EntityDecoder& decoder, bool defer_item_styles,
                               style::StyledItemColours& styled_item_colours, GeometryStyles& geometry_styles,
                               std::vector<DeferredSpan>& deferred);

void collect_geometry_style_info(GeometryStyles& geometry_styles, const core::DecodedEntity& styled_item,
                                 core::EntityDecoder& decoder);

// (style id, style) of the first surface style of a styled item.
[[nodiscard]] std::optional<std::pair<std::uint32_t, GeometryStyleInfo>> surface_style_from_styled_item(
    const core::DecodedEntity& styled_item, core::EntityDecoder& decoder);

[[nodiscard]] std::optional<GeometryStyleInfo> extract_surface_style_info(std::uint32_t style_id,
                                                                          core::EntityDecoder& decoder);

[[nodiscard]] GeometryStyles resolve_styled_item_spans(std::span<const DeferredSpan> spans,
                                                       core::EntityDecoder& decoder);

// Face sets without a style of their own take their map's dominant colour.
void merge_indexed_colours(GeometryStyles& geometry_styles, const IndexedColours& indexed_colours);

[[nodiscard]] Finishes resolve_geometry_finishes(std::span<const RecordSpan> spans, core::EntityDecoder& decoder);

}  // namespace korvo::processing::prepass
