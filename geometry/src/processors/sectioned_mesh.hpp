// The mesher of horizontal sectioned solids: caps triangulated in the profile plane and placed in
// 3D, flat-shaded walls between neighbouring stations, all facing out of the solid whichever way
// the section frames turn.
#pragma once

#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "processors/sectioned_plan.hpp"

namespace korvo::geometry::processors::sectioned_mesh {

// Appends the caps of every profile: its placed points with the cap normal, triangles turned
// counter-clockwise (or clockwise) in the profile plane.
[[nodiscard]] Result<void> emit_caps(Mesh& mesh, const CrossSection& section, const PlacedSection& placed,
                                     Vector3 normal, bool counter_clockwise);

// Appends a quad of four vertices for every ring edge between two stations of one topology.
void emit_side_walls(Mesh& mesh, const CrossSection& later, const PlacedSection& earlier_placed,
                     const PlacedSection& later_placed, bool mirrored);

}  // namespace korvo::geometry::processors::sectioned_mesh
