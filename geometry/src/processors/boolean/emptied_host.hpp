// Whether a plane cut removed the whole of its host.
#pragma once

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::processors {

// True when the host has vertices, the cut left nothing of it, and the plane coincides with a face
// of the host (`plane_is_coincident_with_host_face`). Nothing left: the result has no vertices,
// or every triangle of it lies within the plane clip's band while the host reaches off the plane
// (the flat leftover of a host face on the plane has no interior).
[[nodiscard]] bool cut_emptied_host(const Mesh& host, const Mesh& result, const Vec3d& point, const Vec3d& normal);

}  // namespace korvo::geometry::processors
