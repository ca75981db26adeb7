/*
 * Lowers single faces into plans that are later evaluated into one mesh. The surface type decides
 * the route: planar faces go to the advanced face planner, and other surfaces give an empty plan,
 * which counts as success. Both processors share the same two endings, one evaluating the plan at
 * once without an offset, the other wrapping it for later evaluation with the caller's offset.
 * Whether an offset was applied travels with the plan and ends up as a flag on the mesh.
 */
#include "processors/structural_face.hpp"

#include "korvo/core/decoder.hpp"
#include "processors/advanced_face/surfaces.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace structural_face_plan {

// Reads attribute 1, after the bounds. The size check must come first because the attribute
// pointer is dereferenced unchecked.
Result<core::DecodedEntity> face_surface(const core::DecodedEntity& face, core::EntityDecoder& decoder) {
  if (face.size() < 2) return std::unexpected(Error::geometry("FaceSurface missing FaceSurface"));
  const auto id = face.get(1)->as_entity_ref();
  if (!id) return std::unexpected(Error::geometry("Failed to resolve FaceSurface"));
  auto surface = decoder.decode_by_id(*id);
  if (!surface) return std::unexpected(Error(std::move(surface.error())));
  return std::move(*surface);
}

Result<StructuralFacePlan> lower(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                 TessellationQuality quality, const std::optional<Vector3>& offset) {
  auto surface = face_surface(face, decoder);
  if (!surface) return std::unexpected(std::move(surface.error()));
  // A non-planar surface is not an error: the empty plan evaluates to an empty mesh, and its frame
  // flag stays false even if an offset was given.
  if (surface->ifc_type != core::IfcType::IfcPlane) return StructuralFacePlan{};
  auto plan = advanced_face::plan::lower_face(face, decoder, quality, offset);
  if (!plan) return std::unexpected(std::move(plan.error()));
  StructuralFacePlan out;
  out.faces.push_back(std::move(*plan));
  // Records that the planner was given the offset, so that the mesh can be marked as already
  // shifted.
  out.in_rtc_frame = offset.has_value();
  return out;
}

Result<StructuralFacePlan> lower_member_face(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                             TessellationQuality quality, const std::optional<Vector3>& offset) {
  // Shared by the three planar cases below. One face may yield several plans here, unlike the
  // single plan made by lower.
  const auto planar = [&]() -> Result<StructuralFacePlan> {
    auto plans = advanced_face::plan::lower_planar_regions(face, decoder, quality, offset);
    if (!plans) return std::unexpected(std::move(plans.error()));
    return StructuralFacePlan{std::move(*plans), offset.has_value()};
  };
  // A plain IfcFace has bounds but no surface attribute, so it must be handled before
  // face_surface, which would fail on it.
  if (face.ifc_type == core::IfcType::IfcFace) return planar();
  auto surface = face_surface(face, decoder);
  if (!surface) return std::unexpected(std::move(surface.error()));
  if (surface->ifc_type == core::IfcType::IfcPlane) return planar();
  if (surface->ifc_type == core::IfcType::IfcCurveBoundedPlane) {
    // A curve-bounded plane counts as planar only through its basis surface at attribute 0. An
    // absent reference gives an empty plan, while a reference that cannot be decoded is an error.
    const auto basis_id = surface->get(0) ? surface->get(0)->as_entity_ref() : std::nullopt;
    if (!basis_id) return StructuralFacePlan{};
    auto basis = decoder.decode_by_id(*basis_id);
    if (!basis) return std::unexpected(Error(std::move(basis.error())));
    if (basis->ifc_type == core::IfcType::IfcPlane) return planar();
  }
  return StructuralFacePlan{};
}

}  // namespace structural_face_plan

Result<Mesh> StructuralFacePlan::evaluate() const {
  Mesh mesh;
  for (const auto& face : faces) {
    auto triangles = face.evaluate();
    // Returning here discards the triangles gathered so far, so no partial mesh gets out.
    if (!triangles) return std::unexpected(std::move(triangles.error()));
    advanced_face::append_face(mesh, *triangles);
  }
  // One flag serves the whole mesh because all faces of a plan were lowered with the same offset.
  mesh.rtc_rebased = in_rtc_frame;
  return mesh;
}

namespace {

// An empty plan is wrapped too, so this path either fails or hands over a constructor and does not
// decline, even with an offset.
LowerOutcome wrap(Result<StructuralFacePlan> plan) {
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

Result<Mesh> evaluated(Result<StructuralFacePlan> plan) {
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

}  // namespace

Result<Mesh> IfcFaceSurfaceProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                              const core::IfcSchema&, TessellationQuality quality) {
  // With no offset the plan's frame flag is false, so the mesh stays in the coordinates of the
  // input.
  return evaluated(structural_face_plan::lower(item, decoder, quality, std::nullopt));
}

LowerOutcome IfcFaceSurfaceProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                  TessellationQuality quality, std::optional<Vector3> rebase) {
  // The offset goes down into the planner and is applied during lowering, not to the finished
  // mesh.
  return wrap(structural_face_plan::lower(item, decoder, quality, rebase));
}

std::vector<core::IfcType> IfcFaceSurfaceProcessor::supported_types() const {
  return {core::IfcType::IfcFaceSurface, core::IfcType::IfcAdvancedFace};
}

Result<Mesh> StructuralMemberFaceProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                    const core::IfcSchema&, TessellationQuality quality) {
  return evaluated(structural_face_plan::lower_member_face(item, decoder, quality, std::nullopt));
}

LowerOutcome StructuralMemberFaceProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                        TessellationQuality quality, std::optional<Vector3> rebase) {
  return wrap(structural_face_plan::lower_member_face(item, decoder, quality, rebase));
}

std::vector<core::IfcType> StructuralMemberFaceProcessor::supported_types() const {
  // IfcFace is accepted only here, since the other processor's lowering requires a surface
  // attribute.
  return {core::IfcType::IfcFace, core::IfcType::IfcFaceSurface, core::IfcType::IfcAdvancedFace};
}

}  // namespace korvo::geometry::processors
