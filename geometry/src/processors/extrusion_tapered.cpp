/*
 * Reads a tapered solid into a plan with start regions and, where they match, end regions, then
 * evaluates that plan without the decoder. With end regions each pair is lofted and the parts are
 * merged; without them the start regions are extruded as a plain prism. Both ways correct the
 * winding after the direction's matrix and apply Position last.
 */
#include "processors/extrusion_tapered.hpp"

#include <algorithm>
#include <utility>

#include "extrusion/extrusion.hpp"
#include "korvo/core/decoder.hpp"
#include "processors/extrusion_params.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace {

// Start and end lists are both filtered this way before their sizes are compared, because regions
// are paired by index.
void drop_empty(std::vector<Profile2D>& regions) {
  std::erase_if(regions, [](const Profile2D& r) { return r.outer.empty(); });
}

}  // namespace

Result<TaperedExtrusionPlan> ExtrudedAreaSolidTaperedProcessor::lower(const core::DecodedEntity& entity,
                                                                      core::EntityDecoder& decoder,
                                                                      TessellationQuality quality) {
  if (entity.size() == 0) return std::unexpected(Error::geometry("ExtrudedAreaSolidTapered missing SweptArea"));
  const auto area_id = entity.get(0)->as_entity_ref();
  if (!area_id) return std::unexpected(Error::geometry("Failed to resolve SweptArea"));
  auto area = decoder.decode_by_id(*area_id);
  if (!area) return std::unexpected(Error(std::move(area.error())));

  profiles_.prepare(quality);
  auto start = profiles_.regions_with_depth(*area, decoder, 0, false);
  if (!start) return std::unexpected(std::move(start.error()));
  drop_empty(*start);
  // Returns before the direction and the end profile are read, so errors in those do not surface
  // for an item without start regions.
  if (start->empty()) return TaperedExtrusionPlan{TaperedExtrusionPlan::Empty{}};

  auto params = ExtrusionParams::decode(entity, decoder, "ExtrudedAreaSolidTapered");
  if (!params) return std::unexpected(std::move(params.error()));

  std::optional<std::vector<Profile2D>> end_regions;
  if (const auto* end_attr = entity.get(4); end_attr && !end_attr->is_null() && !end_attr->is_derived()) {
    auto end = decoder.resolve_ref(*end_attr);
    // A reference that fails to resolve is an error, while a resolved profile whose regions cannot
    // be read falls back to the prism below.
    if (!end) return std::unexpected(Error(std::move(end.error())));
    if (*end) {
      profiles_.curve_budget = ProfileProcessor::kCurveBudget;
      profiles_.set_quality(quality);
      // An end profile that cannot be resolved leaves a plain prism of the start profile.
      if (auto regions = profiles_.regions_with_depth(**end, decoder, 0, false)) {
        drop_empty(*regions);
        // Three start regions against two end regions leave end_regions absent, so the whole solid
        // becomes a prism rather than a partial loft.
        if (regions->size() == start->size()) end_regions = std::move(*regions);
      }
    }
  }
  return TaperedExtrusionPlan{TaperedExtrusionPlan::Solid{params->position, params->direction, params->depth,
                                                          std::move(*start), std::move(end_regions)}};
}

Result<Mesh> TaperedExtrusionPlan::evaluate() const {
  const auto* solid = std::get_if<Solid>(&plan);
  if (!solid) return Mesh{};
  if (!solid->end_regions) {
    // The prism uses Translate as the untapered solid does: straight down it is shifted, not
    // mirrored.
    const auto transform = direction_transform(solid->direction, solid->depth, DownwardVertical::Translate);
    auto mesh = extrusion::extrude_regions(solid->start_regions, transform.matrix, solid->depth);
    if (!mesh) return mesh;
    transform.fix_winding(*mesh);
    if (solid->position) extrusion_generic::apply_transform_generic(*mesh, *solid->position);
    return mesh;
  }
  // The start profile stays in the Position's plane whichever way the solid runs.
  const auto transform = direction_transform(solid->direction, solid->depth, DownwardVertical::Mirror);
  Mesh mesh;
  // Lowering stores end regions only when the counts agree; the smaller size keeps the indexing in
  // range for any other plan.
  const std::size_t count = std::min(solid->start_regions.size(), solid->end_regions->size());
  for (std::size_t i = 0; i < count; ++i) {
    auto part = extrusion::extrude_profile_lofted(solid->start_regions[i], (*solid->end_regions)[i], solid->depth,
                                                  transform.matrix);
    // One region that cannot be lofted fails the whole solid, and the parts merged so far are
    // dropped.
    if (!part) return part;
    mesh.merge(*part);
  }
  // Under the Mirror rule a straight downward direction sets the flag too, as a sheared one does.
  // One pass over the merged mesh covers every part, since all used the same matrix.
  transform.fix_winding(mesh);
  if (solid->position) extrusion_generic::apply_transform_generic(mesh, *solid->position);
  return mesh;
}

Result<Mesh> ExtrudedAreaSolidTaperedProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                        const core::IfcSchema&, TessellationQuality quality) {
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome ExtrudedAreaSolidTaperedProcessor::lower_owned(const core::DecodedEntity& item,
                                                            core::EntityDecoder& decoder, TessellationQuality quality,
                                                            std::optional<Vector3> rebase) {
  // The empty optional signals a decline, not an error.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> ExtrudedAreaSolidTaperedProcessor::supported_types() const {
  return {core::IfcType::IfcExtrudedAreaSolidTapered};
}

}  // namespace korvo::geometry::processors
