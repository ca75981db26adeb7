// How one opening becomes cutters. The opening's boxes and depth directions come from its items
// placed one by one into the host's frame (the opening probe's bounds); its item meshes placed the
// same way pair with them when there are as many.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"

namespace korvo::geometry::program::openings::classify {

using router::voids::CutterKind;
using router::voids::OpeningBounds;

// The box of the mesh's 32-bit positions (NaN ignored) widened and shifted by its origin; the point
// at the origin for a mesh without positions.
[[nodiscard]] OpeningBounds mesh_box(const Mesh& mesh);

// True when an opening of that many triangles, with those item boxes, is cut by its meshes as they
// are: more than 100 triangles and its boxes in one group.
[[nodiscard]] bool cut_by_meshes(std::uint64_t triangles, const std::vector<OpeningBounds>& bounds);

// Whether the decision needs the placed item meshes.
[[nodiscard]] bool needs_placed(std::uint64_t triangles, const std::vector<OpeningBounds>& bounds);

// The cutters of one opening, tagged with its id:
//   cut by meshes: one mesh cutter per mesh, its own box and the first item depth there is;
//   no boxes: one axis box per mesh, without depth;
//   as many placed meshes as boxes: each pair decided by `paired_cutter`;
//   otherwise: each box an axis box.
[[nodiscard]] std::vector<CutterKind> cutters(std::vector<Mesh> meshes, std::vector<OpeningBounds> bounds,
                                              std::optional<std::vector<Mesh>> placed, std::uint32_t opening);

// A box mesh that keeps to the model axes is cut as the record's box; a box in a frame of its own,
// or one whose depth runs diagonally, as that box; anything else as its mesh.
[[nodiscard]] CutterKind paired_cutter(const OpeningBounds& record, Mesh mesh, std::uint32_t opening);

}  // namespace korvo::geometry::program::openings::classify
