// The record of one cut triangle's retriangulation and the two vertex predicates through which
// every decision of the retriangulation is made, in the triangle's own 2D projection.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <vector>

#include "kernel/implicit_point.hpp"
#include "kernel/interner.hpp"
#include "kernel/retriangulate/mesh_index.hpp"
#include "kernel/sign.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::retriangulate {

// One constraint segment, two exact endpoints in order.
struct Constraint {
  ImplicitPoint a;
  ImplicitPoint b;
};

using Approx = std::optional<std::array<double, 2>>;

struct Mesh2d {
  // Triangles of three vertex ids, every one with orientation `sign` in the projection. While the
  // mesh has an index, replaced triangles stay behind as gaps marked in `gone` (see replace_tris)
  // until `compact`; triangulate hands out meshes without gaps.
  std::vector<VidTri> tris;
  // Empty, or one flag per entry of `tris`: set for a replaced triangle still held as a gap.
  std::vector<std::uint8_t> gone;
  std::size_t gone_count = 0;
  // Triangle entries written by replace_tris and by closing gaps: a work figure.
  std::uint64_t moved = 0;
  // Constraint pieces the final audit found absent.
  std::uint64_t missing = 0;
  // Constraint enforcement did not finish cleanly.
  bool incomplete = false;
  // The triangles tile the input triangle: none overlaps another, every edge inside is shared by
  // exactly two of them, and every corner is a vertex of each triangle it touches. True from the
  // start of triangulate for as long as every change is known to keep it (point insertions do;
  // channel rebuilds are checked); point insertion then finds its triangles by walking.
  bool tiles = false;
  std::uint8_t axis = 2;
  Sign sign = Sign::Positive;
  // How many triangles use each vertex, kept up to date by replace_tris once built (the vertex set
  // is asked for once per constraint; rebuilding it each time would be quadratic).
  // A vertex whose count falls to zero keeps its entry: channel rebuilds take vertices out and put
  // them back by the thousand, and erasing and re-adding the entries cost an allocation each.
  // `used_vertices` counts the entries above zero.
  std::unordered_map<std::uint32_t, std::uint32_t> uses;
  std::size_t used_vertices = 0;
  bool uses_valid = false;
  // Per triangle, the box of its corners' approximate positions once computed (entries name their
  // triangle, so a stale entry is never used).
  struct TriBox {
    VidTri tri{};
    std::uint8_t state = 0;  // 0 not computed, 1 some corner has no position, 2 box
    double min[2]{};
    double max[2]{};
  };
  std::vector<TriBox> tri_boxes;
  // Elements scanned by the linear searches of this retriangulation and not yet charged.
  std::uint64_t scanned = 0;
  // Candidate lists for the searches once the mesh is large (detail::index_of).
  detail::IndexHolder index;
};

// Counts n scanned elements; every 256 cost one incidence unit, so that a triangle crafted with
// a huge number of constraints trips the operation's incidence limit instead of running for hours.
void charge_scan(Mesh2d& mesh, std::uint64_t n);

// The box of triangle m from the approximate positions, computed once per triangle; none when a
// corner has no position.
[[nodiscard]] const Mesh2d::TriBox& tri_box(Mesh2d& mesh, const interner::Interner& in, std::size_t m);

// Replaces the triangles at the ascending indices `drop` by `add`, appended after the kept ones in
// their order. With an index, the dropped triangles become gaps, closed in one pass once they
// outnumber the live ones: moving the whole tail down on every replacement made a triangle with
// thousands of constraints cost their square.
void replace_tris(Mesh2d& mesh, const std::vector<std::size_t>& drop, const std::vector<VidTri>& add);
// True when entry m of `tris` is a gap.
[[nodiscard]] inline bool is_gone(const Mesh2d& mesh, std::size_t m) { return mesh.gone_count != 0 && mesh.gone[m]; }
// How many triangles the mesh has (gaps not counted).
[[nodiscard]] inline std::size_t live_count(const Mesh2d& mesh) { return mesh.tris.size() - mesh.gone_count; }
// Closes the gaps (kept triangles keep their order).
void compact(Mesh2d& mesh);
// The distinct vertex ids of the triangles, in no particular order.
[[nodiscard]] std::vector<std::uint32_t> vertex_set(Mesh2d& mesh);
// The same into `out` (cleared first).
void vertex_set_into(Mesh2d& mesh, std::vector<std::uint32_t>& out);

// The sign of the projected triangle (a, b, c); explicit triples go straight to the adaptive
// predicate, others to the cached interval and fixed-point lambdas first, then the full ladder.
[[nodiscard]] Sign orient2d_v(const interner::Interner& in, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                              std::uint8_t axis);
// The exact lexicographic order of two vertices (a before b: negative).
[[nodiscard]] inline Sign cmp_lex_v(const interner::Interner& in, std::uint32_t a, std::uint32_t b) {
  return in.cmp(a, b);
}

// The sign of orient2d(p, q, w) from approximate projected positions, when their error cannot
// change it; undecided otherwise. Each true coordinate lies within |x| * 1e-9 + 1e-6 of its
// approximation (the tolerance every box prefilter of the retriangulation relies on; the
// approximations themselves are within a few units in the last place), and the bound covers that
// error and the rounding here, so a sign it gives is the exact sign of the true points.
[[nodiscard]] Sign approx_side(const std::array<double, 2>& p, const std::array<double, 2>& q,
                               const std::array<double, 2>& w) noexcept;
// A point's f64 coordinates from its fixed-point lambda, else none.
[[nodiscard]] std::optional<Point3> approx_point(const ImplicitPoint& p);
// The vertex's projected approximate position (the interner's f64 position in the mesh's
// projection), none when it has none; read only by prefilters.
[[nodiscard]] Approx cached_projection(const Mesh2d& mesh, const interner::Interner& in, std::uint32_t v);

// True when some triangle has both x and y among its corners.
[[nodiscard]] bool has_edge(const std::vector<VidTri>& tris, std::uint32_t x, std::uint32_t y);
// The same for the mesh's triangles, through its index when it has one.
[[nodiscard]] bool has_edge(const Mesh2d& mesh, std::uint32_t x, std::uint32_t y);
// How many distinct vertices the triangles use.
[[nodiscard]] std::size_t vertex_count(Mesh2d& mesh);

}  // namespace korvo::geometry::kernel::retriangulate
