// Where an element's colour comes from: styled items reached from its geometry items (through
// mapped items), indexed colour maps of its face sets, its material colours, its type's default,
// and for doors and windows a naming rule that tells frame from glass. Also the presentation layer
// names of items and representations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "prepass.hpp"
#include "style/colours.hpp"
#include "style/indexed_colour.hpp"

namespace korvo::processing::element_color {

// Whether an id carries a style.
using StylePredicate = std::function<bool(std::uint32_t)>;
// Item id -> the depth at which one search last entered it.
using Visited = core::IdHashMap<std::uint32_t>;
// Top-level searches (depth 0, a fresh visited map) answer the same for the same item under one
// predicate; a memo keeps their answers for one predicate's lifetime.
// From a resource of the owner's choosing: a run's memos live as long as its appearance search.
using SourceMemo = std::pmr::unordered_map<std::uint32_t, std::optional<std::uint32_t>, core::SeededIdHash>;

inline constexpr std::uint32_t kMaxMappedDepth = 31;

[[nodiscard]] std::optional<std::uint32_t> find_geometry_item_style_source_at(std::uint32_t item,
                                                                              const StylePredicate& has_style,
                                                                              core::EntityDecoder& decoder,
                                                                              std::uint32_t depth, Visited& visited);

// The first styled item reached from an item, searched from depth 0 with a fresh visited map.
[[nodiscard]] std::optional<std::uint32_t> item_style_source(std::uint32_t item, const StylePredicate& has_style,
                                                             core::EntityDecoder& decoder, SourceMemo* memo);

[[nodiscard]] std::optional<Rgba> find_geometry_item_color(std::uint32_t item, const prepass::GeometryStyles& styles,
                                                           core::EntityDecoder& decoder);

[[nodiscard]] std::optional<std::uint32_t> product_shape_style_source(std::uint32_t shape,
                                                                      const StylePredicate& has_style,
                                                                      core::EntityDecoder& decoder,
                                                                      SourceMemo* memo = nullptr);

[[nodiscard]] std::optional<std::uint32_t> representation_map_style_source(std::uint32_t map,
                                                                           const StylePredicate& has_style,
                                                                           core::EntityDecoder& decoder,
                                                                           SourceMemo* memo = nullptr);

[[nodiscard]] std::optional<Rgba> resolve_color_for_representation_map(std::uint32_t map,
                                                                       const prepass::GeometryStyles& styles,
                                                                       core::EntityDecoder& decoder);

// The first item of the element's representations that has an indexed colour map (mapped items not
// followed).
[[nodiscard]] std::optional<std::pair<std::uint32_t, const style::FullIndexedColourMap*>>
find_indexed_colour_for_element(const core::DecodedEntity& element, const style::FullIndexedColours& maps,
                                core::EntityDecoder& decoder);

// Representation id -> whether a multi-colour face set is reached from it, shared by the jobs of a
// run: elements that place the same mapped geometry walk it once.
class ReachMemo {
 public:
  [[nodiscard]] std::optional<bool> find(std::uint32_t representation) const;
  void insert(std::uint32_t representation, bool reaches);

 private:
  mutable std::mutex mutex_;
  core::IdHashMap<bool> answers_;
};

// Whether some face set reached from the element (through mapped items) has a map using more than
// one colour.
[[nodiscard]] bool element_reaches_indexed_colour(const core::DecodedEntity& element,
                                                  const style::FullIndexedColours& maps, core::EntityDecoder& decoder,
                                                  ReachMemo* memo = nullptr);

// A membership predicate over the keys of the geometry styles.
[[nodiscard]] StylePredicate styled_by(const prepass::GeometryStyles& styles);

}  // namespace korvo::processing::element_color

namespace korvo::processing::presentation_source {

enum class Mode : std::uint8_t { Mesh, Occurrence };

struct PresentationColour {
  Rgba color;
  std::optional<std::string> source_name;
};

// The colour (and in mesh mode the source name) of one styled sub-mesh or occurrence of an element.
// `alternation` belongs to the element's sub-mesh loop and starts at 0.
[[nodiscard]] PresentationColour color(const core::IfcType& element_type, std::uint32_t item_id,
                                       const Rgba& default_colour, const style::MaterialColours* material_colours,
                                       std::uint32_t& alternation, const prepass::GeometryStyles& styles,
                                       core::EntityDecoder& decoder, Mode mode);

}  // namespace korvo::processing::presentation_source

namespace korvo::processing::color_layer {

// Item or representation id -> layer name.
using LayerNames = core::IdHashMap<std::string>;
// Representation id -> its layer name, or none when it has none.
using LayerMemo = std::pmr::unordered_map<std::uint32_t, std::optional<std::string>, core::SeededIdHash>;

// Adds the assignment's items under its name (the first assignment that names an item keeps it).
void collect_presentation_layer_assignments(LayerNames& names, const core::DecodedEntity& assignment);

// Records the name for the hit and the ids above it on the parent chain, and none for every other
// visited id.
void memoise_hit(std::uint32_t hit, const std::string& name,
                 const core::IdHashMap<std::uint32_t>& parents,
                 const std::vector<std::uint32_t>& visited, LayerMemo& memo);

}  // namespace korvo::processing::color_layer
