#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "korvo/clash/clash.hpp"
#include "meshes.hpp"
#include "narrow_trace.hpp"
#include "plato/plato.hpp"

namespace korvo::clash {
namespace {

using testing::box;
using testing::MeshArrays;
using testing::turned;
using testing::wedge;

struct Scenario {
  const char* name;
  MeshArrays a;
  MeshArrays b;
  narrow::Settings settings;
  std::optional<std::uint8_t> kind;  // nothing: no result
  double distance = 0.0;             // checked within 1e-6
  bool estimated = false;
};

narrow::Settings rule(std::uint8_t mode, double tolerance, double clearance, bool touch) {
  narrow::Settings s;
  s.mode = mode;
  s.tolerance = tolerance;
  s.clearance = clearance;
  s.report_touch = touch;
  return s;
}

std::vector<Scenario> scenarios() {
  const MeshArrays cube = box({0, 0, 0}, {1, 1, 1});
  const MeshArrays column = box({0, 0, 0}, {0.4, 0.4, 3});
  const MeshArrays slab = box({-2, -2, 1.4}, {2, 2, 1.6});
  MeshArrays wedge_far = wedge();
  for (std::size_t i = 0; i < wedge_far.vertices.size(); i += 3) wedge_far.vertices[i] += 0.5;
  return {
      {"cubes overlapping by 0.2", cube, box({0.8, 0, 0}, {1.8, 1, 1}), rule(0, 0.001, 0, false), 0, -0.2, false},
      {"slab through column", column, slab, rule(0, 0.001, 0, false), 0, -0.2, true},
      {"collinear walls overlapping 1 m", box({0, 0, 0}, {5, 0.2, 3}), box({4, 0, 0}, {9, 0.2, 3}),
       rule(0, 0.001, 0, false), 0, -0.2, false},
      {"box buried in a box", box({0, 0, 0}, {10, 10, 10}), box({4, 4, 4}, {5, 5, 6}), rule(0, 0, 0, false), 0, -5.0,
       false},  // the oriented-box depth: pushing it out sideways
      {"wedge buried in a box", box({-5, -5, -5}, {5, 5, 5}), wedge_far, rule(0, 0, 0, false), 0, -1.0, true},
      {"shared face, touch listed", cube, box({1, 0, 0}, {2, 1, 1}), rule(0, 0.001, 0, true), 2, 0.0, false},
      {"shared face, touches off", cube, box({1, 0, 0}, {2, 1, 1}), rule(0, 0.001, 0, false), std::nullopt},
      {"gap 0.005 at tolerance 0.01, touch", cube, box({1.005, 0, 0}, {2, 1, 1}), rule(0, 0.01, 0, true), 2, 0.005},
      {"gap 0.005 at tolerance 0.01, no touch", cube, box({1.005, 0, 0}, {2, 1, 1}), rule(0, 0.01, 0, false),
       std::nullopt},
      {"gap 0.005 in mode 1", cube, box({1.005, 0, 0}, {2, 1, 1}), rule(1, 0.01, 0.05, false), 1, 0.005},
      {"clearance ignored outside mode 1", cube, box({1.03, 0, 0}, {2, 1, 1}), rule(0, 0.01, 0.05, true),
       std::nullopt},
      {"clearance clash beyond the tolerance", cube, box({1.03, 0, 0}, {2, 1, 1}), rule(1, 0.01, 0.05, false), 1,
       0.03},
      {"apart", cube, box({3, 0, 0}, {4, 1, 1}), rule(1, 0.01, 0.05, true), std::nullopt},
      {"empty mesh", cube, MeshArrays{}, rule(0, 0.01, 0, true), std::nullopt},
  };
}

TEST(ClashNarrow, Scenarios) {
  for (const Scenario& c : scenarios()) {
    for (const bool prune : {true, false}) {
      TriMesh ma = c.a.mesh();
      TriMesh mb = c.b.mesh();
      narrow::Settings s = c.settings;
      s.prune = prune;
      const Aabb ba = c.a.vertices.empty() ? Aabb{} : c.a.bounds();
      const Aabb bb = c.b.vertices.empty() ? Aabb{} : c.b.bounds();
      const auto hit = narrow::test_pair(ba, ma, bb, mb, s);
      ASSERT_EQ(hit.has_value(), c.kind.has_value()) << c.name;
      if (!hit) continue;
      EXPECT_EQ(hit->kind, *c.kind) << c.name;
      EXPECT_NEAR(hit->distance, c.distance, 1e-6) << c.name;
      EXPECT_EQ(hit->depth_estimated, c.estimated) << c.name;
      for (int i = 0; i < 3; ++i) {
        EXPECT_LE(hit->box_min[i], hit->box_max[i]) << c.name;
        // A hard clash's contact box lies within the overlap of the element boxes.
        if (hit->kind == 0) {
          EXPECT_GE(hit->box_min[i], std::max(ba.min[i], bb.min[i])) << c.name;
        }
      }
    }
  }
}

TEST(ClashNarrow, TurnedCubeAndContactPoint) {
  // A cube turned by 45 degrees pushed 0.3 into another: a crossing clash with its oriented depth.
  TriMesh a = box({0, 0, 0}, {1, 1, 1}).mesh();
  const MeshArrays bm = turned(box({0.7, 0, 0}, {1.7, 1, 1}), M_PI / 4, 1.2, 0.5);
  TriMesh b = bm.mesh();
  const auto hit = narrow::test_pair(box({0, 0, 0}, {1, 1, 1}).bounds(), a, bm.bounds(), b, rule(0, 0, 0, false));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, 0);
  EXPECT_FALSE(hit->depth_estimated);
  EXPECT_LT(hit->distance, -0.05);
  EXPECT_GE(hit->point[0], 0.0);
  EXPECT_LE(hit->point[0], 1.0);
  EXPECT_GE(hit->box_min[0], bm.bounds().min[0]);
  EXPECT_LE(hit->box_max[0], 1.0);
}

TEST(ClashNarrow, BuriedBoxContactIsTheOverlapBox) {
  const MeshArrays outer = box({0, 0, 0}, {10, 10, 10});
  const MeshArrays inner = box({4, 4, 4}, {5, 5, 6});
  TriMesh mo = outer.mesh();
  TriMesh mi = inner.mesh();
  const auto hit = narrow::test_pair(inner.bounds(), mi, outer.bounds(), mo, rule(0, 0, 0, false));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->point, (Vec3{4.5, 4.5, 5}));
  EXPECT_EQ(hit->box_min, (Vec3{4, 4, 4}));
  EXPECT_EQ(hit->box_max, (Vec3{5, 5, 6}));
}

// Past the hinted axis the walk looks at the other separating axes all at once, side by side in
// vectors: every answer and the hint it keeps must be those of looking at them one by one, for
// every hint it can come in with. The pairs: close and crossing, close and apart, sharing an edge or
// one corner (all at once settles those without the axes), coplanar, parallel edges (edge axes too
// short to count), either triangle with two corners alike, and the same far from the origin, where
// the predicate's tolerance grows, or so far that a corner's projections overflow.
TEST(ClashNarrow, AxesTogetherAnswerAsOneByOne) {
  using Tri = std::array<Vec3, 3>;
  struct Case {
    const char* name;
    Tri a;
    Tri b;
  };
  const Case cases[] = {
      {"crossing", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0.2, 0.2, -0.5}, {0.3, 0.2, 0.5}, {0.2, 0.4, 0.5}}}},
      {"above", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0.2, 0.2, 0.05}, {0.3, 0.2, 0.5}, {0.2, 0.4, 0.5}}}},
      {"shared edge", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0, 0, 0}, {1, 0, 0}, {0, -1, 0.5}}}},
      {"coplanar apart", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{1.1, 0, 0}, {2, 0, 0}, {1.1, 1, 0}}}},
      {"parallel edges", {{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}}, {{{0, 0.3, 0}, {1, 0.3, 0}, {0, 0.3, 1}}}},
      {"two corners alike", {{{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}}, {{{0.5, 0.2, -1}, {0.5, 0.2, 1}, {0.6, 0.3, 0}}}},
      {"candidate's corners alike", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0.2, 0.2, -1}, {0.2, 0.2, -1}, {0.3, 0.2, 1}}}},
      {"edge to edge, skew", {{{0, 0, 0}, {1, 0, 0}, {0.5, -1, 0}}}, {{{0.5, 0.01, -1}, {0.5, 0.01, 1}, {0.5, 2, 0}}}},
      {"one corner shared", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{1, 0, 0}, {2, 0.5, 0.5}, {2, -0.5, 0.5}}}},
      // The shared corner's projections overflow to NaN and are passed over: the short edges
      // opposite it are apart on their cross product.
      {"one corner shared, projections overflowing", {{{1e200, -1e200, 0}, {0, 0, 0}, {1e60, -1e60, 0}}},
       {{{1e200, -1e200, 0}, {-1e60, -1e60, 0}, {-1e60, -1e60, 2e60}}}},
  };
  const double bounds[] = {0.0, 1e-3, 0.02, 0.3, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  for (const Case& c : cases) {
    for (const double offset : {0.0, 123456.0}) {
      for (int variant = 0; variant < 20; ++variant) {
        // The case itself first, then jittered copies: the jitter moves the pairs across the
        // boundaries of crossing and apart.
        Tri a = c.a;
        Tri b = c.b;
        for (Tri* t : {&a, &b}) {
          for (Vec3& p : *t) {
            for (double& x : p) x += offset + (variant == 0 ? 0.0 : jitter(rng));
          }
        }
        for (const double bound : bounds) {
          for (std::uint8_t hint_in = 0; hint_in <= 11; ++hint_in) {
            std::uint8_t one_hint = hint_in;
            std::uint8_t all_hint = hint_in;
            const std::uint8_t one = narrow::classify_pair(a, b, bound, one_hint, false);
            const std::uint8_t all = narrow::classify_pair(a, b, bound, all_hint, true);
            EXPECT_EQ(one, all) << c.name << " " << offset << " " << variant << " " << bound << " " << int(hint_in);
            EXPECT_EQ(one_hint, all_hint) << c.name << " " << offset << " " << variant << " " << bound << " "
                                          << int(hint_in);
          }
        }
      }
    }
  }
}

// Random small meshes on a coarse grid (so that faces, edges and vertices meet exactly) against a
// loop over all triangle pairs: the crossing pairs and the least distance of the others agree,
// with and without the walk's skipping.
MeshArrays random_mesh(std::mt19937& rng, int tris, double offset) {
  std::uniform_int_distribution<int> coord(0, 8);
  MeshArrays m;
  for (int t = 0; t < tris; ++t) {
    for (int k = 0; k < 3; ++k) {
      m.vertices.push_back(offset + 0.25 * coord(rng));
      m.vertices.push_back(0.25 * coord(rng));
      m.vertices.push_back(0.25 * coord(rng) * (t % 3 == 0 ? 0.0 : 1.0));  // some on one plane
      m.indices.push_back(static_cast<std::uint32_t>(3 * t + k));
    }
  }
  return m;
}

// The walks that must agree: the plain one first, then those that skip, per walked triangle (down
// the tree or among the listed nearby leaves) or over both trees at once.
struct Walk {
  const char* name;
  bool prune;
  bool both_trees;
  std::size_t near_leaves;
  [[nodiscard]] narrow::Settings settings(narrow::Settings s) const {
    s.prune = prune;
    s.both_trees = both_trees;
    s.near_leaves = near_leaves;
    return s;
  }
};
constexpr Walk kWalks[] = {
    {"plain", false, false, 0},
    {"per triangle, tree", true, false, 0},
    {"per triangle, nearby leaves", true, false, narrow::Settings{}.near_leaves},
    {"both trees", true, true, 0},
};

TEST(ClashNarrow, WalkEqualsAllPairsLoop) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const MeshArrays ma = random_mesh(rng, 1 + round % 13, 0.0);
    const MeshArrays mb = random_mesh(rng, 1 + (round * 7) % 11, round % 2 == 0 ? 0.5 : 1.75);
    const double tolerance = (round % 3 == 0) ? 0.0 : (round % 3 == 1 ? 0.1 : 10.0);
    TriMesh a = ma.mesh();
    TriMesh b = mb.mesh();
    std::vector<std::array<std::uint32_t, 2>> crossings;
    double least = std::numeric_limits<double>::infinity();
    std::size_t touches = 0;
    for (std::uint32_t i = 0; i < a.tri_count(); ++i) {
      const Aabb bi = tri_bounds(a.vertices(), a.indices(), i).inflated(tolerance);
      for (std::uint32_t j = 0; j < b.tri_count(); ++j) {
        if (!bi.overlaps(tri_bounds(b.vertices(), b.indices(), j))) continue;
        // In the walk's own argument order: the smaller mesh's triangle first.
        const bool a_walked = a.tri_count() <= b.tri_count();
        const auto ta = a_walked ? a.tri(i) : b.tri(j);
        const auto tb = a_walked ? b.tri(j) : a.tri(i);
        if (plato::Vec3::TriTriIntersect(ta[0], ta[1], ta[2], tb[0], tb[1], tb[2])) {
          crossings.push_back({i, j});
          continue;
        }
        const double d = std::sqrt(triangle::triangle_distance(ta, tb).dist2);
        least = std::min(least, d);
        if (d <= tolerance) ++touches;
      }
    }
    std::sort(crossings.begin(), crossings.end());
    for (const Walk& walk : kWalks) {
      narrow::WalkTrace trace;
      (void)narrow::test_pair_traced(ma.bounds(), a, mb.bounds(), b, walk.settings(rule(0, tolerance, 0, true)),
                                     nullptr, &trace);
      std::sort(trace.crossings.begin(), trace.crossings.end());
      EXPECT_EQ(trace.crossings, crossings) << round << " " << walk.name;
      EXPECT_EQ(trace.least, least) << round << " " << walk.name;
      EXPECT_EQ(trace.touches, touches) << round << " " << walk.name;
    }
  }
}

// A triangle with one coordinate that is not a number or infinite (in each of the nine places)
// through a cube, as the walked triangle (the smaller mesh) and among the candidates (the larger
// mesh): the walks that skip classify only finite pairs and leave the others to the predicate, as
// the plain walk does, whichever coordinate it is.
TEST(ClashNarrow, NonFiniteCornersAreLeftToThePredicate) {
  const MeshArrays cube = box({0, 0, 0}, {1, 1, 1});
  const std::array<double, 9> through{-0.5, 0.5, 0.4, 1.5, 0.3, 0.6, 0.5, 0.7, 1.5};
  const std::array<double, 9> beside{-0.4, 0.45, 0.5, 1.4, 0.35, 0.5, 0.55, 0.6, 1.4};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, -inf}) {
    for (std::size_t place = 0; place < 9; ++place) {
      for (const bool walked : {true, false}) {
        MeshArrays odd;
        odd.vertices.assign(through.begin(), through.end());
        odd.vertices[place] = bad;
        odd.indices = {0, 1, 2};
        MeshArrays other;
        other.vertices.assign(beside.begin(), beside.end());
        other.indices = {0, 1, 2};
        // The larger mesh holds the cube; the odd triangle is the smaller mesh's, or joins the cube.
        MeshArrays small = walked ? odd : other;
        MeshArrays large = cube;
        if (!walked) large.append(odd);
        for (const double tolerance : {0.0, 0.1}) {
          narrow::WalkTrace traces[std::size(kWalks)];
          for (std::size_t variant = 0; variant < std::size(kWalks); ++variant) {
            TriMesh a = small.mesh();
            TriMesh b = large.mesh();
            (void)narrow::test_pair_traced(small.bounds(), a, large.bounds(), b,
                                           kWalks[variant].settings(rule(0, tolerance, 0, true)), nullptr,
                                           &traces[variant]);
            std::sort(traces[variant].crossings.begin(), traces[variant].crossings.end());
          }
          for (std::size_t variant = 1; variant < std::size(kWalks); ++variant) {
            const std::string where = std::to_string(bad) + " at " + std::to_string(place) +
                                      (walked ? " walked " : " candidate ") + kWalks[variant].name;
            EXPECT_EQ(traces[variant].crossings, traces[0].crossings) << where;
            EXPECT_EQ(traces[variant].least, traces[0].least) << where;
            EXPECT_EQ(traces[variant].touches, traces[0].touches) << where;
          }
        }
      }
    }
  }
}

// A plate of 8 by 8 cells, two triangles each, across the unit square in the x-y plane (axis 0)
// or the x-z plane at y = 0.5 (axis 1), its inner corners moved off the grid.
MeshArrays plate(std::mt19937& rng, int axis) {
  std::uniform_real_distribution<double> jitter(-0.03, 0.03);
  MeshArrays m;
  for (int j = 0; j <= 8; ++j) {
    for (int i = 0; i <= 8; ++i) {
      const double u = i / 8.0 + (i % 8 != 0 ? jitter(rng) : 0.0);
      const double v = j / 8.0 + (j % 8 != 0 ? jitter(rng) : 0.0);
      const double w = 0.5 + jitter(rng);
      const Vec3 p = axis == 0 ? Vec3{u, v, w} : Vec3{u, w, v};
      m.vertices.insert(m.vertices.end(), p.begin(), p.end());
    }
  }
  for (std::uint32_t j = 0; j < 8; ++j) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t k = 9 * j + i;
      m.indices.insert(m.indices.end(), {k, k + 1, k + 10, k, k + 10, k + 9});
    }
  }
  return m;
}

TEST(ClashNarrow, SkippingKeepsEveryResultField) {
  std::mt19937 rng(777);
  // Random meshes, then boxes whose parallel faces give many pairs at the same least distance (the
  // walk keeps the first it meets), near and far from where the walk starts.
  std::vector<std::pair<MeshArrays, MeshArrays>> meshes;
  for (int round = 0; round < 200; ++round) {
    meshes.emplace_back(random_mesh(rng, 4 + round % 9, 0.0), random_mesh(rng, 3 + round % 7, 0.25 * (round % 6)));
  }
  meshes.emplace_back(box({0, 0, 0}, {1, 1, 1}), box({1.3, 0, 0}, {2, 1, 1}));
  meshes.emplace_back(box({0, 0, 0}, {1, 1, 1}), box({-0.2, 1.25, -0.5}, {1.5, 2, 0.5}));
  meshes.emplace_back(box({0, 0, 0}, {4, 1, 1}), box({3.5, 0.4, 1.2}, {3.7, 0.6, 2}));
  meshes.emplace_back(box({0, 0, 0}, {1, 1, 1}), box({0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}));
  // Two finely cut plates through each other, corners off any grid: dozens of crossings, whose
  // midpoints' sum (the contact point) depends on the order they are added in.
  meshes.emplace_back(plate(rng, 0), plate(rng, 1));
  for (std::size_t round = 0; round < meshes.size(); ++round) {
    const auto& [ma, mb] = meshes[round];
    for (const auto& st : {rule(0, 0.0, 0, true), rule(0, 0.05, 0, true), rule(1, 0.01, 0.5, false)}) {
      // The plain walk (the first), then the walks that skip.
      std::optional<PairHit> results[std::size(kWalks)];
      for (std::size_t variant = 0; variant < std::size(kWalks); ++variant) {
        TriMesh a = ma.mesh();
        TriMesh b = mb.mesh();
        results[variant] = narrow::test_pair(ma.bounds(), a, mb.bounds(), b, kWalks[variant].settings(st));
      }
      for (std::size_t variant = 1; variant < std::size(kWalks); ++variant) {
        const std::optional<PairHit>& r = results[variant];
        ASSERT_EQ(results[0].has_value(), r.has_value()) << round << " " << kWalks[variant].name;
        if (!results[0]) continue;
        EXPECT_EQ(results[0]->kind, r->kind);
        EXPECT_EQ(results[0]->distance, r->distance);
        EXPECT_EQ(results[0]->point, r->point);
        EXPECT_EQ(results[0]->box_min, r->box_min);
        EXPECT_EQ(results[0]->box_max, r->box_max);
        EXPECT_EQ(results[0]->depth_estimated, r->depth_estimated);
        EXPECT_EQ(results[0]->floor, r->floor);
      }
    }
  }
}

}  // namespace
}  // namespace korvo::clash
