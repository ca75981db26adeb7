// The owned plan of a surface-curve or fixed-reference swept solid: profiles carried along a placed
// directrix on rotation-minimising frames, or on frames turned towards a section reference, with
// flat caps at both ends.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"

namespace korvo::geometry::processors {

struct SurfaceCurveSweepPlan {
  // Nothing to sweep: evaluates to the empty mesh.
  struct Empty {};
  struct NoReference {};
  // A section reference: one vector for every point, or one per directrix point (unit).
  using Reference = std::variant<NoReference, Vector3, std::vector<Vector3>>;
  struct Sweep {
    Reference reference;
    std::vector<Profile2D> profiles;  // every region with at least 3 outer points
    std::vector<Point3> directrix;    // consecutive duplicates removed, placed by Position
    std::uint32_t entity_id = 0;
  };
  std::variant<Empty, Sweep> plan;

  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace swept {

// One profile swept along the directrix: point (x, y) of the profile at P + x·N + y·B. Side walls
// face away from the material whatever the winding of each ring; caps (omitted when the
// triangulation fails) face backwards at the start and forwards at the end. Empty when the frame
// lists do not match the directrix, with fewer than 2 directrix points or 3 ring points.
[[nodiscard]] Mesh sweep_profile_along_frames(const Profile2D& profile, std::span<const Point3> directrix,
                                              std::span<const Vector3> normals, std::span<const Vector3> binormals);

}  // namespace swept
}  // namespace korvo::geometry::processors
