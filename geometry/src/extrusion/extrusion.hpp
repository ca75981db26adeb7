// The extrusion core: planar profile regions become closed prisms along +Z in the profile's own
// frame (bottom cap at z = 0, top cap at z = depth, walls along every ring), then carried into
// place by an optional matrix. Caps and walls share no vertex: every wall quad has four vertices
// of its own, flat-shaded unless the ring is nearly a circle.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"
#include "profiles/profile_cap.hpp"

namespace korvo::geometry {

namespace extrusion_generic {

// The kind of a ring handed to the wall builders: walls face out of an outer ring and into a hole.
enum class Ring { Outer, Hole };

// Appends one cap: every triangulation point at height z with the given normal; triangles as
// given, or reversed when z is exactly 0 (the bottom cap).
void create_cap_mesh(const TriangulationOf& triangulation, Vector3 normal, Mesh& mesh, double z);

// Appends the walls of one ring from z0 to z1, facing away from the material whatever the ring's
// winding. Zero-length edges get no quad. Rings of at least 20 points that are nearly circles
// (radius deviation below 15% of the mean) get smooth radial normals.
void create_side_walls(std::span<const Point2> ring, Ring kind, Mesh& mesh, double z0, double z1);

// Transforms a mesh in place: positions in double precision with the homogeneous divide (skipped
// when w is 0), normals by the inverse transpose, renormalised. The origin is not touched.
void apply_transform_generic(Mesh& mesh, const Matrix4& m);

}  // namespace extrusion_generic

namespace extrusion {

// The prism of one region. Fails with "Depth must be positive" (invalid extrusion) for a depth
// that is not a positive finite number, and with the cap's error. Regions whose outer ring has an
// aspect ratio over 10000 (both sides at least 0.001) get walls only.
[[nodiscard]] std::expected<Mesh, Error> extrude_profile(const Profile2D& profile, double depth,
                                                         const std::optional<Matrix4>& transform);

// The prism of every region in order, merged into one mesh; the first error ends the call.
[[nodiscard]] std::expected<Mesh, Error> extrude_regions(std::span<const Profile2D> regions,
                                                         const std::optional<Matrix4>& transform, double depth);

// A prism whose caps come from a constrained triangulation (ear clipping behind it), oriented
// outward; no aspect-ratio rule. For the opening cutter.
[[nodiscard]] std::expected<Mesh, Error> extrude_profile_watertight(const Profile2D& profile, double depth,
                                                                    const std::optional<Matrix4>& transform);

// A lofted solid joining the bottom profile at z = 0 to the top profile at z = depth; rings of
// unequal length are resampled to the longer one; holes are paired by position.
[[nodiscard]] std::expected<Mesh, Error> extrude_profile_lofted(const Profile2D& bottom, const Profile2D& top,
                                                                double depth, const std::optional<Matrix4>& transform);

// n points spaced evenly along the closed ring by arc length, starting at its first point; the
// ring unchanged when its length is not positive; empty for an empty ring or n = 0.
[[nodiscard]] std::vector<Point2> resample_loop(std::span<const Point2> ring, std::size_t n);

// Both rings at the length of the longer one (the shorter resampled), in their order.
[[nodiscard]] std::pair<std::vector<Point2>, std::vector<Point2>> match_loop_lengths(std::span<const Point2> a,
                                                                                     std::span<const Point2> b);

// Appends flat-shaded quads between two rings of equal length at z = 0 and z = depth.
void create_lofted_side_walls(std::span<const Point2> bottom, std::span<const Point2> top, extrusion_generic::Ring kind,
                              Mesh& mesh, double depth);

// The same as extrusion_generic::apply_transform_generic.
void apply_transform(Mesh& mesh, const Matrix4& m);

}  // namespace extrusion
}  // namespace korvo::geometry
