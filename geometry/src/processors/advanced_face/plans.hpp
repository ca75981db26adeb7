// The owned plans of advanced faces and of the items built from them. Lowering reads the file once;
// evaluation turns a plan into triangles without the decoder. The approximations are deliberate:
// B-spline faces are meshed untrimmed over their whole surface; conical, spherical, toroidal and
// extrusion faces are meshed flat from their bounds; cylinders and revolutions as regular patches
// over the angular and axial range that their edges cover.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "processors/advanced_face/bspline.hpp"

namespace korvo::geometry::advanced_face {

// One region of a face: triangulated from its bounds.
struct PlanarPlan {
  std::vector<Point3> outer;
  std::vector<std::vector<Point3>> holes;
  Vector3 offset;

  [[nodiscard]] Result<FaceTriangles> evaluate() const;
};

// A regular patch of a cylinder: angular segments by height segments.
struct CylinderPlan {
  Matrix4 placement;
  double radius = 0.0;
  double start = 0.0;
  double sweep = 0.0;
  double bottom = 0.0;
  double height = 0.0;
  std::size_t angular_segments = 1;
  std::size_t height_segments = 1;
  Vector3 offset;

  [[nodiscard]] FaceTriangles evaluate() const;
};

// A profile swept about an axis over an angular range, ring by ring.
struct RevolutionPlan {
  std::vector<Vector3> profile;  // (along u, along v, along the axis) from the origin
  Point3 origin;
  Vector3 u;
  Vector3 v;
  Vector3 axis;
  std::size_t segments = 1;
  double start = 0.0;
  double extent = 0.0;
  double profile_angle = 0.0;
  Vector3 offset;

  [[nodiscard]] FaceTriangles evaluate() const;
};

struct FaceGeometry {
  struct Empty {};
  using Variant = std::variant<Empty, PlanarPlan, std::vector<PlanarPlan>, BSplinePlan, CylinderPlan, RevolutionPlan>;
  Variant value;
};

struct FacePlan {
  FaceGeometry geometry;
  bool reversed = false;  // swap the first and third index of every triangle

  [[nodiscard]] Result<FaceTriangles> evaluate() const;
};

namespace advanced_plan {
struct FaceEntry {
  std::optional<FacePlan> plan;  // absent when the face could not be decoded or lowered
};
}  // namespace advanced_plan

// Appends a face's triangles to a mesh, its indices raised by the mesh's vertex count.
void append_face(Mesh& mesh, const FaceTriangles& face);

}  // namespace korvo::geometry::advanced_face

namespace korvo::geometry::processors {

struct AdvancedBrepPlan {
  std::vector<advanced_face::advanced_plan::FaceEntry> faces;
  bool rebased = false;

  // Faces that fail to evaluate are left out; never fails.
  [[nodiscard]] Result<Mesh> evaluate() const;
};

struct BSplineSurfacePlan {
  advanced_face::BSplinePlan plan;
  bool rebased = false;

  [[nodiscard]] Result<Mesh> evaluate() const;
};

}  // namespace korvo::geometry::processors
