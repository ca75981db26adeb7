// The per-triangle retriangulation: canonical input, point insertion, ear clipping, channel and
// traversal recovery, the out-of-plane cleanup and the whole driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kernel/predicates.hpp"
#include "kernel/retriangulate/detail.hpp"
#include "kernel/retriangulate/mesh_index.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "kernel/scratch.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel {
namespace {

using retriangulate::Mesh2d;

ImplicitPoint ex(double x, double y, double z = 0) { return ImplicitPoint::make_explicit(x, y, z); }

struct Fixture {
  interner::Interner in;
  std::uint32_t v(double x, double y, double z = 0) { return in.intern(ex(x, y, z)); }
  Mesh2d mesh(std::vector<VidTri> tris) {
    Mesh2d m;
    m.tris = std::move(tris);
    m.axis = 2;
    m.sign = Sign::Positive;
    return m;
  }
};

// Twice the area of the triangles, from the exact corner doubles (dyadic fixtures: exact).
double area2(const interner::Interner& in, const std::vector<VidTri>& tris) {
  double sum = 0;
  for (const VidTri& t : tris) {
    const Point3 &a = in.points()[t[0]].coords(), &b = in.points()[t[1]].coords(), &c = in.points()[t[2]].coords();
    sum += (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  }
  return sum;
}

TEST(Retriangulate, CanonicalInputMergesAndOrders) {
  interner::Interner in;
  retriangulate::RetriInput input;
  input.tri = {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}};
  input.segs = {{ex(2, 1), ex(1, 1)}, {ex(1, 1), ex(2, 1)}, {ex(1, 2), ex(1, 2)}, {ex(0.5, 0.5), ex(1, 1)}};
  input.points = {ex(1, 2), ex(0, 0), ex(1, 2)};
  const retriangulate::Canonical c = retriangulate::canonicalize(input, in);
  EXPECT_EQ(c.corners, (std::array<std::uint32_t, 3>{0, 1, 2}));
  const std::uint32_t p11 = 4, p21 = 3, p05 = 6, p12 = 5;
  EXPECT_EQ(c.segs, (std::vector<retriangulate::Pair>{{p05, p11}, {p11, p21}}));
  EXPECT_EQ(c.points, (std::vector<std::uint32_t>{0, p12}));
}

TEST(Retriangulate, InsertPoint) {
  struct Case {
    const char* name;
    Point3 p;
    std::size_t tris;  // after the insertion
  };
  // Two triangles sharing the diagonal (0,0)-(2,2) of the square (0,0)-(2,2).
  const Case cases[] = {
      {"inside", {1.5, 0.5, 0}, 4},      {"on the shared edge", {1, 1, 0}, 4},
      {"on a boundary edge", {1, 0, 0}, 3}, {"outside", {3, 3, 0}, 2},
      {"a corner", {2, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::uint32_t a = f.v(0, 0), b = f.v(2, 0), cc = f.v(2, 2), d = f.v(0, 2);
    Mesh2d m = f.mesh({{a, b, cc}, {a, cc, d}});
    retriangulate::insert_point(m, f.in, f.v(c.p[0], c.p[1]));
    EXPECT_EQ(m.tris.size(), c.tris) << c.name;
    EXPECT_EQ(area2(f.in, m.tris), 8.0) << c.name;
    for (const VidTri& t : m.tris) EXPECT_EQ(retriangulate::orient2d_v(f.in, t[0], t[1], t[2], 2), Sign::Positive);
  }
}

TEST(Retriangulate, OrientRingEarcutAndPocketCheck) {
  Fixture f;
  const std::uint32_t a = f.v(0, 0), b = f.v(2, 0), c = f.v(3, 2), d = f.v(1, 3), e = f.v(-1, 2);
  EXPECT_EQ(retriangulate::earcut(f.in, {a, b, c}, 2, Sign::Positive), (std::vector<VidTri>{{a, b, c}}));
  const auto convex = retriangulate::earcut(f.in, {b, c, d, e, a}, 2, Sign::Positive);
  ASSERT_EQ(convex.size(), 3u);
  EXPECT_EQ(convex[0][1], e);  // the lexicographically smallest tip that is an ear
  EXPECT_EQ(area2(f.in, convex), area2(f.in, {{a, b, c}, {a, c, d}, {a, d, e}}));
  EXPECT_EQ(retriangulate::orient_ring({a, e, d, c, b}, f.in, 2, Sign::Positive),
            (std::vector<std::uint32_t>{b, c, d, e, a}));
  // Collinear neighbours at the smallest vertex: reversed too.
  const std::uint32_t g22 = f.v(2, 2), g11 = f.v(1, 1), g30 = f.v(3, 0);
  EXPECT_EQ(retriangulate::orient_ring({g22, a, g11, g30}, f.in, 2, Sign::Positive),
            (std::vector<std::uint32_t>{g30, g11, a, g22}));
  // All collinear: the fan from the first vertex.
  const std::uint32_t l0 = f.v(0, 5), l1 = f.v(1, 5), l2 = f.v(2, 5), l3 = f.v(3, 5);
  EXPECT_EQ(retriangulate::earcut(f.in, {l0, l1, l2, l3}, 2, Sign::Positive),
            (std::vector<VidTri>{{l0, l1, l2}, {l0, l2, l3}}));
  // A reflex vertex inside the triangle of an ear blocks it.
  const std::uint32_t r = g11;
  const auto dart = retriangulate::earcut(f.in, {a, b, r, d}, 2, Sign::Positive);
  ASSERT_EQ(dart.size(), 2u);
  for (const VidTri& t : dart) EXPECT_EQ(retriangulate::orient2d_v(f.in, t[0], t[1], t[2], 2), Sign::Positive);

  EXPECT_TRUE(retriangulate_audit::pocket_rebuild_valid({}));
  EXPECT_TRUE(retriangulate_audit::pocket_rebuild_valid({{a, b, c}, {a, c, d}}));
  EXPECT_FALSE(retriangulate_audit::pocket_rebuild_valid({{a, b, c}, {a, b, d}}));
  EXPECT_FALSE(retriangulate_audit::pocket_rebuild_valid({{a, a, c}}));
}

// Ear clipping from scratch at every step: the ear with the smallest tip (ties by position in the
// ring) goes first, a step without an ear finishes with a fan from the first vertex left.
std::vector<VidTri> plain_earcut(const interner::Interner& in, const std::vector<std::uint32_t>& ring) {
  std::vector<std::size_t> at(ring.size());
  for (std::size_t k = 0; k < at.size(); ++k) at[k] = k;
  std::size_t first = 0;  // position in `at` of the fan's first vertex
  const auto o = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) { return retriangulate::orient2d_v(in, a, b, c, 2); };
  std::vector<VidTri> out;
  while (at.size() >= 4) {
    const std::size_t n = at.size();
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t a = ring[at[(i + n - 1) % n]], b = ring[at[i]], c = ring[at[(i + 1) % n]];
      if (o(a, b, c) != Sign::Positive) continue;
      bool blocked = false;
      for (std::size_t k = 0; k < n && !blocked; ++k) {
        const std::uint32_t w = ring[at[k]];
        if (w == a || w == b || w == c) continue;
        blocked = o(a, b, w) != Sign::Negative && o(b, c, w) != Sign::Negative && o(c, a, w) != Sign::Negative;
      }
      if (blocked) continue;
      const auto tip_before = [&](std::size_t x, std::size_t y) {
        const Sign s = retriangulate::cmp_lex_v(in, ring[at[x]], ring[at[y]]);
        return s != Sign::Zero ? s == Sign::Negative : at[x] < at[y];
      };
      if (!best || tip_before(i, *best)) best = i;
    }
    if (!best) {
      for (std::size_t j = 1; j + 1 < n; ++j) {
        out.push_back({ring[at[first]], ring[at[(first + j) % n]], ring[at[(first + j + 1) % n]]});
      }
      return out;
    }
    const std::size_t i = *best;
    out.push_back({ring[at[(i + n - 1) % n]], ring[at[i]], ring[at[(i + 1) % n]]});
    if (first == i) first = (i + 1) % n;
    if (first > i) --first;
    at.erase(at.begin() + static_cast<std::ptrdiff_t>(i));
  }
  out.push_back({ring[at[first]], ring[at[(first + 1) % 3]], ring[at[(first + 2) % 3]]});
  return out;
}

// The incremental ear clipping (blockers remembered, ears in a heap with stale entries) clips the
// same ears in the same order as clipping from scratch, on star-shaped rings with many reflex
// corners, rings with collinear runs, and long rings.
TEST(Retriangulate, EarcutMatchesClippingFromScratch) {
  struct Case {
    const char* name;
    std::size_t n;
    int radius_spread;  // 0: a regular-ish ring; larger: deeper reflex notches
    bool collinear_runs;
    unsigned seed;
  };
  const Case cases[] = {
      {"small convex", 7, 0, false, 1},        {"small notched", 12, 6, false, 2},
      {"collinear runs", 16, 3, true, 3},      {"prefilter, notched", 48, 8, false, 4},
      {"prefilter, spiky", 90, 14, false, 5},  {"prefilter, runs", 64, 5, true, 6},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::mt19937 rng(c.seed);
    std::vector<std::uint32_t> ring;
    for (std::size_t k = 0; k < c.n; ++k) {
      const double t = 2 * M_PI * static_cast<double>(k) / static_cast<double>(c.n);
      const int r = 16 + (c.radius_spread ? static_cast<int>(rng() % static_cast<unsigned>(c.radius_spread)) : 0);
      // Integer corners keep every predicate exact; rounding the angle keeps the ring star-shaped
      // around the origin as long as no two corners round onto one ray out of order.
      const double x = std::round(r * std::cos(t) * 8), y = std::round(r * std::sin(t) * 8);
      if (c.collinear_runs && k % 4 == 1 && !ring.empty()) {
        // The midpoint of the previous corner and this one: three collinear corners in a row.
        const auto& p = f.in.points()[ring.back()].coords();
        const double mx = (p[0] + x) / 2, my = (p[1] + y) / 2;
        if (mx == std::round(mx) && my == std::round(my)) ring.push_back(f.v(mx, my));
      }
      const std::uint32_t v = f.v(x, y);
      if (ring.empty() || (ring.back() != v && ring.front() != v)) ring.push_back(v);
    }
    const auto fast = retriangulate::earcut(f.in, ring, 2, Sign::Positive);
    EXPECT_EQ(fast, plain_earcut(f.in, ring)) << c.name;
    EXPECT_EQ(fast.size(), ring.size() - 2) << c.name;
    std::vector<VidTri> appended{{0, 0, 0}};
    retriangulate::earcut_into(f.in, ring, 2, Sign::Positive, appended);
    ASSERT_EQ(appended.size(), fast.size() + 1) << c.name;
    EXPECT_TRUE(std::equal(fast.begin(), fast.end(), appended.begin() + 1)) << c.name;
  }
}

// Leased lists start empty however the last holder left them, nested leases never share a list,
// and a list returned to the pool comes back with its storage.
TEST(Retriangulate, ScratchLeasesAreEmptyAndDistinct) {
  const std::uint32_t* kept = nullptr;
  {
    Scratch<std::uint32_t> a;
    a->assign(100, 7u);
    kept = a->data();
  }
  {
    Scratch<std::uint32_t> b;
    EXPECT_TRUE(b->empty());
    EXPECT_GE(b->capacity(), 100u);
    EXPECT_EQ(b->data(), kept);
    Scratch<std::uint32_t> c;
    EXPECT_TRUE(c->empty());
    c->push_back(1);
    b->push_back(2);
    EXPECT_NE(b->data(), c->data());
    EXPECT_EQ((*b)[0], 2u);
    EXPECT_EQ((*c)[0], 1u);
  }
  // Another thread has its own pool.
  std::thread([] {
    Scratch<std::uint32_t> d;
    EXPECT_TRUE(d->empty());
    EXPECT_EQ(d->capacity(), 0u);
  }).join();
}

// A replacement keeps the tiling only when the new triangles are a valid pocket (no repeated
// corner, no directed edge twice), have the dropped ones' border, and all turn the mesh's way.
TEST(Retriangulate, KeepsTilingChecksPocketBorderAndTurn) {
  Fixture f;
  // A square a b c d with its diagonal a-c, and a dart a b r d whose corner r is reflex.
  const std::uint32_t a = f.v(0, 0), b = f.v(2, 0), c = f.v(2, 2), d = f.v(0, 2), r = f.v(1, 1), x = f.v(3, 1);
  const Mesh2d square = f.mesh({{a, b, c}, {a, c, d}, {b, x, c}});
  const Mesh2d dart = f.mesh({{a, b, r}, {a, r, d}});
  struct Case {
    const char* name;
    const Mesh2d* mesh;
    std::vector<std::size_t> drop;
    std::vector<VidTri> add;
    bool keeps;
  };
  const Case cases[] = {
      {"diagonal flipped", &square, {0, 1}, {{a, b, d}, {b, c, d}}, true},
      {"same triangles, other order", &square, {0, 1}, {{c, d, a}, {b, c, a}}, true},
      {"nothing for nothing", &square, {}, {}, true},
      {"a repeated corner", &square, {0, 1}, {{a, b, d}, {b, c, d}, {a, a, c}}, false},
      {"a directed edge twice", &square, {0, 1}, {{a, b, d}, {b, c, d}, {a, b, c}}, false},
      {"a smaller border", &square, {0, 1}, {{a, b, c}}, false},
      {"a wider border", &square, {0}, {{a, b, x}, {a, x, c}}, false},
      {"same border, one triangle turned over", &dart, {0, 1}, {{a, b, d}, {b, r, d}}, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(retriangulate::keeps_tiling(*k.mesh, f.in, k.drop, k.add), k.keeps) << k.name;
    // The same with the dropped triangles' words handed in, as a channel rebuild does.
    std::vector<std::uint64_t> words;
    for (const std::size_t m : k.drop) {
      const VidTri& t = k.mesh->tris[m];
      for (int e = 0; e < 3; ++e) words.push_back(std::uint64_t{t[e]} << 32 | t[(e + 1) % 3]);
    }
    std::sort(words.begin(), words.end());
    EXPECT_EQ(retriangulate::keeps_tiling(*k.mesh, f.in, k.drop, k.add, &words), k.keeps) << k.name << ", words given";
  }
}

// The vertex set and count follow replacements that take a vertex out of every triangle and put
// it back, as channel rebuilds do with the vertices inside a channel.
TEST(Retriangulate, VertexSetFollowsVerticesTakenOutAndBack) {
  Fixture f;
  const std::uint32_t a = f.v(0, 0), b = f.v(2, 0), c = f.v(2, 2), d = f.v(0, 2), e = f.v(1, 1);
  const std::vector<VidTri> fan{{a, b, e}, {b, c, e}, {c, d, e}, {d, a, e}};
  Mesh2d m = f.mesh(fan);
  const auto sorted_set = [&] {
    std::vector<std::uint32_t> s = retriangulate::vertex_set(m);
    std::sort(s.begin(), s.end());
    return s;
  };
  const std::vector<std::uint32_t> all{a, b, c, d, e}, corners{a, b, c, d};
  EXPECT_EQ(retriangulate::vertex_count(m), 5u);
  EXPECT_EQ(sorted_set(), all);
  retriangulate::replace_tris(m, {0, 1, 2, 3}, {{a, b, c}, {a, c, d}});
  EXPECT_EQ(retriangulate::vertex_count(m), 4u);
  EXPECT_EQ(sorted_set(), corners);
  retriangulate::replace_tris(m, {0, 1}, fan);
  EXPECT_EQ(retriangulate::vertex_count(m), 5u);
  EXPECT_EQ(sorted_set(), all);
  // The vertices on a segment come from the same set: e lies on a-c only while it is a vertex.
  std::vector<std::uint32_t> on;
  ASSERT_TRUE(retriangulate::detail::on_segment(m, f.in, a, c, false, on));
  EXPECT_EQ(on, std::vector<std::uint32_t>{e});
  retriangulate::replace_tris(m, {0, 1, 2, 3}, {{a, b, c}, {a, c, d}});
  ASSERT_TRUE(retriangulate::detail::on_segment(m, f.in, a, c, false, on));
  EXPECT_TRUE(on.empty());
}

TEST(Retriangulate, ChannelRebuildOfTheQuadrilateral) {
  Fixture f;
  const std::uint32_t a = f.v(0, 0), b = f.v(2, 0), c = f.v(2, 2), d = f.v(0, 2), x = f.v(3, 0);
  Mesh2d m = f.mesh({{a, b, c}, {b, x, c}, {a, c, d}});
  EXPECT_FALSE(retriangulate_recover::constraints::enforce_constraint(m, f.in, a, c));
  EXPECT_TRUE(retriangulate_recover::constraints::enforce_constraint(m, f.in, b, d));
  EXPECT_EQ(m.tris, (std::vector<VidTri>{{b, x, c}, {b, c, d}, {d, a, b}}));
  EXPECT_FALSE(m.incomplete);
  EXPECT_TRUE(retriangulate::passes::recover(m, f.in, {{b, d}, {a, b}}));
  EXPECT_TRUE(retriangulate::passes::recover(m, f.in, {}));
  std::thread([&] {
    budget::begin();
    budget::count() = budget::op_cap();
    EXPECT_FALSE(retriangulate::passes::recover(m, f.in, {}));
  }).join();
}

TEST(Retriangulate, ConstraintSplitsAtVerticesOnIt) {
  Fixture f;
  const std::uint32_t a = f.v(0, 0), b = f.v(4, 0), c = f.v(0, 4);
  Mesh2d m = f.mesh({{a, b, c}});
  const std::uint32_t p = f.v(3, 0.5), mid = f.v(2, 1), q = f.v(1, 1.5), off = f.v(0.5, 2);
  for (const std::uint32_t v : {mid, off, p, q}) retriangulate::insert_point(m, f.in, v);
  // q-p runs from the larger point to the smaller one and through mid.
  const auto chain = retriangulate_audit::chain_of(m, f.in, p, q);
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, (std::vector<std::uint32_t>{p, mid, q}));
  (void)retriangulate_recover::constraints::enforce_constraint(m, f.in, p, q);
  EXPECT_TRUE(retriangulate::has_edge(m.tris, p, mid));
  EXPECT_TRUE(retriangulate::has_edge(m.tris, mid, q));
  EXPECT_EQ(area2(f.in, m.tris), 16.0);
  // A vertex collinear with the constraint but beyond its end is not on the chain.
  const auto longer = retriangulate_audit::chain_of(m, f.in, mid, q);
  EXPECT_EQ(*longer, (std::vector<std::uint32_t>{mid, q}));
}

TEST(Retriangulate, TraversalGivesUpAtAVertexOnTheSegment) {
  Fixture f;
  const std::uint32_t a = f.v(0, 0), b = f.v(4, 0), c = f.v(4, 4), d = f.v(0, 4), m0 = f.v(2, 2);
  Mesh2d m = f.mesh({{a, b, m0}, {b, c, m0}, {c, d, m0}, {d, a, m0}});
  const auto before = m.tris;
  retriangulate_recover::recover_via_traversal(m, f.in, a, c);
  EXPECT_EQ(m.tris, before);
  retriangulate_recover::recover_via_traversal(m, f.in, b, d);
  EXPECT_EQ(m.tris, before);
}

TEST(Retriangulate, Cleanup) {
  struct Case {
    const char* name;
    Triangle3 tri;
    Point3 point;
    bool kept;
  };
  const Triangle3 small{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  const Triangle3 big{{{1e6, 0, 0}, {1e6 + 1, 0, 0}, {1e6, 1, 0}}};
  const double t_big = 1e6 * 0x1p-22;
  const Case cases[] = {
      {"within the floor", small, {0.2, 0.2, 0.0009}, true},
      {"at exactly the floor", small, {0.2, 0.2, 0.001}, true},
      {"past the floor", small, {0.2, 0.2, 0.002}, false},
      {"scaled tolerance", big, {1e6, 0.2, t_big * 0.9}, true},
      {"past the scaled tolerance", big, {1e6, 0.2, t_big * 1.1}, false},
      {"collinear corners keep everything", {{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}}, {0, 0, 5}, true},
      {"NaN corner drops everything", {{{0, 0, 0}, {1, 0, NAN}, {0, 1, 0}}}, {0.2, 0.2, 0}, false},
  };
  for (const Case& c : cases) {
    interner::Interner in;
    retriangulate::Canonical canon;
    canon.points = {in.intern(ImplicitPoint::make_explicit(c.point))};
    canon.segs = {{in.intern(ImplicitPoint::make_explicit(c.point)), in.intern(ex(0.3, 0.3))}};
    retriangulate_cleanup::drop_out_of_plane(canon, c.tri, in, 2);
    EXPECT_EQ(canon.points.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(canon.segs.size(), c.kept ? 1u : 0u) << c.name;
  }
  // A segment whose ends differ only in the dropped coordinate collapses.
  interner::Interner in;
  retriangulate::Canonical canon;
  canon.segs = {{in.intern(ex(0.2, 0.2, 0)), in.intern(ex(0.2, 0.2, 0.0001))}};
  retriangulate_cleanup::drop_out_of_plane(canon, small, in, 2);
  EXPECT_TRUE(canon.segs.empty());
}

TEST(Retriangulate, Driver) {
  const Triangle3 tri{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}};
  {
    interner::Interner in;
    EXPECT_FALSE(retriangulate::triangulate({{}, {ex(1, 1)}, {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}}, in));
    const auto m = retriangulate::triangulate({{}, {}, tri}, in);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tris, (std::vector<VidTri>{{0, 1, 2}}));
    EXPECT_EQ(m->missing, 0u);
  }
  {
    // Two constraints crossing without a vertex at the crossing cannot both be edges.
    interner::Interner in;
    const auto m = retriangulate::triangulate({{{ex(0.5, 1), ex(2, 1)}, {ex(1, 0.5), ex(1, 2)}}, {}, tri}, in);
    ASSERT_TRUE(m);
    EXPECT_GE(m->missing, 1u);
    EXPECT_TRUE(m->incomplete);
  }
  std::thread([&] {
    budget::begin();
    budget::count() = budget::op_cap();
    interner::Interner in;
    const auto m = retriangulate::triangulate({{{ex(0.5, 1), ex(2, 1)}}, {ex(1, 1)}, tri}, in);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tris.size(), 1u);
    EXPECT_EQ(m->missing, 0u);
  }).join();
}

TEST(Retriangulate, RandomNonCrossingConstraintsBecomeEdges) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(1, 62);
  for (int round = 0; round < 20; ++round) {
    const Triangle3 tri{{{0, 0, 0}, {64, 0, 0}, {0, 64, 0}}};
    retriangulate::RetriInput input;
    input.tri = tri;
    // Horizontal chords never cross each other; some share ends or overlap.
    for (int k = 0; k < 25; ++k) {
      const double y = pick(rng) / 2.0;
      double x0 = pick(rng) / 2.0, x1 = pick(rng) / 2.0;
      x0 = std::min(x0, 63.0 - y);
      x1 = std::min(x1, 63.0 - y);
      input.segs.push_back({ex(x0, y), ex(x1, y)});
      input.points.push_back(ex(pick(rng) / 4.0, pick(rng) / 4.0));
    }
    interner::Interner in;
    const auto m = retriangulate::triangulate(input, in);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->missing, 0u);
    EXPECT_EQ(area2(in, m->tris), 64.0 * 64.0);
    for (const VidTri& t : m->tris) EXPECT_EQ(retriangulate::orient2d_v(in, t[0], t[1], t[2], 2), Sign::Positive);
    EXPECT_TRUE(retriangulate_audit::pocket_rebuild_valid(m->tris));
    // The same input gives the same triangles.
    interner::Interner again;
    EXPECT_EQ(retriangulate::triangulate(input, again)->tris, m->tris);
  }
}


// Point insertion as a scan of every triangle, without any prefilter: on dyadic explicit points the
// approximate positions are exact, so the box prefilter of insert_point never rejects a triangle
// that holds the point and both must give the same triangles in the same order.
void plain_insert(std::vector<VidTri>& tris, const interner::Interner& in, std::uint32_t p) {
  std::vector<std::size_t> hit;
  for (std::size_t m = 0; m < tris.size(); ++m) {
    const VidTri t = tris[m];
    if (t[0] == p || t[1] == p || t[2] == p) return;
    const Sign o1 = retriangulate::orient2d_v(in, t[0], t[1], p, 2), o2 = retriangulate::orient2d_v(in, t[1], t[2], p, 2),
               o3 = retriangulate::orient2d_v(in, t[2], t[0], p, 2);
    if (o1 == Sign::Negative || o2 == Sign::Negative || o3 == Sign::Negative) continue;
    if ((o1 == Sign::Zero) + (o2 == Sign::Zero) + (o3 == Sign::Zero) >= 2) return;
    hit.push_back(m);
  }
  if (hit.empty()) return;
  std::set<retriangulate::Pair> edges;
  for (const std::size_t m : hit) {
    for (int e = 0; e < 3; ++e) edges.emplace(tris[m][e], tris[m][(e + 1) % 3]);
  }
  std::vector<VidTri> next;
  for (std::size_t m = 0, h = 0; m < tris.size(); ++m) {
    if (h < hit.size() && hit[h] == m) {
      ++h;
      continue;
    }
    next.push_back(tris[m]);
  }
  for (const auto& [x, y] : edges) {
    if (!edges.contains({y, x}) && retriangulate::orient2d_v(in, x, y, p, 2) != Sign::Zero) next.push_back({x, y, p});
  }
  tris = std::move(next);
}

// The mesh's triangles in order without the gaps that replaced ones leave, the mesh left as it is
// (its searches keep running with the gaps).
std::vector<VidTri> live(const Mesh2d& m) {
  std::vector<VidTri> out;
  for (std::size_t k = 0; k < m.tris.size(); ++k) {
    if (!retriangulate::is_gone(m, k)) out.push_back(m.tris[k]);
  }
  return out;
}

// The vertices of the triangles strictly between u and v on their segment, ordered from u to v.
std::vector<std::uint32_t> plain_chain(const std::vector<VidTri>& tris, const interner::Interner& in, std::uint32_t u,
                                       std::uint32_t v) {
  std::set<std::uint32_t> ids;
  for (const VidTri& t : tris) ids.insert(t.begin(), t.end());
  std::vector<std::uint32_t> inner;
  for (const std::uint32_t w : ids) {
    if (w == u || w == v || retriangulate::orient2d_v(in, u, v, w, 2) != Sign::Zero) continue;
    const Sign s = retriangulate::cmp_lex_v(in, u, w);
    if (s != Sign::Zero && s == retriangulate::cmp_lex_v(in, w, v)) inner.push_back(w);
  }
  std::sort(inner.begin(), inner.end(),
            [&](std::uint32_t a, std::uint32_t b) { return retriangulate::cmp_lex_v(in, a, b) == Sign::Negative; });
  if (retriangulate::cmp_lex_v(in, u, v) == Sign::Positive) std::reverse(inner.begin(), inner.end());
  inner.insert(inner.begin(), u);
  inner.push_back(v);
  return inner;
}

// Large meshes find their candidates through an index; insertion, the chains along constraints,
// the edge test and the traversal must answer exactly as plain scans do, on points with
// coincidences and collinear runs everywhere, and in meshes whose triangles are long slivers.
// A mesh that tiles its triangle finds the triangles of an insertion by walking from a given
// vertex: those cases also insert points on the border, on the corners and outside, in
// lexicographic order (the slivers that order makes) or at random, from far-off vertices.
TEST(Retriangulate, LargeMeshSearchesMatchPlainScans) {
  struct Case {
    const char* name;
    int points;
    double step;  // grid of the points
    bool slivers;  // points on a few lines only
    bool walk;     // a tiling mesh, insertions walking from the vertex added before
    bool sorted;   // points in lexicographic order
  };
  const Case cases[] = {
      {"coarse grid", 400, 1.0, false, false, false},
      {"fine grid", 900, 0.25, false, false, false},
      {"collinear runs", 500, 0.5, true, false, false},
      {"walk, coarse grid", 400, 1.0, false, true, false},
      {"walk, fine grid in order", 900, 0.25, false, true, true},
      {"walk, collinear runs", 500, 0.5, true, true, false},
      {"walk, collinear runs in order", 500, 0.5, true, true, true},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    Fixture f;
    const std::uint32_t a = f.v(0, 0), b = f.v(64, 0), cc = f.v(0, 64);
    Mesh2d m = f.mesh({{a, b, cc}});
    m.tiles = c.walk;
    std::vector<VidTri> plain = live(m);
    const int cells = static_cast<int>(62 / c.step);
    std::uniform_int_distribution<int> pick(c.walk ? 0 : 1, c.walk ? cells + 8 : cells);
    std::vector<std::array<double, 2>> xy;
    for (int k = 0; k < c.points; ++k) {
      double x = pick(rng) * c.step, y = pick(rng) * c.step;
      if (c.slivers) y = (k % 4) * 8.0 + 1;
      if (x + y >= 63 && !(c.walk && k % 8 == 0)) continue;
      xy.push_back({x, y});
    }
    if (c.sorted) std::sort(xy.begin(), xy.end());
    std::vector<std::uint32_t> added;
    std::uint32_t from = a;
    for (std::size_t k = 0; k < xy.size(); ++k) {
      const std::uint32_t p = f.v(xy[k][0], xy[k][1]);
      if (c.walk) {
        retriangulate::insert_point_from(m, f.in, p, from);
        from = p;
      } else {
        retriangulate::insert_point(m, f.in, p);
      }
      plain_insert(plain, f.in, p);
      ASSERT_EQ(live(m), plain) << c.name << " point " << k;
      if (xy[k][0] + xy[k][1] < 63) added.push_back(p);
    }
    EXPECT_EQ(m.tiles, c.walk) << c.name;
    EXPECT_EQ(area2(f.in, live(m)), 64.0 * 64.0) << c.name;
    std::uniform_int_distribution<std::size_t> any(0, added.size() - 1);
    for (int k = 0; k < 200; ++k) {
      const std::uint32_t u = added[any(rng)], v = added[any(rng)];
      if (u == v) continue;
      const auto chain = retriangulate_audit::chain_of(m, f.in, u, v);
      ASSERT_TRUE(chain);
      EXPECT_EQ(*chain, plain_chain(live(m), f.in, u, v)) << c.name;
      EXPECT_EQ(retriangulate::has_edge(m, u, v), retriangulate::has_edge(live(m), u, v)) << c.name;
    }
    // Constraints between random vertices: recovery changes the mesh through the index's
    // bookkeeping; afterwards every edge test and chain still agrees with the scans.
    for (int k = 0; k < 30; ++k) {
      const std::uint32_t u = added[any(rng)], v = added[any(rng)];
      if (u != v) (void)retriangulate_recover::constraints::enforce_constraint(m, f.in, u, v);
    }
    EXPECT_EQ(area2(f.in, live(m)), 64.0 * 64.0) << c.name;
    EXPECT_TRUE(retriangulate_audit::pocket_rebuild_valid(live(m))) << c.name;
    for (int k = 0; k < 200; ++k) {
      const std::uint32_t u = added[any(rng)], v = added[any(rng)];
      if (u == v) continue;
      EXPECT_EQ(*retriangulate_audit::chain_of(m, f.in, u, v), plain_chain(live(m), f.in, u, v)) << c.name;
      EXPECT_EQ(retriangulate::has_edge(m, u, v), retriangulate::has_edge(live(m), u, v)) << c.name;
    }
    // Inserting again after the recovery still matches the scan.
    plain = live(m);
    for (int k = 0; k < 50; ++k) {
      const double x = pick(rng) * c.step / 2 + 0.125, y = pick(rng) * c.step / 2 + 0.125;
      if (x + y >= 63) continue;
      const std::uint32_t p = f.v(x, y);
      if (c.walk) {
        retriangulate::insert_point_from(m, f.in, p, added[any(rng)]);
      } else {
        retriangulate::insert_point(m, f.in, p);
      }
      plain_insert(plain, f.in, p);
      ASSERT_EQ(live(m), plain) << c.name << " late point " << k;
    }
  }
}
// The edge table against a map under insertions, removals and clears, at loads where probe runs
// wrap around the end of the table and a removal moves entries back across it: an entry a wrong
// move strands past a hole is no longer found, one moved onto the wrong slot is found twice or
// with the wrong triangles.
// The index's triangles around each vertex match a scan while a fan at one corner grows well past
// the lists' in-place room and its replaced triangles pile up until the list drops them.
TEST(Retriangulate, VertexListsMatchAScanThroughFansAndRefills) {
  Fixture f;
  const std::uint32_t a = f.v(0, 0), b = f.v(64, 0), c = f.v(0, 64);
  Mesh2d m = f.mesh({{a, b, c}});
  const auto check = [&](const char* stage) {
    retriangulate::detail::MeshIndex* ix = retriangulate::detail::index_of(m, f.in);
    ASSERT_NE(ix, nullptr) << stage;
    std::set<std::uint32_t> vertices;
    for (std::size_t i = 0; i < m.tris.size(); ++i) {
      if (!retriangulate::is_gone(m, i)) vertices.insert(m.tris[i].begin(), m.tris[i].end());
    }
    for (const std::uint32_t v : vertices) {
      std::vector<std::size_t> plain;
      for (std::size_t i = 0; i < m.tris.size(); ++i) {
        const VidTri& t = m.tris[i];
        if (!retriangulate::is_gone(m, i) && (t[0] == v || t[1] == v || t[2] == v)) plain.push_back(i);
      }
      EXPECT_EQ(ix->vertex_tris(v), plain) << stage << " vertex " << v;
      EXPECT_EQ(ix->first_vertex_tri(v), std::optional<std::size_t>(plain.front())) << stage << " vertex " << v;
    }
  };
  // Points on b-c: every one adds a triangle at a (41 in the end).
  for (int k = 1; k <= 40; ++k) retriangulate::insert_point(m, f.in, f.v(64 - 1.5 * k, 1.5 * k));
  check("fan");
  // Points on the edge from a to the first of them, ever closer to a: each replaces two of a's
  // triangles by two new ones, so a's list gathers replaced entries until it drops them.
  for (int j = 1; j <= 40; ++j) retriangulate::insert_point(m, f.in, f.v(std::ldexp(62.5, -j), std::ldexp(1.5, -j)));
  check("refilled fan");
  EXPECT_EQ(area2(f.in, live(m)), 64.0 * 64.0);
}

TEST(Retriangulate, EdgeTableMatchesAMap) {
  struct Case {
    const char* name;
    std::uint32_t ids;  // edges among this many vertices
    int ops;
    int erase_percent;
    int clear_every;  // 0: never
  };
  const Case cases[] = {
      {"few edges, a table kept nearly full", 6, 6000, 45, 0},
      {"growing while removing", 40, 8000, 30, 0},
      {"removals outnumbering insertions", 40, 8000, 60, 0},
      {"cleared and filled again", 30, 8000, 35, 1500},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> id(0, c.ids - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    retriangulate::detail::EdgeTable table;
    std::map<std::uint64_t, std::uint32_t> want;
    const auto key = [](std::uint32_t a, std::uint32_t b) { return std::uint64_t{std::min(a, b)} << 32 | std::max(a, b); };
    for (int k = 0; k < c.ops; ++k) {
      const std::uint64_t e = key(id(rng), id(rng));
      if (percent(rng) < c.erase_percent) {
        table.erase(e);
        want.erase(e);
      } else {
        table[e].n = static_cast<std::uint32_t>(k);
        want[e] = static_cast<std::uint32_t>(k);
      }
      if (c.clear_every != 0 && k % c.clear_every == 0) {
        table.clear();
        want.clear();
      }
      for (std::uint32_t a = 0; a < c.ids; ++a) {
        for (std::uint32_t b = a; b < c.ids; ++b) {
          const retriangulate::detail::EdgeTris* got = table.find(key(a, b));
          const auto it = want.find(key(a, b));
          ASSERT_EQ(got != nullptr, it != want.end()) << c.name << " op " << k << " edge " << a << "-" << b;
          if (got) {
            ASSERT_EQ(got->n, it->second) << c.name << " op " << k << " edge " << a << "-" << b;
          }
        }
      }
    }
  }
}

// Replacing triangles must cost about the triangles replaced and added, however far back in the
// list they sit: moving the kept tail down on every replacement made a triangle carrying
// thousands of points or constraints cost their square. Counted in triangle entries written, at
// two sizes four times apart, for points in random order (replacements all over the list) and for
// a grid of small squares through the whole driver (lexicographic insertion, then recovery).
TEST(Retriangulate, ReplacingTrianglesWorkGrowsLinearly) {
  struct Case {
    const char* name;
    bool squares;
    int n;  // points, or squares per side
  };
  const Case cases[] = {
      {"random points", false, 600},
      {"random points", false, 2400},
      {"grid of squares", true, 12},
      {"grid of squares", true, 24},
  };
  for (const Case& c : cases) {
    std::uint64_t moved = 0;
    std::size_t tris = 0;
    if (!c.squares) {
      std::mt19937 rng(3);
      std::uniform_int_distribution<int> pick(1, 250);
      Fixture f;
      Mesh2d m = f.mesh({{f.v(0, 0), f.v(64, 0), f.v(0, 64)}});
      for (int k = 0; k < c.n; ++k) {
        const double x = pick(rng) / 4.0, y = pick(rng) / 4.0;
        if (x + y < 63) retriangulate::insert_point(m, f.in, f.v(x, y));
      }
      moved = m.moved;
      tris = live(m).size();
    } else {
      retriangulate::RetriInput input;
      input.tri = {{{0, 0, 0}, {64, 0, 0}, {0, 64, 0}}};
      const double pitch = 30.0 / c.n;
      for (int i = 0; i < c.n; ++i) {
        for (int j = 0; j < c.n; ++j) {
          const double x = 1 + i * pitch, y = 1 + j * pitch, s = pitch / 2;
          const ImplicitPoint q[4] = {ex(x, y), ex(x + s, y), ex(x + s, y + s), ex(x, y + s)};
          for (int e = 0; e < 4; ++e) input.segs.push_back({q[e], q[(e + 1) % 4]});
        }
      }
      interner::Interner in;
      const auto m = retriangulate::triangulate(input, in);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->missing, 0u) << c.name;
      EXPECT_EQ(area2(in, m->tris), 64.0 * 64.0) << c.name;
      moved = m->moved;
      tris = m->tris.size();
    }
    EXPECT_LE(moved, 12 * tris) << c.name << " " << c.n << ": " << moved << " entries for " << tris << " triangles";
  }
}

// The float side test answers only when no error within the positions' tolerance (|x| * 1e-9 +
// 1e-6 per coordinate) can flip the sign; near the line, with non-finite or huge positions it must
// leave the decision to the exact predicates.
TEST(Retriangulate, ApproxSideAnswersOnlyWhenCertain) {
  using P = std::array<double, 2>;
  struct Case {
    const char* name;
    P p, q, w;
    Sign want;
  };
  const Case cases[] = {
      {"left of a unit edge", {0, 0}, {1, 0}, {0.5, 0.25}, Sign::Positive},
      {"right of a unit edge", {0, 0}, {1, 0}, {0.5, -0.25}, Sign::Negative},
      {"clearly off at 1e4", {1e4, 1e4}, {1e4 + 1, 1e4}, {1e4 + 0.5, 1e4 + 0.01}, Sign::Positive},
      {"exactly on the line", {0, 0}, {1, 1}, {0.5, 0.5}, Sign::Undecided},
      {"within the position error", {0, 0}, {1, 0}, {0.5, 2e-6}, Sign::Undecided},
      {"just beyond the error bound", {0, 0}, {1, 0}, {0.5, 1e-5}, Sign::Positive},
      {"off by less than the relative error at 1e6", {1e6, 0}, {1e6 + 1, 0}, {1e6 + 0.5, -2e-3}, Sign::Undecided},
      {"off by more than it at 1e6", {1e6, 0}, {1e6 + 1, 0}, {1e6 + 0.5, -0.05}, Sign::Negative},
      {"repeated point", {3, 4}, {3, 4}, {5, 6}, Sign::Undecided},
      {"NaN coordinate", {0, 0}, {1, 0}, {0.5, NAN}, Sign::Undecided},
      {"infinite coordinate", {0, 0}, {INFINITY, 0}, {0.5, 1}, Sign::Undecided},
      {"beyond 2^400", {0, 0}, {0x1p401, 0}, {0, 0x1p401}, Sign::Undecided},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retriangulate::approx_side(c.p, c.q, c.w), c.want) << c.name;
    // Swapping two points flips a certain sign and keeps an undecided one.
    const Sign swapped = retriangulate::approx_side(c.q, c.p, c.w);
    EXPECT_EQ(swapped, c.want == Sign::Undecided ? Sign::Undecided : opposite(c.want)) << c.name;
  }
  // Whenever it answers, points moved anywhere within the tolerance keep that sign exactly.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coord(-8, 8), unit(-1, 1);
  int answered = 0;
  for (int k = 0; k < 20000; ++k) {
    P pts[3];
    for (P& x : pts) x = {coord(rng), coord(rng)};
    // Pull w towards the line p-q so that many cases sit near the bound.
    const double t = unit(rng), h = unit(rng) * std::ldexp(1.0, -static_cast<int>(k % 30));
    pts[2] = {pts[0][0] + t * (pts[1][0] - pts[0][0]) - h * (pts[1][1] - pts[0][1]),
              pts[0][1] + t * (pts[1][1] - pts[0][1]) + h * (pts[1][0] - pts[0][0])};
    const Sign s = retriangulate::approx_side(pts[0], pts[1], pts[2]);
    if (s == Sign::Undecided) continue;
    ++answered;
    // The determinant is affine in each coordinate, so its extremes over the boxes of tolerance
    // lie at their 64 joint corners.
    for (int corner = 0; corner < 64; ++corner) {
      Point3 moved[3];
      for (int v = 0; v < 3; ++v) {
        for (int a = 0; a < 2; ++a) {
          const double tol = std::fabs(pts[v][a]) * 1e-9 + 1e-6;
          moved[v][a] = pts[v][a] + ((corner >> (2 * v + a)) & 1 ? tol : -tol);
        }
        moved[v][2] = 0;
      }
      ASSERT_EQ(predicates::orient2d(ImplicitPoint::make_explicit(moved[0]), ImplicitPoint::make_explicit(moved[1]),
                                     ImplicitPoint::make_explicit(moved[2]), 2),
                s)
          << "case " << k;
    }
  }
  EXPECT_GT(answered, 1000);
}

// Explicit corners marked in the interner as inside orient2d's window skip the range tests, so a
// mark on a point outside it would hand the adaptive predicate products that underflow or
// overflow. Each case's sign is the exact one; the dropped axis may hold anything.
TEST(Retriangulate, ExplicitOrientationsOutsideTheWindowStayExact) {
  struct Case {
    const char* name;
    Point3 a, b, c;
    bool marked;  // every corner inside the window
    Sign want;
  };
  const double tiny = 0x1p-600, huge = 0x1p600;
  const Case cases[] = {
      {"unit triangle", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, true, Sign::Positive},
      {"signed zeros", {-0.0, 0, -0.0}, {1, -0.0, 0}, {0, 1, 0}, true, Sign::Positive},
      {"collinear", {0, 0, 0}, {1, 1, 0}, {3, 3, 0}, true, Sign::Zero},
      {"products underflow", {0, 0, 0}, {tiny, 0, 0}, {tiny / 2, tiny, 0}, false, Sign::Positive},
      {"products overflow", {0, 0, 0}, {huge, 0, 0}, {huge / 2, -huge, 0}, false, Sign::Negative},
      {"dropped axis huge", {0, 0, huge}, {1, 0, 0}, {0, 1, -huge}, false, Sign::Positive},
      {"dropped axis tiny", {0, 0, tiny}, {1, 0, 0}, {1, 1, 0}, false, Sign::Positive},
  };
  for (const Case& c : cases) {
    interner::Interner in;
    const std::uint32_t a = in.intern(ex(c.a[0], c.a[1], c.a[2])), b = in.intern(ex(c.b[0], c.b[1], c.b[2])),
                        d = in.intern(ex(c.c[0], c.c[1], c.c[2]));
    const bool marked = in.in_orient2d_window(a) && in.in_orient2d_window(b) && in.in_orient2d_window(d);
    EXPECT_EQ(marked, c.marked) << c.name;
    EXPECT_EQ(retriangulate::orient2d_v(in, a, b, d, 2), c.want) << c.name;
    EXPECT_EQ(retriangulate::orient2d_v(in, b, a, d, 2), opposite(c.want)) << c.name;
  }
  // Implicit points are never marked, whatever their position.
  interner::Interner in;
  const std::uint32_t lpi = in.intern(ImplicitPoint::make_lpi({0, 0, -1}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  EXPECT_EQ(in.in_orient2d_window(lpi), nullptr);
}
}  // namespace
}  // namespace korvo::geometry::kernel
