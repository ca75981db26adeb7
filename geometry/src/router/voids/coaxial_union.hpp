// The coaxial union prepass of the exact tail. Cutters whose boxes (extended through the host)
// overlap are removed from the host in one boolean per group instead of one each: a group whose
// cutters share an axis is rebuilt as a stack of clean prisms (the footprints of the cutters that
// span a depth slab, snapped and united in 2D, extruded over the slab); any other group, or one
// whose prisms do not work out, is united in 3D and subtracted as one cutter. Every group cut must
// pass the admission before it replaces the host; what the prepass does not cut stays for the tail.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"

namespace korvo::geometry::program::openings {
class Execution;
}

namespace korvo::geometry::router::voids::coaxial_union {

using Contour = std::vector<Point2>;

// KORVO_VOID_UNION, read once: off only when exactly "0".
[[nodiscard]] bool enabled();

struct Frame {
  Vec3d u, v, n;
};
// A right-handed orthonormal frame with n along the axis; none for an axis no longer than 1e-12.
[[nodiscard]] std::optional<Frame> ortho_frame(const Vec3d& axis);

// The outline of a straight prism seen along its axis: the projections of its end faces (both
// ends, so every point is covered about twice), counter-clockwise triangles, and its depth range.
struct Footprint {
  std::vector<Contour> triangles;
  double depth_min = 0.0;
  double depth_max = 0.0;
};
// None when the mesh is not a straight prism along n: no depth, no face facing along the axis, or
// a volume more than 5 % away from depth x area.
[[nodiscard]] std::optional<Footprint> cutter_footprint(const Mesh& mesh, const Vec3d& u, const Vec3d& v, const Vec3d& n);

// A cutter taken into the prepass: its own mesh (not extended), its index in the tail's list, its
// unit axis, and its box extended through the host and grown by 0.001.
struct UnionCand {
  Mesh mesh;
  std::size_t cutter = 0;
  Vec3d axis{0, 0, 1};
  Vec3d box_min{0, 0, 0};
  Vec3d box_max{0, 0, 0};
};

namespace snap {
// Inserts into each contour's edges the points of the other contours (as they were on entry)
// that lie on them within tol, away from the edge's ends, in order along the edge.
void close_t_junctions(std::vector<Contour>& contours, double tol);
// Moves each point of contour i >= 1 onto the nearest vertex, else the nearest edge point, of the
// contours before it within tol (earlier moves included); contour 0 never moves.
void snap_vertices(std::vector<Contour>& contours, double tol);
}  // namespace snap

namespace union3d {
// The group's cutters, extended along their own axes, united exactly and subtracted from the host
// in one step; the host is replaced when the result passes the admission (no volume limit).
[[nodiscard]] bool subtract(Mesh& host, const std::vector<UnionCand>& cands, const std::vector<std::size_t>& members,
                            csg::ClippingProcessor& processor);
}  // namespace union3d

// A group rebuilt as prisms: the prisms in slab order, the number of depth breakpoints (2: one
// slab), the members (positions in the member list) whose footprint fills some slab, and the
// largest volume their cut may remove.
struct CoaxialPrisms {
  std::vector<Mesh> prisms;
  std::size_t breakpoints = 0;
  std::vector<std::size_t> used;
  double removal_bound = 0.0;
};
// None unless the members are parallel and straight prisms whose depths give 2 to 9 breakpoints
// at least 2^-16 apart, and every united outline extrudes to a closed prism.
[[nodiscard]] std::optional<CoaxialPrisms> build_coaxial_prisms(const Mesh& host, const std::vector<UnionCand>& cands,
                                                                const std::vector<std::size_t>& members);

// The groups of candidates whose boxes overlap (touching counts), transitively: each group's
// members increasing, the groups in the order of their first member.
[[nodiscard]] std::vector<std::vector<std::size_t>> group_candidates(const std::vector<UnionCand>& cands);

// The prepass at the given quality level (0 to 4): sets `consumed` for the cutters it removed and
// `host_changed` when it replaced the host; never clears either. Does nothing when `on` is false
// or there are fewer than two cutters.
void prepass(unsigned quality_level, Mesh& host, const std::vector<CutterKind>& cutters, std::vector<bool>& consumed,
             bool& host_changed, csg::ClippingProcessor& processor, bool on = enabled());

// The prepass at the execution's quality level.
void coaxial_union_prepass(const program::openings::Execution& execution, Mesh& host,
                           const std::vector<CutterKind>& cutters, std::vector<bool>& consumed, bool& host_changed,
                           csg::ClippingProcessor& processor);

}  // namespace korvo::geometry::router::voids::coaxial_union
