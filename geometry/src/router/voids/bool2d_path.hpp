// The 2D path: a host that is one straight extrusion of a planar profile, pierced by openings that
// run straight through it along the same axis, is cut by subtracting the openings' footprints from
// its profile and extruding the result again. These are the path's pieces: the prepared host, the
// footprints, and the proof that the host mesh really is the extrusion.
#pragma once

#include <optional>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"
#include "router/voids/probe/extruded.hpp"

namespace korvo::geometry::router::voids::bool2d_path {

[[nodiscard]] bool enabled();  // KORVO_VOID_2D

struct PlanarHost {
  probe::ExtrudedSolidInfo description;
  Matrix4 inverse;
  Vec3d direction{0.0, 0.0, 1.0};  // unit, in the current frame
  double lower = 0.0, upper = 0.0;  // along the extrusion, profile coordinates
  double tolerance = 0.0;

  // None when the placement is singular or the extrusion axis degenerate.
  [[nodiscard]] static std::optional<PlanarHost> prepare(probe::ExtrudedSolidInfo description);
};

// M with its rotation and translation in metres less the offset: profile coordinates into host
// mesh coordinates.
[[nodiscard]] Matrix4 scale_placement(const Matrix4& m, double unit_scale, const Vec3d& offset);

// True when the host mesh's box and volume match the extruded solid's (2 % + 0.005 and 3 %).
[[nodiscard]] bool reconcile_solid(const Mesh& host, const Mesh& solid);

namespace footprint {

// The opening's outline in the host's profile plane when it runs straight through the whole host.
[[nodiscard]] std::optional<std::vector<Point2>> opening_solid_footprint(const probe::ExtrudedSolidInfo& opening,
                                                                         const Matrix4& host_inverse,
                                                                         const Vec3d& host_axis, double lower,
                                                                         double upper, double margin);
// Every point inside the host profile's outer ring and outside its holes (crossing number).
[[nodiscard]] bool footprint_interior(const std::vector<Point2>& points, const Profile2D& host);

}  // namespace footprint
}  // namespace korvo::geometry::router::voids::bool2d_path
