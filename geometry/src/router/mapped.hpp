// Mapped items and instancing templates: admitting a mapped occurrence (its source, transform,
// cached mesh and priced items), a styled occurrence with the decision to keep its source as an
// instancing template, claiming and settling templates, placeholders and block updates for template
// occurrences, baking a styled mapping's transform, and publishing expanded sources to the
// mapped-item caches. A source is identified by its IFCREPRESENTATIONMAP's id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/budget.hpp"
#include "korvo/geometry/program/outputs.hpp"
#include "korvo/geometry/texture_map.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::mapped {

using program::LogicalBudget;
using program::MappedOccurrence;
using program::StyledSource;
using program::TemplateClaim;

// The mapped item's source, its transform (translation in metres) and either the cached source
// mesh or the representation with its items priced against the budget.
[[nodiscard]] Result<MappedOccurrence> admit_mapped_occurrence(GeometryRouter& router, const core::DecodedEntity& item,
                                                               core::EntityDecoder& decoder, LogicalBudget& budget);
// The same resolution for a styled occurrence, with the don't-bake verdict when allowed.
[[nodiscard]] Result<StyledSource> admit_styled_occurrence(GeometryRouter& router, const core::DecodedEntity& item,
                                                           bool allowed, const texture::TextureIndex* textures,
                                                           core::EntityDecoder& decoder);
// Whether the source stays an instancing template, and the id of its single item when decoded.
[[nodiscard]] std::pair<bool, std::optional<std::uint32_t>> dont_bake_solid(GeometryRouter& router,
                                                                            std::uint32_t source_id,
                                                                            const core::DecodedEntity& representation,
                                                                            const texture::TextureIndex* textures,
                                                                            core::EntityDecoder& decoder);

// Claims the building of a template for an occurrence (a reservation while accounting is active).
[[nodiscard]] std::expected<TemplateClaim, core::ProgramStop> claim_template(GeometryRouter& router,
                                                                            std::uint32_t owner_id,
                                                                            std::uint32_t key);
// Produced and kept: the key stays claimed and the reservation charged; otherwise both are given
// back.
void settle_template(GeometryRouter& router, TemplateClaim claim, bool keep);
// Withdraws a bare registration of a template in progress.
void withdraw_template(GeometryRouter& router, std::uint32_t key);

// An empty mesh whose instancing block stands for the template at one occurrence.
[[nodiscard]] Mesh dont_bake_placeholder(std::uint32_t key, const std::optional<Matrix4>& transform);
void retag_dont_bake_template(std::vector<SubMesh>& sub_meshes, std::uint32_t key,
                              const std::optional<Matrix4>& transform);
void bake_styled_mapping(GeometryRouter& router, std::vector<SubMesh>& sub_meshes, const Matrix4& transform);

[[nodiscard]] std::expected<bool, core::ProgramStop> shared_mapped_source_needed(GeometryRouter& router,
                                                                                std::uint32_t source_id);
[[nodiscard]] std::expected<void, core::ProgramStop> publish_shared_mapped_source(GeometryRouter& router,
                                                                                 std::uint32_t source_id,
                                                                                 std::vector<Mesh> meshes);
// Stores a single-mesh source for later occurrences (nothing for several meshes, or a source made
// incomplete when the cache is shared between jobs).
[[nodiscard]] std::expected<void, Error> publish_mapped_source(GeometryRouter& router, std::uint32_t source_id,
                                                               const Mesh& mesh, std::size_t count, bool no_share);

// Whether a face item of a structural member product is meshed as a face.
[[nodiscard]] bool member_face_selected(GeometryRouter& router, const core::IfcType& item_type,
                                        const core::IfcType& product_type);

}  // namespace korvo::geometry::router::mapped
