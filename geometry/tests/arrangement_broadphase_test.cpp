// The broad phase: hierarchy shape, the three descents, candidate pairs against a brute-force
// scan, and the candidate index of the mixed pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kernel/arrangement/mixed_broadphase.hpp"
#include "kernel/broadphase/bvh.hpp"

namespace korvo::geometry::kernel {
namespace {

using broadphase::Box;
using broadphase::Bvh;

// Checks a tree of bounding boxes in three ways: small trees whose shape can be worked out by
// hand, larger seeded ones held against slow reference answers, and the candidate list of the
// mixed pass, which must also cope with items that have no box. A tree is built from boxes or
// triangles, then a query starts at root() and collects item numbers into a list. Nodes lie in
// post-order, children before their parent, so the tests read positions in nodes() directly. Where
// whole lists are compared, the order of the hits counts as much as the set.
Box box(double x0, double y0, double z0, double x1, double y1, double z1) { return Box{{x0, y0, z0}, {x1, y1, z1}}; }

TEST(Bvh, EmptyAndSingle) {
  const Bvh empty = Bvh::from_aabbs({});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.root(), broadphase::kNone);
  EXPECT_EQ(empty.tolerance(), 0.0);
  // An operand without triangles gives no pairs, even though the other side has one.
  EXPECT_TRUE(broadphase::candidate_pairs(Soup{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}, {}).empty());
  const Box one[] = {box(0, 0, 0, 1, 1, 1)};
  const Bvh single = Bvh::from_aabbs(one);
  ASSERT_EQ(single.nodes().size(), 1u);
  EXPECT_EQ(single.root(), 0u);
  EXPECT_EQ(single.nodes()[0].item, 0u);
}

TEST(Bvh, SplitAxisFollowsTheWidestCentreSpread) {
  // Item 0 at (ex, 0, ez), item 1 at (0, ey, 0): the item sorted first, and so the left leaf, tells
  // the axis (item 1 on x and z, item 0 on y).
  struct Case {
    Point3 extent;
    std::uint32_t left;
  };
  // The first two rows are ties: a spread of (2, 2, 1) goes to x before y, and (1, 2, 2) to y
  // before z. Only in the last is z strictly widest.
  const Case cases[] = {{{2, 2, 1}, 1}, {{1, 2, 2}, 0}, {{1, 1, 3}, 1}};
  for (const Case& c : cases) {
    const Point3 e = c.extent;
    const Box items[2] = {box(e[0], 0, e[2], e[0], 0, e[2]), box(0, e[1], 0, 0, e[1], 0)};
    const Bvh h = Bvh::from_aabbs(items);
    ASSERT_EQ(h.nodes().size(), 3u);
    // Both leaves are stored before their parent, so the root of a two-item tree has index 2.
    EXPECT_EQ(h.root(), 2u);
    EXPECT_EQ(h.nodes()[h.nodes()[2].left].item, c.left);
  }
}

TEST(Bvh, ClosedOverlapAndEqualCentresKeepInputOrder) {
  std::vector<Box> boxes;
  for (int i = 0; i < 9; ++i) boxes.push_back(box(0, 0, 0, 1, 1, 1));
  const Bvh a = Bvh::from_aabbs(boxes), b = Bvh::from_aabbs(boxes);
  // Nine leaves joined in pairs need eight inner nodes, 17 in all.
  ASSERT_EQ(a.nodes().size(), 17u);
  std::vector<std::uint32_t> ids;
  a.descend(a.root(), box(1, 1, 1, 2, 2, 2), ids);  // shares one corner with every box
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (std::size_t i = 0; i < a.nodes().size(); ++i) EXPECT_EQ(a.nodes()[i].item, b.nodes()[i].item);
  ids.clear();
  // A gap of 1e-7 in x alone rejects all nine boxes, although y and z still overlap.
  a.descend(a.root(), box(1.0000001, 0, 0, 2, 1, 1), ids);
  EXPECT_TRUE(ids.empty());
}

TEST(Bvh, SegmentAndPointDescents) {
  const Box one[] = {box(0, 0, 0, 1, 1, 1)};
  const Bvh h = Bvh::from_aabbs(one);
  const double t = h.tolerance();
  // The unit box has a diagonal of sqrt(3), so the tolerance is 1e-9 of that length, about 1.7e-9.
  // The cases below are placed in fractions and multiples of it.
  EXPECT_DOUBLE_EQ(t, 1e-9 * std::sqrt(3.0));
  struct Case {
    Point3 p, q;
    bool hit;
  };
  const Case cases[] = {
      {{0.5, 0.5, -1}, {0.5, 0.5, 2}, true},          // through
      {{1.5, 0.5, -1}, {1.5, 0.5, 2}, false},         // parallel to z, outside the slab
      {{1 + t / 2, 0.5, -1}, {1 + t / 2, 0.5, 2}, true},  // parallel, inside the widened slab
      {{-1, 0.5, 0.5}, {-t, 0.5, 0.5}, true},         // ends on the widened face
      {{-1, 0.5, 0.5}, {-2 * t, 0.5, 0.5}, false},
      {{2, 2, 0.5}, {3, -1, 0.5}, false},             // passes by a corner
  };
  for (const Case& c : cases) {
    // The lone box test and the tree descent get the same input, so the two cannot drift apart in
    // how they widen the box.
    EXPECT_EQ(broadphase::seg_hits_aabb(c.p, c.q, one[0], t), c.hit);
    std::vector<std::uint32_t> ids;
    h.descend_ray(h.root(), c.p, c.q, ids);
    EXPECT_EQ(ids.size(), c.hit ? 1u : 0u);
  }
  std::vector<std::uint32_t> ids;
  h.descend_point(h.root(), {1 + t / 2, 0.5, 0.5}, 0.0, ids);  // extra 0 still widens
  EXPECT_EQ(ids.size(), 1u);
  ids.clear();
  // The point is exactly 0.25 from the face x = 1, and a distance equal to the extra still counts.
  // At x = 1.5 the gap is 0.5, beyond the reach.
  h.descend_point(h.root(), {1.25, 0.5, 0.5}, 0.25, ids);
  EXPECT_EQ(ids.size(), 1u);
  ids.clear();
  h.descend_point(h.root(), {1.5, 0.5, 0.5}, 0.25, ids);
  EXPECT_TRUE(ids.empty());
}

TEST(Bvh, CandidatePairsMatchABruteForceScan) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 40);
  auto soup = [&](int n) {
    Soup s;
    for (int i = 0; i < n; ++i) {
      Triangle3 t;
      // Eighths from 0 to 5 are exact in a double, so boxes that merely touch turn up often and
      // need no rounding allowance.
      for (auto& c : t) c = {coord(rng) / 8.0, coord(rng) / 8.0, coord(rng) / 8.0};
      s.push_back(t);
    }
    return s;
  };
  const Soup a = soup(60), b = soup(70);
  std::vector<std::pair<std::size_t, std::size_t>> brute;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Box bi = broadphase::triangle_box(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j) {
      const Box bj = broadphase::triangle_box(b[j]);
      bool meet = true;
      // Closed intervals on all three axes: boxes sharing only a face, edge or corner meet.
      for (int k = 0; k < 3; ++k) meet = meet && bi.max[k] >= bj.min[k] && bi.min[k] <= bj.max[k];
      // Pairs arise sorted by i, then j. The comparison below therefore fixes the order of
      // candidate_pairs and not just its contents.
      if (meet) brute.emplace_back(i, j);
    }
  }
  EXPECT_EQ(broadphase::candidate_pairs(a, b), brute);
  // Without this, two empty lists would pass as a match.
  EXPECT_FALSE(brute.empty());
}

// The descents of a many-level tree against the same tests applied leaf by leaf, walking the
// nodes left child first: the order the callers' "first match" rules rely on.
TEST(Bvh, DescentsMatchALeafScanInLeftFirstOrder) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(0, 64);
  Soup s;
  for (int i = 0; i < 300; ++i) {
    Triangle3 t;
    for (auto& c : t) c = {coord(rng) / 8.0, coord(rng) / 8.0, coord(rng) / 16.0};
    s.push_back(t);
  }
  const Bvh h = Bvh::build(s);
  const std::vector<broadphase::Node>& nodes = h.nodes();
  // The reference prunes as the tree does: keep is asked at inner nodes too, and a refusal drops
  // the whole subtree.
  const auto reference = [&](const auto& keep) {
    std::vector<std::uint32_t> out;
    const auto walk = [&](const auto& self, std::uint32_t n) -> void {
      if (!keep(nodes[n].box)) return;
      if (nodes[n].item != broadphase::kNone) {
        out.push_back(nodes[n].item);
        return;
      }
      self(self, nodes[n].left);
      self(self, nodes[n].right);
    };
    walk(walk, h.root());
    return out;
  };
  struct Seg {
    Point3 p, q;
  };
  std::vector<Seg> segs = {
      {{-1, 2, 1}, {9, 2, 1}},       // along x only: y and z tested as points
      {{3, -1, 2}, {3, 9, 2}},       // along y only
      {{2.5, 2.5, -1}, {2.5, 2.5, 5}},  // along z only
      {{4, 4, 2}, {4, 4, 2}},        // a point
      {{-5, -5, -5}, {-4, -4, -4}},  // misses everything
  };
  std::uniform_real_distribution<double> u(-2, 10);
  // The ends range over -2 to 10 in x and y and -1 to 5 in z, a little beyond the soup's 0 to 8
  // and 0 to 4, so segments may start or end outside it.
  for (int i = 0; i < 40; ++i) segs.push_back({{u(rng), u(rng), u(rng) / 2}, {u(rng), u(rng), u(rng) / 2}});
  std::size_t found = 0;
  for (const Seg& g : segs) {
    std::vector<std::uint32_t> ids;
    h.descend_ray(h.root(), g.p, g.q, ids);
    EXPECT_EQ(ids, reference([&](const Box& b) { return broadphase::seg_hits_aabb(g.p, g.q, b, h.tolerance()); }));
    found += ids.size();
    // A segment may run either way along an axis, so its ends are sorted per axis to keep min <=
    // max. For the axis-parallel ones the box is flat, which is still a valid query.
    Box q{{std::fmin(g.p[0], g.q[0]), std::fmin(g.p[1], g.q[1]), std::fmin(g.p[2], g.q[2])},
          {std::fmax(g.p[0], g.q[0]), std::fmax(g.p[1], g.q[1]), std::fmax(g.p[2], g.q[2])}};
    ids.clear();
    h.descend(h.root(), q, ids);
    // Unlike the segment test, the box descent is compared without any tolerance.
    EXPECT_EQ(ids, reference([&](const Box& b) {
      for (int k = 0; k < 3; ++k) {
        if (q.max[k] < b.min[k] || q.min[k] > b.max[k]) return false;
      }
      return true;
    }));
  }
  EXPECT_GT(found, 100u);
}

// The tree splits each node at the median of a stable sort of its items by centre along the axis
// of widest centre spread. A gridded soup, full of equal centres, against that rule built here
// literally: leaf items and node boxes in the same post-order.
TEST(Bvh, TreeIsTheStableMedianSplit) {
  Soup s;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 7; ++j) {
      const double x = i * 0.5, y = j * 0.25;
      s.push_back({{{x, y, 0}, {x + 0.5, y, 0}, {x + 0.5, y + 0.25, 0}}});
      s.push_back({{{x, y, 0}, {x + 0.5, y + 0.25, 0}, {x, y + 0.25, 0}}});
      s.push_back({{{x, y, 1}, {x, y + 0.25, 1}, {x + 0.5, y + 0.25, 1}}});
    }
  }
  struct Ref {
    std::uint32_t item;
    Box box;
  };
  // Expected nodes in the order they are finished, to be matched index by index with the tree's
  // own array.
  std::vector<Ref> want;
  const auto build = [&](const auto& self, std::vector<std::uint32_t> ids) -> void {
    Box b = broadphase::triangle_box(s[ids[0]]);
    if (ids.size() == 1) {
      want.push_back({ids[0], b});
      return;
    }
    const auto centre = [&](std::uint32_t id, int k) {
      const Box t = broadphase::triangle_box(s[id]);
      return (t.min[k] + t.max[k]) * 0.5;
    };
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = centre(ids[0], k);
    for (const std::uint32_t id : ids) {
      const Box t = broadphase::triangle_box(s[id]);
      for (int k = 0; k < 3; ++k) {
        b.min[k] = std::fmin(b.min[k], t.min[k]);
        b.max[k] = std::fmax(b.max[k], t.max[k]);
        lo[k] = std::fmin(lo[k], centre(id, k));
        hi[k] = std::fmax(hi[k], centre(id, k));
      }
    }
    const double e[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    // Ties go to the lower axis. At the root the centres spread 4 in x, 1.5 in y and 1 in z, so
    // the first split is on x.
    const int axis = (e[0] >= e[1] && e[0] >= e[2]) ? 0 : (e[1] >= e[2] ? 1 : 2);
    // The ids arrive in the order the parent's sort left them, so equal centres keep that order
    // and not the input order.
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t c) { return centre(a, axis) < centre(c, axis); });
    // With an odd count the left half is the smaller: the 189 triangles split into 94 and 95.
    const std::size_t m = ids.size() / 2;
    self(self, std::vector<std::uint32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(m)));
    self(self, std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(m), ids.end()));
    // Pushed only after both halves, which makes the list post-order with the root last.
    want.push_back({broadphase::kNone, b});
  };
  std::vector<std::uint32_t> all(s.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  build(build, all);
  const Bvh h = Bvh::build(s);
  ASSERT_EQ(h.nodes().size(), want.size());
  for (std::size_t n = 0; n < want.size(); ++n) {
    EXPECT_EQ(h.nodes()[n].item, want[n].item) << n;
    // Boxes are compared exactly: min and max only pick existing coordinates and never round.
    EXPECT_EQ(h.nodes()[n].box.min, want[n].box.min) << n;
    EXPECT_EQ(h.nodes()[n].box.max, want[n].box.max) << n;
  }
}

TEST(MixedBroadphase, CandidatesAndSegmentBounds) {
  using arrangement::mixed::broadphase::Candidates;
  using arrangement::mixed::broadphase::segment_bounds;
  // Item 1 has no box, so nothing can rule it out and it appears in all three answers below.
  std::vector<std::optional<Box>> boxes = {box(0, 0, 0, 1, 1, 1), std::nullopt, box(5, 5, 5, 6, 6, 6),
                                           box(0.5, 0.5, 0.5, 2, 2, 2)};
  const Candidates c = Candidates::from_boxes(boxes);
  // A query without a box cannot exclude anything and returns every item.
  EXPECT_EQ(c.overlapping(std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(c.overlapping(box(0.9, 0.9, 0.9, 1, 1, 1)), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(c.overlapping(box(10, 10, 10, 11, 11, 11)), (std::vector<std::size_t>{1}));

  // Using one point for both ends leaves only the outward rounding to see: each bound moves one
  // double away from the exact coordinate.
  const interval::IntervalLambda exact = interval::lambda_of(ImplicitPoint::make_explicit(1, -2, 0));
  const auto b = segment_bounds(exact, exact);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->min[0], interval::next_down(1.0));
  EXPECT_EQ(b->max[1], interval::next_up(-2.0));
  // The neighbours of zero are the smallest subnormals, so even a zero coordinate gets an interval
  // of nonzero width.
  EXPECT_EQ(b->min[2], -4.9406564584124654e-324);
  EXPECT_EQ(b->max[2], 4.9406564584124654e-324);
  interval::IntervalLambda bad = exact;
  // The coordinates are quotients by den. Once its interval contains zero they have no finite
  // bound, so one such end, first or second, leaves the segment without a box.
  bad.den = {-1, 1};
  EXPECT_FALSE(segment_bounds(exact, bad));
  bad.den = {0, 0};
  EXPECT_FALSE(segment_bounds(bad, exact));
}

}  // namespace
}  // namespace korvo::geometry::kernel
