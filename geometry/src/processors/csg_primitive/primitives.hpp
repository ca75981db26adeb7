// CSG primitives (IFCBLOCK, IFCSPHERE, IFCRIGHTCIRCULARCYLINDER, IFCRIGHTCIRCULARCONE,
// IFCRECTANGULARPYRAMID) with their plans, and the processor of IFCCSGSOLID, whose tree root is a
// boolean result or one of those primitives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"
#include "processors/boolean/boolean.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct BlockPlan {
  std::optional<Matrix4> position;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  [[nodiscard]] Result<Mesh> evaluate() const;
};

struct SpherePlan {
  std::optional<Matrix4> position;
  double radius = 0.0;
  std::uint32_t longitude = 24;
  std::uint32_t latitude = 16;
  [[nodiscard]] Result<Mesh> evaluate() const;
};

// A cylinder, cone or pyramid standing on the XY plane of its Position and rising along its z axis:
// the cylinder and cone on a circle of `radius` about the origin (the cone's apex above the
// centre), the pyramid on the rectangle (0, 0)-(x, y) with its apex above the rectangle's centre.
struct UprightPlan {
  enum class Shape : std::uint8_t { Cylinder, Cone, Pyramid };
  Shape shape = Shape::Cylinder;
  std::optional<Matrix4> position;
  double height = 0.0;
  double radius = 0.0;
  double x = 0.0;
  double y = 0.0;
  std::uint32_t segments = 36;  // around a round base
  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace plan {
// The Position of a primitive (its first attribute) as a matrix; none for `$`.
[[nodiscard]] Result<std::optional<Matrix4>> primitive_position(const core::DecodedEntity& primitive,
                                                                core::EntityDecoder& decoder);
[[nodiscard]] Result<BlockPlan> lower_block(const core::DecodedEntity& block, core::EntityDecoder& decoder);
[[nodiscard]] Result<SpherePlan> lower_sphere(const core::DecodedEntity& sphere, core::EntityDecoder& decoder,
                                              TessellationQuality quality);
// A cylinder, cone or pyramid; round bases get as many segments as a circle profile.
[[nodiscard]] Result<UprightPlan> lower_upright(const core::DecodedEntity& primitive, core::EntityDecoder& decoder,
                                                TessellationQuality quality);
}  // namespace plan

// A box from (0, 0, 0) to (x, y, z): six faces of four vertices with their face normals.
[[nodiscard]] Mesh build_axis_aligned_box(double x, double y, double z);
namespace sphere {
// A UV sphere about the origin: rings from the north pole, poles without degenerate triangles.
[[nodiscard]] Mesh build_uv_sphere(std::uint32_t longitude, std::uint32_t latitude, double radius);
}  // namespace sphere

class BlockProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // No plan when a rebase is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

class SphereProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

// IFCRIGHTCIRCULARCYLINDER, IFCRIGHTCIRCULARCONE and IFCRECTANGULARPYRAMID; no owned plan, so the
// program meshes them through process.
class UprightPrimitiveProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

// Holds the same boolean state as the boolean processor, which it hands to the operand machine.
class CsgSolidProcessor final : public GeometryProcessor {
 public:
  explicit CsgSolidProcessor(bool skip_small_cuts = false) : state_(skip_small_cuts) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
  [[nodiscard]] std::vector<BoolFailure> take_bool_failures() override { return state_.take_bool_failures(); }
  [[nodiscard]] std::size_t bool_failure_count() const override { return state_.bool_failure_count(); }
  void truncate_bool_failures_to(std::size_t count) override { state_.truncate_bool_failures_to(count); }
  [[nodiscard]] std::vector<BoolFailure>* boolean_recorder() override { return state_.boolean_recorder(); }

  // The boolean state the operand machine records into.
  [[nodiscard]] BooleanClippingProcessor& boolean_state() noexcept { return state_; }

 private:
  BooleanClippingProcessor state_;
};

// The TreeRootExpression of a CSG solid: a boolean result or a supported primitive.
[[nodiscard]] Result<core::DecodedEntity> resolve_tree_root(const core::DecodedEntity& csg_solid,
                                                            core::EntityDecoder& decoder);
// The placed mesh of a primitive root.
[[nodiscard]] Result<Mesh> primitive_root_mesh(const core::DecodedEntity& root, core::EntityDecoder& decoder,
                                               const core::IfcSchema& schema, TessellationQuality quality);

}  // namespace korvo::geometry::processors
