// Trimmed lines and circles decoded into exact primitives: a segment between two points, or a
// circular arc with a start angle and a signed sweep.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "curve_source/curve_source.hpp"

namespace korvo::geometry::trimmed_curve {

struct LinePrimitive {
  Point3 start;
  Point3 end;
};

// The arc from start_angle to start_angle + sweep; a positive sweep turns from x_axis towards
// y_axis (counter-clockwise about normal).
struct ArcPrimitive {
  Point3 center;
  Vector3 normal;
  Vector3 x_axis;
  Vector3 y_axis;
  double radius = 0.0;
  double start_angle = 0.0;
  double sweep = 0.0;
};

using TrimmedPrimitive = std::variant<LinePrimitive, ArcPrimitive>;

enum class TrimmedDecodeMode : std::uint8_t {
  Analytic,        // strict line basis, strict trims, both trims required
  Mesh,            // tolerant line basis, lenient trims, missing trims defaulted
  MeshFastPoints,  // tolerant line basis, trims through the direct point reader, defaulted
};

// Three-valued SenseAgreement.
enum class Sense : std::uint8_t { True, False, Unknown };

// SenseAgreement (attribute 3) read through typed values: T/TRUE, F/FALSE (upper case), else
// unknown; unknown with fewer than 4 attributes.
[[nodiscard]] Sense read_sense(const core::DecodedEntity& curve) noexcept;
// MasterRepresentation (attribute 4) is exactly CARTESIAN.
[[nodiscard]] bool prefers_cartesian(const core::DecodedEntity& curve) noexcept;

// The primitive of a trimmed curve over its resolved basis, into `primitive`: nothing (no error)
// for a basis that is neither IFCLINE nor IFCCIRCLE, and in Analytic mode when a trim is missing.
// (Handed out through a parameter: some std::expected implementations keep their flag in the tail
// padding of a trivially copyable value and overwrite it when the value is copied in.)
[[nodiscard]] Result<void> decode_trimmed_primitive(const core::DecodedEntity& curve, const core::DecodedEntity& basis,
                                                    core::EntityDecoder& decoder, TrimmedDecodeMode mode,
                                                    std::optional<TrimmedPrimitive>& primitive);

}  // namespace korvo::geometry::trimmed_curve
