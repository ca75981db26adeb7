/*
 * Advanced B-reps and standalone B-spline surfaces become meshes in two stages: lowering decodes
 * the entities into a plan, and evaluating that plan builds the mesh without the decoder. Both
 * processors share this split. Their process methods lower with no offset and evaluate at once,
 * while lower_owned passes the caller's rebase down and returns the plan itself, wrapped for later
 * evaluation. Whether an offset was given travels through the plan's rebased flag into the mesh's
 * rtc_rebased.
 */
#include "processors/advanced_face/advanced.hpp"

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "processors/advanced_face/surfaces.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry {

namespace advanced_face::advanced_plan {

// Anything wrong on the way to the face list fails the whole item: the shell is attribute 0 of the
// item and the faces are attribute 0 of the shell. From the list onwards a face that fails costs
// only itself.
Result<processors::AdvancedBrepPlan> lower_brep(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                TessellationQuality quality, const std::optional<Vector3>& offset) {
  if (item.size() == 0) return std::unexpected(Error::geometry("AdvancedBrep missing Outer shell"));
  const auto shell_id = item.get(0)->as_entity_ref();
  if (!shell_id) return std::unexpected(Error::geometry("Failed to resolve Outer shell"));
  auto shell = decoder.decode_by_id(*shell_id);
  if (!shell) return std::unexpected(Error(std::move(shell.error())));
  if (shell->size() == 0) return std::unexpected(Error::geometry("ClosedShell missing CfsFaces"));
  const auto* faces = shell->get(0)->as_list();
  if (!faces) return std::unexpected(Error::geometry("Expected face list"));
  processors::AdvancedBrepPlan plan;
  plan.faces.reserve(faces->size());
  // An entry that is not a reference gets no slot, but a face that fails to decode or lower leaves
  // an empty one. A list of a good face, a plain number and an undecodable face therefore gives
  // two entries.
  for (const auto& item_ref : *faces) {
    const auto face_id = item_ref.as_entity_ref();
    if (!face_id) continue;
    auto face = decoder.decode_by_id(*face_id);
    if (!face) {
      // An undecoded face has no type to report, so the refusal is noted under the type expected
      // here.
      bounds::note_face_refused(core::IfcType::IfcAdvancedFace);
      plan.faces.push_back({});
      continue;
    }
    auto lowered = plan::lower_face(*face, decoder, quality, offset);
    // The error from lower_face is dropped; evaluate later skips the entry that has no plan.
    plan.faces.push_back(lowered ? FaceEntry{std::move(*lowered)} : FaceEntry{});
  }
  // Presence counts, not value: an offset of zero still marks the plan as rebased.
  plan.rebased = offset.has_value();
  return plan;
}

Result<processors::BSplineSurfacePlan> lower_bspline_surface(const core::DecodedEntity& item,
                                                             core::EntityDecoder& decoder, TessellationQuality quality,
                                                             const std::optional<Vector3>& offset) {
  std::optional<std::vector<std::vector<double>>> weights;
  if (item.ifc_type == core::IfcType::IfcRationalBSplineSurfaceWithKnots) {
    // Weights sit at attribute 12, hence the need for 13 attributes. The plain surface type skips
    // this block and passes on an empty optional, which means unweighted.
    const auto* list = item.size() >= 13 ? item.get(12)->as_list() : nullptr;
    if (!list) return std::unexpected(Error::geometry("RationalBSplineSurface WeightsData is missing or malformed"));
    auto parsed = bspline_parse::parse_rational_weights(*list);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    weights = std::move(*parsed);
  }
  // With no offset a zero vector is subtracted, which leaves the points as they were; the flag set
  // below still tells the two cases apart.
  auto lowered = bspline_plan::lower_bspline(item, decoder, weights, quality, offset.value_or(Vector3{}));
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  return processors::BSplineSurfacePlan{std::move(*lowered), offset.has_value()};
}

}  // namespace advanced_face::advanced_plan

namespace processors {

// Faces that fail or come out empty are skipped, so this returns a mesh and not an error even when
// no face could be built.
Result<Mesh> AdvancedBrepPlan::evaluate() const {
  Mesh mesh;
  for (const auto& entry : faces) {
    if (!entry.plan) continue;
    auto face = entry.plan->evaluate();
    if (!face || face->positions.empty()) continue;
    advanced_face::append_face(mesh, *face);
  }
  mesh.rtc_rebased = rebased;
  return mesh;
}

// A plan whose knots do not fit its grid evaluates to empty triangles, so that case also ends as a
// successful result.
Result<Mesh> BSplineSurfacePlan::evaluate() const {
  Mesh mesh;
  advanced_face::append_face(mesh, plan.evaluate());
  mesh.rtc_rebased = rebased;
  return mesh;
}

Result<Mesh> AdvancedBrepProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                            const core::IfcSchema&, TessellationQuality quality) {
  // No offset is passed, so the mesh is reported as not rebased.
  auto plan = advanced_face::advanced_plan::lower_brep(item, decoder, quality, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome AdvancedBrepProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                TessellationQuality quality, std::optional<Vector3> rebase) {
  // The rebase has to go in here, since evaluate takes no offset of its own.
  auto plan = advanced_face::advanced_plan::lower_brep(item, decoder, quality, rebase);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> AdvancedBrepProcessor::supported_types() const {
  // Both types hold their outer shell at attribute 0, so lower_brep serves them alike.
  return {core::IfcType::IfcAdvancedBrep, core::IfcType::IfcAdvancedBrepWithVoids};
}

Result<Mesh> BSplineSurfaceProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                              const core::IfcSchema&, TessellationQuality quality) {
  auto plan = advanced_face::advanced_plan::lower_bspline_surface(item, decoder, quality, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome BSplineSurfaceProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                  TessellationQuality quality, std::optional<Vector3> rebase) {
  auto plan = advanced_face::advanced_plan::lower_bspline_surface(item, decoder, quality, rebase);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> BSplineSurfaceProcessor::supported_types() const {
  // The order does not matter to lower_bspline_surface, which tells the rational type apart by the
  // item's own ifc_type.
  return {core::IfcType::IfcBSplineSurfaceWithKnots, core::IfcType::IfcRationalBSplineSurfaceWithKnots};
}

}  // namespace processors

}  // namespace korvo::geometry
