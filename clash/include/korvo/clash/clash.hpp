// The clash engine: element meshes in double precision with a bounding-volume tree over their
// triangles, oriented boxes and certified penetration depths, the narrow phase that classifies two
// elements as a hard clash, a clearance clash or a touch, and sessions that run clash rules between
// two groups of prepared elements.
//
// Everything is deterministic: the same input gives the same trees, the same query order and the
// same records, whatever the number of threads a rule runs on.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvo::clash {

using Vec3 = std::array<double, 3>;

// A closed axis-aligned box. Boxes that only touch overlap; a NaN coordinate overlaps nothing.
struct Aabb {
  Vec3 min{0.0, 0.0, 0.0};
  Vec3 max{0.0, 0.0, 0.0};

  // The box that contains nothing (min +inf, max -inf): the start of a union.
  [[nodiscard]] static Aabb empty() noexcept {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Aabb{{inf, inf, inf}, {-inf, -inf, -inf}};
  }
  [[nodiscard]] bool overlaps(const Aabb& other) const noexcept {
    return min[0] <= other.max[0] && other.min[0] <= max[0] && min[1] <= other.max[1] && other.min[1] <= max[1] &&
           min[2] <= other.max[2] && other.min[2] <= max[2];
  }
  // Kept here, inline and unrolled: the pair walks call these once or more per visited triangle,
  // and as a loop the bounds went through memory on every point of a union.
  void expand(const Vec3& p) noexcept {
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      min[i] = std::min(min[i], p[i]);
      max[i] = std::max(max[i], p[i]);
    }
  }
  void expand(const Aabb& b) noexcept {
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      min[i] = std::min(min[i], b.min[i]);
      max[i] = std::max(max[i], b.max[i]);
    }
  }
  // The box grown by d on all six sides.
  [[nodiscard]] Aabb inflated(double d) const noexcept {
    return Aabb{{min[0] - d, min[1] - d, min[2] - d}, {max[0] + d, max[1] + d, max[2] + d}};
  }

  friend bool operator==(const Aabb&, const Aabb&) = default;
};

// The work of one pair test: triangles visited by tree queries, ray casts and closest-point
// searches. Past kLimit the pair stops and is decided from what it has seen.
struct Work {
  static constexpr std::uint64_t kLimit = std::uint64_t{1} << 26;
  std::uint64_t visited = 0;
  std::uint64_t triangle_tests = 0;
  [[nodiscard]] bool exceeded() const noexcept { return visited > kLimit; }
};

// A box in 32-bit floats. Element coordinates come from 32-bit floats, so the boxes of their
// triangles are exact in this form at half the memory of an Aabb.
struct FloatBox {
  std::array<float, 3> min{};
  std::array<float, 3> max{};
  [[nodiscard]] Aabb widen() const noexcept {
    return Aabb{{min[0], min[1], min[2]}, {max[0], max[1], max[2]}};
  }
};

// The greatest 32-bit float at or below x and the least at or above it (NaN stays NaN). A float f
// lies at or below x exactly when it lies at or below float_at_most(x), and likewise above.
[[nodiscard]] inline float float_at_most(double x) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  if (x > kMax) return x == std::numeric_limits<double>::infinity() ? kInfF : std::numeric_limits<float>::max();
  if (x < -kMax) return -kInfF;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -kInfF);
  return f;
}
[[nodiscard]] inline float float_at_least(double x) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  if (x > kMax) return kInfF;
  if (x < -kMax) return x == -std::numeric_limits<double>::infinity() ? -kInfF : -std::numeric_limits<float>::max();
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, kInfF);
  return f;
}

// A query box for boxes held in 32-bit floats: such a box overlaps the query exactly when it
// overlaps these bounds, compared in floats without widening every box first.
struct FloatQuery {
  std::array<float, 3> min{};
  std::array<float, 3> max{};
  [[nodiscard]] static FloatQuery of(const Aabb& q) noexcept {
    FloatQuery f;
    for (int i = 0; i < 3; ++i) {
      f.min[i] = float_at_least(q.min[i]);
      f.max[i] = float_at_most(q.max[i]);
    }
    return f;
  }
  [[nodiscard]] bool overlaps(const FloatBox& b) const noexcept {
    return b.min[0] <= max[0] && min[0] <= b.max[0] && b.min[1] <= max[1] && min[1] <= b.max[1] &&
           b.min[2] <= max[2] && min[2] <= b.max[2];
  }
};

// A binary tree over a list of boxes, balanced by count, one box per leaf. The nodes live in one
// flat array; a child reference is either an inner node's index or, with the top bit set, a leaf's
// box position, or, with the next bit set, a subtree of two leaves (a pair): their two positions,
// 15 bits each. Pairs are some 40% of a tree's subtrees and are kept in their reference alone,
// without a node or a box of their own (in trees of at most kPairMax boxes, which are nearly all).
// A pair's box is that of its leaves, worked out when asked (pair_box); a walk that only looks for
// leaves may as well test the two leaves themselves, since a box that holds a leaf's box passes
// every monotone test the leaf passes.
//
// Memory is most of a session's, and on first use also most of the time of building the trees
// (every new page is a fault), so the boxes are kept small: an inner node's box is the union of the
// boxes below rounded outwards to 32-bit floats, and the leaves' boxes are kept in 32-bit floats
// when every one of them is exact there (else in 64-bit). Queries and ray casts report exactly the
// same leaves either way: a leaf is reported on its own exact box, and a box that holds it is met
// whenever it is (the tests are monotone), so a larger inner box only lets the walk look at more.
class Bvh {
 public:
  static constexpr std::uint32_t kLeafBit = 0x80000000u;
  static constexpr std::uint32_t kPairBit = 0x40000000u;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // The most boxes a tree keeps its pairs in references for: both positions fit in 15 bits.
  static constexpr std::uint32_t kPairMax = 0x8000u;
  static constexpr std::uint32_t kPairPositionMask = 0x7FFFu;

  struct Node {
    FloatBox box;  // holds the union of every box below
    std::uint32_t left = kNone;
    std::uint32_t right = kNone;
  };

  Bvh() = default;
  // Boxes and ids in input order. With `identity_ids` the id of each box is its position and no
  // id array is kept.
  [[nodiscard]] static Bvh build(std::vector<Aabb> aabbs, std::vector<std::uint32_t> ids);
  [[nodiscard]] static Bvh build_identity(std::vector<Aabb> aabbs);
  // The same over boxes the caller keeps (copied as they are stored).
  [[nodiscard]] static Bvh build_identity_copy(std::span<const Aabb> aabbs);
  [[nodiscard]] static Bvh build(std::span<const std::pair<std::uint32_t, Aabb>> pairs);

  [[nodiscard]] bool has_root() const noexcept { return root_ != kNone; }
  [[nodiscard]] std::uint32_t root() const noexcept { return root_; }
  [[nodiscard]] const std::vector<Node>& nodes() const noexcept { return nodes_; }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  // The box at a position, exactly as given.
  [[nodiscard]] Aabb leaf_box(std::uint32_t position) const noexcept {
    return float_leaves_.empty() ? aabbs_[position] : float_leaves_[position].widen();
  }
  // The leaves' boxes when every one is held in 32-bit floats, else null.
  [[nodiscard]] const FloatBox* float_leaves() const noexcept {
    return float_leaves_.empty() ? nullptr : float_leaves_.data();
  }
  // The exact union of all boxes (the empty box without any).
  [[nodiscard]] const Aabb& root_box() const noexcept { return root_box_; }
  [[nodiscard]] std::uint32_t id_at(std::uint32_t position) const noexcept {
    return ids_.empty() ? position : ids_[position];
  }
  // The place of a position's leaf in tree order (depth first, left before right), from 0.
  [[nodiscard]] std::uint32_t rank_of(std::uint32_t position) const noexcept {
    return short_ranks_.empty() ? ranks_[position] : short_ranks_[position];
  }
  // Whether a reference that is not a leaf is a pair (else an index into nodes()).
  [[nodiscard]] static bool is_pair(std::uint32_t ref) noexcept { return (ref & (kLeafBit | kPairBit)) == kPairBit; }
  // A pair's leaves as leaf references, the left one first.
  [[nodiscard]] static std::uint32_t pair_left(std::uint32_t ref) noexcept {
    return kLeafBit | ((ref >> 15) & kPairPositionMask);
  }
  [[nodiscard]] static std::uint32_t pair_right(std::uint32_t ref) noexcept {
    return kLeafBit | (ref & kPairPositionMask);
  }
  // The children of a reference that is not a leaf.
  [[gnu::always_inline]] [[nodiscard]] std::uint32_t left_of(std::uint32_t ref) const noexcept {
    return is_pair(ref) ? pair_left(ref) : nodes_[ref].left;
  }
  [[gnu::always_inline]] [[nodiscard]] std::uint32_t right_of(std::uint32_t ref) const noexcept {
    return is_pair(ref) ? pair_right(ref) : nodes_[ref].right;
  }
  // A pair's box as a node over its two leaves would hold it: their union rounded outwards to
  // floats (an infinity on the inner side of a bound taken to the largest float). These are kept
  // inline: the walks over both trees and the nearest-point searches ask for boxes at every step.
  [[gnu::always_inline]] [[nodiscard]] FloatBox pair_box(std::uint32_t ref) const noexcept {
    const std::uint32_t a = (ref >> 15) & kPairPositionMask;
    const std::uint32_t b = ref & kPairPositionMask;
    if (float_leaves_.empty()) return rounded_union(aabbs_[a], aabbs_[b]);
    const FloatBox& x = float_leaves_[a];
    const FloatBox& y = float_leaves_[b];
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInfF = std::numeric_limits<float>::infinity();
    FloatBox u;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      const float lo = std::min(x.min[i], y.min[i]);
      const float hi = std::max(x.max[i], y.max[i]);
      u.min[i] = lo == kInfF ? kMax : lo;
      u.max[i] = hi == -kInfF ? -kMax : hi;
    }
    return u;
  }
  // The box of a reference that is not a leaf, in floats.
  [[gnu::always_inline]] [[nodiscard]] FloatBox inner_box(std::uint32_t ref) const noexcept {
    return is_pair(ref) ? pair_box(ref) : nodes_[ref].box;
  }
  // A leaf's exact box, or an inner node's or pair's box (which may be larger than the union below
  // it).
  [[gnu::always_inline]] [[nodiscard]] Aabb ref_box(std::uint32_t ref) const noexcept {
    return (ref & kLeafBit) != 0 ? leaf_box(ref & ~kLeafBit) : inner_box(ref).widen();
  }

  // Appends the id of every box overlapping q, depth first, left before right.
  void query(const Aabb& q, std::vector<std::uint32_t>& out, Work* work = nullptr) const;
  // Appends the id of every box that the ray o + t d (t >= 0) meets.
  void raycast(const Vec3& o, const Vec3& d, std::vector<std::uint32_t>& out, Work* work = nullptr) const;

  // The query of `query` with a caller's filter: a subtree whose box `skip(box)` rejects is not
  // entered, and `visit(id)` is called for every overlapping leaf in query order.
  template <class Skip, class Visit>
  void query_visit(const Aabb& q, Skip&& skip, Visit&& visit) const;

  [[nodiscard]] std::size_t memory_bytes() const noexcept {
    return nodes_.capacity() * sizeof(Node) + aabbs_.capacity() * sizeof(Aabb) +
           float_leaves_.capacity() * sizeof(FloatBox) + ids_.capacity() * sizeof(std::uint32_t) +
           ranks_.capacity() * sizeof(std::uint32_t) + short_ranks_.capacity() * sizeof(std::uint16_t);
  }
  // The most boxes a tree keeps its leaves' places in 16 bits for.
  static constexpr std::uint32_t kShortRanksMax = 0x10000u;

 private:
  // A box's split key on one axis with its position.
  struct SplitItem {
    std::uint64_t key;
    std::uint32_t position;
  };
  // What every level of a build over boxes in doubles reads: the split keys (three arrays of
  // `count`, by position), a scratch array for one level's keys and the boxes; and where it writes
  // the leaves' places in tree order as it makes them (left before right, so in that order), with
  // the next place.
  struct BuildScratch {
    const std::uint64_t* keys;
    std::uint32_t count;
    SplitItem* items;
    const Aabb* boxes;
    std::uint32_t* ranks;
    std::uint32_t* next_rank;
    bool pairs;  // two boxes make a pair, not a node
  };
  std::uint32_t build_node(std::uint32_t* positions, std::uint32_t n, const BuildScratch& build);
  // The reference of a pair of positions, in a tree of at most kPairMax boxes.
  [[nodiscard]] static std::uint32_t pair_ref(std::uint32_t left, std::uint32_t right) noexcept {
    return kPairBit | (left << 15) | right;
  }
  // The box a node over two boxes in doubles holds.
  [[nodiscard]] static FloatBox rounded_union(const Aabb& a, const Aabb& b) noexcept;
  // The number of nodes a tree over n boxes keeps in nodes() (pairs kept in references).
  [[nodiscard]] static std::uint32_t node_count(std::uint32_t n) noexcept;
  // What every level of a build over boxes in floats reads and writes: the boxes, a flag per
  // position for the side of the split it goes to, the nodes (numbered as build_node numbers
  // them, the next one at `next_node`) and the leaves' places in tree order (the next at
  // `next_rank`).
  struct SortedScratch {
    const FloatBox* boxes;
    std::uint8_t* left;
    Node* nodes;
    std::uint32_t next_node;
    std::uint32_t* ranks;
    std::uint32_t next_rank;
    bool pairs;  // two boxes make a pair, not a node
  };
  // A node's positions listed once per axis in the order of their split keys there (ties by
  // position), each list at `at` with room for it at `spare` (a node's lists are partitioned from
  // one to the other).
  struct SortedLists {
    std::array<std::uint32_t*, 3> at;
    std::array<std::uint32_t*, 3> spare;
  };
  // The same tree as build_node, from the sorted lists, kept so down the tree: a node takes its
  // left half from the list of its split axis and partitions the other two lists stably, instead of
  // selecting the half again. `below` is the union of the positions' boxes in floats, worked out by
  // the parent (its first three floats the least of min x, y, z, its last three the greatest of
  // max). At least two positions.
  std::uint32_t build_sorted(const SortedLists& lists, std::uint32_t n, SortedScratch& build, const FloatBox& below);
  void build_tree(std::span<const Aabb> boxes);

  std::vector<Aabb> aabbs_;            // the boxes when some is not exact in 32-bit floats
  std::vector<FloatBox> float_leaves_;  // else the boxes in 32-bit floats
  std::vector<std::uint32_t> ids_;
  // The leaves' places by position: in 16 bits in trees of at most kShortRanksMax boxes (nearly
  // all, and the memory a tree takes on its first use is most of the time of building it), else
  // in 32.
  std::vector<std::uint32_t> ranks_;
  std::vector<std::uint16_t> short_ranks_;
  std::vector<Node> nodes_;
  Aabb root_box_ = Aabb::empty();
  std::uint32_t count_ = 0;
  std::uint32_t root_ = kNone;
};

template <class Skip, class Visit>
void Bvh::query_visit(const Aabb& q, Skip&& skip, Visit&& visit) const {
  if (root_ == kNone) return;
  // Boxes held in floats are compared with the query in floats, and widened only when they meet it.
  const FloatQuery fq = FloatQuery::of(q);
  const bool float_leaf = !float_leaves_.empty();
  std::uint32_t stack[64];
  int top = 0;
  stack[top++] = root_;
  while (top > 0) {
    const std::uint32_t ref = stack[--top];
    if ((ref & kLeafBit) != 0) {
      const std::uint32_t k = ref & ~kLeafBit;
      if (float_leaf) {
        if (fq.overlaps(float_leaves_[k]) && !skip(float_leaves_[k].widen())) visit(id_at(k));
      } else {
        const Aabb& b = aabbs_[k];
        if (b.overlaps(q) && !skip(b)) visit(id_at(k));
      }
      continue;
    }
    if (is_pair(ref)) {
      // Its two leaves are tested themselves (see the class comment).
      stack[top++] = pair_right(ref);
      stack[top++] = pair_left(ref);
      continue;
    }
    const Node& node = nodes_[ref];
    if (!fq.overlaps(node.box) || skip(node.box.widen())) continue;
    stack[top++] = node.right;
    stack[top++] = node.left;
  }
}

// An oriented box: centre, three orthonormal axes and the half extents along them.
struct Obb {
  Vec3 centre{};
  std::array<Vec3, 3> axes{};
  Vec3 half{};
};

// One element's mesh in double precision with a tree over its triangles.
class TriMesh {
 public:
  TriMesh() = default;
  // Takes the arrays; triangles with an index at or past the vertex count are dropped.
  TriMesh(std::vector<double> vertices, std::vector<std::uint32_t> indices);

  [[nodiscard]] std::array<Vec3, 3> tri(std::size_t t) const noexcept {
    const std::uint32_t* ix = &indices_[3 * t];
    return {vertex(ix[0]), vertex(ix[1]), vertex(ix[2])};
  }
  [[nodiscard]] std::size_t tri_count() const noexcept { return tri_count_; }
  [[nodiscard]] double cell() const noexcept { return cell_; }
  [[nodiscard]] const Bvh& bvh() const noexcept { return bvh_; }
  [[nodiscard]] const std::vector<double>& vertices() const noexcept { return vertices_; }
  [[nodiscard]] const std::vector<std::uint32_t>& indices() const noexcept { return indices_; }
  [[nodiscard]] std::size_t vertex_count() const noexcept { return vertices_.size() / 3; }
  [[nodiscard]] Vec3 vertex(std::size_t v) const noexcept {
    return {vertices_[3 * v], vertices_[3 * v + 1], vertices_[3 * v + 2]};
  }

  // Whether p lies inside the closed surface, by the parity of a fixed ray's crossings.
  [[nodiscard]] bool contains_point(const Vec3& p, Work* work = nullptr) const;
  // The distance from p to the nearest point of any triangle, and that point; with `triangle`, also
  // the number of the triangle it lies on (unchanged when the mesh has none).
  [[nodiscard]] std::pair<double, Vec3> closest_on_surface(const Vec3& p, Work* work = nullptr,
                                                           std::uint32_t* triangle = nullptr) const;

  // For many points of one region whose nearest surface points mostly lie within `reach` of them:
  // the triangles (their numbers, in tree order) whose boxes come that near the region, among which
  // closest_near looks instead of searching the tree for each point. None when more than `most`
  // do (looking at each would cost more than the search), or when the reach is not well below the
  // search's first radius.
  struct NearSurface {
    Aabb region = Aabb::empty();
    double reach = 0.0;
    std::vector<std::uint32_t> triangles;
  };
  [[nodiscard]] NearSurface near_surface(const Aabb& region, double reach, std::size_t most) const;
  // closest_on_surface of a point of the region when its nearest point lies within the reach,
  // exactly as that answers (the same distance and point); else, or for a point outside the region,
  // nothing, and the caller searches the tree.
  [[nodiscard]] std::optional<std::pair<double, Vec3>> closest_near(const Vec3& p, const NearSurface& near,
                                                                    Work* work = nullptr) const;

  // For many points of one region: the triangles (box positions, in tree order) that the fixed ray
  // from any point of the region can meet, then the point-in-solid test of one point of the region
  // among them, which answers exactly what contains_point answers.
  [[nodiscard]] std::vector<std::uint32_t> ray_candidates(const Aabb& region) const;
  [[nodiscard]] bool contains_point_among(const Vec3& p, std::span<const std::uint32_t> candidates,
                                          Work* work = nullptr) const;
  // contains_point of many points at once (one flag each), answered exactly as one by one but
  // among the few triangles the rays of nearby points can cross. With `distinct` the caller
  // promises that no two points repeat each other bit for bit, and they are not looked for.
  void contains_points(std::span<const Vec3> points, std::vector<std::uint8_t>& inside, Work* work = nullptr,
                       bool distinct = false) const;

  // The oriented box when the mesh is one, detected on first request. Filling needs exclusive use
  // of the mesh; once filled, reading is safe from any thread.
  [[nodiscard]] const std::optional<Obb>& obb();
  [[nodiscard]] bool obb_looked_at() const noexcept { return obb_state_ != ObbState::NotLooked; }

  // The numbers of the vertices whose coordinates no earlier vertex has bit for bit, ascending.
  [[nodiscard]] std::vector<std::uint32_t> first_vertices() const;
  // The same kept with the mesh for the tests that take every vertex of a mesh in many pairs, with
  // the vertices' centroid (vertex_centroid): filled on first request with exclusive use of the
  // mesh, then read from any thread.
  [[nodiscard]] const std::vector<std::uint32_t>& kept_first_vertices();
  [[nodiscard]] const std::vector<std::uint32_t>* known_first_vertices() const noexcept {
    return first_vertices_ ? &*first_vertices_ : nullptr;
  }
  // The mean of the vertices in vertex order (the origin without any) and whether the mesh holds
  // it: the first point those tests take. Kept with the first vertices by kept_first_vertices (a
  // mesh is the inner one of many pairs, and the sum and the ray cast were most of each pair's own
  // part of the test); else worked out here, the ray cast's work counted in `work`.
  struct Centroid {
    Vec3 point{0.0, 0.0, 0.0};
    bool inside = false;
  };
  [[nodiscard]] Centroid vertex_centroid(Work* work = nullptr) const;

  [[nodiscard]] std::size_t memory_bytes() const noexcept {
    return vertices_.capacity() * sizeof(double) + indices_.capacity() * sizeof(std::uint32_t) + bvh_.memory_bytes() +
           (first_vertices_ ? first_vertices_->capacity() * sizeof(std::uint32_t) : 0);
  }

 private:
  [[nodiscard]] bool parity_of(const Vec3& p, std::span<const std::uint32_t> candidates) const;
  // The box positions among `among` (in their order) that a ray from some point of the region meets.
  [[nodiscard]] std::vector<std::uint32_t> ray_candidates_among(const Aabb& region,
                                                                std::span<const std::uint32_t> among) const;
  // Whether a ray from some point of a region can meet a box.
  struct Reach {
    Aabb region;
    double margin;
    [[nodiscard]] bool operator()(const Aabb& b) const noexcept;
  };
  [[nodiscard]] Reach region_reach(const Aabb& region) const;

  enum class ObbState : std::uint8_t { NotLooked, Looked };
  std::vector<double> vertices_;
  std::vector<std::uint32_t> indices_;
  Bvh bvh_;
  std::size_t tri_count_ = 0;
  double cell_ = 1.0;
  ObbState obb_state_ = ObbState::NotLooked;
  std::optional<Obb> obb_;
  std::optional<std::vector<std::uint32_t>> first_vertices_;
  std::optional<Centroid> centroid_;
};

// The box of triangle t of an index array.
[[nodiscard]] Aabb tri_bounds(std::span<const double> vertices, std::span<const std::uint32_t> indices, std::size_t t);

namespace triangle {
// The point of triangle a, b, c nearest to p.
[[nodiscard]] Vec3 closest_pt_point_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) noexcept;
// The closest points of segments p1-q1 and p2-q2 (squared distance, the two points).
struct SegmentClosest {
  double dist2;
  Vec3 c1;
  Vec3 c2;
};
[[nodiscard]] SegmentClosest closest_pt_segment_segment(const Vec3& p1, const Vec3& q1, const Vec3& p2,
                                                        const Vec3& q2) noexcept;
// The least distance between two triangles: squared, with the closest pair (on a, on b).
[[nodiscard]] SegmentClosest triangle_distance(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) noexcept;
}  // namespace triangle

// Result of the oriented-box penetration.
struct BoxPenetration {
  double depth = 0.0;
  Vec3 axis{};
  bool pierces = false;
};

// The deepest vertex of one mesh inside the other.
struct VertexPenetration {
  double depth = 0.0;
  Vec3 direction{};
};

enum class ClashKind : std::uint8_t { Hard = 0, Clearance = 1, Touch = 2 };

// The verdict of one pair test.
struct PairHit {
  std::optional<double> floor;
  double distance = 0.0;
  Vec3 point{};
  Vec3 box_min{};
  Vec3 box_max{};
  bool depth_estimated = false;
  std::uint8_t kind = 0;
};

namespace depth {
[[nodiscard]] std::pair<bool, double> surface_clearance(const TriMesh& mesh, const Vec3& p, const Aabb& a,
                                                        const Aabb& b, Work* work = nullptr);
[[nodiscard]] bool clearly_inside(const TriMesh& mesh, const Vec3& p, const Aabb& a, const Aabb& b,
                                  Work* work = nullptr);
[[nodiscard]] bool contained_solid_is_buried(const TriMesh& inner, const TriMesh& outer, const Aabb& a,
                                             const Aabb& b, Work* work = nullptr);
[[nodiscard]] std::optional<VertexPenetration> crossing_vertex_penetration(const TriMesh& mesh, const TriMesh& other,
                                                                           std::span<const std::uint8_t> marks,
                                                                           Work* work = nullptr);
// The same over the numbers of the marked triangles, ascending.
[[nodiscard]] std::optional<VertexPenetration> crossing_vertex_penetration_of(const TriMesh& mesh,
                                                                              const TriMesh& other,
                                                                              std::span<const std::uint32_t> marked,
                                                                              Work* work = nullptr);
// Fills both meshes' oriented-box slots on first use.
[[nodiscard]] std::optional<BoxPenetration> box_penetration(TriMesh& m1, TriMesh& m2);
[[nodiscard]] std::optional<PairHit> depth_clash_result(const std::optional<BoxPenetration>& p,
                                                        const std::optional<VertexPenetration>& v, const Aabb& a,
                                                        const Aabb& b, bool report_touch, double box_depth,
                                                        const Vec3& point, const Aabb& contact);
// The error bound of a unit direction for the element boxes a and b.
[[nodiscard]] double direction_error(const Vec3& n, const Aabb& a, const Aabb& b) noexcept;
}  // namespace depth

namespace obb {
namespace obb_detect {
[[nodiscard]] std::optional<Obb> detect_obb(const TriMesh& mesh);
}
[[nodiscard]] std::optional<std::pair<double, Vec3>> obb_penetration(const Obb& a, const Obb& b);
[[nodiscard]] bool pierces_along(const Obb& a, const Obb& b, const Vec3& d);
}  // namespace obb

namespace narrow {
// Rule settings of one pair test.
struct Settings {
  std::uint8_t mode = 0;
  double tolerance = 0.0;
  double clearance = 0.0;
  bool report_touch = false;
  // Skip tree nodes and candidates that provably change nothing (see narrow.cpp). Off only to
  // compare against the plain walk.
  bool prune = true;
  // With skipping: walk both meshes' trees at once instead of descending the larger tree once for
  // every walked triangle (same results either way). Off to compare the two walks.
  bool both_trees = true;
  // Without walking both trees: at most this many leaves of the larger tree meeting the smaller
  // mesh's box, among which the walk looks instead of descending the tree for every walked
  // triangle (same results either way; 0 always descends).
  std::size_t near_leaves = 256;
};

// Whether and how two elements clash. Both meshes' oriented-box slots may be filled.
[[nodiscard]] std::optional<PairHit> test_pair(const Aabb& box_a, TriMesh& mesh_a, const Aabb& box_b, TriMesh& mesh_b,
                                               const Settings& settings, Work* work = nullptr);
}  // namespace narrow

namespace session {

struct Element {
  std::vector<double> vertices;
  std::vector<std::uint32_t> indices;
  Aabb bounds;
  std::optional<TriMesh> mesh;
};

struct ClashRecord {
  Vec3 box_min{};
  Vec3 box_max{};
  double distance = 0.0;
  Vec3 point{};
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint8_t kind = 0;
  bool depth_estimated = false;

  friend bool operator==(const ClashRecord&, const ClashRecord&) = default;
};

// Figures of one rule run.
struct RuleStats {
  std::uint64_t pairs = 0;
  std::uint64_t triangle_tests = 0;
  // Triangles visited by the pairs' tree queries, ray casts and closest-point searches: the work
  // figure that does not depend on the machine's load.
  std::uint64_t triangles_visited = 0;
  std::uint64_t budget_cut = 0;
  std::uint64_t meshes_built = 0;
};

struct RuleResult {
  std::vector<ClashRecord> records;
  std::vector<std::optional<double>> floors;
};

class ClashSession {
 public:
  void ingest(std::span<const float> positions, std::span<const std::uint32_t> position_ranges,
              std::span<const std::uint32_t> indices, std::span<const std::uint32_t> index_ranges,
              std::span<const float> bounds);

  // The elements themselves, for a caller that gathered them apart: each one's vertices, indices
  // and bounds as ingest would have made them (no flat copy, no 32-bit ranges); meshes absent.
  void adopt(std::vector<Element> elements);

  [[nodiscard]] RuleResult run_rule_with_depth_floors(std::span<const std::uint32_t> group_a,
                                                      std::optional<std::span<const std::uint32_t>> group_b,
                                                      double tolerance, double clearance, std::uint8_t mode,
                                                      bool report_touch, RuleStats* stats = nullptr);
  [[nodiscard]] std::vector<ClashRecord> run_rule(std::span<const std::uint32_t> group_a,
                                                  std::optional<std::span<const std::uint32_t>> group_b,
                                                  double tolerance, double clearance, std::uint8_t mode,
                                                  bool report_touch);

  [[nodiscard]] const std::vector<Element>& elements() const noexcept { return elements_; }
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  std::vector<Element> elements_;
};

}  // namespace session

}  // namespace korvo::clash
