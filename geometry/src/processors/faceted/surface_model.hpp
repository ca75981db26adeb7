// Shell- and face-based surface models: the faces of every shell or face set, plain polygonal
// faces and advanced faces mixed, lowered into one owned plan and meshed into one mesh. Each face
// keeps the notes made while it was lowered, replayed when the plan is evaluated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "processors/advanced_face/plans.hpp"
#include "processors/faceted/faceted.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct SurfaceModelKind {
  core::IfcType type;
  std::string_view missing;  // the message when the model has no attributes
  std::string_view label;    // "shell" or "face set"
};

struct BoundedPlanarFace {
  FaceData face;
  core::IfcType type;
};
struct FailedAdvancedFace {
  std::string text;
};
using SurfaceFace = std::variant<advanced_face::FacePlan, BoundedPlanarFace, FailedAdvancedFace>;

namespace surface_model_plan {
struct FaceEntry {
  std::optional<SurfaceFace> face;
  diagnostics::ConstructionReports reports;
};
}  // namespace surface_model_plan

struct SurfaceModelPlan {
  std::optional<Vector3> offset;
  std::vector<surface_model_plan::FaceEntry> faces;
  std::optional<std::string> note;  // set when reading stopped early: the evaluation fails with it

  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace surface_model_plan {
[[nodiscard]] Result<SurfaceModelPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                             TessellationQuality quality, const std::optional<Vector3>& offset,
                                             const SurfaceModelKind& kind);
}  // namespace surface_model_plan

class SurfaceModelProcessor : public GeometryProcessor {
 public:
  explicit SurfaceModelProcessor(SurfaceModelKind kind) : kind_(kind) {}
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override { return {kind_.type}; }

 private:
  SurfaceModelKind kind_;
};

class ShellBasedSurfaceModelProcessor final : public SurfaceModelProcessor {
 public:
  ShellBasedSurfaceModelProcessor()
      : SurfaceModelProcessor({core::IfcType::IfcShellBasedSurfaceModel, "ShellBasedSurfaceModel missing SbsmBoundary",
                               "shell"}) {}
};

class FaceBasedSurfaceModelProcessor final : public SurfaceModelProcessor {
 public:
  FaceBasedSurfaceModelProcessor()
      : SurfaceModelProcessor({core::IfcType::IfcFaceBasedSurfaceModel, "FaceBasedSurfaceModel missing FbsmFaces",
                               "face set"}) {}
};

}  // namespace korvo::geometry::processors
