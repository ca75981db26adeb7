// The opening filter: lets a run leave doors and windows out, either all of them with no opening
// cut at all, or only the opaque ones, whose openings then stay closed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "prepass.hpp"
#include "processor/job.hpp"

namespace korvo::processing::opening_filter {

struct FilterOutput {
  core::IdHashSet skipped_fillings;
  geometry::VoidIndex void_index;
};

// Mode 0 off; 1 every door and window skipped and no opening cut (when the model has any); other
// values skip the opaque fillings and keep the openings they fill uncut.
[[nodiscard]] FilterOutput apply_opening_filter(const std::vector<EntityJob>& jobs, const geometry::VoidIndex& voids,
                                                const core::IdHashMap<std::uint32_t>& fillings,
                                                const prepass::GeometryStyles& styles,
                                                const style::ElementMaterialColours& material_colours,
                                                core::EntityDecoder& decoder, std::uint8_t mode);

// Whether a door or window job is an opaque filling.
[[nodiscard]] bool is_opaque_opening(const EntityJob& filling, const prepass::GeometryStyles& styles,
                                     const style::ElementMaterialColours& material_colours,
                                     core::EntityDecoder& decoder);

}  // namespace korvo::processing::opening_filter
