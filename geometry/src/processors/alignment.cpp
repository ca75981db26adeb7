/*
 * Adapts the shared alignment lowering to the item-processor interface. One entry point evaluates
 * the plan into a mesh at once and the other hands the same plan on as an owned constructor, so
 * both give the same ribbon.
 */
#include "processors/alignment.hpp"

#include "processors/alignment_plan.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

Result<Mesh> IfcAlignmentProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                            const core::IfcSchema&, TessellationQuality) {
  auto plan = alignment_plan::lower(item, decoder);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome IfcAlignmentProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                TessellationQuality, std::optional<Vector3> rebase) {
  // The plan has no place for an offset, so this returns an empty optional, which is not an error.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = alignment_plan::lower(item, decoder);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> IfcAlignmentProcessor::supported_types() const { return {core::IfcType::IfcAlignment}; }

}  // namespace korvo::geometry::processors
