/*
 * Reads the attributes that extruded solids have in common and derives the matrix that carries a
 * solid built along +z onto its direction. The caller extrudes with that matrix and then passes
 * the mesh to fix_winding of the same transform.
 */
#include "processors/extrusion_params.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"

namespace korvo::geometry::processors {

Result<ExtrusionParams> ExtrusionParams::decode(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                std::string_view label) {
  auto fail = [&](std::string_view what) {
    return std::unexpected(Error::geometry(fmt::format("{}{}", label, what)));
  };
  if (entity.size() < 3) return fail(" missing ExtrudedDirection");
  const auto ref = entity.get(2)->as_entity_ref();
  if (!ref) return fail(" ExtrudedDirection is not a reference");
  auto d = decoder.direction3(*ref);
  if (!d) return std::unexpected(Error(std::move(d.error())));
  // The test below is on the squared length, so it refuses directions up to about 1.5e-8 long.
  const Vector3 dir{(*d)[0], (*d)[1], (*d)[2]};
  // 2^-52: shorter directions carry no usable orientation.
  if (dir.norm_squared() <= 2.220446049250313e-16) {
    (void)decoder.refuse_malformed(entity.id);
    return fail(" has zero-length ExtrudedDirection");
  }
  // An exact comparison: a nearly horizontal direction with z = 1e-9 still passes.
  if (dir.z == 0.0) {
    (void)decoder.refuse_malformed(entity.id);
    return fail(" ExtrudedDirection has no Z component (ValidExtrusionDirection)");
  }
  ExtrusionParams out;
  out.direction = math::v3::unoverflowed(dir);
  const auto depth = entity.get_float(3);
  if (!depth) return fail(" missing Depth");
  out.depth = *depth;
  auto position = decoder.resolve_optional(entity, 1);
  if (!position) return std::unexpected(Error(std::move(position.error())));
  // Without a Position the optional stays empty; a Position that cannot be read is an error.
  if (*position) {
    auto axes = Axis2Placement::read_3d(**position, decoder);
    if (!axes) return std::unexpected(Error(std::move(axes.error())));
    out.position = axes->matrix();
  }
  return out;
}

void DirectionTransform::fix_winding(Mesh& mesh) const {
  if (!flipped) return;
  // Writing the bound as t + 2 keeps an empty index list from wrapping around below zero.
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) std::swap(mesh.indices[t + 1], mesh.indices[t + 2]);
}

DirectionTransform direction_transform(Vector3 direction, double depth, DownwardVertical downward) {
  const double g = direction.norm();
  // Needs a direction of nonzero length, which decode ensures.
  const Vector3 u = direction / g;
  DirectionTransform out;
  if (std::fabs(u.x) < 0.001 && std::fabs(u.y) < 0.001) {
    // Vertical: exactly `depth` tall, the direction's small tilt ignored.
    if (u.z < 0.0) {
      if (downward == DownwardVertical::Translate) {
        out.matrix = Matrix4::translation({0, 0, -depth});
      } else {
        out.matrix = Matrix4::from_columns({1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 0});
        out.flipped = true;
      }
    }
    return out;
  }
  // Point (x, y, z) goes to (x, y, 0) + z * u. Direction (3, 0, 4) gives u = (0.6, 0, 0.8), so
  // depth 10 shifts the far end by (6, 0, 8).
  out.matrix = Matrix4::from_columns({1, 0, 0}, {0, 1, 0}, u, {0, 0, 0});
  // A downward direction shears with a negative determinant, which mirrors the solid.
  out.flipped = u.z < 0.0;
  return out;
}

}  // namespace korvo::geometry::processors
