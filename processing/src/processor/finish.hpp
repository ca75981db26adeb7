// The finish join: the surface finish of the style whose colour an output mesh shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "prepass.hpp"

namespace korvo::processing::finish {

// Item id -> the colour of its style, when it has one.
using ColourLookup = std::function<std::optional<Rgba>(std::uint32_t)>;
// Element id -> its style sources, computed once per element.
using SourceCache = core::IdHashMap<std::vector<std::uint32_t>>;

[[nodiscard]] std::optional<SpecularMaterial> join_finish(std::uint32_t element_id,
                                                          std::optional<std::uint32_t> geometry_item_id,
                                                          const Rgba& colour, const ColourLookup& colour_of,
                                                          const prepass::Finishes& finishes, SourceCache& cache,
                                                          core::EntityDecoder& decoder);

class ModelFinishes {
 public:
  [[nodiscard]] static ModelFinishes from_spans(std::span<const prepass::RecordSpan> styled_items,
                                                core::EntityDecoder decoder);
  [[nodiscard]] std::optional<SpecularMaterial> finish_for_mesh(std::uint32_t express_id,
                                                                std::optional<std::uint32_t> geometry_item_id,
                                                                const Rgba& colour);
  [[nodiscard]] const prepass::Finishes& finishes() const noexcept { return finishes_; }

 private:
  explicit ModelFinishes(core::EntityDecoder decoder) : decoder_(std::move(decoder)) {}
  core::EntityDecoder decoder_;
  prepass::GeometryStyles styles_;
  prepass::Finishes finishes_;
  SourceCache cache_;
};

}  // namespace korvo::processing::finish
