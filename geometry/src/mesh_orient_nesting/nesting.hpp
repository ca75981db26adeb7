// Shell nesting for outward orientation: decides which closed shells are cavities and toggles
// the flip flags of whole shells so that bodies face outward and cavities inward.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace korvo::geometry::mesh_orient_nesting {

// One closed, consistently wound component.
struct ClosedSpan {
  std::size_t start = 0;  // range in the face order list
  std::size_t end = 0;
  double volume6 = 0.0;   // six times its signed volume in its current winding
  std::int8_t sign = 0;   // sign of volume6; 0 when a face had to be flipped or volume6 is zero
};

using Point = std::array<double, 3>;
using Triangle = std::array<Point, 3>;
// A face's triangle in welded positions and current winding.
using FaceTriangle = std::function<Triangle(std::uint32_t face)>;

// Applies the outward rule, or the cavity analysis when shells of both signs exist, by toggling
// `flip` of whole spans.
void face_closed_components(std::span<const ClosedSpan> spans, std::span<const std::uint32_t> face_order,
                            std::vector<std::uint8_t>& flip, const FaceTriangle& triangle);

}  // namespace korvo::geometry::mesh_orient_nesting
