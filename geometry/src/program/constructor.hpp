// The owned construction plans that item processors hand to the per-product program: each holds
// only numbers, points and profiles, so it can be evaluated after the decoder is gone.
#pragma once

#include <variant>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "processors/advanced_face/plans.hpp"
#include "processors/alignment_plan.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "processors/extrusion_plan.hpp"
#include "processors/extrusion_tapered.hpp"
#include "processors/faceted/faceted.hpp"
#include "processors/faceted/surface_model.hpp"
#include "processors/sectioned_plan.hpp"
#include "processors/structural_edge.hpp"
#include "processors/structural_face.hpp"
#include "processors/surface_plan.hpp"
#include "processors/swept/disk.hpp"
#include "processors/swept/revolved.hpp"
#include "processors/swept/surface_plan.hpp"
#include "processors/tessellated/polygonal.hpp"
#include "processors/tessellated/triangulated.hpp"

namespace korvo::geometry::program {

// A plan that evaluates to the empty mesh.
struct EmptyPlan {};

// One variant per kind of plan.
struct OwnedConstructor {
  std::variant<EmptyPlan, processors::ExtrusionPlan, processors::TriangulatedFaceSetPlan,
               processors::PolygonalFaceSetPlan, processors::FacetedBrepPlan, processors::BlockPlan,
               processors::SpherePlan, processors::AlignmentPlan, processors::TaperedExtrusionPlan,
               processors::SweptDiskPlan, processors::RevolvedPlan, processors::LinearExtrusionSurfacePlan,
               processors::StructuralEdgePlan, processors::SurfaceCurveSweepPlan,
               processors::SectionedPlan, processors::AdvancedBrepPlan, processors::BSplineSurfacePlan,
               processors::SurfaceModelPlan, processors::StructuralFacePlan>
      plan;
};

namespace execute {
// Evaluates a plan with its own evaluate operation; its mesh or error unchanged.
[[nodiscard]] Result<Mesh> construct(const OwnedConstructor& constructor);
}  // namespace execute

}  // namespace korvo::geometry::program
