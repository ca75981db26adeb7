// Output hygiene of opening cuts: slivers dropped from a strategy's result unless it is strictly
// closed (a closed solid keeps even its needles).
#pragma once

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::hygiene {

void clean_void_output(Mesh& mesh);

}  // namespace korvo::geometry::router::voids::hygiene
