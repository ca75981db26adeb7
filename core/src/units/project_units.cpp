#include "korvo/core/project_units.hpp"

#include <limits>

#include "korvo/core/decoder.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/units.hpp"

namespace korvo::core {

UnitScales UnitScales::resolve(std::string_view content, std::optional<std::uint32_t> project_id,
                               EntityDecoder& decoder) {
  UnitScales out;
  if (!project_id) project_id = project_locator::find_project_id(content);
  if (!project_id) return out;
  out.project_id = project_id;

  // Both quick readers always run on the caller's decoder, which may already hold the entities.
  const auto quick_length = units::try_extract_length_unit_scale(decoder, *project_id);
  const auto quick_angle = units::try_extract_plane_angle_to_radians(decoder, *project_id);
  if (quick_length && quick_angle) {
    out.length_unit_scale = *quick_length;
    out.plane_angle_to_radians = *quick_angle;
    return out;
  }

  // A decoder of our own over a fresh index of the whole content, with default admission.
  EntityDecoder fallback(content);
  fallback.build_index();

  if (quick_length) {
    out.length_unit_scale = *quick_length;
  } else if (const auto length = units::extract_length_unit_scale(fallback, *project_id)) {
    out.length_unit_scale = *length;
  } else if (const auto* unusable = length.error().get_if<Error::UnusableUnitFactor>()) {
    out.unusable_length_factor = unusable->factor;
    out.length_unit_scale = unusable->overflowed ? std::numeric_limits<double>::infinity() : 1.0;
  }

  if (quick_angle) {
    out.plane_angle_to_radians = *quick_angle;
  } else if (const auto angle = units::extract_plane_angle_to_radians(fallback, *project_id)) {
    out.plane_angle_to_radians = *angle;
  }
  return out;
}

}  // namespace korvo::core
