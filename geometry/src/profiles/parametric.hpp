// Outlines of the twelve parametric profile shapes, from their dimensions alone. The entity
// reading (and the profile's Position) lives in the profile processor; this part is pure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/profile.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry::profiles {

enum class ParametricShape {
  Rectangle,         // IFCRECTANGLEPROFILEDEF
  RoundedRectangle,  // IFCROUNDEDRECTANGLEPROFILEDEF
  RectangleHollow,   // IFCRECTANGLEHOLLOWPROFILEDEF
  Circle,            // IFCCIRCLEPROFILEDEF
  CircleHollow,      // IFCCIRCLEHOLLOWPROFILEDEF
  IShape,            // IFCISHAPEPROFILEDEF
  AsymmetricIShape,  // IFCASYMMETRICISHAPEPROFILEDEF
  UShape,            // IFCUSHAPEPROFILEDEF
  CShape,            // IFCCSHAPEPROFILEDEF
  LShape,            // IFCLSHAPEPROFILEDEF
  TShape,            // IFCTSHAPEPROFILEDEF
  ZShape,            // IFCZSHAPEPROFILEDEF
};

// The region of a parametric profile, re-centred on its bounding box, outer ring
// counter-clockwise, not yet placed by its Position. attrs[i] is attribute i read as a number
// (nothing when absent or not numeric). On failure, the message (for the geometry-processing
// kind): a missing required dimension, a shape's own validation, or a dimension that is not
// finite ("{shape} {attribute} must be a finite length, got {}").
[[nodiscard]] std::expected<Profile2D, std::string> build_parametric_profile(
    ParametricShape shape, std::span<const std::optional<double>> attrs, TessellationQuality quality);

namespace steel_shapes {
// Passes when v is finite and greater than 0; otherwise "{label} must be a positive length, got {v}".
[[nodiscard]] std::expected<void, std::string> require_positive(std::string_view label, double v);
}  // namespace steel_shapes

// The profile's Position applied to every ring point (x, y) -> (M00 x + M01 y + M03, M10 x + M11 y
// + M13); skipped when M has no translation and an unrotated x axis (within 1e-10).
void apply_profile_position(Profile2D& region, const Matrix4& m) noexcept;

}  // namespace korvo::geometry::profiles
