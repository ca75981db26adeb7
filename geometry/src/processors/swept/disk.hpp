// The item processor of IFCSWEPTDISKSOLID (pipes, bars, reinforcement): a circular disk, hollow
// when InnerRadius is usable, swept along a sampled three-dimensional directrix as a tube on
// rotation-minimising frames, with flat end caps. The frames and the directrix check serve the
// profile sweeps too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "profiles/profile_processor.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct SweptDiskPlan {
  // Nothing to sweep: evaluates to the empty mesh.
  struct Empty {};
  struct Tube {
    std::optional<double> inner_radius;  // finite, above 0 and below `radius`
    std::vector<Point3> directrix;       // in the item's coordinate system
    double radius = 0.0;                 // as written
    std::uint32_t segments = 0;          // points around the circle
  };
  std::variant<Empty, Tube> plan;

  // The tube with smooth normals; no placement (the item has none).
  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace swept {

// Unit tangent, normal and binormal per directrix point.
struct TubeFrames {
  std::vector<Vector3> tangents;
  std::vector<Vector3> normals;
  std::vector<Vector3> binormals;
};

struct TubeBuffers {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
};

// "swept solid directrix has a non-finite coordinate" for any infinite or NaN coordinate; true
// when some point lies at least 1e-9 from the first.
[[nodiscard]] Result<bool> directrix_is_sweepable(std::span<const Point3> points);

// Rotation-minimising frames: consecutive points closer than 1e-9 share one tangent; the normal is
// carried from point to point by the rotation between neighbouring tangents (kept as it was where
// they are parallel or opposite).
[[nodiscard]] TubeFrames build_tube_rmf(std::span<const Point3> points);

// Rings of `segments` points around every directrix point, outer side faces, and with an inner
// radius the inner faces and annular ends, else two centre vertices with fan caps.
[[nodiscard]] TubeBuffers build_tube(std::span<const Point3> points, std::optional<double> inner_radius, double radius,
                                     std::uint32_t segments);

// Area-weighted vertex normals from the stored positions (in double precision); a sum no longer
// than 1e-6 gives (0, 0, 1). Triangles naming a missing vertex are skipped.
void smooth_normals(Mesh& mesh);

// "swept solid vertex is non-finite or beyond f32 range" when a stored position is not finite.
[[nodiscard]] Result<void> admit_positions(const Mesh& mesh);

}  // namespace swept

class SweptDiskSolidProcessor final : public GeometryProcessor {
 public:
  explicit SweptDiskSolidProcessor(core::IfcSchema schema) : profiles_(std::move(schema)) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  [[nodiscard]] Result<SweptDiskPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                            TessellationQuality quality);

 private:
  ProfileProcessor profiles_;
};

}  // namespace korvo::geometry::processors
