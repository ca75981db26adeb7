// B-reps with voids used as boolean operands: the outer shell minus the void shells, in one n-ary
// subtraction. A void that cannot be meshed, or a subtraction that fails, drops the operand with a
// record, never the host.
#pragma once

#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"
#include "processors/advanced_face/plans.hpp"
#include "processors/faceted/faceted.hpp"

namespace korvo::geometry::processors {

class BooleanClippingProcessor;
struct StepMesh;

// One void shell lowered as a B-rep of its kind.
struct ShellPlan {
  std::variant<FacetedBrepPlan, AdvancedBrepPlan> plan;

  [[nodiscard]] static Result<ShellPlan> lower(std::uint32_t shell_id, bool advanced, core::EntityDecoder& decoder,
                                               TessellationQuality quality);
  [[nodiscard]] Result<Mesh> evaluate() const;
};

// The meshes of the void shells of one B-rep, in the order of its Voids.
struct ReadyVoids {
  std::vector<Mesh> meshes;

  [[nodiscard]] StepMesh subtract(Mesh outer, BooleanClippingProcessor& processor, diagnostics::BoolOp op,
                                  const core::DecodedEntity& entity, double unit_scale) const;
};

// The outer mesh minus the meshes of the void shells, with the failure-recorded flag.
[[nodiscard]] Result<StepMesh> without_voids(BooleanClippingProcessor& processor, const core::IfcType& base_type,
                                             diagnostics::BoolOp op, const core::DecodedEntity& entity, Mesh outer,
                                             core::EntityDecoder& decoder, TessellationQuality quality);

}  // namespace korvo::geometry::processors
