/*
 * Reads an extruded solid into plain numbers and profile regions, then builds its mesh from those
 * alone. Lowering resolves the swept area first and the remaining attributes only when a region is
 * left. Evaluation extrudes with the direction's matrix, corrects the winding and applies Position
 * last.
 */
#include "processors/extrusion_plan.hpp"

#include <utility>

#include "extrusion/extrusion.hpp"
#include "korvo/core/decoder.hpp"
#include "processors/extrusion_params.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry::processors {

Result<ExtrusionPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                            TessellationQuality quality, ProfileProcessor& profiles) {
  if (entity.size() == 0) return std::unexpected(Error::geometry("ExtrudedAreaSolid missing SweptArea"));
  const auto area_id = entity.get(0)->as_entity_ref();
  if (!area_id) return std::unexpected(Error::geometry("Failed to resolve SweptArea"));
  auto area = decoder.decode_by_id(*area_id);
  if (!area) return std::unexpected(Error(std::move(area.error())));

  profiles.prepare(quality);
  auto regions = profiles.regions_with_depth(*area, decoder, 0, false);
  if (!regions) return std::unexpected(std::move(regions.error()));
  std::erase_if(*regions, [](const Profile2D& r) { return r.outer.empty(); });
  // Checked before the direction: an item without regions lowers without error whatever it holds.
  if (regions->empty()) return ExtrusionPlan{ExtrusionPlan::Empty{entity.id, area->id}};

  auto params = ExtrusionParams::decode(entity, decoder, "ExtrudedAreaSolid");
  if (!params) return std::unexpected(std::move(params.error()));
  return ExtrusionPlan{ExtrusionPlan::Solid{params->position, params->direction, params->depth, std::move(*regions)}};
}

Result<Mesh> ExtrusionPlan::evaluate() const {
  const auto* solid = std::get_if<Solid>(&plan);
  // An empty plan is a success with an empty mesh, not an error.
  if (!solid) return Mesh{};

  // Straight down with depth 5, the prism is shifted to lie between z = -5 and z = 0, and its
  // winding stays as built.
  const auto transform = direction_transform(solid->direction, solid->depth, DownwardVertical::Translate);
  auto mesh = extrusion::extrude_regions(solid->regions, transform.matrix, solid->depth);
  if (!mesh) return mesh;
  // Under the Translate rule only a sheared downward direction, such as (1, 0, -1), makes this
  // reverse triangles.
  transform.fix_winding(*mesh);
  if (solid->position) extrusion_generic::apply_transform_generic(*mesh, *solid->position);
  return mesh;
}

}  // namespace korvo::geometry::processors
