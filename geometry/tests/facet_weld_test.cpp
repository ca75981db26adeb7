#include "korvo/geometry/facet_weld.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "kernel/wide_int.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/numeric.hpp"
#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::unit_cube;

// A flat n x n grid of quads in the plane z = 0 (two triangles each), counter-clockwise from +z,
// with vertex z set by `z(i, j)`.
template <class Z>
Mesh grid(int n, float cell, Z z, float z0 = 0.0F) {
  Mesh m;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) m.positions.insert(m.positions.end(), {i * cell, j * cell, z0 + z(i, j)});
  }
  auto at = [n](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      m.indices.insert(m.indices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
  return m;
}

bool on_grid16(float v) { return std::floor(double(v) * 65536.0) == double(v) * 65536.0; }

TEST(FacetWeld, NoisyFlatFaceLandsOnItsPlane) {
  // Interior noise of opposite signs at mirrored places: the fitted plane is z = 0.
  Mesh m = grid(4, 1.0F, [](int i, int j) { return i == 1 && j == 1 ? 3e-6F : (i == 3 && j == 3 ? -3e-6F : 0.0F); });
  m.normals.assign(m.positions.size(), 0.25F);
  const Mesh w = facet_weld::weld_near_coplanar_facets(m);
  ASSERT_EQ(w.positions.size(), m.positions.size());
  EXPECT_EQ(w.indices, m.indices);
  EXPECT_EQ(w.normals, m.normals);
  for (std::size_t v = 0; v < w.vertex_count(); ++v) {
    EXPECT_EQ(w.positions[3 * v], m.positions[3 * v]);
    EXPECT_EQ(w.positions[3 * v + 2], 0.0F) << v;
  }
}

TEST(FacetWeld, SmallInputsComeBackAsCopies) {
  Mesh one = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 1e-5F}}, {0, 1, 2, 0, 1, 2});
  one.positions.pop_back();  // 8 position values
  EXPECT_EQ(facet_weld::weld_near_coplanar_facets(one).positions, one.positions);
  Mesh few = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-5F}}, {0, 1, 2});
  EXPECT_EQ(facet_weld::weld_near_coplanar_facets(few).positions, few.positions);
}

TEST(FacetWeld, ParallelFacesAreFittedApartOrTogether) {
  // Two separate flat patches, the second lifted by dz; the patches are open, so not conforming.
  struct Case {
    float dz;
    bool together;
  };
  for (const Case c : {Case{1e-4F, false}, Case{3e-5F, true}}) {
    Mesh a = grid(2, 1.0F, [](int, int) { return 0.0F; });
    Mesh b = grid(2, 1.0F, [](int, int) { return 0.0F; }, c.dz);
    for (std::size_t v = 0; v < b.vertex_count(); ++v) b.positions[3 * v] += 5.0F;
    a.merge(b);
    const Mesh w = facet_weld::weld_near_coplanar_facets(a);
    const float za = w.positions[2];
    const float zb = w.positions[w.positions.size() - 1];
    if (c.together) {
      EXPECT_EQ(za, zb);
      EXPECT_GT(za, 0.0F);
      EXPECT_LT(za, c.dz);
    } else {
      EXPECT_EQ(za, 0.0F);
      EXPECT_EQ(zb, snap_to_grid16(c.dz));  // on its own plane, snapped
    }
  }
}

TEST(FacetWeld, BoxCornersAndFarProposals) {
  // A closed unit cube with one corner pushed off all three face planes by 1e-5: each face plane
  // proposes a projection; the corner moves to their mean (within 2e-4).
  Mesh cube = unit_cube();
  cube.positions[21] += 1e-5F;  // vertex 7 = (1, 1, 1)
  cube.positions[22] += 1e-5F;
  cube.positions[23] += 1e-5F;
  const Mesh w = facet_weld::weld_near_coplanar_facets(cube);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(std::fabs(w.positions[21 + k] - 1.0F), 2e-5F);
    EXPECT_TRUE(on_grid16(w.positions[21 + k]));
  }
  // A tent whose two slopes differ in orientation: each slope is its own plane, and the ridge,
  // on both, stays where it is up to the snapping.
  Mesh tent = grid(2, 1.0F, [](int i, int) { return i == 1 ? 1e-3F : 0.0F; });
  const Mesh tw = facet_weld::weld_near_coplanar_facets(tent);
  EXPECT_EQ(tw.positions[3 * 1 + 2], snap_to_grid16(1e-3));
}

// A closed stepped block: x in [0, 1] is hA high, x in [1, 2] is hB high, with a wall at x = 1
// between the two tops. hA and hB fall into different 1e-4 weld cells but one offset run.
Mesh stepped_block(float hA, float hB, bool with_bottom) {
  // b00 b10 b20 b01 b11 b21 | a00 a10 a01 a11 | c10 c20 c11 c21
  Mesh m = make_mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0},
                      {0, 0, hA}, {1, 0, hA}, {0, 1, hA}, {1, 1, hA},
                      {1, 0, hB}, {2, 0, hB}, {1, 1, hB}, {2, 1, hB}, {0.5F, 0.5F, hA}},
                     {6, 7, 14, 7, 9, 14, 9, 8, 14, 8, 6, 14,              // top A, around its centre
                      10, 11, 13, 10, 13, 12,                              // top B
                      7, 6, 0, 7, 0, 1, 7, 1, 2, 7, 2, 11, 7, 11, 10,      // front, fan from a10
                      9, 3, 8, 9, 4, 3, 9, 5, 4, 9, 13, 5, 9, 12, 13,      // back, fan from a11
                      0, 6, 8, 0, 8, 3,                                    // x = 0
                      2, 5, 13, 2, 13, 11,                                 // x = 2
                      7, 10, 12, 7, 12, 9});                               // step wall
  if (with_bottom) m.indices.insert(m.indices.end(), {0, 3, 4, 0, 4, 1, 1, 4, 5, 1, 5, 2});
  return m;
}

TEST(FacetWeld, ConformingSourceKeepsSeparatePlanarPatchesApart) {
  constexpr float hA = 1.000048F, hB = 1.000095F;
  const Mesh closed = stepped_block(hA, hB, true);
  ASSERT_TRUE(mesh_check::directed_closed_exact(closed));
  ASSERT_GT(mesh_check::signed_volume(closed), 0.0);
  const Mesh w = facet_weld::weld_near_coplanar_facets(closed);
  EXPECT_EQ(w.positions[3 * 6 + 2], snap_to_grid16(hA));
  EXPECT_EQ(w.positions[3 * 11 + 2], snap_to_grid16(hB));
  EXPECT_NE(w.positions[3 * 6 + 2], w.positions[3 * 11 + 2]);

  // Open (no bottom): the same run is fitted to one common plane, which pulls the lower top up.
  const Mesh o = facet_weld::weld_near_coplanar_facets(stepped_block(hA, hB, false));
  // The centre of top A belongs to no other run: it lands on the common plane.
  EXPECT_EQ(w.positions[3 * 14 + 2], snap_to_grid16(hA));
  EXPECT_GT(o.positions[3 * 14 + 2], w.positions[3 * 14 + 2]);
}

TEST(WideInt, ProductsAndCrossMatchGmp) {
  std::mt19937_64 rng(77);
  auto to_mpz = [](const kernel::Int256& v) {
    mpz_class r = 0;
    const kernel::Int256 mag = v.is_negative() ? v.negated() : v;
    for (int i = 3; i >= 0; --i) {
      r <<= 64;
      r += mpz_class(std::to_string(mag.limbs[i]));
    }
    return v.is_negative() ? mpz_class(-r) : r;
  };
  auto i128_to_mpz = [](__int128 v) {
    const bool neg = v < 0;
    auto u = static_cast<unsigned __int128>(neg ? -v : v);
    mpz_class r = mpz_class(std::to_string(static_cast<std::uint64_t>(u >> 64)));
    r <<= 64;
    r += mpz_class(std::to_string(static_cast<std::uint64_t>(u)));
    return neg ? mpz_class(-r) : r;
  };
  for (int i = 0; i < 2000; ++i) {
    const __int128 a = (static_cast<__int128>(static_cast<std::int64_t>(rng())) << (rng() % 63)) ^ rng();
    const __int128 b = (static_cast<__int128>(static_cast<std::int64_t>(rng())) << (rng() % 63)) ^ rng();
    EXPECT_EQ(to_mpz(kernel::Int256::mul(a, b)), i128_to_mpz(a) * i128_to_mpz(b));
    EXPECT_EQ(to_mpz(kernel::Int256::mul(a, b) - kernel::Int256::mul(b, -a)), 2 * i128_to_mpz(a) * i128_to_mpz(b));
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto n = kernel::exact_cross({kMin, kMin, kMin}, {kMax, kMin, kMin}, {kMin, kMax, kMin});
  EXPECT_TRUE(n[0].is_zero());
  EXPECT_TRUE(n[1].is_zero());
  EXPECT_EQ(to_mpz(n[2]), (mpz_class(2) * mpz_class("9223372036854775807") + 1) *
                              (mpz_class(2) * mpz_class("9223372036854775807") + 1));
  const auto flat = kernel::exact_cross({0, 0, 0}, {kMax, kMax, kMax}, {-kMax, -kMax, -kMax});
  EXPECT_TRUE(flat[0].is_zero() && flat[1].is_zero() && flat[2].is_zero());
}

// A closed tetrahedron whose face (A, B, C) is a needle along AB.
Mesh needle_tetra() {
  return make_mesh({{0, 0, 0}, {10, 0, 0}, {0.5F, 0.1F, 0}, {5, 3, 4}}, {0, 2, 1, 0, 1, 3, 1, 2, 3, 2, 0, 3});
}

TEST(SliverRefinement, NothingToDo) {
  const Mesh cube = unit_cube();
  EXPECT_FALSE(facet_weld::refine_high_aspect_slivers_impl(cube, std::nullopt, true).has_value());
  EXPECT_FALSE(facet_weld::refine_high_aspect_slivers_impl(cube, std::nullopt, false).has_value());
  const std::vector<facet_weld::Region> none;
  EXPECT_FALSE(facet_weld::refine_high_aspect_slivers_impl(needle_tetra(), std::span(none), true).has_value());
}

TEST(SliverRefinement, SplitsKeepTheSurfaceClosed) {
  const Mesh in = needle_tetra();
  ASSERT_TRUE(mesh_check::ClosureVerdict::for_mesh(in).closed());
  const auto out = facet_weld::refine_high_aspect_slivers_impl(in, std::nullopt, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_GT(out->triangle_count(), in.triangle_count());
  EXPECT_LE(out->triangle_count(), in.triangle_count() + 2 * 64);  // one split per round
  EXPECT_EQ(out->vertex_count(), 3 * out->triangle_count());
  EXPECT_TRUE(out->has_normals());
  EXPECT_TRUE(mesh_check::ClosureVerdict::for_mesh(*out).closed());  // no T-junction
  EXPECT_GT(mesh_check::signed_volume(*out), 0.0);
  for (float v : out->positions) EXPECT_TRUE(on_grid16(v) || v == 0.1F || v == 0.5F) << v;

  const auto flat = facet_weld::refine_high_aspect_slivers_impl(in, std::nullopt, false);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->triangle_count(), 4u);
  EXPECT_EQ(flat->vertex_count(), 12u);
}

TEST(SliverRefinement, RegionsLimitTheWork) {
  const Mesh in = needle_tetra();
  const std::vector<facet_weld::Region> far{{100, 100, 100, 101, 101, 101}};
  EXPECT_FALSE(facet_weld::refine_high_aspect_slivers_impl(in, std::span(far), true).has_value());
  const std::vector<facet_weld::Region> here{{-1, -1, -1, 11, 1, 1}};
  const auto out = facet_weld::refine_high_aspect_slivers_impl(in, std::span(here), true);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(mesh_check::ClosureVerdict::for_mesh(*out).closed());
}

TEST(SliverRefinement, OneNearRegionAmongManyFarOnes) {
  // The needle's box is [0, 10] x [0, 0.1] x [0, 0]; a region reaches it when it comes within the
  // growth of the confirmation (4e-4) along every axis. Many far regions around the one that
  // decides (and one that is not a number) must neither hide it nor stand in for it.
  struct Case {
    const char* name;
    facet_weld::Region decider;
    bool refined;
  };
  const Case cases[] = {
      {"overlapping", {4, -1, -1, 5, 1, 1}, true},
      {"3e-4 beyond the tip", {10.0003, 0, 0, 11, 0.1, 0}, true},
      {"7e-4 beyond the tip", {10.0007, 0, 0, 11, 0.1, 0}, false},
      {"3e-4 below the plane", {2, 0, -1, 3, 0.1, -0.0003}, true},
      {"2e-3 below the plane", {2, 0, -1, 3, 0.1, -0.002}, false},
      {"not a number", {NAN, 0, 0, 11, 1, 1}, false},
  };
  const Mesh in = needle_tetra();
  for (const Case& c : cases) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{150}, std::size_t{300}}) {
      std::vector<facet_weld::Region> regions;
      for (int i = 0; i < 300; ++i) {
        const double x = 20.0 + (i % 17), y = -30.0 + (i / 17) * 2.0;
        regions.push_back({x, y, 1, x + 0.5, y + 0.5, 2});
      }
      regions.push_back({NAN, NAN, NAN, NAN, NAN, NAN});
      regions.insert(regions.begin() + static_cast<std::ptrdiff_t>(at), c.decider);
      EXPECT_EQ(facet_weld::refine_high_aspect_slivers_impl(in, std::span(regions), true).has_value(), c.refined)
          << c.name << " at " << at;
    }
  }
}

// Callers weighing the refinement against the plain rebuild get both from one weld: each must be
// what its own call gives, whether the regions keep the refinement from a sliver the plain rebuild
// sees or not.
TEST(SliverRefinement, BothAnswersFromOneWeldMatchTheirOwnCalls) {
  const Mesh three_users =
      make_mesh({{0, 0, 0}, {10, 0, 0}, {0.5F, 0.1F, 0}, {5, -5, 0}, {5, 0, 5}}, {0, 1, 2, 1, 0, 3, 1, 0, 4});
  Mesh two_needles = needle_tetra();
  {
    Mesh far_copy = needle_tetra();
    for (std::size_t v = 0; v < far_copy.vertex_count(); ++v) far_copy.positions[3 * v] += 50.0F;
    const auto base = static_cast<std::uint32_t>(two_needles.vertex_count());
    two_needles.positions.insert(two_needles.positions.end(), far_copy.positions.begin(), far_copy.positions.end());
    for (std::uint32_t i : far_copy.indices) two_needles.indices.push_back(base + i);
  }
  const std::vector<facet_weld::Region> none, near{{4, -1, -1, 5, 1, 1}}, far{{100, 100, 100, 101, 101, 101}},
      second{{54, -1, -1, 55, 1, 1}};
  struct Case {
    const char* name;
    Mesh mesh;
    std::optional<std::span<const facet_weld::Region>> regions;
  };
  const Case cases[] = {
      {"cube", unit_cube(), std::nullopt},
      {"needle", needle_tetra(), std::nullopt},
      {"needle, no regions", needle_tetra(), std::span(none)},
      {"needle, near region", needle_tetra(), std::span(near)},
      {"needle, far region", needle_tetra(), std::span(far)},
      {"edge of three triangles", three_users.clone(), std::nullopt},
      {"edge of three triangles, near region", three_users.clone(), std::span(near)},
      {"two needles, region at the second", two_needles.clone(), std::span(second)},
      {"two needles, far region", two_needles.clone(), std::span(far)},
      {"too small", make_mesh({{0, 0, 0}, {10, 0, 0}, {0.5F, 0.1F, 0}}, {0, 1, 2}), std::nullopt},
  };
  const auto same = [](const std::optional<Mesh>& a, const std::optional<Mesh>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->positions == b->positions && a->indices == b->indices && a->normals == b->normals));
  };
  for (const Case& c : cases) {
    const auto both = facet_weld::refine_high_aspect_slivers_and_plain(c.mesh, c.regions);
    EXPECT_TRUE(same(both.refined, facet_weld::refine_high_aspect_slivers_impl(c.mesh, c.regions, true))) << c.name;
    EXPECT_TRUE(same(both.plain, facet_weld::refine_high_aspect_slivers_impl(c.mesh, std::nullopt, false))) << c.name;
  }
}

TEST(SliverRefinement, EdgeOfThreeTrianglesIsNeverSplit) {
  // The needle's long edge AB is shared by three triangles.
  Mesh m = make_mesh({{0, 0, 0}, {10, 0, 0}, {0.5F, 0.1F, 0}, {5, -5, 0}, {5, 0, 5}}, {0, 1, 2, 1, 0, 3, 1, 0, 4});
  EXPECT_FALSE(facet_weld::refine_high_aspect_slivers_impl(m, std::nullopt, true).has_value());
  EXPECT_TRUE(facet_weld::refine_high_aspect_slivers_impl(m, std::nullopt, false).has_value());
}

// The refinement rounds as first written: every round indexes all edges in an ordered map and
// rebuilds the triangle list. The refinement must split the same edges, in the same order, giving
// the same points and triangles. Inputs have distinct vertices on the weld grid, so the weld keeps
// them as they are.
struct PlainRefinement {
  using Tri = std::array<std::size_t, 3>;
  std::vector<std::array<double, 3>> p;
  std::vector<Tri> tris;
  bool changed = false;

  static double dist(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  std::pair<double, double> edges(const Tri& t) const {
    const double e0 = dist(p[t[0]], p[t[1]]), e1 = dist(p[t[1]], p[t[2]]), e2 = dist(p[t[2]], p[t[0]]);
    return {std::fmin(std::fmin(e0, e1), e2), std::fmax(std::fmax(e0, e1), e2)};
  }
  static bool sliver(std::pair<double, double> e) { return !(e.first > 1e-9) || e.second / e.first > 8.0; }
  bool near(const Tri& t, const std::vector<facet_weld::Region>& regions) const {
    for (const auto& r : regions) {
      bool all = true;
      for (int k = 0; k < 3 && all; ++k) {
        const double lo = std::fmin(std::fmin(p[t[0]][k], p[t[1]][k]), p[t[2]][k]);
        const double hi = std::fmax(std::fmax(p[t[0]][k], p[t[1]][k]), p[t[2]][k]);
        all = lo <= r[k + 3] + 4e-4 && r[k] - 4e-4 <= hi;
      }
      if (all) return true;
    }
    return false;
  }
  bool confirmed(const std::optional<std::vector<facet_weld::Region>>& regions) const {
    return std::any_of(tris.begin(), tris.end(), [&](const Tri& t) { return sliver(edges(t)) && (!regions || near(t, *regions)); });
  }
  void run(const std::optional<std::vector<facet_weld::Region>>& regions) {
    std::size_t total = 0;
    for (int round = 0; round < 64; ++round) {
      std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> edge_map;
      for (std::size_t t = 0; t < tris.size(); ++t)
        for (int e = 0; e < 3; ++e) {
          const std::size_t a = tris[t][e], b = tris[t][(e + 1) % 3];
          edge_map[{std::min(a, b), std::max(a, b)}].push_back(t);
        }
      std::set<std::size_t> touched;
      std::vector<std::pair<std::size_t, std::size_t>> splits;
      for (const auto& [key, users] : edge_map) {
        if (users.size() > 2) continue;
        if (std::any_of(users.begin(), users.end(), [&](std::size_t t) { return touched.count(t) != 0; })) continue;
        for (std::size_t t : users) {
          const auto e = edges(tris[t]);
          if (!sliver(e)) continue;
          if (regions && (!near(tris[t], *regions) || !(e.first > 1e-9))) continue;
          if (!(std::fabs(dist(p[key.first], p[key.second]) - e.second) < 1e-9)) continue;
          splits.push_back(key);
          touched.insert(users.begin(), users.end());
          break;
        }
        if (!regions && !splits.empty()) break;
        if (regions && total + splits.size() >= 2048) break;
      }
      if (splits.empty()) break;
      std::map<std::pair<std::size_t, std::size_t>, std::size_t> mid;
      for (const auto& k : splits) {
        mid[k] = p.size();
        std::array<double, 3> m{};
        for (int a = 0; a < 3; ++a) m[a] = snap_to_grid16_f64((p[k.first][a] + p[k.second][a]) / 2);
        p.push_back(m);
      }
      std::vector<Tri> next;
      for (std::size_t t = 0; t < tris.size(); ++t) {
        const Tri tr = tris[t];
        bool done = false;
        for (int e = 0; e < 3 && !done && touched.count(t) != 0; ++e) {
          const auto it = mid.find({std::min(tr[e], tr[(e + 1) % 3]), std::max(tr[e], tr[(e + 1) % 3])});
          if (it == mid.end()) continue;
          next.push_back({tr[e], it->second, tr[(e + 2) % 3]});
          next.push_back({it->second, tr[(e + 1) % 3], tr[(e + 2) % 3]});
          done = true;
        }
        if (!done) next.push_back(tr);
      }
      tris = std::move(next);
      total += splits.size();
      changed = true;
      if (regions && total >= 2048) break;
    }
  }
};

TEST(SliverRefinement, SplitsTheSameEdgesAsThePlainRounds) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    // Thin strips: points on a few long rows close together, joined into random triangles, so
    // slivers share edges with each other, with ordinary triangles and sometimes with two others.
    // Every fifth has enough slivers to reach the round limit.
    const bool many = trial % 5 == 4;
    const int columns = many ? 60 : 4 + static_cast<int>(rng() % 12);
    const float gap = (trial % 3 == 0) ? 0.5F : 0.01F * static_cast<float>(1 + rng() % 4);
    Mesh m;
    for (int row = 0; row < 3; ++row)
      for (int c = 0; c < columns; ++c) {
        const float x = 0.25F * static_cast<float>(c) + 0.0625F * static_cast<float>(rng() % 3);
        m.positions.insert(m.positions.end(), {x, gap * static_cast<float>(row), 0.125F * static_cast<float>(row % 2)});
      }
    const auto n = static_cast<std::uint32_t>(3 * columns);
    const int triangles = many ? 150 : 4 + static_cast<int>(rng() % 40);
    for (int t = 0; t < triangles; ++t) {
      const std::uint32_t a = rng() % n, b = (a + 1 + rng() % 4) % n, c = (a + columns + rng() % 3) % n;
      m.indices.insert(m.indices.end(), {a, b, c});
    }
    std::optional<std::vector<facet_weld::Region>> regions;
    if (trial % 2 == 1) {
      const double x0 = 0.25 * static_cast<double>(rng() % columns);
      regions = std::vector<facet_weld::Region>{{x0, -1, -1, x0 + 0.5, 1, 1}};
    }
    PlainRefinement plain;
    for (std::size_t v = 0; v < m.vertex_count(); ++v)
      plain.p.push_back({m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]});
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
      const PlainRefinement::Tri tr{m.indices[t], m.indices[t + 1], m.indices[t + 2]};
      if (tr[0] != tr[1] && tr[1] != tr[2] && tr[0] != tr[2]) plain.tris.push_back(tr);
    }
    const auto out = regions ? facet_weld::refine_high_aspect_slivers_impl(m, std::span(*regions), true)
                             : facet_weld::refine_high_aspect_slivers_impl(m, std::nullopt, true);
    if (plain.tris.empty() || !plain.confirmed(regions)) {
      EXPECT_FALSE(out.has_value()) << trial;
      continue;
    }
    plain.run(regions);
    ASSERT_EQ(out.has_value(), plain.changed) << trial;
    if (!out) continue;
    ASSERT_EQ(out->triangle_count(), plain.tris.size()) << trial;
    for (std::size_t t = 0; t < plain.tris.size(); ++t)
      for (int c = 0; c < 3; ++c)
        for (int a = 0; a < 3; ++a)
          ASSERT_EQ(out->positions[9 * t + 3 * c + a], static_cast<float>(plain.p[plain.tris[t][c]][a]))
              << "trial " << trial << " triangle " << t;
  }
}

}  // namespace
