// Boxes, the bounding-volume tree and element meshes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <emmintrin.h>
#include <xmmintrin.h>

#include "korvo/clash/clash.hpp"
#include "korvo/core/id_map.hpp"
#include "vec.hpp"

namespace korvo::clash {

// ---------------------------------------------------------------------------------------------
// Bvh

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

// The nearest 32-bit floats at or below and at or above x (NaN stays NaN).
float float_down(double x) noexcept {
  if (x > kFloatMax) return kFloatMax;
  if (x < -kFloatMax) return -std::numeric_limits<float>::infinity();
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
float float_up(double x) noexcept {
  if (x > kFloatMax) return std::numeric_limits<float>::infinity();
  if (x < -kFloatMax) return -kFloatMax;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// The split key of a box centre as an integer that orders as the centres do: numbers by value
// (-0 equal to +0), NaN after every number.
std::uint64_t split_key(double c) noexcept {
  if (std::isnan(c)) return ~std::uint64_t{0};
  if (c == 0.0) c = 0.0;
  std::uint64_t b;
  std::memcpy(&b, &c, sizeof b);
  return (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
}

// Scratch arrays of one thread, kept between builds: new pages cost more than the building, and
// the trees of a session are built one after another on the same few threads.
template <class T>
T* scratch(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}
template <class T>
void release_if_large(std::vector<T>& v) {
  if (v.size() > (std::size_t{1} << 20)) v = {};
}

// The union of boxes in floats, one position at a time, as build_sorted takes it.
struct FloatUnion {
  __m128 lo = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 hi = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  // minps(b, f) is b < f ? b : f, and maxps(b, f) b > f ? b : f, as std::min(f, b) and
  // std::max(f, b) answer (an equal value keeps f). A box's first four floats (min x, y, z, max x)
  // and its last four (min z, max x, y, z) each go in one register.
  void add(const FloatBox& b) noexcept {
    __m128 head;
    __m128 tail;
    std::memcpy(&head, &b, sizeof head);
    std::memcpy(&tail, reinterpret_cast<const char*>(&b) + 2 * sizeof(float), sizeof tail);
    lo = _mm_min_ps(head, lo);
    hi = _mm_max_ps(tail, hi);
  }
  [[nodiscard]] FloatBox box() const noexcept {
    float lows[4];
    float highs[4];
    _mm_storeu_ps(lows, lo);
    _mm_storeu_ps(highs, hi);
    return FloatBox{{lows[0], lows[1], lows[2]}, {highs[1], highs[2], highs[3]}};
  }
};

// The axis a node splits: its box's longest, the earlier of equals.
int split_axis(const Aabb& u) noexcept {
  const double dx = u.max[0] - u.min[0];
  const double dy = u.max[1] - u.min[1];
  const double dz = u.max[2] - u.min[2];
  return (dx > dy && dx > dz) ? 0 : (dy > dz ? 1 : 2);
}

// The positions 0 to n - 1 in the order of their keys, equal keys by position, into `out`: a
// stable radix sort a byte at a time from the lowest, between `src` and `dst` (room for n items
// each). A byte that every key shares is passed over: the centres of one element's triangles
// mostly share their highest bytes, and centres of boxes from floats often leave the lowest zero.
template <class Item>
void sort_by_key(const std::uint64_t* keys, std::uint32_t n, Item* src, Item* dst, std::uint32_t* out) {
  std::uint32_t counts[8][256] = {};
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint64_t key = keys[k];
    src[k] = Item{key, k};
#pragma GCC unroll 8
    for (int d = 0; d < 8; ++d) ++counts[d][(key >> (8 * d)) & 0xFFu];
  }
  for (int d = 0; d < 8; ++d) {
    const std::uint32_t* c = counts[d];
    if (c[(src[0].key >> (8 * d)) & 0xFFu] == n) continue;
    std::uint32_t at[256];
    std::uint32_t sum = 0;
    for (int v = 0; v < 256; ++v) {
      at[v] = sum;
      sum += c[v];
    }
    for (std::uint32_t i = 0; i < n; ++i) dst[at[(src[i].key >> (8 * d)) & 0xFFu]++] = src[i];
    std::swap(src, dst);
  }
  for (std::uint32_t i = 0; i < n; ++i) out[i] = src[i].position;
}

// A node's box from the union of the boxes below in floats. That union is a float box already:
// float_down and float_up of it give it back, but for infinities on the inner side of a bound (an
// empty box's), which they take to the largest finite float.
FloatBox node_box_of(const FloatBox& fu) noexcept {
  constexpr float inf = std::numeric_limits<float>::infinity();
  FloatBox box;
  for (int i = 0; i < 3; ++i) {
    box.min[i] = fu.min[i] == inf ? kFloatMax : fu.min[i];
    box.max[i] = fu.max[i] == -inf ? -kFloatMax : fu.max[i];
  }
  return box;
}

}  // namespace

void Bvh::build_tree(std::span<const Aabb> boxes) {
  const auto n = static_cast<std::uint32_t>(boxes.size());
  count_ = n;
  // The boxes in floats and whether each bound is exact there, in one pass: a bound is exact in
  // floats when rounding it to a float and back gives it again (an infinity too; NaN never, nor a
  // number past the largest float, which rounds to an infinity). The conversions are the
  // instructions themselves, two bounds at a time in their order in the box, which is also
  // FloatBox's order. Dropped again when some bound is not exact.
  static_assert(sizeof(Aabb) == 6 * sizeof(double) && sizeof(FloatBox) == 6 * sizeof(float));
  bool exact = true;
  if (n > 0) float_leaves_.resize(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    const Aabb& b = boxes[k];
    root_box_.expand(b);
    const double* d = reinterpret_cast<const double*>(&b);
    float* f = reinterpret_cast<float*>(&float_leaves_[k]);
    int same = 3;
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      const __m128d pair = _mm_loadu_pd(d + 2 * j);
      const __m128 rounded = _mm_cvtpd_ps(pair);
      same &= _mm_movemask_pd(_mm_cmpeq_pd(_mm_cvtps_pd(rounded), pair));
      _mm_storel_pi(reinterpret_cast<__m64*>(f + 2 * j), rounded);
    }
    exact = exact && same == 3;
  }
  if (!exact) float_leaves_ = {};
  if (n == 0) return;
  if (n == 1) root_box_ = boxes[0];
  // The leaves' places in tree order, for walks that number the pairs they meet in that order
  // and would otherwise carry each subtree's first place down with it: written by the build as it
  // makes the leaves, which it does in that order, into a thread's scratch, and kept at their
  // final width once the build is done (the tree's own arrays are made at their final sizes).
  thread_local std::vector<std::uint32_t> ranks_scratch;
  std::uint32_t* ranks = scratch(ranks_scratch, n);
  ranks[0] = 0;  // a single box's, which no build step writes
  // The split keys of every box, computed once instead of in every comparison of every level: one
  // array per axis, by position.
  thread_local std::vector<std::uint64_t> keys_scratch;
  thread_local std::vector<SplitItem> items_scratch;
  std::uint64_t* keys = scratch(keys_scratch, 3 * std::size_t{n});
  for (std::uint32_t k = 0; k < n; ++k) {
    for (int i = 0; i < 3; ++i) keys[i * std::size_t{n} + k] = split_key((boxes[k].min[i] + boxes[k].max[i]) * 0.5);
  }
  SplitItem* items = scratch(items_scratch, 2 * std::size_t{n});
  if (exact) {
    // Boxes in floats hold no NaN, so their unions do not depend on the order they are taken in
    // (but for the sign of a zero bound, which no comparison sees), and the positions can be
    // sorted once per axis.
    thread_local std::vector<std::uint32_t> sorted_scratch;
    thread_local std::vector<std::uint8_t> left_scratch;
    std::uint32_t* sorted = scratch(sorted_scratch, 6 * std::size_t{n});
    SortedLists lists;
    for (std::size_t i = 0; i < 3; ++i) {
      lists.at[i] = sorted + 2 * i * n;
      lists.spare[i] = lists.at[i] + n;
      sort_by_key(keys + i * n, n, items, items + n, lists.at[i]);
    }
    FloatUnion all;
    for (std::uint32_t k = 0; k < n; ++k) all.add(float_leaves_[k]);
    nodes_.resize(node_count(n));
    SortedScratch build{float_leaves_.data(), scratch(left_scratch, n), nodes_.data(), 0, ranks, 0, n <= kPairMax};
    root_ = n == 1 ? kLeafBit : build_sorted(lists, n, build, all.box());
    release_if_large(sorted_scratch);
    release_if_large(left_scratch);
  } else {
    thread_local std::vector<std::uint32_t> positions_scratch;
    std::uint32_t* positions = scratch(positions_scratch, n);
    for (std::uint32_t k = 0; k < n; ++k) positions[k] = k;
    nodes_.reserve(node_count(n));
    std::uint32_t next_rank = 0;
    root_ = build_node(positions, n, BuildScratch{keys, n, items, boxes.data(), ranks, &next_rank, n <= kPairMax});
    release_if_large(positions_scratch);
  }
  if (n <= kShortRanksMax) {
    short_ranks_.assign(ranks, ranks + n);
  } else {
    ranks_.assign(ranks, ranks + n);
  }
  release_if_large(ranks_scratch);
  release_if_large(keys_scratch);
  release_if_large(items_scratch);
}

Bvh Bvh::build(std::vector<Aabb> aabbs, std::vector<std::uint32_t> ids) {
  Bvh bvh;
  bvh.ids_ = std::move(ids);
  bvh.build_tree(aabbs);
  if (bvh.float_leaves_.empty()) bvh.aabbs_ = std::move(aabbs);
  return bvh;
}

Bvh Bvh::build_identity(std::vector<Aabb> aabbs) { return build(std::move(aabbs), {}); }

Bvh Bvh::build_identity_copy(std::span<const Aabb> aabbs) {
  Bvh bvh;
  bvh.build_tree(aabbs);
  if (bvh.float_leaves_.empty()) bvh.aabbs_.assign(aabbs.begin(), aabbs.end());
  return bvh;
}

Bvh Bvh::build(std::span<const std::pair<std::uint32_t, Aabb>> pairs) {
  std::vector<Aabb> aabbs;
  std::vector<std::uint32_t> ids;
  aabbs.reserve(pairs.size());
  ids.reserve(pairs.size());
  for (const auto& [id, box] : pairs) {
    ids.push_back(id);
    aabbs.push_back(box);
  }
  return build(std::move(aabbs), std::move(ids));
}

FloatBox Bvh::rounded_union(const Aabb& a, const Aabb& b) noexcept {
  Aabb u = Aabb::empty();
  u.expand(a);
  u.expand(b);
  FloatBox box;
  for (int i = 0; i < 3; ++i) {
    box.min[i] = float_down(u.min[i]);
    box.max[i] = float_up(u.max[i]);
  }
  return box;
}

std::uint32_t Bvh::node_count(std::uint32_t n) noexcept {
  if (n < 2) return 0;
  if (n > kPairMax) return n - 1;
  // The subtrees of one level hold k or k + 1 boxes (a subtree of m splits into m / 2 and
  // m - m / 2): their counts level by level, and the pairs among them.
  std::uint64_t pairs = 0;
  std::uint64_t k = n;
  std::uint64_t of_k = 1;
  std::uint64_t of_k1 = 0;
  while (k >= 2 || (k == 1 && of_k1 > 0)) {
    if (k == 2) pairs += of_k;
    if (k == 1) {
      pairs += of_k1;
      break;
    }
    const std::uint64_t h = k / 2;
    std::uint64_t next_h = 0;
    std::uint64_t next_h1 = 0;
    for (const std::uint64_t m : {k, k + 1}) {
      const std::uint64_t count = m == k ? of_k : of_k1;
      for (const std::uint64_t part : {m / 2, m - m / 2}) (part == h ? next_h : next_h1) += count;
    }
    k = h;
    of_k = next_h;
    of_k1 = next_h1;
  }
  return n - 1 - static_cast<std::uint32_t>(pairs);
}

std::uint32_t Bvh::build_node(std::uint32_t* positions, std::uint32_t n, const BuildScratch& build) {
  if (n == 1) {
    build.ranks[positions[0]] = (*build.next_rank)++;
    return kLeafBit | positions[0];
  }
  const Aabb* boxes = build.boxes;
  // A bound may be NaN here, which the union passes over or keeps as the order of the positions
  // has it: the order is the one a selection leaves.
  Aabb u = Aabb::empty();
  for (std::uint32_t i = 0; i < n; ++i) u.expand(boxes[positions[i]]);
  const int axis = split_axis(u);
  // Centre on the split axis, NaN after every number, ties by position: a total order, so the
  // partition puts the same positions on each side as a full sort would. The keys are partitioned
  // side by side with their positions rather than looked up through them.
  const std::uint64_t* keys = build.keys + static_cast<std::size_t>(axis) * build.count;
  SplitItem* items = build.items;
  for (std::uint32_t i = 0; i < n; ++i) items[i] = SplitItem{keys[positions[i]], positions[i]};
  const std::uint32_t half = n / 2;
  std::nth_element(items, items + half, items + n, [](const SplitItem& p, const SplitItem& q) {
    return p.key != q.key ? p.key < q.key : p.position < q.position;
  });
  for (std::uint32_t i = 0; i < n; ++i) positions[i] = items[i].position;
  if (n == 2 && build.pairs) {
    build.ranks[positions[0]] = (*build.next_rank)++;
    build.ranks[positions[1]] = (*build.next_rank)++;
    return pair_ref(positions[0], positions[1]);
  }
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  Node node;
  for (int i = 0; i < 3; ++i) {
    node.box.min[i] = float_down(u.min[i]);
    node.box.max[i] = float_up(u.max[i]);
  }
  nodes_.push_back(node);
  const std::uint32_t left = build_node(positions, half, build);
  const std::uint32_t right = build_node(positions + half, n - half, build);
  nodes_[index].left = left;
  nodes_[index].right = right;
  return index;
}

std::uint32_t Bvh::build_sorted(const SortedLists& lists, std::uint32_t n, SortedScratch& build,
                                const FloatBox& below) {
  const FloatBox* boxes = build.boxes;
  const int axis = split_axis(below.widen());
  // The first half of the split axis's list is the left child's (the half a selection by key and
  // position would take).
  const std::uint32_t half = n / 2;
  const std::uint32_t* by_axis = lists.at[static_cast<std::size_t>(axis)];
  if (n == 2 && build.pairs) {
    build.ranks[by_axis[0]] = build.next_rank++;
    build.ranks[by_axis[1]] = build.next_rank++;
    return pair_ref(by_axis[0], by_axis[1]);
  }
  const std::uint32_t index = build.next_node++;
  build.nodes[index].box = node_box_of(below);
  if (n == 2) {
    build.nodes[index].left = kLeafBit | by_axis[0];
    build.nodes[index].right = kLeafBit | by_axis[1];
    build.ranks[by_axis[0]] = build.next_rank++;
    build.ranks[by_axis[1]] = build.next_rank++;
    return index;
  }
  // The children's unions, taken on the way.
  std::uint8_t* left_side = build.left;
  FloatUnion halves[2];
  for (std::uint32_t i = 0; i < half; ++i) {
    const std::uint32_t p = by_axis[i];
    left_side[p] = 1;
    halves[0].add(boxes[p]);
  }
  for (std::uint32_t i = half; i < n; ++i) {
    const std::uint32_t p = by_axis[i];
    left_side[p] = 0;
    halves[1].add(boxes[p]);
  }
  // The other lists split by side into their spare room, in their own order and without a branch
  // on the side: the place a position goes to is picked by a conditional move.
  SortedLists below_lists = lists;
  for (int i = 0; i < 3; ++i) {
    if (i == axis) continue;
    const auto c = static_cast<std::size_t>(i);
    const std::uint32_t* from = lists.at[c];
    std::uint32_t* to_left = lists.spare[c];
    std::uint32_t* to_right = lists.spare[c] + half;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t p = from[k];
      const std::uint32_t l = left_side[p];
      *(l != 0 ? to_left : to_right) = p;
      to_left += l;
      to_right += 1 - l;
    }
    below_lists.at[c] = lists.spare[c];
    below_lists.spare[c] = lists.at[c];
  }
  if (half == 1) build.ranks[by_axis[0]] = build.next_rank++;
  const std::uint32_t left =
      half == 1 ? kLeafBit | by_axis[0] : build_sorted(below_lists, half, build, halves[0].box());
  for (std::size_t c = 0; c < 3; ++c) {
    below_lists.at[c] += half;
    below_lists.spare[c] += half;
  }
  const std::uint32_t right = build_sorted(below_lists, n - half, build, halves[1].box());
  build.nodes[index].left = left;
  build.nodes[index].right = right;
  return index;
}

void Bvh::query(const Aabb& q, std::vector<std::uint32_t>& out, Work* work) const {
  const std::size_t before = out.size();
  query_visit(q, [](const Aabb&) { return false; }, [&](std::uint32_t id) { out.push_back(id); });
  if (work != nullptr) work->visited += out.size() - before;
}

namespace {

// Whether the ray o + t d (t >= 0) meets the box. Inlined, as ray_crosses: the point-in-solid
// loops ask both for every point against every nearby triangle.
[[gnu::always_inline]] inline bool ray_hits(const Aabb& box, const Vec3& o, const Vec3& d) noexcept {
  double entry = -std::numeric_limits<double>::infinity();
  double exit = std::numeric_limits<double>::infinity();
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0.0) {
      if (!(box.min[i] <= o[i] && o[i] <= box.max[i])) return false;
      continue;
    }
    const double t1 = (box.min[i] - o[i]) / d[i];
    const double t2 = (box.max[i] - o[i]) / d[i];
    entry = std::max(entry, std::min(t1, t2));
    exit = std::min(exit, std::max(t1, t2));
    if (entry > exit) return false;
  }
  return exit >= 0.0;
}

}  // namespace

void Bvh::raycast(const Vec3& o, const Vec3& d, std::vector<std::uint32_t>& out, Work* work) const {
  if (root_ == kNone) return;
  const std::size_t before = out.size();
  std::uint32_t stack[64];
  int top = 0;
  stack[top++] = root_;
  while (top > 0) {
    const std::uint32_t ref = stack[--top];
    if ((ref & kLeafBit) != 0) {
      const std::uint32_t k = ref & ~kLeafBit;
      if (ray_hits(leaf_box(k), o, d)) out.push_back(id_at(k));
      continue;
    }
    if (is_pair(ref)) {
      stack[top++] = pair_right(ref);
      stack[top++] = pair_left(ref);
      continue;
    }
    const Node& node = nodes_[ref];
    if (!ray_hits(node.box.widen(), o, d)) continue;
    stack[top++] = node.right;
    stack[top++] = node.left;
  }
  if (work != nullptr) work->visited += out.size() - before;
}

// ---------------------------------------------------------------------------------------------
// TriMesh

Aabb tri_bounds(std::span<const double> v, std::span<const std::uint32_t> idx, std::size_t t) {
  Aabb box = Aabb::empty();
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) {
    const std::size_t i = idx[3 * t + k];
    box.expand(Vec3{v[3 * i], v[3 * i + 1], v[3 * i + 2]});
  }
  return box;
}

TriMesh::TriMesh(std::vector<double> vertices, std::vector<std::uint32_t> indices)
    : vertices_(std::move(vertices)), indices_(std::move(indices)) {
  const std::size_t vcount = vertices_.size() / 3;
  std::size_t tcount = indices_.size() / 3;
  bool all_valid = true;
  for (std::size_t i = 0; i < 3 * tcount; ++i) {
    if (indices_[i] >= vcount) {
      all_valid = false;
      break;
    }
  }
  if (!all_valid) {
    std::vector<std::uint32_t> kept;
    kept.reserve(indices_.size());
    for (std::size_t t = 0; t < tcount; ++t) {
      const std::uint32_t a = indices_[3 * t];
      const std::uint32_t b = indices_[3 * t + 1];
      const std::uint32_t c = indices_[3 * t + 2];
      if (a < vcount && b < vcount && c < vcount) {
        kept.push_back(a);
        kept.push_back(b);
        kept.push_back(c);
      }
    }
    indices_ = std::move(kept);
    tcount = indices_.size() / 3;
  } else {
    indices_.resize(3 * tcount);
  }
  indices_.shrink_to_fit();
  thread_local std::vector<Aabb> boxes_scratch;
  Aabb* boxes = scratch(boxes_scratch, tcount);
  for (std::size_t t = 0; t < tcount; ++t) boxes[t] = tri_bounds(vertices_, indices_, t);
  bvh_ = Bvh::build_identity_copy(std::span<const Aabb>(boxes, tcount));
  release_if_large(boxes_scratch);
  // The union of the triangles' boxes is the tree's root box: a triangle's box holds no NaN (the
  // bounds pass a NaN corner over), so the union of one box is that box.
  const Aabb& all = bvh_.root_box();
  double e = 0.0;
  if (tcount > 0) {
    for (int i = 0; i < 3; ++i) e = std::max(e, all.max[i] - all.min[i]);
  }
  double d = 1.0;
  if (tcount >= 8) {
    std::size_t m = 8;
    for (;;) {
      d *= 2.0;
      if (m > std::numeric_limits<std::size_t>::max() / 8) break;
      m *= 8;
      if (tcount < m || d >= 1048576.0) break;
    }
  }
  const double cell = e / d;
  cell_ = (std::isfinite(cell) && cell > 0.0) ? cell : 1.0;
  tri_count_ = tcount;
}

namespace {
constexpr std::uint32_t kNoPoint = 0xFFFFFFFFu;
constexpr Vec3 kRayDir{0.3333333333333333, 0.5773502691896257, 0.7453559924999299};
}

bool TriMesh::contains_point(const Vec3& p, Work* work) const {
  if (!bvh_.has_root()) return false;
  std::vector<std::uint32_t> cand;
  bvh_.raycast(p, kRayDir, cand, work);
  return parity_of(p, cand);
}

namespace {

// What the parity test reads of one triangle whatever the point: its first corner, its edges, the
// ray direction crossed with the second edge, and the reciprocal of the determinant; `crosses`
// false when the determinant is too small to count (the triangle never flips the parity).
struct RayTriangle {
  Vec3 a;
  Vec3 e1;
  Vec3 e2;
  Vec3 h;
  double f;
  bool crosses;
};

RayTriangle ray_triangle(const std::array<Vec3, 3>& t) noexcept {
  const auto& [a, b, c] = t;
  const Vec3& d = kRayDir;
  RayTriangle r{a, sub(b, a), sub(c, a), {}, 0.0, false};
  r.h = cross(d, r.e2);
  const double det = dot(r.e1, r.h);
  if (std::fabs(det) < 1e-9) return r;
  r.f = 1.0 / det;
  r.crosses = true;
  return r;
}

// Whether the fixed ray from p crosses the triangle (Moller-Trumbore, forward beyond 1e-9). Inlined
// (see ray_hits).
[[gnu::always_inline]] inline bool ray_crosses(const RayTriangle& r, const Vec3& p) noexcept {
  const Vec3& d = kRayDir;
  const Vec3 s = sub(p, r.a);
  const double u = r.f * dot(s, r.h);
  if (u < 0.0 || u > 1.0) return false;
  const Vec3 q = cross(s, r.e1);
  const double v = r.f * dot(d, q);
  if (v < 0.0 || u + v > 1.0) return false;
  const double t_hit = r.f * dot(r.e2, q);
  return t_hit > 1e-9;
}

}  // namespace

bool TriMesh::parity_of(const Vec3& p, std::span<const std::uint32_t> cand) const {
  bool odd = false;
  for (const std::uint32_t t : cand) {
    const RayTriangle r = ray_triangle(tri(t));
    if (r.crosses && ray_crosses(r, p)) odd = !odd;
  }
  return odd;
}

namespace {

// closest_pt_point_triangle with b - a, c - a and the point's offsets from a, b and c given.
// Inlined: the corner tests of every measured candidate and every triangle a closest-point search
// reaches call it, and as a call its eight vectors went through memory.
[[gnu::always_inline]] inline Vec3 point_triangle(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& ab,
                                                  const Vec3& ac, const Vec3& ap, const Vec3& bp,
                                                  const Vec3& cp) noexcept {
  const double d1 = dot(ab, ap);
  const double d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return a;
  const double d3 = dot(ab, bp);
  const double d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return b;
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return add(a, scale(ab, d1 / (d1 - d3)));
  const double d5 = dot(ab, cp);
  const double d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return add(a, scale(ac, d2 / (d2 - d6)));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    return add(b, scale(sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  }
  const double den = 1.0 / (va + vb + vc);
  return add(add(a, scale(ab, vb * den)), scale(ac, vc * den));
}

}  // namespace

namespace {

// The squared distance from p to a box (0 inside it). Inlined: a closest-point search asks it of
// both children of every node it opens.
[[gnu::always_inline]] inline double box_dist2(const Aabb& b, const Vec3& p) noexcept {
  double d2 = 0.0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    const double g = std::max({b.min[i] - p[i], p[i] - b.max[i], 0.0});
    d2 += g * g;
  }
  return d2;
}

}  // namespace

// The search below answers exactly what searching every candidate of each box would answer: the
// least squared distance among the triangles whose boxes meet the query box, the first in tree order
// on ties. Subtrees farther than the best so far (by more than a rounding margin) are left out: their
// triangles come later in tree order, so at best they would tie.
std::pair<double, Vec3> TriMesh::closest_on_surface(const Vec3& p, Work* work, std::uint32_t* triangle) const {
  if (tri_count_ == 0) return {std::numeric_limits<double>::infinity(), p};
  const double inf = std::numeric_limits<double>::infinity();
  double best2 = inf;
  Vec3 best = p;
  std::uint32_t best_t = 0;
  std::uint64_t visited = 0;
  const auto consider = [&](std::uint32_t t) {
    ++visited;
    const auto [a, b, c] = tri(t);
    const Vec3 q = triangle::closest_pt_point_triangle(p, a, b, c);
    const double d2 = norm2(sub(p, q));
    if (d2 < best2) {
      best2 = d2;
      best = q;
      best_t = t;
    }
  };
  const auto search_all = [&] {
    for (std::size_t t = 0; t < tri_count_; ++t) consider(static_cast<std::uint32_t>(t));
  };
  const Aabb& root_box = bvh_.root_box();
  double scale = 1.0;
  for (int i = 0; i < 3; ++i) scale = std::max({scale, std::fabs(root_box.min[i]), std::fabs(root_box.max[i]), std::fabs(p[i])});
  const double margin = 9.313225746154785e-10 * scale;  // 2^-30 of the coordinate scale
  // The least over the triangles whose boxes meet q, the first in tree order on ties: nearer
  // subtrees first, each subtree's tree-order rank range known from its count (the tree is split
  // by count), so a tie found out of order is settled by rank.
  std::uint64_t best_rank = std::numeric_limits<std::uint64_t>::max();
  // Also answers whether any box meets q: before the first leaf that meets q nothing is passed
  // over for its distance (the cut is infinite), and a node that meets nothing is left only when
  // no box below it meets q either (a node's box holds its boxes), so the walk reaches such a leaf
  // whenever there is one. A separate look for one first cost as much again on most searches.
  const auto best_within = [&](const Aabb& q) {
    bool met = false;
    // A subtree with its rank range, its box's distance bound and whether its box meets q, both
    // worked out when it is pushed, while its box is at hand: the bound decides the order of the
    // children, and a popped item needs nothing else of its box.
    struct Item {
      std::uint32_t ref;
      std::uint32_t lo;
      std::uint32_t n;
      bool meets;
      double lb;
    };
    const auto item = [&](std::uint32_t ref, std::uint32_t lo, std::uint32_t n) __attribute__((always_inline)) {
      const Aabb box = bvh_.ref_box(ref);
      return Item{ref, lo, n, box.overlaps(q), std::sqrt(box_dist2(box, p))};
    };
    Item stack[128];
    int top = 0;
    const auto n_all = static_cast<std::uint32_t>(tri_count_);
    stack[top++] = Item{bvh_.root(), 0, n_all, bvh_.ref_box(bvh_.root()).overlaps(q),
                        std::sqrt(box_dist2(bvh_.root_box(), p))};
    // The bound past which a subtree is passed over, worked out again only when the least
    // distance changes rather than on every step (infinite while there is none).
    const auto cut_of = [&] { return best2 != inf ? std::sqrt(best2) + margin : inf; };
    double cut = cut_of();
    while (top > 0) {
      const Item it = stack[--top];
      if (it.lb > cut || !it.meets) continue;
      if ((it.ref & Bvh::kLeafBit) != 0) {
        met = true;
        const std::uint32_t t = bvh_.id_at(it.ref & ~Bvh::kLeafBit);
        ++visited;
        const auto [a, b, c] = tri(t);
        // closest_pt_point_triangle, inlined: a search reaches millions of triangles.
        const Vec3 qp = point_triangle(a, b, c, sub(b, a), sub(c, a), sub(p, a), sub(p, b), sub(p, c));
        const double d2 = norm2(sub(p, qp));
        if (d2 < best2 || (d2 == best2 && it.lo < best_rank)) {
          best2 = d2;
          best = qp;
          best_rank = it.lo;
          best_t = t;
          cut = cut_of();
        }
        continue;
      }
      const std::uint32_t half = it.n / 2;
      const Item left = item(bvh_.left_of(it.ref), it.lo, half);
      const Item right = item(bvh_.right_of(it.ref), it.lo + half, it.n - half);
      // The nearer child is taken first (the left one on equal bounds).
      if (right.lb < left.lb) {
        stack[top++] = left;
        stack[top++] = right;
      } else {
        stack[top++] = right;
        stack[top++] = left;
      }
    }
    return met;
  };
  const auto box_of = [&](double r) { return Aabb{{p[0] - r, p[1] - r, p[2] - r}, {p[0] + r, p[1] + r, p[2] + r}}; };
  std::pair<double, Vec3> out{inf, p};
  bool done = false;
  double r = cell_;
  for (int round = 0; round < 64 && !done; ++round) {
    const Aabb q = box_of(r);
    if (!best_within(q)) {
      r *= 2.0;
      continue;
    }
    const double dist = std::sqrt(best2);
    if (dist <= r) {
      out = {dist, best};
    } else {
      best2 = inf;
      best = p;
      best_rank = std::numeric_limits<std::uint64_t>::max();
      if (!best_within(box_of(dist))) search_all();
      out = {std::sqrt(best2), best};
    }
    done = true;
  }
  if (!done) {
    search_all();
    out = {std::sqrt(best2), best};
  }
  if (work != nullptr) work->visited += visited;
  if (triangle != nullptr) *triangle = best_t;
  return out;
}

// A triangle whose box lies farther from the region than the reach and the search's rounding
// margin is farther from every point of the region than the reach by more than any rounding of its
// distance (the search's own passing over of far subtrees rests on the same margin), so it is never
// the nearest when some triangle lies within the reach. The others are kept in tree order, the
// order in which the search keeps the first of equally near triangles.
TriMesh::NearSurface TriMesh::near_surface(const Aabb& region, double reach, std::size_t most) const {
  NearSurface out;
  if (!bvh_.has_root() || !(reach >= 0.0)) return out;
  const Aabb& root_box = bvh_.root_box();
  double scale = 1.0;
  for (int i = 0; i < 3; ++i) {
    scale = std::max({scale, std::fabs(region.min[i]), std::fabs(region.max[i]), std::fabs(root_box.min[i]),
                      std::fabs(root_box.max[i])});
  }
  const double margin = 9.313225746154785e-10 * scale;  // as closest_on_surface's
  // The search's first box about a point reaches cell() on every side: a nearest point within the
  // reach lies in it, so the search ends in its first round with the least over the boxes meeting
  // it, among which every triangle within the reach is.
  if (!(reach + 2.0 * margin < cell_) || !std::isfinite(scale)) return out;
  out.region = region;
  out.reach = reach;
  bool over = false;
  bvh_.query_visit(
      region.inflated(reach + margin), [&](const Aabb&) { return over; },
      [&](std::uint32_t t) {
        out.triangles.push_back(t);
        over = out.triangles.size() > most;
      });
  if (over) out.triangles.clear();
  return out;
}

std::optional<std::pair<double, Vec3>> TriMesh::closest_near(const Vec3& p, const NearSurface& near,
                                                            Work* work) const {
  if (near.triangles.empty()) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (!(near.region.min[i] <= p[i] && p[i] <= near.region.max[i])) return std::nullopt;
  }
  // The search's own test of a leaf, the first of equal distances kept.
  double best2 = std::numeric_limits<double>::infinity();
  Vec3 best = p;
  for (const std::uint32_t t : near.triangles) {
    const auto [a, b, c] = tri(t);
    const Vec3 qp = point_triangle(a, b, c, sub(b, a), sub(c, a), sub(p, a), sub(p, b), sub(p, c));
    const double d2 = norm2(sub(p, qp));
    if (d2 < best2) {
      best2 = d2;
      best = qp;
    }
  }
  if (work != nullptr) work->visited += near.triangles.size();
  const double dist = std::sqrt(best2);
  if (!(dist <= near.reach)) return std::nullopt;
  return std::pair<double, Vec3>{dist, best};
}

std::vector<std::uint32_t> TriMesh::ray_candidates_among(const Aabb& region,
                                                         std::span<const std::uint32_t> among) const {
  std::vector<std::uint32_t> out;
  if (!bvh_.has_root()) return out;
  const auto reachable = region_reach(region);
  for (const std::uint32_t k : among) {
    if (reachable(bvh_.leaf_box(k))) out.push_back(k);
  }
  return out;
}

TriMesh::Reach TriMesh::region_reach(const Aabb& region) const {
  double scale = 1.0;
  for (int i = 0; i < 3; ++i) {
    scale = std::max({scale, std::fabs(region.min[i]), std::fabs(region.max[i])});
  }
  const Aabb& root_box = bvh_.root_box();
  for (int i = 0; i < 3; ++i) scale = std::max({scale, std::fabs(root_box.min[i]), std::fabs(root_box.max[i])});
  const double margin = 9.313225746154785e-10 * scale;
  return Reach{region, margin};
}

bool TriMesh::Reach::operator()(const Aabb& b) const noexcept {
  Aabb w;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    w.min[i] = b.min[i] - region.max[i] - margin;
    w.max[i] = b.max[i] - region.min[i] + margin;
  }
  return ray_hits(w, Vec3{0.0, 0.0, 0.0}, kRayDir);
}

std::vector<std::uint32_t> TriMesh::ray_candidates(const Aabb& region) const {
  std::vector<std::uint32_t> out;
  if (!bvh_.has_root()) return out;
  // A ray from some point of the region meets a box exactly when the ray from the origin meets the
  // box widened by the region (box minus region); widened once more by a margin for rounding.
  const auto reachable = region_reach(region);
  std::uint32_t stack[64];
  int top = 0;
  stack[top++] = bvh_.root();
  while (top > 0) {
    const std::uint32_t ref = stack[--top];
    if (!reachable(bvh_.ref_box(ref))) continue;
    if ((ref & Bvh::kLeafBit) != 0) {
      out.push_back(ref & ~Bvh::kLeafBit);
      continue;
    }
    stack[top++] = bvh_.right_of(ref);
    stack[top++] = bvh_.left_of(ref);
  }
  return out;
}

bool TriMesh::contains_point_among(const Vec3& p, std::span<const std::uint32_t> candidates, Work* work) const {
  // Exactly the triangles the tree's ray cast from p reports: a box that holds a leaf's box is met
  // whenever the leaf's box is (the slab test is monotone), so the leaf's own test decides.
  thread_local std::vector<std::uint32_t> hit;
  hit.clear();
  for (const std::uint32_t k : candidates) {
    if (ray_hits(bvh_.leaf_box(k), p, kRayDir)) hit.push_back(bvh_.id_at(k));
  }
  if (work != nullptr) work->visited += candidates.size();
  return parity_of(p, hit);
}

namespace {

// How the parity test of TriMesh::parity_of treats triangle a, b, c for the points of a region: it
// never flips, it flips for every point, or it depends on the point. Its u, v and t are linear in
// the point (s·h, s·(e1 × d) and s·(e1 × e2) scaled by 1/det, with s = p - a), so their ranges
// over the region follow from its corners. A triangle whose u, v, u + v or t lies beyond its limit
// by more than a rounding margin over the whole region never flips (nor does one whose |det|,
// computed exactly as there, is below the threshold); one whose values all lie inside their limits
// by that margin flips for every point: the ray then crosses the triangle's interior, so it also
// meets the triangle's box, as the tree's ray cast requires.
enum class Flip : std::uint8_t { Never, Always, Maybe };

// What flip_in reads of a triangle whatever the region, worked out once for all the regions of one
// set of points: the parity test's own part, e1 x d, e1 x e2, 2^-30 |1/det| and the sum of
// magnitudes the margin is sized by.
struct RegionTriangle {
  RayTriangle ray;
  Vec3 g;
  Vec3 w;
  double scale;
  double size;
  std::uint32_t position;  // its box position
};

RegionTriangle region_triangle(const std::array<Vec3, 3>& tri, std::uint32_t position) noexcept {
  RegionTriangle r{ray_triangle(tri), {}, {}, 0.0, 0.0, position};
  if (!r.ray.crosses) return r;
  const Vec3& d = kRayDir;
  const Vec3& e1 = r.ray.e1;
  const Vec3& e2 = r.ray.e2;
  const Vec3& h = r.ray.h;
  r.g = cross(e1, d);
  r.w = cross(e1, e2);
  const auto l1 = [](const Vec3& x) { return std::fabs(x[0]) + std::fabs(x[1]) + std::fabs(x[2]); };
  r.scale = 9.313225746154785e-10 * std::fabs(r.ray.f);
  r.size = l1(h) + l1(r.g) + l1(r.w) + 3.0 * l1(e1) + 3.0 * l1(e2) + 3.0 * l1(e1) * l1(e2);
  return r;
}

Flip flip_in(const RegionTriangle& r, const Aabb& region) noexcept {
  if (!r.ray.crosses) return Flip::Never;
  const Vec3& a = r.ray.a;
  const Vec3& h = r.ray.h;
  const Vec3& g = r.g;
  const Vec3& w = r.w;
  const double f = r.ray.f;
  double lo_u = 0.0, hi_u = 0.0, lo_v = 0.0, hi_v = 0.0, lo_t = 0.0, hi_t = 0.0;
  double s_max = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double slo = region.min[i] - a[i];
    const double shi = region.max[i] - a[i];
    s_max = std::max({s_max, std::fabs(slo), std::fabs(shi)});
    const auto span = [&](double k, double& lo, double& hi) {
      const double x = k * slo;
      const double y = k * shi;
      lo += std::min(x, y);
      hi += std::max(x, y);
    };
    span(h[i], lo_u, hi_u);
    span(g[i], lo_v, hi_v);
    span(w[i], lo_t, hi_t);
  }
  // 2^-30 of every magnitude the computation meets: far above the rounding of either side. The
  // point's offset s = p - a enters by its own size, not by the coordinates': a subtraction's
  // rounding is relative to its result, and p - a of a point of the region lies between the
  // offsets of its corners. (Sized by the coordinates, the margin of a model far from the origin
  // outgrew the unit range of u and v, and no triangle was ever settled for a whole region.)
  const double m = r.scale * s_max * r.size;
  if (!std::isfinite(m)) return Flip::Maybe;
  const auto scaled = [&](double lo, double hi, double& out_lo, double& out_hi) {
    out_lo = f > 0.0 ? f * lo : f * hi;
    out_hi = f > 0.0 ? f * hi : f * lo;
  };
  double u0, u1, v0, v1, t0, t1;
  scaled(lo_u, hi_u, u0, u1);
  scaled(lo_v, hi_v, v0, v1);
  scaled(lo_t, hi_t, t0, t1);
  if (u1 + m < 0.0 || u0 - m > 1.0) return Flip::Never;
  if (v1 + m < 0.0) return Flip::Never;
  if (u0 + v0 - 2.0 * m > 1.0) return Flip::Never;
  if (t1 + m < 1e-9) return Flip::Never;
  if (u0 - m > 0.0 && u1 + m < 1.0 && v0 - m > 0.0 && u1 + v1 + 2.0 * m < 1.0 && t0 - m > 1e-9) return Flip::Always;
  return Flip::Maybe;
}

// The box of the points at the given positions, as Aabb::expand grows it point by point, with the
// bounds kept in registers: the region of every part of contains_points is worked out anew at each
// split, so this reads each point once per level, and through the box in memory it stored all six
// bounds for every point.
Aabb bounds_of(const Vec3* points, const std::uint32_t* first, std::size_t n) noexcept {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // _mm_min_pd(p, lo) is p < lo ? p : lo and _mm_max_pd(p, hi) p > hi ? p : hi: std::min(lo, p) and
  // std::max(hi, p), as expand answers.
  __m128d lo_xy = _mm_set1_pd(inf);
  __m128d hi_xy = _mm_set1_pd(-inf);
  __m128d lo_z = _mm_set_sd(inf);
  __m128d hi_z = _mm_set_sd(-inf);
  for (std::size_t k = 0; k < n; ++k) {
    const double* p = points[first[k]].data();
    const __m128d xy = _mm_loadu_pd(p);
    const __m128d z = _mm_load_sd(p + 2);
    lo_xy = _mm_min_pd(xy, lo_xy);
    hi_xy = _mm_max_pd(xy, hi_xy);
    lo_z = _mm_min_sd(z, lo_z);
    hi_z = _mm_max_sd(z, hi_z);
  }
  Aabb box;
  _mm_storeu_pd(box.min.data(), lo_xy);
  _mm_storeu_pd(box.max.data(), hi_xy);
  box.min[2] = _mm_cvtsd_f64(lo_z);
  box.max[2] = _mm_cvtsd_f64(hi_z);
  return box;
}

// A part's points side by side, four to a block (x, y, z of four points: 12 numbers a block), for
// the parity test of contains_points. Lanes past the last point hold zeros and are masked off.
struct PointBlocks {
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kBlock = 3 * kLanes;
  double* blocks = nullptr;

  // `storage` is the thread's scratch, kept between calls: new pages cost more than the test.
  void fill(std::vector<double>& storage, const Vec3* points, const std::uint32_t* first, std::size_t n) {
    // Every lane written here, the spare ones too: a part has a few points, and clearing the
    // array first cost as much as the rest.
    const std::size_t padded = (n + kLanes - 1) / kLanes * kLanes;
    blocks = scratch(storage, padded * 3);
    for (std::size_t k = 0; k < padded; ++k) {
      double* b = blocks + (k / kLanes) * kBlock + k % kLanes;
      const Vec3& p = k < n ? points[first[k]] : Vec3{0.0, 0.0, 0.0};
#pragma GCC unroll 3
      for (std::size_t c = 0; c < 3; ++c) b[c * kLanes] = p[c];
    }
  }
};

// For every point of a part (first[k], also laid out in `blocks`), flips bit k of odd for each triangle of
// `hit` (table numbers) that the fixed ray from it crosses, as parity_of counts them one by one
// (ray_crosses, then the triangle's box). A triangle's u = f (s . h) is worked out for four points
// at once, every lane with the scalar operations in their order (the build does not contract
// them), so each lane holds ray_crosses' own u; only the points whose u does not put them out go
// through the whole test, which works u out again. Most are put out there. The order of the flips
// does not matter to a parity.
[[gnu::always_inline]] inline void flip_crossings_kernel(const Vec3* points, const std::uint32_t* first, std::size_t n,
                                                         const PointBlocks& blocks,
                                                         std::span<const std::uint32_t> hit,
                                                         const RegionTriangle* table, const Bvh& bvh,
                                                         std::uint64_t* odd) noexcept {
  using D4 = double __attribute__((vector_size(32)));
  using I4 = std::int64_t __attribute__((vector_size(32)));
  constexpr std::size_t kLanes = PointBlocks::kLanes;
  // Vectors are only ever locals or passed by reference here: passed by value, one would change
  // the calling convention between the two compilations.
  const auto lane_bits = [](const I4& m) __attribute__((always_inline)) {
    __m128d low;
    __m128d high;
    std::memcpy(&low, &m, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&m) + sizeof low, sizeof high);
    return static_cast<unsigned>(_mm_movemask_pd(low) | (_mm_movemask_pd(high) << 2));
  };
  const auto load = [](const double* x, D4& v) __attribute__((always_inline)) { std::memcpy(&v, x, sizeof v); };
  const D4 zero = {0.0, 0.0, 0.0, 0.0};
  const D4 one = {1.0, 1.0, 1.0, 1.0};
  const unsigned last_lanes = n % kLanes == 0 ? 0xFu : (1u << (n % kLanes)) - 1u;
  for (const std::uint32_t j : hit) {
    const RegionTriangle& t = table[j];
    const RayTriangle& r = t.ray;
    const D4 ax = {r.a[0], r.a[0], r.a[0], r.a[0]};
    const D4 ay = {r.a[1], r.a[1], r.a[1], r.a[1]};
    const D4 az = {r.a[2], r.a[2], r.a[2], r.a[2]};
    const D4 hx = {r.h[0], r.h[0], r.h[0], r.h[0]};
    const D4 hy = {r.h[1], r.h[1], r.h[1], r.h[1]};
    const D4 hz = {r.h[2], r.h[2], r.h[2], r.h[2]};
    const D4 f = {r.f, r.f, r.f, r.f};
    const double* b = blocks.blocks;
    for (std::size_t k0 = 0; k0 < n; k0 += kLanes, b += PointBlocks::kBlock) {
      D4 px;
      D4 py;
      D4 pz;
      load(b, px);
      load(b + kLanes, py);
      load(b + 2 * kLanes, pz);
      // r.f * dot(p - a, r.h), as ray_crosses writes it.
      const D4 u = f * ((px - ax) * hx + (py - ay) * hy + (pz - az) * hz);
      // ray_crosses goes on exactly when u < 0 and u > 1 are both false (a NaN goes on).
      unsigned left = ~lane_bits((u < zero) | (u > one)) & 0xFu;
      if (n - k0 < kLanes) left &= last_lanes;
      while (left != 0) {
        const std::size_t k = k0 + static_cast<unsigned>(__builtin_ctz(left));
        left &= left - 1u;
        const Vec3& q = points[first[k]];
        if (ray_crosses(r, q) && ray_hits(bvh.leaf_box(t.position), q, kRayDir)) odd[k / 64] ^= std::uint64_t{1} << (k % 64);
      }
    }
  }
}

// The same compiled for processors with 256-bit vectors and for the others, one chosen once at
// start-up (a plain pointer: the compiler's load-time resolver runs before the thread sanitizer's
// runtime is up).
__attribute__((target("avx2"))) void flip_crossings_avx2(const Vec3* points, const std::uint32_t* first,
                                                         std::size_t n, const PointBlocks& blocks,
                                                         std::span<const std::uint32_t> hit,
                                                         const RegionTriangle* table, const Bvh& bvh,
                                                         std::uint64_t* odd) noexcept {
  flip_crossings_kernel(points, first, n, blocks, hit, table, bvh, odd);
}

void flip_crossings_plain(const Vec3* points, const std::uint32_t* first, std::size_t n, const PointBlocks& blocks,
                          std::span<const std::uint32_t> hit, const RegionTriangle* table, const Bvh& bvh,
                          std::uint64_t* odd) noexcept {
  flip_crossings_kernel(points, first, n, blocks, hit, table, bvh, odd);
}

using FlipCrossingsFn = decltype(&flip_crossings_plain);

FlipCrossingsFn pick_flip_crossings() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &flip_crossings_avx2 : &flip_crossings_plain;
}

const FlipCrossingsFn flip_crossings = pick_flip_crossings();

}  // namespace

void TriMesh::contains_points(std::span<const Vec3> points, std::vector<std::uint8_t>& inside, Work* work,
                              bool distinct) const {
  inside.assign(points.size(), 0);
  if (!bvh_.has_root() || points.empty()) return;
  // A point with a coordinate that is not finite takes the plain test; the regions hold the others.
  std::vector<std::uint32_t> order;
  order.reserve(points.size());
  for (std::uint32_t k = 0; k < points.size(); ++k) {
    const Vec3& p = points[k];
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
      order.push_back(k);
    } else {
      inside[k] = contains_point(p, work) ? 1 : 0;
    }
  }
  if (order.empty()) return;
  // Points repeated bit for bit (a vertex kept once per face that meets it) get one answer: the
  // test reads nothing but the point's coordinates.
  std::vector<std::uint32_t> same;  // pairs: a repeat, then its first occurrence
  if (!distinct) {
    const std::vector<BitsKey> sorted = sorted_bits(points, order);
    std::vector<std::uint32_t> first_of(points.size(), kNoPoint);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i].same_point(sorted[i - 1])) {
        first_of[sorted[i].k] = first_of[sorted[i - 1].k] != kNoPoint ? first_of[sorted[i - 1].k] : sorted[i - 1].k;
      }
    }
    std::vector<std::uint32_t> unique;
    unique.reserve(order.size());
    for (const std::uint32_t k : order) {
      if (first_of[k] == kNoPoint) {
        unique.push_back(k);
      } else {
        same.push_back(k);
        same.push_back(first_of[k]);
      }
    }
    order = std::move(unique);
  }
  std::uint64_t visited = 0;
  std::vector<RegionTriangle> table;
  std::vector<std::uint32_t> hit;  // the triangles below that can flip a parity (table numbers)
  thread_local std::vector<double> point_scratch;
  PointBlocks point_blocks;        // the points of a part tested one by one
  std::vector<std::uint64_t> odd;  // their parities, one bit each
  // Split the points by the median of the region's longest side until the parity is settled for
  // the whole part, or few points or few undecided triangles are left. A part inherits the parity of the triangles that flip
  // for every point of its whole, and of the others only those it can still meet.
  const auto solve = [&](auto&& self, std::uint32_t* first, std::size_t n, std::span<const std::uint32_t> parent,
                         bool top, bool base) -> void {
    Aabb region = bounds_of(points.data(), first, n);
    // The candidates as numbers in the table of the first region's: the triangles any point's ray
    // can meet, each worked out once, then those a part's rays can still meet, as ray_candidates
    // and ray_candidates_among find them.
    std::vector<std::uint32_t> cand;
    if (top) {
      const std::vector<std::uint32_t> boxes = ray_candidates(region);
      table.reserve(boxes.size());
      for (const std::uint32_t k : boxes) {
        cand.push_back(static_cast<std::uint32_t>(table.size()));
        table.push_back(region_triangle(tri(bvh_.id_at(k)), k));
      }
    } else {
      const Reach reachable = region_reach(region);
      for (const std::uint32_t j : parent) {
        if (reachable(bvh_.leaf_box(table[j].position))) cand.push_back(j);
      }
    }
    visited += cand.size();
    std::vector<std::uint32_t> maybe;
    maybe.reserve(cand.size());
    for (const std::uint32_t k : cand) {
      switch (flip_in(table[k], region)) {
        case Flip::Never:
          break;
        case Flip::Always:
          base = !base;
          break;
        case Flip::Maybe:
          maybe.push_back(k);
          break;
      }
    }
    if (maybe.empty()) {
      for (std::size_t k = 0; k < n; ++k) inside[first[k]] = base ? 1 : 0;
      return;
    }
    if (n <= 16 || maybe.size() <= 4) {
      // Each point's parity among the triangles whose boxes its ray meets, as parity_of counts it,
      // with the triangles' own part of the test worked out once for all the points. A triangle
      // that never flips is left out before its box is looked at: the box test only filters.
      hit.clear();
      for (const std::uint32_t j : maybe) {
        if (table[j].ray.crosses) hit.push_back(j);
      }
      // Both tests are asked of each, the cheaper one first: most rays pass a nearby box but miss
      // the triangle.
      point_blocks.fill(point_scratch, points.data(), first, n);
      // One bit a point, cleared word by word: a part has a few points, and a call to clear an
      // array of bytes cost as much as the test.
      const std::size_t words = (n + 63) / 64;
      if (odd.size() < words) odd.resize(words);
      for (std::size_t w = 0; w < words; ++w) odd[w] = 0;
      flip_crossings(points.data(), first, n, point_blocks, hit, table.data(), bvh_, odd.data());
      for (std::size_t k = 0; k < n; ++k) {
        visited += maybe.size();
        inside[first[k]] = (((odd[k / 64] >> (k % 64)) & 1u) != 0) != base ? 1 : 0;
      }
      return;
    }
    const double dx = region.max[0] - region.min[0];
    const double dy = region.max[1] - region.min[1];
    const double dz = region.max[2] - region.min[2];
    const int axis = (dx >= dy && dx >= dz) ? 0 : (dy >= dz ? 1 : 2);
    const std::size_t half = n / 2;
    std::nth_element(first, first + half, first + n, [&](std::uint32_t p, std::uint32_t q) {
      const double cp = points[p][axis];
      const double cq = points[q][axis];
      return cp != cq ? cp < cq : p < q;
    });
    self(self, first, half, maybe, false, base);
    self(self, first + half, n - half, maybe, false, base);
  };
  solve(solve, order.data(), order.size(), std::span<const std::uint32_t>(), true, false);
  release_if_large(point_scratch);
  for (std::size_t i = 0; i < same.size(); i += 2) inside[same[i]] = inside[same[i + 1]];
  if (work != nullptr) work->visited += visited;
}

std::vector<std::uint32_t> TriMesh::first_vertices() const {
  // One pass in vertex order with a table of the points seen so far: linear in the vertex count
  // where sorting the points was not, and the answer (ascending numbers) comes out in order. The
  // table's hash mixes every coordinate bit with the process's seed: coordinates come from files,
  // and points chosen to share a slot would otherwise make the pass quadratic.
  const std::size_t n = vertex_count();
  std::vector<std::uint32_t> out;
  if (n == 0) return out;
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  const std::size_t mask = capacity - 1;
  // The table and the list are a thread's scratch, kept between meshes: new pages cost more than
  // the pass. The list kept with the mesh is copied out at its final size.
  thread_local std::vector<std::uint32_t> table_scratch;
  thread_local std::vector<std::uint32_t> found;
  std::uint32_t* table = scratch(table_scratch, capacity);
  std::fill(table, table + capacity, kNoPoint);
  found.clear();
  const std::uint64_t seed = core::id_map_seed();
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
  };
  for (std::size_t v = 0; v < n; ++v) {
    std::uint64_t bits[3];
    std::memcpy(bits, &vertices_[3 * v], sizeof bits);
    std::uint64_t h = mix((bits[0] ^ seed) * 0x9E3779B97F4A7C15ULL);
    h = mix(h ^ bits[1]);
    h = mix(h ^ bits[2]);
    std::size_t i = static_cast<std::size_t>(h) & mask;
    bool seen = false;
    while (table[i] != kNoPoint) {
      if (std::memcmp(&vertices_[3 * std::size_t{table[i]}], bits, sizeof bits) == 0) {
        seen = true;
        break;
      }
      i = (i + 1) & mask;
    }
    if (seen) continue;
    table[i] = static_cast<std::uint32_t>(v);
    found.push_back(static_cast<std::uint32_t>(v));
  }
  out.assign(found.begin(), found.end());
  release_if_large(table_scratch);
  release_if_large(found);
  return out;
}

const std::vector<std::uint32_t>& TriMesh::kept_first_vertices() {
  if (!first_vertices_) first_vertices_ = first_vertices();
  if (!centroid_) centroid_ = vertex_centroid();
  return *first_vertices_;
}

TriMesh::Centroid TriMesh::vertex_centroid(Work* work) const {
  if (centroid_) return *centroid_;
  Centroid c;
  const std::size_t nv = vertex_count();
  if (nv > 0) {
    for (std::size_t v = 0; v < nv; ++v) c.point = add(c.point, vertex(v));
    c.point = scale(c.point, 1.0 / static_cast<double>(nv));
  }
  c.inside = contains_point(c.point, work);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Closest points


namespace triangle {

Vec3 closest_pt_point_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
  return point_triangle(a, b, c, sub(b, a), sub(c, a), sub(p, a), sub(p, b), sub(p, c));
}

namespace {
SegmentClosest segment_pair(const Vec3& p1, const Vec3& d1, double a, const Vec3& p2, const Vec3& d2, double e,
                            const Vec3& r) noexcept;
}  // namespace

SegmentClosest closest_pt_segment_segment(const Vec3& p1, const Vec3& q1, const Vec3& p2, const Vec3& q2) noexcept {
  const Vec3 d1 = sub(q1, p1);
  const Vec3 d2 = sub(q2, p2);
  return segment_pair(p1, d1, dot(d1, d1), p2, d2, dot(d2, d2), sub(p1, p2));
}

namespace {

// The closest points of two segments, from their directions, squared lengths and p1 - p2: the nine
// edge pairs of two triangles share those, so the triangle distance computes them once.
SegmentClosest segment_pair(const Vec3& p1, const Vec3& d1, double a, const Vec3& p2, const Vec3& d2, double e,
                            const Vec3& r) noexcept {
  constexpr double kEps = 1e-12;
  const double f = dot(d2, r);
  const auto clamp01 = [](double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); };
  double s = 0.0;
  double t = 0.0;
  if (a <= kEps && e <= kEps) {
    s = t = 0.0;
  } else if (a <= kEps) {
    s = 0.0;
    t = clamp01(f / e);
  } else {
    const double c = dot(d1, r);
    if (e <= kEps) {
      t = 0.0;
      s = clamp01(-c / a);
    } else {
      const double b = dot(d1, d2);
      const double denom = a * e - b * b;
      s = denom != 0.0 ? clamp01((b * f - c * e) / denom) : 0.0;
      t = (b * s + f) / e;
      if (t < 0.0) {
        t = 0.0;
        s = clamp01(-c / a);
      } else if (t > 1.0) {
        t = 1.0;
        s = clamp01((b - c) / a);
      }
    }
  }
  const Vec3 c1 = add(p1, scale(d1, s));
  const Vec3 c2 = add(p2, scale(d2, t));
  return {norm2(sub(c1, c2)), c1, c2};
}


// The nine edge pairs of two triangles as segment_pair measures them, side by side four lanes to a
// vector (pair i, j in lane 3 i + j; the last three lanes repeat the last pair). Every lane takes
// segment_pair's operations in its order, each rounded alone (the build does not contract them),
// with its branches as selections between values each computed as the branch computes it: the
// same bits as nine calls.
struct EdgePairs {
  alignas(32) double dist2[12];
  alignas(32) double c1[3][12];
  alignas(32) double c2[3][12];
};

[[gnu::always_inline]] inline void edge_pairs_kernel(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b,
                                                     const std::array<Vec3, 3>& ea, const std::array<Vec3, 3>& eb,
                                                     const std::array<double, 3>& la,
                                                     const std::array<double, 3>& lb, EdgePairs& out) noexcept {
  using D4 = double __attribute__((vector_size(32)));
  // Vectors are only ever locals or passed by reference here: passed by value, one would change
  // the calling convention between the two compilations.
  const D4 zero = {0.0, 0.0, 0.0, 0.0};
  const D4 one = {1.0, 1.0, 1.0, 1.0};
  const D4 tiny = {1e-12, 1e-12, 1e-12, 1e-12};  // segment_pair's kEps
  const auto clamp01 = [&](const D4& x, D4& r) __attribute__((always_inline)) {
    r = x < zero ? zero : (x > one ? one : x);
  };
  static constexpr int kI[12] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  static constexpr int kJ[12] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 2, 2, 2};
#pragma GCC unroll 3
  for (unsigned q = 0; q < 12; q += 4) {
    D4 p1[3];
    D4 d1[3];
    D4 p2[3];
    D4 d2[3];
    D4 r[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      p1[c] = D4{a[kI[q]][c], a[kI[q + 1]][c], a[kI[q + 2]][c], a[kI[q + 3]][c]};
      d1[c] = D4{ea[kI[q]][c], ea[kI[q + 1]][c], ea[kI[q + 2]][c], ea[kI[q + 3]][c]};
      p2[c] = D4{b[kJ[q]][c], b[kJ[q + 1]][c], b[kJ[q + 2]][c], b[kJ[q + 3]][c]};
      d2[c] = D4{eb[kJ[q]][c], eb[kJ[q + 1]][c], eb[kJ[q + 2]][c], eb[kJ[q + 3]][c]};
      r[c] = p1[c] - p2[c];
    }
    const D4 sa = {la[kI[q]], la[kI[q + 1]], la[kI[q + 2]], la[kI[q + 3]]};
    const D4 se = {lb[kJ[q]], lb[kJ[q + 1]], lb[kJ[q + 2]], lb[kJ[q + 3]]};
    const D4 f = d2[0] * r[0] + d2[1] * r[1] + d2[2] * r[2];
    const D4 cc = d1[0] * r[0] + d1[1] * r[1] + d1[2] * r[2];
    const D4 bb = d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2];
    const D4 denom = sa * se - bb * bb;
    // Both segments long: s from the unclamped solution, t from s, then both again when t leaves
    // [0, 1]. One segment a point: the other's parameter alone.
    D4 s_free;
    clamp01((bb * f - cc * se) / denom, s_free);
    s_free = denom != 0.0 ? s_free : zero;
    const D4 t_free = (bb * s_free + f) / se;
    D4 s_t0;
    D4 s_t1;
    D4 t_only;
    clamp01(-cc / sa, s_t0);
    clamp01((bb - cc) / sa, s_t1);
    clamp01(f / se, t_only);
    const auto below = t_free < zero;
    const auto above = t_free > one;
    const D4 s_both = below ? s_t0 : (above ? s_t1 : s_free);
    const D4 t_both = below ? zero : (above ? one : t_free);
    const auto a_point = sa <= tiny;
    const auto e_point = se <= tiny;
    const D4 s = a_point ? zero : (e_point ? s_t0 : s_both);
    const D4 t = a_point ? (e_point ? zero : t_only) : (e_point ? zero : t_both);
    D4 diff[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const D4 c1 = p1[c] + d1[c] * s;
      const D4 c2 = p2[c] + d2[c] * t;
      diff[c] = c1 - c2;
      std::memcpy(&out.c1[c][q], &c1, sizeof c1);
      std::memcpy(&out.c2[c][q], &c2, sizeof c2);
    }
    const D4 dist2 = diff[0] * diff[0] + diff[1] * diff[1] + diff[2] * diff[2];
    std::memcpy(&out.dist2[q], &dist2, sizeof dist2);
  }
}

// The same compiled for processors with 256-bit vectors and for the others, one chosen once at
// start-up (a plain pointer, not the compiler's load-time resolver, which the thread sanitizer's
// runtime cannot start under).
__attribute__((target("avx2"))) void edge_pairs_avx2(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b,
                                                     const std::array<Vec3, 3>& ea, const std::array<Vec3, 3>& eb,
                                                     const std::array<double, 3>& la,
                                                     const std::array<double, 3>& lb, EdgePairs& out) noexcept {
  edge_pairs_kernel(a, b, ea, eb, la, lb, out);
}

void edge_pairs_plain(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b, const std::array<Vec3, 3>& ea,
                      const std::array<Vec3, 3>& eb, const std::array<double, 3>& la,
                      const std::array<double, 3>& lb, EdgePairs& out) noexcept {
  edge_pairs_kernel(a, b, ea, eb, la, lb, out);
}

using EdgePairsFn = decltype(&edge_pairs_plain);

EdgePairsFn pick_edge_pairs() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &edge_pairs_avx2 : &edge_pairs_plain;
}

const EdgePairsFn edge_pairs = pick_edge_pairs();

}  // namespace

// The fifteen closest-point problems of the plain loop (nine edge pairs, then each corner against
// the other triangle) in the same order, kept by the same strict comparison, with what they share
// computed once: the edges and their squared lengths, and a's corners' offsets from b's for the
// corner tests. The edge pairs are measured side by side (edge_pairs). The narrow phase
// measures many candidate pairs with this. Once a squared distance of 0 is kept nothing can
// replace it, so the rest is not computed.
SegmentClosest triangle_distance(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) noexcept {
  SegmentClosest best{std::numeric_limits<double>::infinity(), a[0], b[0]};
  const std::array<Vec3, 3> ea{sub(a[1], a[0]), sub(a[2], a[1]), sub(a[0], a[2])};
  const std::array<Vec3, 3> eb{sub(b[1], b[0]), sub(b[2], b[1]), sub(b[0], b[2])};
  const std::array<double, 3> la{dot(ea[0], ea[0]), dot(ea[1], ea[1]), dot(ea[2], ea[2])};
  const std::array<double, 3> lb{dot(eb[0], eb[0]), dot(eb[1], eb[1]), dot(eb[2], eb[2])};
  std::array<std::array<Vec3, 3>, 3> r;  // r[i][j] = a[i] - b[j]
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] = sub(a[i], b[j]);
  }
  EdgePairs pairs;
  edge_pairs(a, b, ea, eb, la, lb, pairs);
  for (int k = 0; k < 9; ++k) {
    if (pairs.dist2[k] < best.dist2) {
      best = {pairs.dist2[k], {pairs.c1[0][k], pairs.c1[1][k], pairs.c1[2][k]},
              {pairs.c2[0][k], pairs.c2[1][k], pairs.c2[2][k]}};
    }
  }
  if (best.dist2 == 0.0) return best;
  const Vec3 bc = sub(b[2], b[0]);
  for (int i = 0; i < 3; ++i) {
    const Vec3 q = point_triangle(b[0], b[1], b[2], eb[0], bc, r[i][0], r[i][1], r[i][2]);
    const double d2 = norm2(sub(a[i], q));
    if (d2 < best.dist2) best = {d2, a[i], q};
  }
  if (best.dist2 == 0.0) return best;
  const Vec3 ac = sub(a[2], a[0]);
  for (int i = 0; i < 3; ++i) {
    const Vec3 q = point_triangle(a[0], a[1], a[2], ea[0], ac, sub(b[i], a[0]), sub(b[i], a[1]), sub(b[i], a[2]));
    const double d2 = norm2(sub(b[i], q));
    if (d2 < best.dist2) best = {d2, q, b[i]};
  }
  return best;
}

}  // namespace triangle

}  // namespace korvo::clash
