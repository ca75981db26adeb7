// Face coordinates, seams and the shared crossing points of host edges with prism faces.
#pragma once

#include <array>
#include <cstdint>

#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/keys.hpp"

namespace korvo::geometry::router::voids::prism_cut::face {

// A piece of a host triangle's cut line on one face, by both ends, in face and in model coordinates.
struct Seam {
  Point2 a2{};
  Point2 b2{};
  Vector3 a{};
  Vector3 b{};
};

// A cap face: (u . P, v . P). A side face (ring r, edge j from p to q): the distance along the
// edge from p and the depth w . P.
[[nodiscard]] Point2 face_coords(const frame::PrismFrame& f, const frame::Face& face, const Vector3& p) noexcept;

// (lower endpoint bits, upper endpoint bits, face index) to the crossing point.
using CrossingKey = std::array<std::uint64_t, 7>;
using CrossingCache = WordsMap<7, Vector3>;

// The crossing of segment ab with the plane n . X = d, computed once per (edge, face) from the
// endpoints in a canonical order, so both triangles of an edge receive the identical point.
[[nodiscard]] Vector3 cached_crossing(CrossingCache& cache, std::uint16_t face_index, const Vector3& n,
                                      const Vector3& a, const Vector3& b, double d);

}  // namespace korvo::geometry::router::voids::prism_cut::face
