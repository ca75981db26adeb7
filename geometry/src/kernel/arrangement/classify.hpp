// The classification of an arrangement's pieces for difference, union and intersection: ray parity
// at each piece's centroid, with the surface tests for pieces lying on the other operand.
//
// Parity rays run from the test point along fixed directions with positive components and count
// proper crossings. A ray that only touches a triangle (through an edge or a corner, or ending or
// starting on it) cannot be counted either way, so the shot is repeated along the next direction;
// a point touched along all of them keeps the first direction's answer and is counted as
// unresolved, which makes the result not conforming.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kernel/arrangement/binary.hpp"
#include "kernel/arrangement/surface.hpp"
#include "kernel/broadphase/bvh.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace ray_parity {
// The parity directions: the first is the engine's ray direction; the rest are tried in order when
// a shot touches.
inline constexpr int kDirections = 8;
extern const std::array<Point3, kDirections> kDirs;

enum class Crossing : std::uint8_t { Miss, Hit, Touch };
// How the segment p-q meets the closed triangle t (adaptive orient3d; degenerate triangles miss).
[[nodiscard]] Crossing seg_tri(const Point3& p, const Point3& q, const Triangle3& t);
// A proper crossing: both ends strictly on opposite sides and the line strictly inside all edges.
[[nodiscard]] bool exact_seg_hits_tri(const Point3& p, const Point3& q, const Triangle3& t);

// The ray's end: p + reach d, pushed past the box when it would end inside it.
[[nodiscard]] Point3 ray_end(const Point3& p, double reach, const Point3& d, const broadphase::Box* box) noexcept;

struct Shot {
  bool inside = false;     // odd count
  bool unresolved = false;  // touched along every direction
};
// Parity of p against the triangles, shot along the directions in turn until one does not touch.
// `candidates(p, e, out)` appends the triangle indices the segment p-e may cross (ascending, no
// duplicates needed beyond what it gives).
template <class Candidates>
Shot shoot(const Point3& p, double reach, const broadphase::Box* box, std::span<const Triangle3> tris,
           Candidates&& candidates, std::vector<std::uint32_t>& scratch) {
  Shot first;
  for (int k = 0; k < kDirections; ++k) {
    const Point3 e = ray_end(p, reach, kDirs[k], box);
    scratch.clear();
    candidates(p, e, scratch);
    std::size_t hits = 0;
    bool touch = false;
    for (const std::uint32_t i : scratch) {
      const Crossing c = seg_tri(p, e, tris[i]);
      if (c == Crossing::Hit) ++hits;
      else if (c == Crossing::Touch) {
        touch = true;
        break;
      }
    }
    if (!touch) return {hits % 2 == 1, false};
    if (k == 0) first = {hits % 2 == 1, true};
  }
  return first;
}
}  // namespace ray_parity

namespace classify {

// Largest absolute finite coordinate over the soup, at least 1: the reach 2 M + 1.
[[nodiscard]] double ray_length(std::span<const Triangle3> soup) noexcept;
// The plain box of the corners, NaN ignored; inverted for an empty soup.
[[nodiscard]] broadphase::Box plain_box(std::span<const Triangle3> soup) noexcept;

// The other operand of a classification as closed components, each with its widened box, its ray
// length, and lazily its hierarchy and adjacency.
class BComponents {
 public:
  explicit BComponents(std::span<const Soup> components);
  BComponents(const BComponents&) = delete;
  BComponents& operator=(const BComponents&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return comps_.size(); }
  [[nodiscard]] std::span<const Triangle3> component(std::size_t k) const { return comps_[k]; }
  [[nodiscard]] const broadphase::Box& box(std::size_t k) const { return boxes_[k]; }
  [[nodiscard]] double reach(std::size_t k) const { return reach_[k]; }
  [[nodiscard]] double band() const noexcept { return band_; }
  [[nodiscard]] double max_reach() const noexcept { return max_reach_; }

  // Whether p lies inside some component (ray parity).
  [[nodiscard]] bool inside(const Point3& p);
  // Whether the piece's exact boundary centroid lies on some component's surface.
  [[nodiscard]] bool on_boundary(const Arrangement& arr, const VidTri& piece);
  // Every component strictly closed (true without components); computed once.
  [[nodiscard]] bool all_closed();
  // The components whose box holds p (widened by `extra`), ascending.
  void components_at(const Point3& p, double extra, std::vector<std::uint32_t>& out) const;
  // The triangles of component k whose box, widened by `extra`, holds p; ascending.
  void triangles_at(std::size_t k, const Point3& p, double extra, std::vector<std::uint32_t>& out);
  surface::AdjacencyCell& adjacency(std::size_t k) { return adjacency_[k]; }
  // Parity shots that touched along every direction.
  [[nodiscard]] std::uint64_t unresolved() const noexcept { return unresolved_; }

 private:
  struct Tree {
    broadphase::Bvh bvh;
    double bound = 0.0;
  };
  Tree& tree(std::size_t k);

  std::span<const Soup> comps_;
  std::vector<broadphase::Box> boxes_;
  std::vector<double> reach_;
  std::vector<std::unique_ptr<Tree>> trees_;
  std::vector<surface::AdjacencyCell> adjacency_;
  std::optional<bool> closed_;
  broadphase::Bvh component_boxes_;  // over the widened boxes, for many components
  double band_ = 0.0;
  double max_reach_ = 3.0;
  std::uint64_t unresolved_ = 0;
  std::vector<std::uint32_t> scratch_, scratch2_;
};

enum class Op : std::uint8_t { Difference = 0, Union = 1, Intersection = 2 };

struct PieceSelection {
  std::vector<VidTri> triangles;  // host pieces first, then cutter pieces
  bool changed = false;
  std::uint64_t unresolved = 0;   // parity shots left touching
};

// Which pieces bound the boolean's result, and how: host pieces against the cutters, cutter pieces
// against the host. A tripped budget gives an empty list with `changed` true.
[[nodiscard]] PieceSelection boolean_vids_components(Arrangement& arr, std::span<const Triangle3> host,
                                                     BComponents& cutters, Op op);

}  // namespace classify

}  // namespace korvo::geometry::kernel::arrangement
