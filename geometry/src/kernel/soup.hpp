// Triangle soups, the exchange form of the exact kernel: triangles of three corners of three
// doubles, nothing shared between triangles; corner order gives the orientation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvo::geometry::kernel {

using Point3 = std::array<double, 3>;
using Triangle3 = std::array<Point3, 3>;
using Soup = std::vector<Triangle3>;
// Three vertex ids of one arrangement's interner.
using VidTri = std::array<std::uint32_t, 3>;

}  // namespace korvo::geometry::kernel
