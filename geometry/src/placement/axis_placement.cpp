/*
 * Turns IFC axis placement records into 4x4 frames and words the errors met on the way. A read
 * checks the record's type, then fetches the location and directions through the decoder.
 * Directions that a two-axis record omits stay unset until matrix() substitutes defaults and
 * builds an orthonormal basis. Failures come back as PlacementError, which the Error constructor
 * folds into the wider error type.
 */
#include <cmath>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/placement.hpp"

namespace korvo::geometry {

using core::IfcType;

std::string PlacementError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CyclicChain>) {
          return fmt::format("placement chain is cyclic at #{}", v.id);
        } else if constexpr (std::is_same_v<T, UnsupportedRecord>) {
          return fmt::format("#{}: unsupported placement record {}", v.id, v.type.name());
        } else if constexpr (std::is_same_v<T, Missing>) {
          return fmt::format("#{}: missing {}", v.id, v.what);
        } else if constexpr (std::is_same_v<T, Invalid>) {
          return fmt::format("#{}: {}", v.id, v.what);
        } else if constexpr (std::is_same_v<T, Stopped>) {
          return v.stop.message();
        } else {
          // This last branch takes whichever alternative is left and needs an error member with a
          // message(), so a new alternative without one fails to compile instead of printing
          // nothing.
          return v.error.message();
        }
      },
      v_);
}

// v_ starts as an empty Geometry and each branch replaces it. Stops and core errors keep their
// payload, so callers can still tell them apart; the other kinds survive only as message text.
Error::Error(PlacementError error) : v_(Geometry{}) {
  if (auto* stopped = std::get_if<PlacementError::Stopped>(&error.variant())) {
    v_ = ResourceStop{std::move(stopped->stop)};
  } else if (auto* core = std::get_if<PlacementError::Core>(&error.variant())) {
    v_ = Core{std::move(core->error)};
  } else {
    v_ = Geometry{error.message()};
  }
}

namespace {

Vector3 vec(const std::array<double, 3>& a) noexcept { return {a[0], a[1], a[2]}; }

// Location, Axis and RefDirection at the given attribute indexes (no axis index for 2D).
PlacementResult<Axis2Placement> read_axes(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                          std::optional<std::size_t> axis_index, std::size_t ref_index) {
  Axis2Placement out;
  // The result has two layers: no outer value means the read itself failed, while an empty inner
  // optional means no location was given. Only the second becomes Missing.
  auto location = decoder.point3_at(entity, 0);
  if (!location) return std::unexpected(PlacementError(std::move(location.error())));
  if (!*location) {
    (void)decoder.refuse_malformed(entity.id);
    return std::unexpected(PlacementError::Missing{entity.id, "Location"});
  }
  out.location = vec(**location);
  if (axis_index) {
    auto axis = decoder.direction3_at(entity, *axis_index);
    if (!axis) return std::unexpected(PlacementError(std::move(axis.error())));
    if (*axis) out.axis = vec(**axis);
  } else {
    // With the normal fixed at +Z, matrix() projects any z part out of the reference direction, so
    // a 2D frame turns only about Z.
    out.axis = Vector3{0, 0, 1};
  }
  auto ref = decoder.direction3_at(entity, ref_index);
  if (!ref) return std::unexpected(PlacementError(std::move(ref.error())));
  if (*ref) out.ref_direction = vec(**ref);
  out.is_2d = !axis_index;
  return out;
}

}  // namespace

// Pairs the decoder's refusal with the matching error, so callers only have to wrap the result in
// std::unexpected.
PlacementError placement::unsupported(core::EntityDecoder& decoder, std::uint32_t id, core::IfcType type) {
  (void)decoder.refuse_malformed(id);
  return PlacementError::UnsupportedRecord{id, std::move(type)};
}

PlacementResult<Axis2Placement> Axis2Placement::read(const core::DecodedEntity& entity, core::EntityDecoder& decoder) {
  if (entity.ifc_type.kind() == IfcType::Kind::IfcAxis2Placement2D) return read_2d(entity, decoder);
  if (entity.ifc_type.kind() == IfcType::Kind::IfcAxis2Placement3D) return read_3d(entity, decoder);
  return std::unexpected(placement::unsupported(decoder, entity.id, entity.ifc_type));
}

PlacementResult<Axis2Placement> Axis2Placement::read_3d(const core::DecodedEntity& entity,
                                                        core::EntityDecoder& decoder) {
  if (entity.ifc_type.kind() != IfcType::Kind::IfcAxis2Placement3D) {
    return std::unexpected(placement::unsupported(decoder, entity.id, entity.ifc_type));
  }
  return read_axes(entity, decoder, 1, 2);
}

PlacementResult<Axis2Placement> Axis2Placement::read_2d(const core::DecodedEntity& entity,
                                                        core::EntityDecoder& decoder) {
  if (entity.ifc_type.kind() != IfcType::Kind::IfcAxis2Placement2D) {
    return std::unexpected(placement::unsupported(decoder, entity.id, entity.ifc_type));
  }
  // A 2D record has no Axis attribute, so RefDirection sits at index 1 instead of 2.
  return read_axes(entity, decoder, std::nullopt, 1);
}

PlacementResult<Axis2Placement> Axis2Placement::read_id(std::uint32_t id, core::EntityDecoder& decoder) {
  auto entity = decoder.decode_by_id(id);
  if (!entity) return std::unexpected(PlacementError(std::move(entity.error())));
  return read(*entity, decoder);
}

// Gram-Schmidt with z as the fixed direction. Axis (0,0,2) and reference (1,0,1) give z = (0,0,1)
// and x0 = (0.707,0,0.707); removing the part along z leaves (0.707,0,0), so x = (1,0,0) and y =
// (0,1,0).
Matrix4 Axis2Placement::matrix() const noexcept {
  Vector3 z{0, 0, 1};
  if (axis) {
    const double len = axis->norm();
    // A NaN length is not replaced: its NaN reaches the matrix.
    if (len > 1e-9 || std::isnan(len)) z = *axis / len;
  }
  Vector3 x0{1, 0, 0};
  if (ref_direction) {
    const double len = ref_direction->norm();
    if (len > 1e-9 || std::isnan(len)) x0 = *ref_direction / len;
  }
  const Vector3 x1 = x0 - z * x0.dot(z);
  const double lx = x1.norm();
  Vector3 x;
  if (lx > 1e-9) {
    x = x1 / lx;
  } else if (std::fabs(z.z) < 0.9) {
    const Vector3 p{-z.y, z.x, 0};
    x = p / p.norm();
  } else {
    const Vector3 p{0, -z.z, z.y};
    x = p / p.norm();
  }
  // The order z cross x makes the basis right-handed; swapping the operands would mirror the
  // geometry.
  const Vector3 y0 = z.cross(x);
  const Vector3 y = y0 / y0.norm();
  return Matrix4::from_columns(x, y, z, location);
}

PlacementResult<Axis1Placement> Axis1Placement::read(const core::DecodedEntity& entity, core::EntityDecoder& decoder) {
  if (entity.ifc_type.kind() != IfcType::Kind::IfcAxis1Placement) {
    return std::unexpected(placement::unsupported(decoder, entity.id, entity.ifc_type));
  }
  Axis1Placement out;
  auto location = decoder.point3_at(entity, 0);
  if (!location) return std::unexpected(PlacementError(std::move(location.error())));
  if (!*location) {
    (void)decoder.refuse_malformed(entity.id);
    return std::unexpected(PlacementError::Missing{entity.id, "Location"});
  }
  out.location = vec(**location);
  auto axis = decoder.direction3_at(entity, 1);
  if (!axis) return std::unexpected(PlacementError(std::move(axis.error())));
  if (*axis) out.axis = vec(**axis);
  return out;
}

}  // namespace korvo::geometry
