// Closing the open seams of a cut mesh: triangles along an open seam edge are split at the seam
// vertices lying on that edge, and the result is kept only when strictly closed with its volume.
#pragma once

#include <optional>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::prism_cut::tjunction_close {

// The seam-closed mesh, or nothing when nothing was open, nothing changed, a triangle would need
// splitting on two edges, or the result is not strictly paired or changes the volume.
[[nodiscard]] std::optional<Mesh> close_seams(const Mesh& mesh, const Mesh& host);

}  // namespace korvo::geometry::router::voids::prism_cut::tjunction_close
