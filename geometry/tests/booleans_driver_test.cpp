// The boolean drivers on small solids, and their exact volume identities.
#include <gtest/gtest.h>

#include <random>

#include "booleans_fixtures.hpp"
#include "exact_topology/exact_topology.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel::arrangement {
namespace {

using classify::Op;
using testing::box;
using testing::soup_closed;
using testing::volume;

// Runs the difference, union and batching drivers on solids whose result volumes are known
// beforehand or tied together by identities. Volumes are rational numbers, so box cases compare
// for equality, while tetrahedra and octahedra, whose cut points get rounded, are compared within
// a tolerance. Closure is checked beside the volume, because a right volume alone does not show
// that the triangles join up.
TEST(BooleanDrivers, CubeMinusThroughBox) {
  const Soup cube = box({0, 0, 0}, {1, 1, 1});
  // The cutter runs past both ends of the cube, so it leaves a hole of 0.5 * 0.5 * 1 = 1/4 and 3/4
  // remains.
  const std::vector<Soup> through{box({0.25, 0.25, -1}, {0.75, 0.75, 2})};
  const auto d = boolean::difference_all(cube, through);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->changed);
  EXPECT_EQ(volume(d->soup), mpq_class(3, 4));
  EXPECT_TRUE(exact_topology::strict_closed(d->soup));
}

TEST(BooleanDrivers, DifferenceEdgeCases) {
  const Soup cube = box({0, 0, 0}, {1, 1, 1});
  struct Case {
    const char* name;
    std::vector<Soup> cutters;
    bool changed;
    mpq_class vol;
  };
  // Touching from outside removes nothing, so changed stays false. The flush pocket shares the
  // plane z = 1 with the cube's top and takes 0.5 * 0.5 * 0.5 = 1/8; the corner bite overlaps the
  // cube by the same 1/8.
  const Case cases[] = {
      {"no cutter", {}, false, 1},
      {"cutter misses", {box({2, 2, 2}, {3, 3, 3})}, false, 1},
      {"cutter swallows the host", {box({-1, -1, -1}, {2, 2, 2})}, true, 0},
      {"cutter touches face to face from outside", {box({1, 0, 0}, {2, 1, 1})}, false, 1},
      {"flush pocket", {box({0.25, 0.25, 0.5}, {0.75, 0.75, 1})}, true, mpq_class(7, 8)},
      {"corner bite", {box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5})}, true, mpq_class(7, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = boolean::difference_all(cube, c.cutters);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->changed, c.changed);
    EXPECT_EQ(volume(d->soup), c.vol);
    EXPECT_TRUE(soup_closed(d->soup));
    const auto l = boolean::difference_all_lenient_with_conformity(cube, c.cutters);
    EXPECT_TRUE(l.conforming);
    EXPECT_EQ(volume(l.soup), c.vol);
  }
  // The empty host with no cutter is returned as it is.
  const auto empty = boolean::difference_all({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->soup.empty());
}

TEST(BooleanDrivers, UnionsOfAbuttingCubes) {
  const Soup a = box({0, 0, 0}, {1, 1, 1});
  const Soup face = box({1, 0, 0}, {2, 1, 1});
  const Soup edge = box({1, 1, 0}, {2, 2, 1});
  for (const Soup* b : {&face, &edge}) {
    const auto u = boolean::boolean_with_conformity(a, *b, Op::Union);
    EXPECT_TRUE(u.conforming);
    EXPECT_EQ(volume(u.soup), 2);
    // Along the edge x = 1, y = 1 four faces of the edge pair meet; soup_closed accepts that
    // because it only needs as many uses one way as the other.
    EXPECT_TRUE(soup_closed(u.soup));
    const std::vector<Soup> ops{a, *b};
    const auto n = boolean::union_all(ops);
    EXPECT_TRUE(n.conforming);
    EXPECT_EQ(volume(n.soup), 2);
    EXPECT_TRUE(soup_closed(n.soup));
    // Abutting faces must both vanish from the union. The edge pair is left out because its cubes
    // keep their outer faces in the plane x = 1.
    if (b == &face) {
      EXPECT_FALSE(testing::any_in_plane(u.soup, 0, 1.0));
      EXPECT_FALSE(testing::any_in_plane(n.soup, 0, 1.0));
    }
  }
}

TEST(BooleanDrivers, NaryUnionCases) {
  const Soup a = box({0, 0, 0}, {1, 1, 1});
  {
    const auto u = boolean::union_all({});
    EXPECT_TRUE(u.soup.empty());
    EXPECT_TRUE(u.conforming);
  }
  {
    const std::vector<Soup> one{a};
    const auto u = boolean::union_all(one);
    EXPECT_EQ(u.soup, a);
  }
  struct Case {
    const char* name;
    std::vector<Soup> ops;
    mpq_class vol;
  };
  // Nested keeps only the outer 3 * 3 * 3 box. In the last case the boxes together fill x from 0
  // to 2, with the first and third meeting at x = 1 inside the second.
  const Case cases[] = {
      {"disjoint", {a, box({3, 0, 0}, {4, 1, 1})}, 2},
      {"identical", {a, a}, 1},
      {"nested", {box({-1, -1, -1}, {2, 2, 2}), a}, 27},
      {"three overlapping", {a, box({0.5, 0, 0}, {1.5, 1, 1}), box({1, 0, 0}, {2, 1, 1})}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = boolean::union_all(c.ops);
    EXPECT_TRUE(u.conforming);
    EXPECT_EQ(volume(u.soup), c.vol);
    EXPECT_TRUE(soup_closed(u.soup));
  }
}

TEST(BooleanDrivers, OverlappingCuttersGoInBatches) {
  // A 4 x 1 x 1 bar, three slots through it, two of them overlapping.
  const Soup bar = box({0, 0, 0}, {4, 1, 1});
  const std::vector<Soup> slots{box({0.5, -1, -1}, {1, 2, 2}), box({2, -1, -1}, {2.5, 2, 2}),
                                box({2.25, -1, -1}, {2.75, 2, 2})};
  EXPECT_TRUE(boolean::components_conflict(slots[1], slots[2]));
  EXPECT_FALSE(boolean::components_conflict(slots[0], slots[1]));
  // Slots 1 and 2 overlap for x from 2.25 to 2.5. Slot 0 is clear of slot 1, so they share the
  // first batch, and slot 2 has to open another.
  const auto batches = boolean::conflict_free_batches(slots);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(batches[1], (std::vector<std::uint32_t>{2}));
  // Overlapping cutters in one call are refused: no value from the strict driver, conforming false
  // from the lenient one.
  EXPECT_FALSE(boolean::difference_all(bar, slots));
  EXPECT_FALSE(boolean::difference_all_lenient_with_conformity(bar, slots).conforming);
  Soup host = bar;
  for (const auto& batch : batches) {
    std::vector<Soup> comps;
    for (const std::uint32_t k : batch) comps.push_back(slots[k]);
    auto d = boolean::difference_all(host, comps);
    ASSERT_TRUE(d);
    host = std::move(d->soup);
  }
  // Slot 0 takes 0.5 and the other two together take x from 2 to 2.75, so 4 - 0.5 - 0.75 = 11/4 is
  // left.
  EXPECT_EQ(volume(host), mpq_class(11, 4));
  EXPECT_TRUE(soup_closed(host));
  // A cutter inside another conflicts too.
  EXPECT_TRUE(boolean::components_conflict(box({0, 0, 0}, {3, 3, 3}), box({1, 1, 1}, {2, 2, 2})));
}

TEST(BooleanDrivers, TrippedBudgetAnswersNothing) {
  const Soup cube = box({0, 0, 0}, {1, 1, 1});
  const std::vector<Soup> cut{box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5})};
  // The budget counters outlive the test, so they are saved here and put back at the end. The
  // checks between are EXPECT, not ASSERT, so a failed one still reaches the restore.
  const budget::Counters saved = budget::save_counters();
  budget::op_cap() = 1;
  budget::count() = 1;
  EXPECT_FALSE(boolean::difference_all(cube, cut));
  const auto l = boolean::difference_all_lenient_with_conformity(cube, cut);
  EXPECT_FALSE(l.conforming);
  budget::load_counters(saved);
}

// Random dyadic boxes, every pair through the three operations: conforming results are closed and
// facing outward, and diff + inter = A, union + inter = A + B exactly.
TEST(BooleanDrivers, RandomBoxVolumeIdentities) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> coord(0, 16);
  const auto random_box = [&] {
    Point3 lo, hi;
    for (int k = 0; k < 3; ++k) {
      int a = coord(rng), b = coord(rng);
      // Equal draws would give a flat box, so the second moves up a step: 16 and 16 become 16 and
      // 17, or 2.0 to 2.125.
      if (a == b) b = a + 1;
      lo[k] = std::min(a, b) * 0.125;
      hi[k] = std::max(a, b) * 0.125;
    }
    return box(lo, hi);
  };
  for (int round = 0; round < 40; ++round) {
    const Soup a = random_box(), b = random_box();
    const mpq_class va = volume(a), vb = volume(b);
    const auto d = boolean::boolean_with_conformity(a, b, Op::Difference);
    const auto u = boolean::boolean_with_conformity(a, b, Op::Union);
    const auto i = boolean::boolean_with_conformity(a, b, Op::Intersection);
    SCOPED_TRACE(round);
    ASSERT_TRUE(d.conforming && u.conforming && i.conforming);
    for (const auto* r : {&d, &u, &i}) {
      EXPECT_TRUE(soup_closed(r->soup));
      EXPECT_GE(volume(r->soup), 0);
    }
    EXPECT_EQ(volume(d.soup) + volume(i.soup), va);
    EXPECT_EQ(volume(u.soup) + volume(i.soup), va + vb);
  }
}

// Tetrahedra and octahedra: the rounded results keep the identities to rounding.
TEST(BooleanDrivers, RandomSolidsVolumeIdentities) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> coord(-64, 64);
  const auto pt = [&] { return Point3{coord(rng) / 32.0, coord(rng) / 32.0, coord(rng) / 32.0}; };
  const auto vol = [](const Soup& s) { return volume(s).get_d(); };
  int checked = 0;
  for (int round = 0; round < 30; ++round) {
    const Soup a = round % 2 ? testing::tetra(pt(), pt(), pt(), pt()) : testing::octahedron(pt(), 1.25);
    const Soup b = testing::tetra(pt(), pt(), pt(), pt());
    if (vol(a) <= 1e-6 || vol(b) <= 1e-6) continue;
    const auto d = boolean::boolean_with_conformity(a, b, Op::Difference);
    const auto u = boolean::boolean_with_conformity(a, b, Op::Union);
    const auto i = boolean::boolean_with_conformity(a, b, Op::Intersection);
    SCOPED_TRACE(round);
    if (!(d.conforming && u.conforming && i.conforming)) continue;
    ++checked;
    for (const auto* r : {&d, &u, &i}) EXPECT_TRUE(soup_closed(r->soup));
    EXPECT_NEAR(vol(d.soup) + vol(i.soup), vol(a), 1e-9);
    EXPECT_NEAR(vol(u.soup) + vol(i.soup), vol(a) + vol(b), 1e-9);
  }
  // Skipped rounds check nothing, so at least 21 of the 30 have to get as far as the identities.
  EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace korvo::geometry::kernel::arrangement
