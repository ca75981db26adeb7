#include "processors/extrusion_plan.hpp"

#include <cmath>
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
  if (!solid) return Mesh{};

  const double g = solid->direction.norm();
  const Vector3 u = solid->direction / g;
  std::optional<Matrix4> transform;
  bool flipped = false;
  if (std::fabs(u.x) < 0.001 && std::fabs(u.y) < 0.001) {
    // Vertical: exactly `depth` tall, moved below the profile plane when pointing down.
    if (u.z < 0.0) transform = Matrix4::translation({0, 0, -solid->depth});
  } else {
    // Oblique: side edges follow u with length `depth`.
    transform = Matrix4::from_columns({1, 0, 0}, {0, 1, 0}, u, {0, 0, 0});
    // A downward direction shears with a negative determinant, which mirrors the prism: its
    // triangles turn inside out while the normals (inverse transpose) stay outward.
    flipped = u.z < 0.0;
  }
  auto mesh = extrusion::extrude_regions(solid->regions, transform, solid->depth);
  if (!mesh) return mesh;
  if (flipped) {
    for (std::size_t t = 0; t + 2 < mesh->indices.size(); t += 3) std::swap(mesh->indices[t + 1], mesh->indices[t + 2]);
  }
  if (solid->position) extrusion_generic::apply_transform_generic(*mesh, *solid->position);
  return mesh;
}

}  // namespace korvo::geometry::processors
