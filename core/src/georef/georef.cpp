#include "korvo/core/georef.hpp"

#include <cmath>

namespace korvo::core {

namespace {

// Double machine epsilon, 2^-52: the tolerance of the axis clean-up.
constexpr double kEpsilon = 2.220446049250313e-16;

double usable_or_one(double v) noexcept { return (v == 0.0 || !std::isfinite(v)) ? 1.0 : v; }

}  // namespace

bool GeoReference::is_empty() const noexcept {
  return !has_map_conversion && source != GeoRefSource::MapConversion && !crs_name.has_value() && eastings == 0.0 &&
         northings == 0.0 && orthogonal_height == 0.0;
}

void GeoReference::normalize() noexcept {
  const double h = std::hypot(x_axis_abscissa, x_axis_ordinate);
  if (std::isfinite(h) && h > kEpsilon) {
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

}  // namespace korvo::core
