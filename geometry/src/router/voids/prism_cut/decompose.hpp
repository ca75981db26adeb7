// Re-triangulation of one host triangle that a prism's faces cut: its edges split at their
// crossings, its seams as constraints, triangulated in its own plane and sorted inside or outside
// the prism by centroid.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "router/voids/prism_cut/face.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::decompose {

// A seam of the triangle under work: the face it lies on and its two ends.
struct TriSeam {
  std::uint32_t face = 0;
  Vector3 a{};
  Vector3 b{};
};

// Where the pieces go.
struct Pieces {
  std::vector<ptri::PTri>& kept;
  std::vector<ptri::PTri>& removed;
  std::vector<std::vector<face::Seam>>& face_seams;  // one list per face
};

// Splits the triangle along its split points (per edge P0P1, P1P2, P2P0) and seams. A triangle too
// degenerate to have a plane goes to kept unchanged. False when the triangulation fails.
[[nodiscard]] bool decompose_tri(const ptri::PTri& t, std::span<const TriSeam> seams,
                                 const std::array<std::vector<Vector3>, 3>& splits, const frame::PrismFrame& f,
                                 std::span<const frame::Face> faces, Pieces out);

}  // namespace korvo::geometry::router::voids::prism_cut::decompose
