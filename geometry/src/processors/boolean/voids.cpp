/*
 * Turns a B-rep operand with inner voids into one mesh by subtracting the void shells from an
 * outer mesh that the caller has already built. without_voids reads the void references, lowers
 * and evaluates each through ShellPlan, gathers the meshes in ReadyVoids and subtracts them
 * together at the end. One void that fails ends the work for the whole operand, so a partly
 * hollowed mesh is not returned. Such failures go into the processor's records and come back as an
 * ordinary StepMesh, not as an error.
 */
#include "processors/boolean/voids.hpp"

#include <fmt/format.h>

#include "korvo/geometry/csg/clipping.hpp"
#include "processors/advanced_face/advanced.hpp"
#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::processors {

namespace {

// Records the failure. Only a cutter (the operand of a difference) is dropped: a union or
// intersection operand keeps its outer shell, since losing the operand would change the solid far
// more than its voids do.
StepMesh fail(BooleanClippingProcessor& processor, diagnostics::BoolOp op, const core::DecodedEntity& entity,
              std::string_view text, Mesh outer) {
  // The record is written whatever the operation; the flag returned below is true only where the
  // operand is dropped.
  processor.record_failure(op, BoolFailureReason::with_text(diagnostics::BoolFailureKind::KernelError,
                                                            fmt::format("{} cutter voids: {}", entity.ifc_type.name(), text)));
  if (op == diagnostics::BoolOp::Union || op == diagnostics::BoolOp::Intersection) {
    return StepMesh{std::move(outer), false};
  }
  return StepMesh{Mesh{}, true};
}

}  // namespace

Result<ShellPlan> ShellPlan::lower(std::uint32_t shell_id, bool advanced, core::EntityDecoder& decoder,
                                   TessellationQuality quality) {
  // The lowerers take a whole B-rep, so the shell is wrapped in a synthetic one whose first
  // attribute, the outer shell, refers to it. The wrapper borrows the shell's id.
  const core::DecodedEntity brep(shell_id, advanced ? core::IfcType::IfcAdvancedBrep : core::IfcType::IfcFacetedBrep,
                                 {core::AttributeValue(core::attr::EntityRef{shell_id})});
  if (advanced) {
    auto plan = advanced_face::advanced_plan::lower_brep(brep, decoder, quality, std::nullopt);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return ShellPlan{std::move(*plan)};
  }
  auto plan = faceted_plan::lower(brep, decoder, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return ShellPlan{std::move(*plan)};
}

Result<Mesh> ShellPlan::evaluate() const {
  // Both plan types must offer an evaluate() with the same return type, or the visit does not
  // compile.
  return std::visit([](const auto& p) { return p.evaluate(); }, plan);
}

StepMesh ReadyVoids::subtract(Mesh outer, BooleanClippingProcessor& processor, diagnostics::BoolOp op,
                              const core::DecodedEntity& entity, double unit_scale) const {
  csg::ClippingProcessor clipper(unit_scale);
  clipper.set_epsilon(1e-6);
  // These pointers refer to elements of `meshes`, which must stay unchanged until the subtraction
  // is done.
  std::vector<const Mesh*> cutters;
  cutters.reserve(meshes.size());
  for (const Mesh& m : meshes) cutters.push_back(&m);
  csg::SubtractOutcome outcome = clipper.subtract_mesh_many_inner(outer, cutters, false);
  if (outcome.is_rejected()) {
    // In these two cases the voids removed nothing, so the outer mesh already is the answer and no
    // failure is recorded.
    if (outcome.reject == csg::GroupReject::NoOverlap || outcome.reject == csg::GroupReject::Unchanged) {
      return StepMesh{std::move(outer), false};
    }
    return fail(processor, op, entity, fmt::format("subtract rejected ({})", csg::to_string(outcome.reject)),
                std::move(outer));
  }
  if (outcome.mesh.positions.empty()) return fail(processor, op, entity, "voids engulf the outer shell", std::move(outer));
  // The clipper is local, so the records it gathered must move to the processor before it goes out
  // of scope.
  auto records = clipper.take_failures();
  auto& list = processor.failures().records();
  list.insert(list.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  return StepMesh{std::move(outcome.mesh), false};
}

Result<StepMesh> without_voids(BooleanClippingProcessor& processor, const core::IfcType& base_type,
                               diagnostics::BoolOp op, const core::DecodedEntity& entity, Mesh outer,
                               core::EntityDecoder& decoder, TessellationQuality quality) {
  // Voids is the second attribute. A missing, non-list or empty value leaves the outer mesh as it
  // is, before the B-rep kind is even checked.
  const auto* voids = entity.size() >= 2 ? entity.get(1)->as_list() : nullptr;
  if (!voids || voids->empty() || outer.positions.empty()) return StepMesh{std::move(outer), false};
  bool advanced = false;
  if (base_type == core::IfcType::IfcAdvancedBrep) {
    advanced = true;
  } else if (base_type != core::IfcType::IfcFacetedBrep) {
    return fail(processor, op, entity, "no shell processor", std::move(outer));
  }
  ReadyVoids ready;
  ready.meshes.reserve(voids->size());
  for (const auto& item : *voids) {
    const auto id = item.as_entity_ref();
    if (!id) return fail(processor, op, entity, "void is not a shell reference", std::move(outer));
    auto plan = ShellPlan::lower(*id, advanced, decoder, quality);
    if (!plan) return fail(processor, op, entity, "void shell did not mesh", std::move(outer));
    auto mesh = plan->evaluate();
    // An empty void mesh counts as a failure, because skipping it would leave that cavity filled
    // without a record.
    if (!mesh || mesh->positions.empty()) return fail(processor, op, entity, "void shell did not mesh", std::move(outer));
    ready.meshes.push_back(std::move(*mesh));
  }
  return ready.subtract(std::move(outer), processor, op, entity, decoder.length_unit_scale());
}

}  // namespace korvo::geometry::processors
