#include "processors/extrusion_params.hpp"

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
  const Vector3 dir{(*d)[0], (*d)[1], (*d)[2]};
  // 2^-52: shorter directions carry no usable orientation.
  if (dir.norm_squared() <= 2.220446049250313e-16) {
    (void)decoder.refuse_malformed(entity.id);
    return fail(" has zero-length ExtrudedDirection");
  }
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
  if (*position) {
    auto axes = Axis2Placement::read_3d(**position, decoder);
    if (!axes) return std::unexpected(Error(std::move(axes.error())));
    out.position = axes->matrix();
  }
  return out;
}

}  // namespace korvo::geometry::processors
