// The new surface of a prism cut: a wall per side face and a floor, ceiling or step per level,
// wherever the face runs through host material.
#pragma once

#include <span>
#include <vector>

#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/face.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::caps {

// The points of the rings meeting at `level` (ring level - 1, then ring level), then the crossings
// of their edges (not those at or next to a vertex of the first ring).
[[nodiscard]] std::vector<Point2> cap_plane_breakpoints(const frame::PrismFrame& f, std::size_t level);

// Appends the face's surface triangles to `caps`; false when its triangulation fails.
[[nodiscard]] bool build_face_cap(const frame::PrismFrame& f, const frame::Face& face,
                                  std::span<const face::Seam> seams,
                                  std::span<const std::vector<Point2>> breakpoints, const extension::HostView& host,
                                  std::vector<ptri::PTri>& caps);

}  // namespace korvo::geometry::router::voids::prism_cut::caps
