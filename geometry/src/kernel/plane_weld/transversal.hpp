// Weld proposals, and the rejection of axis rescues that would move the line along which a cutter
// triangle crosses the rescue face's plane by more than the weld tolerance at either end (decided
// in exact rationals).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/near_band.hpp"
#include "kernel/plane_weld/selection.hpp"
#include "kernel/rational.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::plane_weld {

// One promoted cutter corner.
struct WeldProposal {
  bool active = true;
  Point3 target{};
  bool axis_rescued = false;
  Point3 axis_foot{};  // meaningful when axis_rescued
  std::size_t triangle = 0;
  int corner = 0;
  Point3 source{};
  double plane_value = 0.0;
  std::optional<std::size_t> lift_face;    // index into the host faces
  std::optional<std::size_t> rescue_face;  // exactly one of the two is set
};

namespace transversal {

using ExactPoint = rational::Triple;
using ExactTri = std::array<ExactPoint, 3>;

// The exact tolerance weights 2^-22 E and the floor 2^-13.
struct Body {
  std::array<rational::Rational, 3> w;
  rational::Rational floor;
  [[nodiscard]] static std::optional<Body> make(const Extents& e);
};

// Where the exact triangle meets the plane x[k] = c: one or two points, none when it lies in the
// plane or misses it.
[[nodiscard]] std::optional<std::vector<ExactPoint>> contact(const ExactTri& t, int k, const rational::Rational& c);
[[nodiscard]] bool endpoint_escapes(const ExactPoint& p, const std::vector<ExactPoint>& contact, const Body& body);
[[nodiscard]] bool either_direction_escapes(const std::vector<ExactPoint>& a, const std::vector<ExactPoint>& b,
                                            const Body& body);

// The source corners whose axis rescue moves some crossing cutter triangle's contact with the
// rescue face's plane beyond the weld tolerance. Empty when the budget is tripped.
[[nodiscard]] near_band::VertexSet rejected_keys(std::span<const Triangle3> cutter,
                                                 std::span<const WeldProposal> proposals, const Extents& extents,
                                                 std::span<const selection::Face> faces);

}  // namespace transversal

}  // namespace korvo::geometry::kernel::plane_weld
