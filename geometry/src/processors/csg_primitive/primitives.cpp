/*
 * Builds triangle meshes for the CSG primitives and finds the root of a CSG solid's tree. Each
 * primitive goes through two stages: a lower function reads and checks the entity's attributes
 * through the decoder, and the resulting plan, which holds only plain values, builds the mesh
 * without the decoder. The mesh builders work in the primitive's own coordinates and rely on the
 * positive dimensions checked while lowering; the Position is applied last. For a CSG solid the
 * work goes to the boolean operand machine, along with the state that collects its failures.
 */
#include "processors/csg_primitive/primitives.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/boolean/operand_machine.hpp"
#include "extrusion/extrusion.hpp"
#include "profiles/outline.hpp"
#include "program/constructor.hpp"
#include "router/decode_util.hpp"

namespace korvo::geometry::processors {

namespace {

// Positions in double precision (the mesh's origin respected) and normals by the normal transform.
void place(Mesh& mesh, const std::optional<Matrix4>& position) {
  // Without a Position the mesh stays in the primitive's own coordinates.
  if (position) extrusion_generic::apply_transform_generic(mesh, *position);
}

// The dimension at `index` of a primitive, or the "{type} missing {name}" error.
Result<double> dimension(const core::DecodedEntity& primitive, std::size_t index, std::string_view name) {
  const auto value = primitive.get_float(index);
  if (!value) return std::unexpected(Error::geometry(fmt::format("{} missing {}", primitive.ifc_type.name(), name)));
  return *value;
}

}  // namespace

namespace plan {

Result<std::optional<Matrix4>> primitive_position(const core::DecodedEntity& primitive, core::EntityDecoder& decoder) {
  auto position = decoder.resolve_optional(primitive, 0);
  if (!position) return std::unexpected(Error(std::move(position.error())));
  // An absent Position is a success with an empty matrix, which keeps it apart from a Position
  // that fails to decode, reported as an error.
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
  // The finite test is needed for infinity, which passes v > 0; NaN fails both tests.
  const auto good = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!good(*x) || !good(*y) || !good(*z)) {
    return std::unexpected(
        Error::geometry(fmt::format("IfcBlock requires finite positive lengths, got ({}, {}, {})", *x, *y, *z)));
  }
  // The position is resolved after the lengths have passed, so a block with both a bad length and
  // a bad placement reports the length.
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
  // The base counts of 24 around and 16 from pole to pole equal the defaults in SpherePlan;
  // quality scales them here, so evaluate needs no quality argument.
  return SpherePlan{*position, *radius, tessellation::scale_segments(24, 8, 96, quality),
                    tessellation::scale_segments(16, 4, 64, quality)};
}

Result<UprightPlan> lower_upright(const core::DecodedEntity& primitive, core::EntityDecoder& decoder,
                                  TessellationQuality quality) {
  using K = core::IfcType::Kind;
  UprightPlan out;
  std::vector<double> dims;
  // Appends each value to `dims` in the order of the calls, and the indexing further down depends
  // on that order.
  const auto read = [&](std::size_t index, std::string_view name) -> Result<void> {
    auto v = dimension(primitive, index, name);
    if (!v) return std::unexpected(std::move(v.error()));
    dims.push_back(*v);
    return {};
  };
  Result<void> ok;
  switch (primitive.ifc_type.kind()) {
    case K::IfcRightCircularCylinder:
      out.shape = UprightPlan::Shape::Cylinder;
      // Each later read runs only if the one before succeeded, so the error names the first
      // missing dimension.
      if (ok = read(1, "Height"); ok) ok = read(2, "Radius");
      break;
    case K::IfcRightCircularCone:
      out.shape = UprightPlan::Shape::Cone;
      if (ok = read(1, "Height"); ok) ok = read(2, "BottomRadius");
      break;
    case K::IfcRectangularPyramid:
      out.shape = UprightPlan::Shape::Pyramid;
      if (ok = read(1, "XLength"); ok && (ok = read(2, "YLength"))) ok = read(3, "Height");
      break;
    default:
      return std::unexpected(Error::geometry(fmt::format("Unsupported CSG primitive: {}", primitive.ifc_type.name())));
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  // The message lists all the dimensions, not just the bad one: a cone with height 3 and bottom
  // radius 0 reports (3, 0).
  for (const double v : dims) {
    if (std::isfinite(v) && v > 0.0) continue;
    return std::unexpected(Error::geometry(fmt::format("{} requires finite positive dimensions, got ({})",
                                                       primitive.ifc_type.name(), fmt::join(dims, ", "))));
  }
  // By now `dims` is complete: three values for a pyramid, with the height last, and two for the
  // round shapes, with the height first. Fields that the shape does not use keep their defaults.
  if (out.shape == UprightPlan::Shape::Pyramid) {
    out.x = dims[0];
    out.y = dims[1];
    out.height = dims[2];
  } else {
    out.height = dims[0];
    out.radius = dims[1];
    out.segments = profiles::circle_segments(quality);
  }
  auto position = primitive_position(primitive, decoder);
  if (!position) return std::unexpected(std::move(position.error()));
  out.position = *position;
  return out;
}

}  // namespace plan

// Corners are not shared between faces, since each face needs its own flat normal: 6 faces of 4
// vertices give 24, and 6 faces of 2 triangles give 36 indices.
Mesh build_axis_aligned_box(double x, double y, double z) {
  Mesh mesh = Mesh::with_capacity(24, 36);
  const auto face = [&](std::initializer_list<Vec3d> corners, const Vec3d& normal) {
    const auto b = static_cast<std::uint32_t>(mesh.vertex_count());
    for (const Vec3d& c : corners) mesh.add_vertex(c, normal);
    // Splits the quad along the diagonal from its first to its third corner. For the third face b
    // is 8, which gives 8, 9, 10 and 8, 10, 11.
    mesh.indices.insert(mesh.indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  };
  // The corners of each face run counter-clockwise seen from outside, so the winding agrees with
  // the normal given; reordering them would turn the triangles inward.
  face({{0, 0, 0}, {0, y, 0}, {x, y, 0}, {x, 0, 0}}, {0, 0, -1});
  face({{0, 0, z}, {x, 0, z}, {x, y, z}, {0, y, z}}, {0, 0, 1});
  face({{0, 0, 0}, {x, 0, 0}, {x, 0, z}, {0, 0, z}}, {0, -1, 0});
  face({{x, y, 0}, {0, y, 0}, {0, y, z}, {x, y, z}}, {0, 1, 0});
  face({{0, y, 0}, {0, 0, 0}, {0, 0, z}, {0, y, z}}, {-1, 0, 0});
  face({{x, 0, 0}, {x, y, 0}, {x, y, z}, {x, 0, z}}, {1, 0, 0});
  return mesh;
}

Mesh sphere::build_uv_sphere(std::uint32_t longitude, std::uint32_t latitude, double radius) {
  // Three segments around and two bands are the least that enclose a volume. Two bands also keep
  // the first and last band distinct, which the pole handling below relies on.
  const std::uint32_t l = std::max<std::uint32_t>(longitude, 3);
  const std::uint32_t m = std::max<std::uint32_t>(latitude, 2);
  constexpr double kPi = 3.141592653589793;
  constexpr double kTwoPi = 6.283185307179586;
  // There are l + 1 vertices per ring because the seam is stored twice, so j + 1 needs no
  // wrap-around. The index count is an upper bound: the pole bands use half as many, so 24 by 16
  // needs 2160 of the 2304 reserved.
  Mesh mesh = Mesh::with_capacity(std::size_t(m + 1) * (l + 1), 6 * std::size_t(l) * m);
  for (std::uint32_t i = 0; i <= m; ++i) {
    const double theta = double(i) / double(m) * kPi;
    for (std::uint32_t j = 0; j <= l; ++j) {
      const double phi = double(j) / double(l) * kTwoPi;
      // This is already a unit vector, so it serves both as the normal and, times the radius, as
      // the position.
      const Vec3d n{std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
      mesh.add_vertex({radius * n[0], radius * n[1], radius * std::cos(theta)}, n);
    }
  }
  for (std::uint32_t i = 0; i < m; ++i) {
    for (std::uint32_t j = 0; j < l; ++j) {
      // `a` lies on the upper ring and `c` directly below it on the next one. With l = 24, i = 1
      // and j = 0 they are 25 and 50.
      const std::uint32_t a = i * (l + 1) + j;
      const std::uint32_t c = (i + 1) * (l + 1) + j;
      // On the first ring a and a + 1 are both at the north pole, so the triangle a, c, a + 1
      // would have no area and only the other one is added.
      if (i == 0) {
        mesh.indices.insert(mesh.indices.end(), {a + 1, c, c + 1});
        continue;
      }
      mesh.indices.insert(mesh.indices.end(), {a, c, a + 1});
      // In the last band c and c + 1 meet at the south pole, so the second triangle is left out
      // there.
      if (i + 1 < m) mesh.indices.insert(mesh.indices.end(), {a + 1, c, c + 1});
    }
  }
  return mesh;
}

namespace {

// A closed round base at z, facing down (bottom) or up: a fan about the centre, flat normals.
void add_round_cap(Mesh& mesh, std::uint32_t n, double r, double z, bool up) {
  const Vec3d normal{0, 0, up ? 1.0 : -1.0};
  // The cap adds its own rim vertices instead of reusing those of the side, whose normals point
  // outward rather than along z.
  const auto centre = static_cast<std::uint32_t>(mesh.vertex_count());
  mesh.add_vertex({0, 0, z}, normal);
  for (std::uint32_t j = 0; j < n; ++j) {
    const double phi = 6.283185307179586 * double(j) / double(n);
    mesh.add_vertex({r * std::cos(phi), r * std::sin(phi), z}, normal);
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t a = centre + 1 + j;
    // The modulo closes the fan: with n = 36, segment 35 joins the last rim vertex back to the
    // first.
    const std::uint32_t b = centre + 1 + (j + 1) % n;
    // The rim runs counter-clockwise seen from above, so a cap facing down swaps a and b to keep
    // its front side outward.
    if (up) {
      mesh.indices.insert(mesh.indices.end(), {centre, a, b});
    } else {
      mesh.indices.insert(mesh.indices.end(), {centre, b, a});
    }
  }
}

// The side of a cylinder (top radius r) or cone (top radius 0): smooth normals; a cone's apex is
// one vertex per segment, its normal taken at the segment's middle.
void add_round_side(Mesh& mesh, std::uint32_t n, double r, double h, bool cone) {
  // Slant length of the cone, used to normalise its normals. With h = 4 and r = 3 it is 5, and the
  // normal at angle 0 is (0.8, 0, 0.6), perpendicular to the slant line (-3, 0, 4). Both inputs
  // must not be zero at once.
  const double len = std::hypot(h, r);
  const auto normal = [&](double phi) -> Vec3d {
    if (!cone) return {std::cos(phi), std::sin(phi), 0.0};
    return {h * std::cos(phi) / len, h * std::sin(phi) / len, r / len};
  };
  const auto first = static_cast<std::uint32_t>(mesh.vertex_count());
  for (std::uint32_t j = 0; j < n; ++j) {
    const double phi = 6.283185307179586 * double(j) / double(n);
    const Vec3d nb = normal(phi);
    // Vertices are added in pairs, the base one and then the top or apex one, and the index
    // arithmetic below counts on this stride of two.
    mesh.add_vertex({r * std::cos(phi), r * std::sin(phi), 0.0}, nb);
    if (cone) {
      // The half step points the apex normal along the middle of its segment, since a single
      // shared apex could not have a normal that suits every direction.
      mesh.add_vertex({0.0, 0.0, h}, normal(6.283185307179586 * (double(j) + 0.5) / double(n)));
    } else {
      mesh.add_vertex({r * std::cos(phi), r * std::sin(phi), h}, nb);
    }
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t a = first + 2 * j;
    // The last segment wraps to the first pair, so the side has no doubled seam, unlike the
    // sphere.
    const std::uint32_t c = first + 2 * ((j + 1) % n);
    if (cone) {
      // A cone segment is one triangle ending in the apex that belongs to that segment; the apex
      // of the next one, c + 1, is at the same point and would add only a triangle without area.
      mesh.indices.insert(mesh.indices.end(), {a, c, a + 1});
    } else {
      mesh.indices.insert(mesh.indices.end(), {a, c, c + 1, a, c + 1, a + 1});
    }
  }
}

// A pyramid on (0, 0)-(x, y) with its apex above the centre: five flat faces.
Mesh build_pyramid(double x, double y, double h) {
  // Four base vertices plus three for each of the four sides make 16; two base triangles and four
  // side triangles make 18 indices.
  Mesh mesh = Mesh::with_capacity(16, 18);
  const Vec3d apex{x / 2, y / 2, h};
  const Vec3d corners[4] = {{0, 0, 0}, {x, 0, 0}, {x, y, 0}, {0, y, 0}};
  const auto b = static_cast<std::uint32_t>(mesh.vertex_count());
  // The corners are stored counter-clockwise seen from above, so the base takes them in reverse to
  // face down.
  for (const std::size_t i : {0u, 3u, 2u, 1u}) mesh.add_vertex(corners[i], {0, 0, -1});
  mesh.indices.insert(mesh.indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec3d& p = corners[i];
    const Vec3d& q = corners[(i + 1) % 4];
    const Vec3d e1{q[0] - p[0], q[1] - p[1], 0.0};
    const Vec3d e2{apex[0] - p[0], apex[1] - p[1], apex[2]};
    // The cross product of the base edge and the edge to the apex points outward. For x = 2, y =
    // 8, h = 3 the first side has e1 = (2, 0, 0) and e2 = (1, 4, 3), giving (0, -6, 8) and, after
    // division by 10, (0, -0.6, 0.8). Positive dimensions keep the length above zero.
    Vec3d n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    n = {n[0] / len, n[1] / len, n[2] / len};
    const auto s = static_cast<std::uint32_t>(mesh.vertex_count());
    mesh.add_vertex(p, n);
    mesh.add_vertex(q, n);
    mesh.add_vertex(apex, n);
    mesh.indices.insert(mesh.indices.end(), {s, s + 1, s + 2});
  }
  return mesh;
}

}  // namespace

Result<Mesh> UprightPlan::evaluate() const {
  Mesh mesh;
  if (shape == Shape::Pyramid) {
    mesh = build_pyramid(x, y, height);
  } else {
    const std::uint32_t n = std::max<std::uint32_t>(segments, 3);
    const bool cone = shape == Shape::Cone;
    // A cylinder has 2n side vertices and two caps of n + 1, so 4n + 2 in all, and 12n indices. A
    // cone has one cap and 3n + 1 vertices, one fewer than reserved.
    mesh = Mesh::with_capacity(std::size_t(n) * (cone ? 3 : 4) + 2, std::size_t(n) * (cone ? 6 : 12));
    add_round_side(mesh, n, radius, height, cone);
    add_round_cap(mesh, n, radius, 0.0, false);
    // A cone ends in its apex, so only the cylinder needs a top cap to be closed.
    if (!cone) add_round_cap(mesh, n, radius, height, true);
  }
  place(mesh, position);
  return mesh;
}

Result<Mesh> UprightPrimitiveProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                const core::IfcSchema&, TessellationQuality quality) {
  auto plan = plan::lower_upright(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

// This list has to agree with the switch in lower_upright, which returns an error for other types,
// and with the type checks in resolve_tree_root and primitive_root_mesh.
std::vector<core::IfcType> UprightPrimitiveProcessor::supported_types() const {
  return {core::IfcType::IfcRightCircularCylinder, core::IfcType::IfcRightCircularCone,
          core::IfcType::IfcRectangularPyramid};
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

// Quality is ignored, because a box has no curved surface to divide.
Result<Mesh> BlockProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema&, TessellationQuality) {
  auto plan = plan::lower_block(item, decoder);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome BlockProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality, std::optional<Vector3> rebase) {
  // The result is an empty success, not an error, and it comes before the entity is read, so a
  // malformed block is not reported on this path.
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
  // Follows the block's rule for a rebase. Otherwise the plan moved into the constructor carries
  // its segment counts, so the quality is fixed at this point.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = plan::lower_sphere(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> SphereProcessor::supported_types() const { return {core::IfcType::IfcSphere}; }

Result<Mesh> CsgSolidProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                        const core::IfcSchema&, TessellationQuality quality) {
  // The machine receives `state_` itself, so failures recorded there remain readable through this
  // processor's failure methods after the call.
  return drain_boolean_machine(item, state_, decoder, quality);
}

std::vector<core::IfcType> CsgSolidProcessor::supported_types() const { return {core::IfcType::IfcCsgSolid}; }

Result<core::DecodedEntity> resolve_tree_root(const core::DecodedEntity& csg_solid, core::EntityDecoder& decoder) {
  if (csg_solid.size() == 0) return std::unexpected(Error::geometry("IfcCsgSolid missing TreeRootExpression"));
  const auto ref = csg_solid.get(0)->as_entity_ref();
  if (!ref) return std::unexpected(Error::geometry("IfcCsgSolid TreeRootExpression unresolved"));
  // Two outcomes are kept apart here: a decoding error is passed on, while a reference to an
  // entity that is not present becomes the unresolved error.
  auto root = decode_util::decode_if_present(decoder, *ref);
  if (!root) return std::unexpected(Error(std::move(root.error())));
  if (!*root) return std::unexpected(Error::geometry("IfcCsgSolid TreeRootExpression unresolved"));
  using K = core::IfcType::Kind;
  switch ((*root)->ifc_type.kind()) {
    case K::IfcBooleanResult:
    case K::IfcBooleanClippingResult:
    case K::IfcBlock:
    case K::IfcSphere:
    case K::IfcRightCircularCylinder:
    case K::IfcRightCircularCone:
    case K::IfcRectangularPyramid:
      // The entity is moved out of the local result, which is not used again.
      return std::move(**root);
    case K::IfcCsgSolid:
      // The IFC schema's select type rules out a nested solid; the message names that rule.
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
  // Handles primitives only. A boolean result, which resolve_tree_root also accepts, ends in the
  // error at the bottom, so callers must send such a root elsewhere. The processors can be
  // temporaries because they declare no state of their own.
  if (root.ifc_type == core::IfcType::IfcBlock) return BlockProcessor().process(root, decoder, schema, quality);
  if (root.ifc_type == core::IfcType::IfcSphere) return SphereProcessor().process(root, decoder, schema, quality);
  using K = core::IfcType::Kind;
  const K kind = root.ifc_type.kind();
  if (kind == K::IfcRightCircularCylinder || kind == K::IfcRightCircularCone || kind == K::IfcRectangularPyramid) {
    return UprightPrimitiveProcessor().process(root, decoder, schema, quality);
  }
  return std::unexpected(
      Error::geometry(fmt::format("Unsupported IfcCsgSolid TreeRootExpression: {}", root.ifc_type.name())));
}

}  // namespace korvo::geometry::processors
