// Splitting the host triangles that many prisms reach, before any prism is cut. A cut
// re-triangulates every host triangle it touches as a whole, so the kept pieces of a large triangle
// run from its corners to the opening, across the rest of the face; each later prism on that face
// then meets those long pieces, cuts them again into longer and thinner ones, and fragments its own
// walls along all of them. Work and triangles then grow with the square of the openings on a face.
// Splitting each crowded triangle until a few prisms at most can reach it bounds what any cut can
// touch, so every cut costs about the same however many openings share the face.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "router/voids/prism_cut/box_tree.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::crowd_refine {

// A triangle whose box meets more prism boxes than this is split.
inline constexpr std::size_t kCrowd = 4;

// The triangles with every crowded one replaced, in place, by its pieces: longest-edge bisection,
// carried to the triangle across each split edge so that both sides of every edge keep the same
// vertices (no T-junction appears). A triangle is not split below half the smallest extent of the
// boxes that reach it, nor across an edge that more than two triangles share, and the whole
// refinement stops at a budget proportional to the host and the prisms. With `crowd` boxes or
// fewer nothing can be crowded and the triangles come back unchanged.
[[nodiscard]] std::vector<ptri::PTri> refine_crowded(std::vector<ptri::PTri> tris,
                                                     std::span<const BoxTree<3>::Box> reach,
                                                     std::size_t crowd = kCrowd);

}  // namespace korvo::geometry::router::voids::prism_cut::crowd_refine
