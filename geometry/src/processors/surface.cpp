/*
 * Turns a linear extrusion surface item into a mesh, or into a plan handed to the caller. Both
 * routes read the item through surface::plan::lower: process and process_rebased evaluate the plan
 * at once, while lower_owned moves it into an OwnedConstructor. first_vertex builds no plan; it
 * reads the placement and the swept curve directly and turns each failure into an empty result. No
 * method here keeps state between calls.
 */
#include "processors/surface.hpp"

#include <utility>

#include "program/constructor.hpp"

namespace korvo::geometry::processors {

Result<Mesh> SurfaceOfLinearExtrusionProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                        const core::IfcSchema&, TessellationQuality) {
  return process_rebased(item, decoder, std::nullopt);
}

LowerOutcome SurfaceOfLinearExtrusionProcessor::lower_owned(const core::DecodedEntity& item,
                                                            core::EntityDecoder& decoder, TessellationQuality,
                                                            std::optional<Vector3> rebase) {
  auto plan = surface::plan::lower(item, decoder, rebase);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> SurfaceOfLinearExtrusionProcessor::supported_types() const {
  return {core::IfcType::IfcSurfaceOfLinearExtrusion};
}

Result<Mesh> SurfaceOfLinearExtrusionProcessor::process_rebased(const core::DecodedEntity& item,
                                                                core::EntityDecoder& decoder,
                                                                std::optional<Vector3> offset) {
  auto plan = surface::plan::lower(item, decoder, offset);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

std::optional<Point3> SurfaceOfLinearExtrusionProcessor::first_vertex(const core::DecodedEntity& item,
                                                                      core::EntityDecoder& decoder) {
  if (item.size() == 0) return std::nullopt;
  const auto curve_id = item.get(0)->as_entity_ref();
  if (!curve_id) return std::nullopt;
  const auto matrix = surface::plan::placement_matrix(item, decoder);
  if (!matrix) return std::nullopt;
  // This reads and checks the whole curve although one point is used, so a bad point further along
  // also leaves the item without a first vertex.
  const auto points = surface::get_profile_curve_points(*curve_id, decoder);
  if (!points || points->empty()) return std::nullopt;
  // Curve points are planar, so z is 0 before placement. With a placement that only shifts by (10,
  // 0, 5), a first point (1, 2) gives (11, 2, 5).
  return matrix->transform_point({points->front().x, points->front().y, 0.0});
}

}  // namespace korvo::geometry::processors
