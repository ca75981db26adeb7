// Recognisers for arrangement pieces that lie on the other operand's surface, which ray parity
// cannot decide: the exact boundary centroid of a piece tested against a soup's triangles, the
// double-precision search for a triangle under a piece's centroid with its normal, and the
// finite-patch test (the piece lies, within scale-relative bands and exact in-triangle tests, on
// one triangle or on the strictly convex quadrilateral of a triangle and its edge neighbour).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kernel/arrangement/binary.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/interval.hpp"
#include "kernel/rational.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace coincident {
// Whether two normals are within 45 degrees of parallel or antiparallel: 2 (a.b)^2 >= |a|^2 |b|^2
// after each is scaled by a power of two; any NaN gives false, two zero normals true.
[[nodiscard]] bool coincident_planes(const Point3& a, const Point3& b) noexcept;
}  // namespace coincident

namespace surface {

using Scale = std::array<double, 3>;

// The dominant axis of a normal (x on ties over y, y over z).
[[nodiscard]] std::uint8_t dominant_axis(const Point3& v) noexcept;
// (t1 - t0) x (t2 - t0).
[[nodiscard]] Point3 tri_normal(const Triangle3& t) noexcept;
[[nodiscard]] double dot3(const Point3& a, const Point3& b) noexcept;

// The exact centroid of a piece: homogeneous interval numerators and denominator for the cheap
// rejections, the rational centroid on first need.
class BoundaryCentroid {
 public:
  // None when the budget is closed.
  [[nodiscard]] static std::optional<BoundaryCentroid> make(const Arrangement& arr, const VidTri& piece);
  // The same over an interner's tables.
  [[nodiscard]] static std::optional<BoundaryCentroid> make(std::span<const ImplicitPoint> points,
                                                            std::span<const interval::IntervalLambda> intervals,
                                                            const VidTri& piece);
  // Whether the centroid lies exactly on a triangle of the soup (closed triangle, exact plane).
  [[nodiscard]] bool on_surface(std::span<const Triangle3> soup);
  // The same over the listed triangles of the soup, in the list's order.
  [[nodiscard]] bool on_surface(std::span<const Triangle3> soup, std::span<const std::uint32_t> which);
  // The first listed triangle that holds the centroid.
  [[nodiscard]] std::optional<std::uint32_t> triangle_under(std::span<const Triangle3> soup,
                                                            std::span<const std::uint32_t> which);

 private:
  bool on_triangle(const Triangle3& t);
  bool valid_ = false;
  std::array<interval::RnInterval, 3> num_{};
  interval::RnInterval den_{};
  std::array<ImplicitPoint, 3> points_{};
  std::optional<std::optional<rational::Triple>> exact_;
};

// Neighbours across edges 0-1, 1-2 and 2-0 of every triangle of a soup: the one other triangle
// sharing that edge (by exact corner coordinates, -0 as +0), when exactly two use it.
struct AdjacentFaces {
  std::vector<std::array<std::uint32_t, 3>> neighbour;  // broadphase::kNone when none
  [[nodiscard]] static AdjacentFaces build(std::span<const Triangle3> soup);
};
// A lazily built adjacency table.
using AdjacencyCell = std::unique_ptr<AdjacentFaces>;

// The piece under test.
struct Piece {
  Triangle3 tri;                       // its double corners
  std::array<ImplicitPoint, 3> verts;  // its exact vertices
  Point3 m;                            // centroid
  Point3 n;                            // unnormalised normal
};

[[nodiscard]] bool passes_45(const Point3& a, const Point3& b) noexcept;
// Whether p lies in the plane band of t with scale e.
[[nodiscard]] bool in_plane_band(const Triangle3& t, const Point3& p, const Scale& e) noexcept;
// The closed in-triangle test of an exact point against t in the projection dropping axis a.
[[nodiscard]] bool in_triangle_exact(const ImplicitPoint& q, const Triangle3& t, std::uint8_t a);

// t's normal when q lies exactly on the closed triangle t.
[[nodiscard]] std::optional<Point3> on_surface_tri(const Point3& q, const Triangle3& t);
// The first triangle (of `which`, in order) that holds m with a normal within 45 degrees of n.
[[nodiscard]] std::optional<Point3> on_surface_normal(const Point3& m, const Point3& n, std::span<const Triangle3> soup,
                                                      std::span<const std::uint32_t> which);
[[nodiscard]] std::optional<Point3> near_plane_normal(const Triangle3& t, const Point3& p, const Scale& e) noexcept;
[[nodiscard]] bool whole_cell_band(const Triangle3& piece, const Point3& p0, const Point3& v, const Scale& e) noexcept;
[[nodiscard]] bool local_band_or_parallel(const Piece& piece, const Triangle3& t, const Point3& v);
[[nodiscard]] bool pair_contains(const Piece& piece, const Triangle3& t, const Triangle3& x, int i, std::uint8_t u);
// Whether the piece lies on soup[j] alone, or on soup[j] and its neighbour across an edge as one
// strictly convex planar quadrilateral; the normal of soup[j] when it does.
[[nodiscard]] std::optional<Point3> near_shared_patch(const Piece& piece, std::span<const Triangle3> soup,
                                                      std::size_t j, const Scale& e, AdjacencyCell& adjacency);

// What surface_normal_near_a found.
enum class NearSurface : std::uint8_t { SomeNotOpposed = 0, AllOpposed = 1, None = 2 };
struct NearAnswer {
  NearSurface state = NearSurface::None;
  Point3 normal{};
};
// The host triangles near the piece's centroid (through the host tree) that hold it, directly or as
// a shared patch, with a normal within 45 degrees of the piece's.
[[nodiscard]] NearAnswer surface_normal_near_a(const Piece& piece, std::span<const Triangle3> host,
                                               const broadphase::Bvh& tree, const Scale& scale,
                                               std::vector<std::uint32_t>& candidates, AdjacencyCell& adjacency);
// Whether one of the listed triangles holds the piece with a normal not facing away from it.
[[nodiscard]] bool has_nonopposed_surface(const Piece& piece, std::span<const Triangle3> soup,
                                          std::span<const std::uint32_t> which, const Scale& scale,
                                          AdjacencyCell& adjacency);
// The per-axis maximum of the scale and |m|.
[[nodiscard]] Scale widened_scale(const Scale& scale, const Point3& m) noexcept;

}  // namespace surface

}  // namespace korvo::geometry::kernel::arrangement
