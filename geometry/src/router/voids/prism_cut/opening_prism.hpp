// One opening (box or mesh) to the straight prism it is, in the host's local coordinates.
#pragma once

#include <optional>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/frame.hpp"

namespace korvo::geometry::router::voids::prism_cut::opening_prism {

// The opening's prism relative to the host's origin, or absent when it is not one (a box too thin
// or not finite, a cutter that cannot be made a closed manifold, a soup that is not a prism).
[[nodiscard]] std::optional<frame::PrismFrame> prepare_prism(const CutterKind& opening, const Mesh& host);

}  // namespace korvo::geometry::router::voids::prism_cut::opening_prism
