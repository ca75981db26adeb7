// Output hygiene of opening cuts: slivers dropped from a strategy's result unless it is strictly
// closed (a closed solid keeps even its needles).
#pragma once

#include <cstdint>
#include <optional>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::hygiene {

void clean_void_output(Mesh& mesh);

}  // namespace korvo::geometry::router::voids::hygiene

namespace korvo::geometry::router::voids::hygiene {

// One probe part of an opening with its slivers dropped: cleanup mode 0 drops them and splits the
// neighbours, 1 only drops them, 2 drops only exactly collinear ones. None when the mesh has no
// positions or loses every triangle.
[[nodiscard]] std::optional<Mesh> clean_opening_item(Mesh mesh, std::uint8_t cleanup);

}  // namespace korvo::geometry::router::voids::hygiene
