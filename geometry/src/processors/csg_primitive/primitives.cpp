#include "processors/csg_primitive/primitives.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/boolean/operand_machine.hpp"
#include "extrusion/extrusion.hpp"
#include "program/constructor.hpp"
#include "router/decode_util.hpp"

namespace korvo::geometry::processors {

namespace {

// Positions in double precision (the mesh's origin respected) and normals by the normal transform.
void place(Mesh& mesh, const std::optional<Matrix4>& position) {
  if (position) extrusion_generic::apply_transform_generic(mesh, *position);
}

}  // namespace

namespace plan {

Result<std::optional<Matrix4>> primitive_position(const core::DecodedEntity& primitive, core::EntityDecoder& decoder) {
  auto position = decoder.resolve_optional(primitive, 0);
  if (!position) return std::unexpected(Error(std::move(position.error())));
  if (!*position) return std::optional<Matrix4>{};
  auto placement = Axis2Placement::read_3d(**position, decoder);
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  return std::optional<Matrix4>(placement->matrix());
}

Result<BlockPlan> lower_block(const core::DecodedEntity& block, core::EntityDecoder& decoder) {
  const auto x = block.get_float(1);
  if (!x) return std::unexpected(Error::geometry("IfcBlock missing XLength"));
  const auto y = block.get_float(2);
  if (!y) return std::unexpected(Error::geometry("IfcBlock missing YLength"));
  const auto z = block.get_float(3);
  if (!z) return std::unexpected(Error::geometry("IfcBlock missing ZLength"));
  const auto good = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!good(*x) || !good(*y) || !good(*z)) {
    return std::unexpected(
        Error::geometry(fmt::format("IfcBlock requires finite positive lengths, got ({}, {}, {})", *x, *y, *z)));
  }
  auto position = primitive_position(block, decoder);
  if (!position) return std::unexpected(std::move(position.error()));
  return BlockPlan{*position, *x, *y, *z};
}

Result<SpherePlan> lower_sphere(const core::DecodedEntity& sphere, core::EntityDecoder& decoder,
                                TessellationQuality quality) {
  const auto radius = sphere.get_float(1);
  if (!radius) return std::unexpected(Error::geometry("IfcSphere missing Radius"));
  if (!std::isfinite(*radius) || !(*radius > 0.0)) {
    return std::unexpected(Error::geometry(fmt::format("IfcSphere requires finite positive radius, got {}", *radius)));
  }
  auto position = primitive_position(sphere, decoder);
  if (!position) return std::unexpected(std::move(position.error()));
  return SpherePlan{*position, *radius, tessellation::scale_segments(24, 8, 96, quality),
                    tessellation::scale_segments(16, 4, 64, quality)};
}

}  // namespace plan

Mesh build_axis_aligned_box(double x, double y, double z) {
  Mesh mesh = Mesh::with_capacity(24, 36);
  const auto face = [&](std::initializer_list<Vec3d> corners, const Vec3d& normal) {
    const auto b = static_cast<std::uint32_t>(mesh.vertex_count());
    for (const Vec3d& c : corners) mesh.add_vertex(c, normal);
    mesh.indices.insert(mesh.indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  };
  face({{0, 0, 0}, {0, y, 0}, {x, y, 0}, {x, 0, 0}}, {0, 0, -1});
  face({{0, 0, z}, {x, 0, z}, {x, y, z}, {0, y, z}}, {0, 0, 1});
  face({{0, 0, 0}, {x, 0, 0}, {x, 0, z}, {0, 0, z}}, {0, -1, 0});
  face({{x, y, 0}, {0, y, 0}, {0, y, z}, {x, y, z}}, {0, 1, 0});
  face({{0, y, 0}, {0, 0, 0}, {0, 0, z}, {0, y, z}}, {-1, 0, 0});
  face({{x, 0, 0}, {x, y, 0}, {x, y, z}, {x, 0, z}}, {1, 0, 0});
  return mesh;
}

Mesh sphere::build_uv_sphere(std::uint32_t longitude, std::uint32_t latitude, double radius) {
  const std::uint32_t l = std::max<std::uint32_t>(longitude, 3);
  const std::uint32_t m = std::max<std::uint32_t>(latitude, 2);
  constexpr double kPi = 3.141592653589793;
  constexpr double kTwoPi = 6.283185307179586;
  Mesh mesh = Mesh::with_capacity(std::size_t(m + 1) * (l + 1), 6 * std::size_t(l) * m);
  for (std::uint32_t i = 0; i <= m; ++i) {
    const double theta = double(i) / double(m) * kPi;
    for (std::uint32_t j = 0; j <= l; ++j) {
      const double phi = double(j) / double(l) * kTwoPi;
      const Vec3d n{std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
      mesh.add_vertex({radius * n[0], radius * n[1], radius * std::cos(theta)}, n);
    }
  }
  for (std::uint32_t i = 0; i < m; ++i) {
    for (std::uint32_t j = 0; j < l; ++j) {
      const std::uint32_t a = i * (l + 1) + j;
      const std::uint32_t c = (i + 1) * (l + 1) + j;
      if (i == 0) {
        mesh.indices.insert(mesh.indices.end(), {a + 1, c, c + 1});
        continue;
      }
      mesh.indices.insert(mesh.indices.end(), {a, c, a + 1});
      if (i + 1 < m) mesh.indices.insert(mesh.indices.end(), {a + 1, c, c + 1});
    }
  }
  return mesh;
}

Result<Mesh> BlockPlan::evaluate() const {
  Mesh mesh = build_axis_aligned_box(x, y, z);
  place(mesh, position);
  return mesh;
}

Result<Mesh> SpherePlan::evaluate() const {
  Mesh mesh = sphere::build_uv_sphere(longitude, latitude, radius);
  place(mesh, position);
  return mesh;
}

Result<Mesh> BlockProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema&, TessellationQuality) {
  auto plan = plan::lower_block(item, decoder);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome BlockProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality, std::optional<Vector3> rebase) {
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = plan::lower_block(item, decoder);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> BlockProcessor::supported_types() const { return {core::IfcType::IfcBlock}; }

Result<Mesh> SphereProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                      const core::IfcSchema&, TessellationQuality quality) {
  auto plan = plan::lower_sphere(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome SphereProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                          TessellationQuality quality, std::optional<Vector3> rebase) {
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = plan::lower_sphere(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> SphereProcessor::supported_types() const { return {core::IfcType::IfcSphere}; }

Result<Mesh> CsgSolidProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                        const core::IfcSchema&, TessellationQuality quality) {
  return drain_boolean_machine(item, state_, decoder, quality);
}

std::vector<core::IfcType> CsgSolidProcessor::supported_types() const { return {core::IfcType::IfcCsgSolid}; }

Result<core::DecodedEntity> resolve_tree_root(const core::DecodedEntity& csg_solid, core::EntityDecoder& decoder) {
  if (csg_solid.size() == 0) return std::unexpected(Error::geometry("IfcCsgSolid missing TreeRootExpression"));
  const auto ref = csg_solid.get(0)->as_entity_ref();
  if (!ref) return std::unexpected(Error::geometry("IfcCsgSolid TreeRootExpression unresolved"));
  auto root = decode_util::decode_if_present(decoder, *ref);
  if (!root) return std::unexpected(Error(std::move(root.error())));
  if (!*root) return std::unexpected(Error::geometry("IfcCsgSolid TreeRootExpression unresolved"));
  using K = core::IfcType::Kind;
  switch ((*root)->ifc_type.kind()) {
    case K::IfcBooleanResult:
    case K::IfcBooleanClippingResult:
    case K::IfcBlock:
    case K::IfcSphere:
      return std::move(**root);
    case K::IfcCsgSolid:
      return std::unexpected(Error::geometry(
          "IfcCsgSolid TreeRootExpression must be IfcBooleanResult or IfcCsgPrimitive3D, not another IfcCsgSolid "
          "(spec violation)"));
    default:
      return std::unexpected(Error::geometry(
          fmt::format("Unsupported IfcCsgSolid TreeRootExpression: {}", (*root)->ifc_type.name())));
  }
}

Result<Mesh> primitive_root_mesh(const core::DecodedEntity& root, core::EntityDecoder& decoder,
                                 const core::IfcSchema& schema, TessellationQuality quality) {
  if (root.ifc_type == core::IfcType::IfcBlock) return BlockProcessor().process(root, decoder, schema, quality);
  if (root.ifc_type == core::IfcType::IfcSphere) return SphereProcessor().process(root, decoder, schema, quality);
  return std::unexpected(
      Error::geometry(fmt::format("Unsupported IfcCsgSolid TreeRootExpression: {}", root.ifc_type.name())));
}

}  // namespace korvo::geometry::processors
