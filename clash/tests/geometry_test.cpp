#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "korvo/clash/clash.hpp"
#include "meshes.hpp"

namespace korvo::clash {
namespace {

using testing::box;
using testing::MeshArrays;

Aabb cube_at(double x, double y, double z, double h = 0.5) { return Aabb{{x - h, y - h, z - h}, {x + h, y + h, z + h}}; }

// The box positions of a tree in leaf order (depth first, left before right).
std::vector<std::uint32_t> leaf_order(const Bvh& t) {
  std::vector<std::uint32_t> out;
  if (!t.has_root()) return out;
  std::vector<std::uint32_t> stack{t.root()};
  while (!stack.empty()) {
    const std::uint32_t r = stack.back();
    stack.pop_back();
    if (r & Bvh::kLeafBit) {
      out.push_back(r & ~Bvh::kLeafBit);
      continue;
    }
    stack.push_back(t.right_of(r));
    stack.push_back(t.left_of(r));
  }
  return out;
}

TEST(ClashBvh, SingleBoxIsALeafAndATouchingQueryFindsIt) {
  const Bvh t = Bvh::build(std::vector<Aabb>{cube_at(0, 0, 0)}, std::vector<std::uint32_t>{42});
  ASSERT_TRUE(t.has_root());
  EXPECT_TRUE(t.nodes().empty());
  std::vector<std::uint32_t> out;
  t.query(Aabb{{0.5, 0.5, 0.5}, {2, 2, 2}}, out);
  EXPECT_EQ(out, std::vector<std::uint32_t>{42});
  out.clear();
  t.query(Aabb{{0.5000001, 0, 0}, {2, 2, 2}}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(Bvh::build_identity({}).has_root());
}

TEST(ClashBvh, SplitAxisAndOrderFollowTheTotalKey) {
  struct Case {
    const char* name;
    std::vector<Aabb> boxes;
    std::vector<std::uint32_t> leaves;  // expected leaf order
    std::uint32_t left_of_root;         // the root's left child: a leaf position (with bit) or node
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      // Equal centres on the split axis: by position; the first goes left, the others right.
      {"equal centres", {cube_at(0, 0, 0), cube_at(0, 0, 0), cube_at(0, 0, 0)}, {0, 1, 2}, Bvh::kLeafBit | 0},
      // dx = dy > dz splits on y: the box lowest in y goes first although it is highest in x.
      {"x equals y", {cube_at(0, 1, 0, 0.1), cube_at(1, 0, 0, 0.1)}, {1, 0}, Bvh::kLeafBit | 1},
      // dx = dy = dz splits on z.
      {"all equal", {cube_at(0, 0, 1, 0.1), cube_at(1, 1, 0, 0.1)}, {1, 0}, Bvh::kLeafBit | 1},
      // Largest extent x: sorted by x centre, NaN after every number.
      {"nan last",
       {Aabb{{nan, 0, 0}, {nan, 1, 1}}, cube_at(5, 0, 0), cube_at(-5, 0, 0)},
       {2, 1, 0},
       Bvh::kLeafBit | 2},
      // Centres -0 and +0 are equal: by position, whichever zero comes first.
      {"signed zeros equal",
       {cube_at(10, 0, 0, 0.1), Aabb{{-1, 0, 0}, {1, 0.1, 0.1}}, Aabb{{-0.0, 0, 0}, {-0.0, 0.1, 0.1}}},
       {1, 2, 0},
       Bvh::kLeafBit | 1},
      {"signed zeros equal, negative first",
       {Aabb{{-0.0, 0, 0}, {-0.0, 0.1, 0.1}}, cube_at(10, 0, 0, 0.1), Aabb{{-1, 0, 0}, {1, 0.1, 0.1}}},
       {0, 2, 1},
       Bvh::kLeafBit | 0},
      // Infinite centres are numbers: +inf before NaN, -inf before every finite one.
      {"infinity before nan", {Aabb{{nan, 0, 0}, {nan, 1, 1}}, Aabb{{0, 0, 0}, {inf, 1, 1}}}, {1, 0}, Bvh::kLeafBit | 1},
      {"minus infinity first", {cube_at(-1e300, 0, 0), Aabb{{-inf, 0, 0}, {0, 1, 1}}}, {1, 0}, Bvh::kLeafBit | 1},
  };
  for (const Case& c : cases) {
    const Bvh t = Bvh::build_identity(c.boxes);
    EXPECT_EQ(leaf_order(t), c.leaves) << c.name;
    if ((t.root() & Bvh::kLeafBit) == 0) {
      EXPECT_EQ(t.left_of(t.root()), c.left_of_root) << c.name;
    }
  }
}

// The whole tree against the rule written out plainly, and each leaf's place in tree order: a
// node splits the longest axis of its boxes' union (y before x, z before both on a tie), its first
// half by centre there (ties by position) going left, nodes numbered depth first, two boxes kept
// as a pair in a tree of at most Bvh::kPairMax boxes and as a node in a larger one. Boxes on a coarse
// grid share many centres, spread over both signs and many magnitudes, so that the order among
// equal centres and every byte of the centres counts; in floats (the lists sorted once per axis
// and partitioned down the tree) and between them (a selection per node).
TEST(ClashBvh, TreesFollowTheSplitRuleAtEveryNode) {
  struct Case {
    const char* name;
    double nudge;  // added to every bound: 0 keeps them floats
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"floats, two", 0.0, 2},         {"floats, three", 0.0, 3},   {"floats, seventeen", 0.0, 17},
      {"floats, many", 0.0, 1000},     {"between floats, many", 1e-12, 1000},
      // Small trees whose subtrees of two and three boxes sit at every depth.
      {"floats, five", 0.0, 5},        {"floats, six", 0.0, 6},     {"floats, eleven", 0.0, 11},
      {"between floats, two", 1e-12, 2}, {"between floats, five", 1e-12, 5},
      // Past the most boxes that keep pairs in references: every subtree a node.
      {"floats, past pairs", 0.0, Bvh::kPairMax + 3}, {"between floats, past pairs", 1e-12, Bvh::kPairMax + 1},
      // A single box, and the most boxes whose places are kept in 16 bits, then one more.
      {"floats, one", 0.0, 1}, {"floats, most short ranks", 0.0, Bvh::kShortRanksMax},
      {"between floats, past short ranks", 1e-12, Bvh::kShortRanksMax + 1},
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> cell(-6, 6);
  std::uniform_int_distribution<int> size(0, 3);
  std::uniform_int_distribution<int> near_scale(-1, 1);
  std::uniform_int_distribution<int> scale(-20, 20);
  std::uniform_int_distribution<int> fine(0, 255);
  for (const Case& c : cases) {
    // Every other box on a grid of few scales (many equal centres), the others anywhere between,
    // down to 2^-19 of their scale (centres that differ in every byte a float's can).
    std::vector<Aabb> boxes;
    for (std::size_t k = 0; k < c.count; ++k) {
      const bool grid = k % 2 == 0;
      const double s = std::ldexp(1.0, grid ? near_scale(rng) : scale(rng));
      Aabb b;
      for (int i = 0; i < 3; ++i) {
        b.min[i] = cell(rng) * s + (grid ? 0.0 : fine(rng) * std::ldexp(s, -19)) + c.nudge;
        b.max[i] = b.min[i] + size(rng) * s;
      }
      boxes.push_back(b);
    }
    const Bvh t = Bvh::build_identity(boxes);
    ASSERT_EQ(t.float_leaves() != nullptr, c.nudge == 0.0) << c.name;
    std::vector<Bvh::Node> want;
    std::function<std::uint32_t(std::vector<std::uint32_t>)> build = [&](std::vector<std::uint32_t> positions) {
      if (positions.size() == 1) return Bvh::kLeafBit | positions[0];
      Aabb u = Aabb::empty();
      for (const std::uint32_t p : positions) u.expand(boxes[p]);
      const double dx = u.max[0] - u.min[0];
      const double dy = u.max[1] - u.min[1];
      const double dz = u.max[2] - u.min[2];
      const int axis = (dx > dy && dx > dz) ? 0 : (dy > dz ? 1 : 2);
      const auto centre = [&](std::uint32_t p) { return (boxes[p].min[axis] + boxes[p].max[axis]) * 0.5; };
      std::sort(positions.begin(), positions.end(), [&](std::uint32_t p, std::uint32_t q) {
        return centre(p) != centre(q) ? centre(p) < centre(q) : p < q;
      });
      const auto index = static_cast<std::uint32_t>(want.size());
      want.emplace_back();
      const auto half = static_cast<std::ptrdiff_t>(positions.size() / 2);
      const std::uint32_t left = build({positions.begin(), positions.begin() + half});
      const std::uint32_t right = build({positions.begin() + half, positions.end()});
      want[index].left = left;
      want[index].right = right;
      return index;
    };
    std::vector<std::uint32_t> all(c.count);
    for (std::uint32_t k = 0; k < c.count; ++k) all[k] = k;
    const std::uint32_t want_root = build(all);
    // Both trees side by side from the root: the same leaves and splits, two leaves a pair exactly
    // in a small tree, the other nodes numbered depth first.
    const bool pairs = c.count <= Bvh::kPairMax;
    std::uint32_t next_node = 0;
    std::size_t mismatches = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{t.root(), want_root}};
    while (!stack.empty() && mismatches < 10) {
      const auto [got, wanted] = stack.back();
      stack.pop_back();
      if ((wanted & Bvh::kLeafBit) != 0) {
        if (got != wanted) ++mismatches;
        EXPECT_EQ(got, wanted) << c.name;
        continue;
      }
      const bool two_leaves = (want[wanted].left & want[wanted].right & Bvh::kLeafBit) != 0;
      if ((got & Bvh::kLeafBit) != 0 || Bvh::is_pair(got) != (pairs && two_leaves)) {
        ++mismatches;
        ADD_FAILURE() << c.name << ": reference " << got << " for node " << wanted;
        continue;
      }
      if (!Bvh::is_pair(got)) {
        if (got != next_node) ++mismatches;
        EXPECT_EQ(got, next_node) << c.name;
        ++next_node;
      }
      stack.emplace_back(t.right_of(got), want[wanted].right);
      stack.emplace_back(t.left_of(got), want[wanted].left);
    }
    EXPECT_EQ(t.nodes().size(), next_node) << c.name;
    // Each leaf knows its place in tree order.
    const std::vector<std::uint32_t> order = leaf_order(t);
    for (std::uint32_t k = 0; k < order.size(); ++k) EXPECT_EQ(t.rank_of(order[k]), k) << c.name;
  }
}

TEST(ClashBvh, QueriesReportIdsDepthFirstAndRaysOnlyForward) {
  std::vector<Aabb> boxes;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 9; ++i) {
    boxes.push_back(cube_at(8 - i, 0, 0, 0.4));  // input order runs against x
    ids.push_back(100 + static_cast<std::uint32_t>(i));
  }
  const Bvh t = Bvh::build(boxes, ids);
  std::vector<std::uint32_t> out;
  t.query(Aabb{{-10, -1, -1}, {10, 1, 1}}, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{108, 107, 106, 105, 104, 103, 102, 101, 100}));
  out.clear();
  t.raycast(Vec3{3, 0, 0}, Vec3{1, 0, 0}, out);  // from inside box 105 towards +x
  EXPECT_EQ(out, (std::vector<std::uint32_t>{105, 104, 103, 102, 101, 100}));
  out.clear();
  t.raycast(Vec3{3, 2, 0}, Vec3{1, 0, 0}, out);  // zero direction on y, outside every slab
  EXPECT_TRUE(out.empty());
}

// The slab test of a ray against a box, written out as the tree's ray cast is specified.
bool ray_meets(const Aabb& box, const Vec3& o, const Vec3& d) {
  double entry = -std::numeric_limits<double>::infinity();
  double exit = std::numeric_limits<double>::infinity();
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

// The tree keeps its inner boxes (and, when they are exact there, its leaves' boxes) in 32-bit
// floats. Boxes that 32-bit floats cannot hold (coordinates closer than their spacing, beyond their
// range, NaN) must still be found exactly as a loop over all boxes finds them, queries touching a
// box's face included.
TEST(ClashBvh, QueriesAndRaysEqualALoopWhateverTheBoxesPrecision) {
  struct Case {
    const char* name;
    double base;  // coordinates are base + offset * step
    double step;
  };
  const std::vector<Case> cases = {
      {"exact in floats", 0.0, 0.25},
      {"closer than float spacing", 1.0, 1e-12},
      {"far from the origin", 1e7, 1e-3},
      {"beyond the float range", 1e39, 1e25},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> offset(-40, 40);
  for (const Case& c : cases) {
    const auto coord = [&] { return c.base + offset(rng) * c.step; };
    std::vector<Aabb> boxes;
    for (int k = 0; k < 60; ++k) {
      Aabb b;
      for (int i = 0; i < 3; ++i) {
        const double x = coord();
        const double y = coord();
        b.min[i] = std::min(x, y);
        b.max[i] = std::max(x, y);
      }
      boxes.push_back(b);
    }
    boxes[7].min[1] = nan;  // overlaps nothing
    const Bvh t = Bvh::build_identity(boxes);
    for (int round = 0; round < 200; ++round) {
      // Query boxes: random ones, and every box itself (which meets the boxes touching it).
      Aabb q = boxes[static_cast<std::size_t>(round) % boxes.size()];
      if (round % 2 == 0) {
        for (int i = 0; i < 3; ++i) {
          const double x = coord();
          const double y = coord();
          q.min[i] = std::min(x, y);
          q.max[i] = std::max(x, y);
        }
      }
      std::vector<std::uint32_t> expected;
      for (std::uint32_t k = 0; k < boxes.size(); ++k) {
        if (boxes[k].overlaps(q)) expected.push_back(k);
      }
      std::vector<std::uint32_t> got;
      t.query(q, got);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected) << c.name << " query " << round;
      // Rays from a box corner along axis directions and a skew one.
      const Vec3 o{q.min[0], q.min[1], q.min[2]};
      for (const Vec3& d : {Vec3{1, 0, 0}, Vec3{0, -1, 0}, Vec3{0.3333333333333333, 0.5773502691896257, 0.7453559924999299}}) {
        // (The slab test passes over a NaN bound, so whether a ray meets the NaN box depends on
        // the boxes above it in the tree: left out here.)
        expected.clear();
        for (std::uint32_t k = 0; k < boxes.size(); ++k) {
          if (k != 7 && ray_meets(boxes[k], o, d)) expected.push_back(k);
        }
        got.clear();
        t.raycast(o, d, got);
        std::erase(got, 7u);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << c.name << " ray " << round;
      }
    }
  }
}

// An inner node's box is the union of the boxes below it, rounded outwards to floats: exactly the
// union when every box is exact in floats (built from the float copies, all axes at once), and the
// least float box holding it otherwise. Each axis lies in its own range, so a bound taken from the
// wrong axis or side shows.
TEST(ClashBvh, InnerBoxesAreTheUnionsBelow) {
  struct Case {
    const char* name;
    double step;  // coordinates are the axis's base plus a multiple of this
  };
  const std::vector<Case> cases = {
      {"exact in floats", 0.25},
      {"between floats", 1e-9},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> offset(0, 50);
  for (const Case& c : cases) {
    const std::array<double, 3> base{-100.0, 10.0, 1000.0};
    std::vector<Aabb> boxes;
    for (int k = 0; k < 37; ++k) {
      Aabb b;
      for (int i = 0; i < 3; ++i) {
        const double x = base[i] + offset(rng) * c.step;
        const double y = base[i] + offset(rng) * c.step;
        b.min[i] = std::min(x, y);
        b.max[i] = std::max(x, y);
      }
      boxes.push_back(b);
    }
    const Bvh t = Bvh::build_identity(boxes);
    ASSERT_EQ(t.float_leaves() != nullptr, c.step == 0.25) << c.name;
    // The union of the boxes below a reference, bottom up.
    std::function<Aabb(std::uint32_t)> below = [&](std::uint32_t ref) {
      if (ref & Bvh::kLeafBit) return boxes[ref & ~Bvh::kLeafBit];
      Aabb u = below(t.left_of(ref));
      u.expand(below(t.right_of(ref)));
      return u;
    };
    // Every node's and every pair's box.
    std::vector<std::uint32_t> inner{t.root()};
    std::size_t seen = 0;
    while (!inner.empty()) {
      const std::uint32_t ref = inner.back();
      inner.pop_back();
      if (ref & Bvh::kLeafBit) continue;
      ++seen;
      const Aabb u = below(ref);
      const FloatBox got = t.inner_box(ref);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got.min[i], float_at_most(u.min[i])) << c.name << " reference " << ref << " axis " << i;
        EXPECT_EQ(got.max[i], float_at_least(u.max[i])) << c.name << " reference " << ref << " axis " << i;
      }
      EXPECT_EQ(t.ref_box(ref), got.widen()) << c.name;
      inner.push_back(t.left_of(ref));
      inner.push_back(t.right_of(ref));
    }
    EXPECT_EQ(seen, boxes.size() - 1) << c.name;
  }
}

// Boxes kept in floats are compared with a query in floats; the answer must be the one the
// widened box gives, whatever lies between two floats or past their range.
// The leaves' boxes are kept in floats exactly when every bound of every box is a float: a value
// put in each of the six bound places of the middle box of three, the others' bounds floats. Kept,
// they are those bounds bit for bit (signed zeros and infinities too).
TEST(ClashBvh, LeavesAreKeptInFloatsOnlyWhenEveryBoundIsOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double fmax = std::numeric_limits<float>::max();
  struct Case {
    double value;
    bool exact;
  };
  const Case cases[] = {
      {0.5, true},   {-0.0, true},  {inf, true},   {-inf, true},  {fmax, true},  {-fmax, true},
      {static_cast<double>(std::numeric_limits<float>::denorm_min()), true},
      {0.1, false},  {1.0 + 1e-12, false},  {fmax * (1.0 + 1e-12), false},  {-fmax * 2.0, false},
      {1e300, false}, {std::numeric_limits<double>::quiet_NaN(), false}, {1e-46, false},
  };
  for (const Case& c : cases) {
    const double v = c.value;
    for (int slot = 0; slot < 6; ++slot) {
      std::vector<Aabb> boxes = {Aabb{{-4, -5, -6}, {-1, -2, -3}}, Aabb{{-1, -2, -3}, {1, 2, 3}},
                                 Aabb{{1, 2, 3}, {4, 5, 6}}};
      (slot < 3 ? boxes[1].min : boxes[1].max)[slot % 3] = v;
      const Bvh bvh = Bvh::build_identity(boxes);
      ASSERT_EQ(bvh.float_leaves() != nullptr, c.exact) << v << " in place " << slot;
      for (std::uint32_t k = 0; k < 3; ++k) {
        const Aabb got = bvh.leaf_box(k);
        EXPECT_EQ(std::memcmp(&got, &boxes[k], sizeof got), 0) << v << " in place " << slot << ", box " << k;
      }
    }
  }
}

TEST(ClashBvh, FloatQueriesAnswerAsTheWidenedBoxes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double fmax = std::numeric_limits<float>::max();
  const float one_up = std::nextafter(1.0f, 2.0f);
  // Query bounds on one axis; the other two axes span everything.
  const std::vector<std::pair<double, double>> queries = {
      {1.0, 1.0},
      {1.0 + 1e-12, 2.0},                  // just above a box's max of 1
      {0.0, 1.0 - 1e-12},                  // just below a box's min of 1
      {0.5 * (1.0 + one_up), 3.0},         // between two floats
      {-inf, inf},
      {fmax * 2.0, inf},                   // above the float range
      {-inf, -fmax * 2.0},                 // below it
      {nan, 2.0},
      {0.0, nan},
  };
  const float finf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, float>> boxes = {
      {0.0f, 1.0f}, {1.0f, 2.0f}, {one_up, 2.0f}, {-finf, -3.0e38f}, {3.0e38f, finf}, {finf, finf}, {-finf, -finf},
  };
  for (const auto& [qlo, qhi] : queries) {
    const Aabb q{{qlo, -inf, -inf}, {qhi, inf, inf}};
    const FloatQuery fq = FloatQuery::of(q);
    for (const auto& [lo, hi] : boxes) {
      const FloatBox b{{lo, 0.0f, 0.0f}, {hi, 0.0f, 0.0f}};
      EXPECT_EQ(fq.overlaps(b), b.widen().overlaps(q)) << "query [" << qlo << ", " << qhi << "] box [" << lo << ", "
                                                        << hi << "]";
    }
  }
}

TEST(ClashTriMesh, DropsTrianglesWithIndicesPastTheVertices) {
  const std::vector<double> v = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  struct Case {
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> kept;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 1, 4, 2, 1, 3, 2}, {0, 1, 2, 1, 3, 2}},  // 4 == vertex count: that triangle only
      {{0, 1, 2, 1, 3, 2, 3}, {0, 1, 2, 1, 3, 2}},        // length 7: the seventh is ignored
      {{9, 9, 9}, {}},
  };
  for (const Case& c : cases) {
    const TriMesh m(v, c.indices);
    EXPECT_EQ(m.indices(), c.kept);
    EXPECT_EQ(m.tri_count(), c.kept.size() / 3);
    for (std::size_t t = 0; t < m.tri_count(); ++t) EXPECT_EQ(m.bvh().id_at(static_cast<std::uint32_t>(t)), t);
  }
}

TEST(ClashTriMesh, CellShrinksWithTheBase8LogOfTheTriangleCount) {
  struct Case {
    std::size_t tris;
    double cell;
  };
  // A strip 4 long: every triangle is the same, largest extent 4.
  for (const Case c : {Case{7, 4.0}, Case{8, 2.0}, Case{63, 2.0}, Case{64, 1.0}, Case{511, 1.0}, Case{512, 0.5}}) {
    std::vector<double> v = {0, 0, 0, 4, 0, 0, 0, 1, 0};
    std::vector<std::uint32_t> idx;
    for (std::size_t t = 0; t < c.tris; ++t) idx.insert(idx.end(), {0, 1, 2});
    EXPECT_EQ(TriMesh(v, idx).cell(), c.cell) << c.tris;
  }
  EXPECT_EQ(TriMesh({1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2}).cell(), 1.0);  // flat on one point
  EXPECT_EQ(TriMesh({}, {}).cell(), 1.0);
  // The extent is the union of the triangles' boxes, whose bounds pass a NaN corner over: one
  // triangle's box alone, two triangles' together, and a triangle of NaN corners only (no extent).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Odd {
    const char* name;
    std::vector<double> v;
    std::vector<std::uint32_t> idx;
    double cell;
  };
  const std::vector<Odd> odd = {
      {"one triangle, a NaN corner", {0, 0, 0, 3, 0, 0, nan, nan, nan}, {0, 1, 2}, 3.0},
      {"two triangles, a NaN corner", {0, 0, 0, 2, 0, 0, nan, nan, nan, 0, 5, 0}, {0, 1, 2, 0, 3, 2}, 5.0},
      {"NaN corners only", {nan, nan, nan, nan, nan, nan, nan, nan, nan}, {0, 1, 2}, 1.0},
      {"an infinite corner", {0, 0, 0, inf, 0, 0, 0, 1, 0}, {0, 1, 2}, 1.0},
  };
  for (const Odd& c : odd) EXPECT_EQ(TriMesh(c.v, c.idx).cell(), c.cell) << c.name;
}

TEST(ClashTriMesh, ContainsPointByRayParity) {
  const TriMesh cube = box({0, 0, 0}, {1, 1, 1}).mesh();
  EXPECT_TRUE(cube.contains_point({0.5, 0.5, 0.5}));
  EXPECT_TRUE(cube.contains_point({0.01, 0.9, 0.2}));
  EXPECT_FALSE(cube.contains_point({1.5, 0.5, 0.5}));
  EXPECT_FALSE(cube.contains_point({-0.5, -0.5, -0.5}));  // the ray passes through twice
  EXPECT_FALSE(TriMesh({}, {}).contains_point({0, 0, 0}));
  // An open surface: one square below the point is crossed once by nothing (the ray goes up).
  const TriMesh floor({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 1, 3, 2});
  EXPECT_FALSE(floor.contains_point({0.2, 0.2, 1}));
  EXPECT_TRUE(floor.contains_point({0.2, 0.2, -0.1}));
}

TEST(ClashTriMesh, ClosestOnSurface) {
  const TriMesh cube = box({0, 0, 0}, {1, 1, 1}).mesh();
  {
    const auto [d, q] = cube.closest_on_surface({0.5, 0.5, 0.9});
    EXPECT_DOUBLE_EQ(d, 0.1);
    EXPECT_DOUBLE_EQ(q[2], 1.0);
  }
  {
    // So far away that none of the 64 doubling boxes meets a triangle: every triangle searched.
    const auto [d, q] = cube.closest_on_surface({1e20, 0.5, 0.5});
    EXPECT_EQ(d, 1e20 - 1.0);
    EXPECT_EQ(q[0], 1.0);  // on the near face (at this distance every point of it ties)
  }
  {
    // Long slivers whose boxes reach every query, beside small triangles: the first hit often lies
    // in a corner of the query box and the re-query must find the nearer one. Equal to a search
    // over every triangle.
    MeshArrays m;
    m.vertices = {0, 0, 0, 100, 0, 0, 0, 0.001, 0, 0.9, 0.9, 0, 0.91, 0.9, 0, 0.9, 0.91, 0, 50, 3, 1, 51, 3, 1, 50, 4, 1};
    for (int i = 0; i < 8; ++i) m.indices.insert(m.indices.end(), {0, 1, 2});
    m.indices.insert(m.indices.end(), {3, 4, 5, 6, 7, 8});
    const TriMesh t = m.mesh();
    for (double x = -5; x <= 105; x += 2.75) {
      for (double y = -3; y <= 6; y += 1.5) {
        const Vec3 p{x, y, 0.7};
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < t.tri_count(); ++k) {
          const auto [a, b, c] = t.tri(k);
          const Vec3 q = triangle::closest_pt_point_triangle(p, a, b, c);
          best = std::min(best, std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                          (p[2] - q[2]) * (p[2] - q[2])));
        }
        EXPECT_EQ(t.closest_on_surface(p).first, best) << x << " " << y;
      }
    }
  }
  EXPECT_TRUE(std::isinf(TriMesh({}, {}).closest_on_surface({0, 0, 0}).first));
}

// The nearest-point search written plainly: every candidate of each query box in query order.
std::pair<double, Vec3> plain_closest(const TriMesh& m, const Vec3& p) {
  double best2 = std::numeric_limits<double>::infinity();
  Vec3 best = p;
  const auto take = [&](const std::vector<std::uint32_t>& list) {
    for (const std::uint32_t t : list) {
      const auto [a, b, c] = m.tri(t);
      const Vec3 q = triangle::closest_pt_point_triangle(p, a, b, c);
      const double d2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
      if (d2 < best2) {
        best2 = d2;
        best = q;
      }
    }
  };
  double r = m.cell();
  for (int round = 0; round < 64; ++round) {
    std::vector<std::uint32_t> cand;
    m.bvh().query(Aabb{{p[0] - r, p[1] - r, p[2] - r}, {p[0] + r, p[1] + r, p[2] + r}}, cand);
    if (cand.empty()) {
      r *= 2;
      continue;
    }
    take(cand);
    const double d = std::sqrt(best2);
    if (d <= r) return {d, best};
    best2 = std::numeric_limits<double>::infinity();
    best = p;
    cand.clear();
    m.bvh().query(Aabb{{p[0] - d, p[1] - d, p[2] - d}, {p[0] + d, p[1] + d, p[2] + d}}, cand);
    take(cand);
    return {std::sqrt(best2), best};
  }
  return {-1, p};
}

TEST(ClashTriMesh, RegionRayTestsAndNearestSearchAgreeWithThePlainOnes) {
  // Random triangles on a coarse grid (shared edges, coplanar faces) and a long ribbon.
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> coord(0, 16);
  MeshArrays m = box({0, 0, 0}, {4, 4, 4});
  for (int t = 0; t < 300; ++t) {
    const auto base = static_cast<std::uint32_t>(m.vertices.size() / 3);
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) m.vertices.push_back(0.25 * coord(rng));
    }
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  }
  for (int i = 0; i < 50; ++i) {
    const auto base = static_cast<std::uint32_t>(m.vertices.size() / 3);
    m.vertices.insert(m.vertices.end(), {-100.0 + 4 * i, 2, 2, -96.0 + 4 * i, 2, 2, -100.0 + 4 * i, 2.5, 2.5});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  }
  const TriMesh t = m.mesh();
  std::uniform_real_distribution<double> at(-1, 5);
  for (int round = 0; round < 40; ++round) {
    Aabb region = Aabb::empty();
    const Vec3 c{at(rng), at(rng), at(rng)};
    region.expand(c);
    region.expand(Vec3{c[0] + 0.5, c[1] + 0.25, c[2] + 0.75});
    const auto cand = t.ray_candidates(region);
    for (int k = 0; k < 25; ++k) {
      const double u = (k % 5) / 4.0, v = (k / 5) / 4.0;
      const Vec3 p{c[0] + 0.5 * u, c[1] + 0.25 * v, c[2] + 0.75 * ((k * 7) % 5) / 4.0};
      EXPECT_EQ(t.contains_point_among(p, cand), t.contains_point(p)) << round << " " << k;
      double best = std::numeric_limits<double>::infinity();
      Vec3 best_q = p;
      for (std::size_t i = 0; i < t.tri_count(); ++i) {
        const auto [a, b, cc] = t.tri(i);
        const Vec3 q = triangle::closest_pt_point_triangle(p, a, b, cc);
        const double d2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
        if (d2 < best) {
          best = d2;
          best_q = q;
        }
      }
      EXPECT_EQ(t.closest_on_surface(p).first, std::sqrt(best));
      EXPECT_EQ(t.closest_on_surface(p), plain_closest(t, p)) << round << " " << k;
    }
  }
}

// The nearest point among the triangles near a region is the tree search's, bit for bit, ties
// between equally near triangles included (the ground's shared edges and corners, and random
// triangles on a coarse grid, some coplanar with it); and nothing is answered where the search
// could find a nearer point elsewhere or the set would be too large.
TEST(ClashTriMesh, NearestAmongNearTrianglesIsTheSearchs) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 16);
  MeshArrays m = testing::ground(40, {0, 0, 0});
  for (int t = 0; t < 200; ++t) {
    const auto base = static_cast<std::uint32_t>(m.vertices.size() / 3);
    for (int k = 0; k < 3; ++k) {
      m.vertices.push_back(10 + 0.25 * coord(rng));
      m.vertices.push_back(10 + 0.25 * coord(rng));
      m.vertices.push_back(0.25 * (coord(rng) % 5));
    }
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  }
  const TriMesh t = m.mesh();
  ASSERT_GT(t.cell(), 1.0);
  struct Case {
    const char* name;
    Vec3 lo;
    Vec3 size;
    double reach;
  };
  const Case cases[] = {
      {"on the ground, its edges and corners", {3, 3, 0}, {2, 2, 0.5}, 0.75},
      {"among the random triangles", {11, 11, 0}, {2, 1.5, 1}, 0.5},
      {"above the ground, partly beyond the reach", {20, 20, 0.25}, {1, 1, 1}, 0.5},
      {"across both", {9, 9, 0}, {3, 3, 0.75}, 1.0},
  };
  for (const Case& c : cases) {
    const Aabb region{c.lo, {c.lo[0] + c.size[0], c.lo[1] + c.size[1], c.lo[2] + c.size[2]}};
    const TriMesh::NearSurface near = t.near_surface(region, c.reach, 100000);
    ASSERT_FALSE(near.triangles.empty()) << c.name;
    bool answered = false;
    for (int k = 0; k < 125; ++k) {
      // A 5 by 5 by 5 lattice over the region (on the coarse grid where the region is), and the
      // points just outside it.
      const Vec3 p{c.lo[0] + c.size[0] * (k % 5) / 4.0, c.lo[1] + c.size[1] * ((k / 5) % 5) / 4.0,
                   c.lo[2] + c.size[2] * (k / 25) / 4.0};
      const auto found = t.closest_near(p, near);
      const auto searched = t.closest_on_surface(p);
      if (found) {
        answered = true;
        EXPECT_EQ(*found, searched) << c.name << " " << k;
      } else {
        EXPECT_GT(searched.first, c.reach) << c.name << " " << k;
      }
      const Vec3 outside{p[0], p[1], c.lo[2] - 0.125};
      EXPECT_FALSE(t.closest_near(outside, near)) << c.name << " " << k;
    }
    EXPECT_TRUE(answered) << c.name;
  }
  const Aabb region{{3, 3, 0}, {5, 5, 0.5}};
  EXPECT_TRUE(t.near_surface(region, 0.75, 8).triangles.empty());          // more near than asked for
  EXPECT_TRUE(t.near_surface(region, t.cell(), 100000).triangles.empty());  // not within the first radius
  EXPECT_TRUE(t.near_surface(region, std::nan(""), 100000).triangles.empty());
  EXPECT_TRUE(TriMesh({}, {}).near_surface(region, 0.75, 100000).triangles.empty());
}

TEST(ClashTriMesh, ManyPointsAnswerAsOneByOne) {
  // Closed boxes near the origin and far from it, random triangles on a coarse grid, long thin
  // ribbons whose boxes cover the points; the points on the grid too (on faces, edges and corners),
  // the meshes' own vertices and a NaN.
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> coord(0, 16);
  // (Far from the origin as georeferenced models are: the regions' rounding margins must stay
  // sound there while settling triangles for whole regions.)
  for (const double offset : {0.0, 123456.0, 4612345.5, 1e9}) {
    MeshArrays m = box({offset, offset, 0}, {offset + 4, offset + 4, 4});
    for (int t = 0; t < 200; ++t) {
      const auto base = static_cast<std::uint32_t>(m.vertices.size() / 3);
      for (int k = 0; k < 3; ++k) {
        m.vertices.push_back(offset + 0.25 * coord(rng));
        m.vertices.push_back(offset + 0.25 * coord(rng));
        m.vertices.push_back(0.25 * coord(rng));
      }
      m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
    }
    for (int i = 0; i < 40; ++i) {
      const auto base = static_cast<std::uint32_t>(m.vertices.size() / 3);
      const double x = offset - 60.0 + 3 * i;
      m.vertices.insert(m.vertices.end(), {x, offset + 1, 1, x + 70, offset + 1.5, 1.5, x, offset + 1, 1.25});
      m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
    }
    const TriMesh t = m.mesh();
    std::vector<Vec3> points;
    std::uniform_real_distribution<double> at(-1, 5);
    for (int k = 0; k < 3000; ++k) {
      if (k % 3 == 0) {
        points.push_back({offset + 0.25 * coord(rng), offset + 0.25 * coord(rng), 0.25 * coord(rng)});
      } else {
        points.push_back({offset + at(rng), offset + at(rng), at(rng)});
      }
    }
    for (std::size_t v = 0; v < t.vertex_count(); ++v) points.push_back(t.vertex(v));
    points.push_back({std::nan(""), offset, 1});
    // Repeats answer as their first occurrence: the first 500 points again, backwards.
    for (std::size_t k = 0; k < 500; ++k) points.push_back(points[499 - k]);
    std::vector<std::uint8_t> inside;
    t.contains_points(points, inside);
    ASSERT_EQ(inside.size(), points.size());
    std::size_t odd = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      EXPECT_EQ(inside[k] != 0, t.contains_point(points[k])) << offset << " " << k;
      odd += inside[k];
    }
    EXPECT_GT(odd, 100u);  // the comparison means something
  }
}

TEST(ClashTriangle, ClosestPointRegions) {
  const Vec3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
  struct Case {
    Vec3 p;
    Vec3 q;
  };
  for (const Case& k : {Case{{-1, -1, 3}, a}, Case{{3, -1, 0}, b}, Case{{-1, 3, 0}, c}, Case{{0.5, 0.5, 7}, {0.5, 0.5, 0}},
                        Case{{1, -2, 0}, {1, 0, 0}}, Case{{-2, 1, 0}, {0, 1, 0}}, Case{{2, 2, 0}, {1, 1, 0}}}) {
    EXPECT_EQ(triangle::closest_pt_point_triangle(k.p, a, b, c), k.q);
  }
}

TEST(ClashTriangle, SegmentsAndTrianglesDistances) {
  // Crossing segments, parallel segments (zero denominator), and a point-like segment.
  EXPECT_EQ(triangle::closest_pt_segment_segment({0, 0, 0}, {2, 0, 0}, {1, -1, 1}, {1, 1, 1}).dist2, 1.0);
  EXPECT_EQ(triangle::closest_pt_segment_segment({0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1, 0}).dist2, 1.0);
  EXPECT_EQ(triangle::closest_pt_segment_segment({0, 0, 0}, {0, 0, 0}, {5, 3, 0}, {5, -3, 0}).dist2, 25.0);
  // A vertex above the other triangle's interior.
  const auto d = triangle::triangle_distance({Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 4, 0}},
                                             {Vec3{1, 1, 0.5}, Vec3{1, 1, 3}, Vec3{2, 1, 3}});
  EXPECT_DOUBLE_EQ(d.dist2, 0.25);
  EXPECT_EQ(d.c1, (Vec3{1, 1, 0}));
}

// triangle_distance shares work among its closest-point problems and stops at a distance of 0; the
// narrow phase's records depend on its bits, so it must answer exactly as the plain loop over the
// nine edge pairs and six corners (first strictly smallest kept), signed zeros included. Corners on
// a coarse grid give touching, shared and degenerate triangles (edges of length 0 and edges too
// short to count as segments); others are far from the origin.
TEST(ClashTriangle, DistanceIsTheLoopOverEdgePairsAndCornersBitForBit) {
  const auto plain = [](const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) {
    triangle::SegmentClosest best{std::numeric_limits<double>::infinity(), a[0], b[0]};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const auto s = triangle::closest_pt_segment_segment(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3]);
        if (s.dist2 < best.dist2) best = s;
      }
    }
    const auto sq = [](const Vec3& p, const Vec3& q) {
      const double x = p[0] - q[0], y = p[1] - q[1], z = p[2] - q[2];
      return x * x + y * y + z * z;
    };
    for (int i = 0; i < 3; ++i) {
      const Vec3 q = triangle::closest_pt_point_triangle(a[i], b[0], b[1], b[2]);
      if (sq(a[i], q) < best.dist2) best = {sq(a[i], q), a[i], q};
    }
    for (int i = 0; i < 3; ++i) {
      const Vec3 q = triangle::closest_pt_point_triangle(b[i], a[0], a[1], a[2]);
      if (sq(b[i], q) < best.dist2) best = {sq(b[i], q), q, b[i]};
    }
    return best;
  };
  const auto bits = [](const triangle::SegmentClosest& c) {
    std::array<std::uint64_t, 7> out;
    std::memcpy(&out[0], &c.dist2, 8);
    std::memcpy(&out[1], c.c1.data(), 24);
    std::memcpy(&out[4], c.c2.data(), 24);
    return out;
  };
  struct Kind {
    const char* name;
    double step;    // grid step (0: continuous)
    double origin;  // added to every coordinate
  };
  std::mt19937 rng(2024);
  for (const Kind& k : {Kind{"half-unit grid", 0.5, 0.0}, Kind{"unit grid", 1.0, 0.0},
                        Kind{"continuous", 0.0, 0.0}, Kind{"far from the origin", 0.0, 4.6e6}}) {
    std::uniform_int_distribution<int> cell(-2, 2);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    const auto coord = [&] { return k.origin + (k.step > 0.0 ? k.step * cell(rng) : real(rng)); };
    for (int round = 0; round < 4000; ++round) {
      std::array<Vec3, 3> a;
      std::array<Vec3, 3> b;
      for (auto* t : {&a, &b}) {
        for (Vec3& p : *t) p = {coord(), coord(), coord()};
      }
      if (round % 5 == 0) b[0] = a[1];        // a shared corner
      if (round % 7 == 0) a[2] = a[0];        // a degenerate triangle
      if (round % 11 == 0) b = {a[1], a[0], b[2]};  // a shared edge
      if (round % 13 == 0) {
        // An edge of each shorter than segment_pair's threshold but not of length 0.
        a[1] = {a[0][0], a[0][1] + 1e-7, a[0][2]};
        b[1] = {b[0][0] + 1e-7, b[0][1], b[0][2]};
      }
      if (k.origin == 0.0 && k.step > 0.0 && round % 3 == 0) {
        for (Vec3& p : b) p[2] = -p[2];       // negated coordinates, negative zeros among them
      }
      ASSERT_EQ(bits(triangle::triangle_distance(a, b)), bits(plain(a, b))) << k.name << " " << round;
    }
  }
}

}  // namespace
}  // namespace korvo::clash
