/*
 * Decides whether a georeference holds anything, brings its axis and scale numbers into a usable
 * state, and turns a measure-with-unit entity into a plain length. The two members work only on
 * the object's own fields, and normalize rewrites them in place. The free function follows
 * references through the decoder, from the measure to its unit, and gives no value as soon as one
 * step fails.
 */
#include "korvo/core/georef.hpp"

#include <cmath>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/georef_readers.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/core/unit_labels.hpp"

namespace korvo::core {

namespace {

// Double machine epsilon, 2^-52: the tolerance of the axis clean-up.
constexpr double kEpsilon = 2.220446049250313e-16;

// Negative factors pass unchanged; only zero, NaN and the infinities become 1.
double usable_or_one(double v) noexcept { return (v == 0.0 || !std::isfinite(v)) ? 1.0 : v; }

}  // namespace

// Axis direction, scale and datum are not looked at, so an object that differs only in those still
// counts as empty.
bool GeoReference::is_empty() const noexcept {
  return !has_map_conversion && source != GeoRefSource::MapConversion && !crs_name.has_value() && eastings == 0.0 &&
         northings == 0.0 && orthogonal_height == 0.0;
}

// An axis of (3, 4) has length 5 and becomes (0.6, 0.8). A zero or non-finite axis has no
// direction and falls back to (1, 0).
void GeoReference::normalize() noexcept {
  const double h = std::hypot(x_axis_abscissa, x_axis_ordinate);
  if (std::isfinite(h) && h > kEpsilon) {
    // An axis already of unit length is not divided again, which keeps its bits unchanged.
    if (std::fabs(h - 1.0) > kEpsilon) {
      x_axis_abscissa /= h;
      x_axis_ordinate /= h;
    }
  } else {
    x_axis_abscissa = 1.0;
    x_axis_ordinate = 0.0;
  }
  scale = usable_or_one(scale);
  factor_x = usable_or_one(factor_x);
  factor_y = usable_or_one(factor_y);
  factor_z = usable_or_one(factor_z);
}

namespace georef {

std::optional<double> resolve_measure_with_unit(EntityDecoder& decoder, std::uint32_t measure_id) {
  const auto measure = decoder.decode_by_id(measure_id);
  if (!measure || measure->size() < 2) return std::nullopt;
  const auto value = measure->get_float(0);
  if (!value || !std::isfinite(*value) || *value <= 0.0) return std::nullopt;
  const AttributeValue* component = measure->get(1);
  const auto unit_id = component->as_entity_ref();
  if (!unit_id) return std::nullopt;
  const auto unit = decoder.decode_by_id(*unit_id);
  if (!unit || unit->ifc_type != IfcType::IfcSIUnit) return std::nullopt;
  const AttributeValue* kind = unit->get(1);
  const auto kind_text = kind != nullptr ? kind->as_enum() : std::nullopt;
  if (!kind_text || !unicode::equals_ascii_ignore_case(*kind_text, "LENGTHUNIT")) return std::nullopt;

  double v = *value;
  if (unit->size() > 2) {
    const AttributeValue* prefix = unit->get(2);
    if (!prefix->is_null() && !prefix->is_derived()) {
      if (const auto name = prefix->as_enum()) {
        // A prefix missing from the table leaves the value unscaled instead of failing.
        if (const unit_labels::SiPrefix* row = unit_labels::si_prefix(*name)) v *= row->factor;
      }
    }
  }
  return v;
}

}  // namespace georef
}  // namespace korvo::core
