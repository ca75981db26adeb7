// Readers that turn IFC presentation records into the pipeline's colours and finishes: colour
// records, surface styles, fill styles of annotation fill areas, the colours that materials carry
// through their styled representations, and the fixed fallback colour of each product type.
//
// Every reader works on one record at a time through the decoder and answers an optional value: a
// record that does not decode, has the wrong type or lacks a usable attribute gives none, and
// nothing is ever reported.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/processing/style.hpp"

namespace korvo::processing::style {

// What the readers of an element's material colours ask of its list of colours, kept instead of
// the list itself: an element whose materials are shared by many holders would otherwise copy the
// whole list into every holder's entry.
struct MaterialColours {
  std::optional<Rgba> first;
  std::optional<Rgba> first_opaque;       // the first with alpha >= 0.95
  std::optional<Rgba> first_translucent;  // the first with alpha < 0.95
  bool any_below_one = false;             // some alpha < 1.0 (a NaN alpha never is)

  [[nodiscard]] bool empty() const noexcept { return !first.has_value(); }
  // The summary of this list followed by one more colour / by another list.
  void append(const Rgba& colour);
  void append(const MaterialColours& other);
  // The first opaque colour, else the first: the colour that stands for the whole element.
  [[nodiscard]] std::optional<Rgba> preferred() const { return first_opaque ? first_opaque : first; }
  friend bool operator==(const MaterialColours&, const MaterialColours&) = default;
};

// The colour of a style's surface, and a diffuse colour only when it differs from it.
struct SurfaceColours {
  Rgba color;
  std::optional<Rgba> diffuse;
  friend bool operator==(const SurfaceColours&, const SurfaceColours&) = default;
};

using IdList = std::vector<std::uint32_t>;
// Material id -> representation ids, in file order.
using MaterialRepresentations = core::IdHashMap<IdList>;
// Styled item id -> the colour of its style (styled items without an Item).
using StyledItemColours = core::IdHashMap<Rgba>;
// Element (or element type) id -> its material selection id.
using ElementMaterials = core::IdHashMap<std::uint32_t>;
// Material id -> its colours.
using MaterialStyleIndex = core::IdHashMap<MaterialColours>;
// Element id -> the colours of its materials.
using ElementMaterialColours = core::IdHashMap<MaterialColours>;

// An IFCCOLOURRGB: red, green and blue narrowed to 32 bits (0.8 for a missing or non-numeric
// component), alpha 1; not clamped.
[[nodiscard]] std::optional<Rgba> read_colour_rgb(core::EntityDecoder& decoder, std::uint32_t id);

// The first rendering or shading of an IFCSURFACESTYLE that has a readable surface colour.
[[nodiscard]] std::optional<SurfaceColours> extract_surface_style_colors(core::EntityDecoder& decoder,
                                                                         std::uint32_t style_id);

// The finish of the first rendering of an IFCSURFACESTYLE that is metal or has a roughness.
[[nodiscard]] std::optional<SpecularMaterial> extract_surface_style_specular(core::EntityDecoder& decoder,
                                                                             std::uint32_t style_id);

// The fill style of a styled item whose Item is an IFCANNOTATIONFILLAREA.
[[nodiscard]] std::optional<GeometryStyleInfo> fill_style_from_styled_item(const core::DecodedEntity& styled_item,
                                                                           core::EntityDecoder& decoder);
// An IFCFILLAREASTYLE with a usable colour: its Name (unfiltered) and that colour.
[[nodiscard]] std::optional<GeometryStyleInfo> fill_info(const core::DecodedEntity& style,
                                                         core::EntityDecoder& decoder);
// The first IFCCOLOURRGB among the FillStyles whose three components are numbers.
[[nodiscard]] std::optional<Rgba> extract_color_from_fill_area_style(const core::DecodedEntity& style,
                                                                     core::EntityDecoder& decoder);

// The IfcMaterial ids of a material selection, in the order of the references in the file; empty
// past depth 3 or for a record that does not decode.
[[nodiscard]] IdList resolve_material_ids_inner(core::EntityDecoder& decoder, std::uint32_t selection_id,
                                                std::uint32_t depth);

// Material id -> the colours of the styled items of its representations, in order. Each
// representation is read once however many materials share it.
[[nodiscard]] MaterialStyleIndex build_material_style_index(const MaterialRepresentations& representations,
                                                            const StyledItemColours& styled_colours,
                                                            core::EntityDecoder& decoder);

// Element id -> the colours of the materials of its selection, concatenated in selection order.
// Each selection is resolved once however many elements share it.
[[nodiscard]] ElementMaterialColours build_element_material_colors(const MaterialRepresentations& representations,
                                                                   const StyledItemColours& styled_colours,
                                                                   const ElementMaterials& element_materials,
                                                                   core::EntityDecoder& decoder);

// The materials of each distinct selection of `element_materials` (resolve_material_ids_inner).
using SelectionMaterials = core::IdHashMap<IdList>;
[[nodiscard]] SelectionMaterials resolve_selection_materials(const ElementMaterials& element_materials,
                                                             core::EntityDecoder& decoder);

// build_element_material_colors with the selections' materials resolved beforehand (by another
// decoder, at another time): the same colours. `selections_used` tells whether it came to the
// selections, which it does only when there are materials, styled item colours and styled materials:
// that reading resolves the selections, and only then are their refusals the run's.
[[nodiscard]] ElementMaterialColours build_element_material_colors(const MaterialRepresentations& representations,
                                                                   const StyledItemColours& styled_colours,
                                                                   const ElementMaterials& element_materials,
                                                                   const SelectionMaterials& selection_materials,
                                                                   core::EntityDecoder& decoder, bool& selections_used);

// The fixed fallback colour of a product type, looked up on the exact type.
[[nodiscard]] Rgba default_color_for_type(const core::IfcType& type) noexcept;

}  // namespace korvo::processing::style
