// The cut of host triangles by one prism: through openings, blind recesses, stepped and polygonal
// prisms, refusals, and a randomised comparison with exact volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "prism_cut_fixtures.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/cut.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/working_host.hpp"

namespace korvo::geometry {
namespace {

using namespace test::prism;
using pc::cut::CutFailure;

// The wall [0, 10] x [0, 0.2] x [0, 3]; prisms run along -y with u = x and v = z, so a depth d is
// the plane y = -d.
const Placement kAlongWall{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}, {}};

Placement compose(const Placement& outer, const Placement& inner) {
  return {outer.dir(inner.c0), outer.dir(inner.c1), outer.dir(inner.c2), outer.apply(inner.t)};
}

struct Opening {
  const char* name;
  std::vector<double> levels;
  std::vector<std::vector<Point2>> rings;
  double removed;  // volume inside the wall
};

std::vector<Opening> openings() {
  return {
      {"through box", {-0.22, 0.02}, {rect(4, 1, 5, 2.2)}, 1.2 * 0.2},
      {"blind recess", {-0.1, 0.02}, {rect(4, 1, 5, 2.2)}, 1.2 * 0.1},
      {"stepped", {-0.22, -0.1, 0.02}, {rect(4.2, 1.2, 4.8, 2.0), rect(4, 1, 5, 2.2)}, 0.48 * 0.1 + 1.2 * 0.1},
      {"hexagon", {-0.3, 0.1}, {ngon(6, {3, 1.5}, 0.7, 0.1)}, 6 * 0.5 * 0.7 * 0.7 * std::sin(M_PI / 3) * 0.2},
      {"wedge", {-0.22, 0.02}, {{{6, 1}, {7.5, 1}, {6.2, 2.5}}}, 0.5 * 1.5 * 1.5 * 0.2},
  };
}

void expect_closed_with_volume(const std::vector<PTri>& result, double volume, double tol, const char* name) {
  const Mesh m = pc::ptri::mesh_from_ptris(result, Mesh{});
  EXPECT_TRUE(mesh_check::closed_enough_to_emit(m)) << name;
  EXPECT_NEAR(soup_volume(result), volume, tol) << name;
}

TEST(PrismCut, OpeningsThroughAWallTable) {
  for (const Placement& at : {Placement{}, rotation({0.3, 1, 0.2}, 1.1, {2500.0, -731.25, 88.5})}) {
    const auto host = box_tris({0, 0, 0}, {10, 0.2, 3}, at);
    for (const Opening& o : openings()) {
      const PrismFrame f = stacked_frame(o.levels, o.rings, compose(at, kAlongWall));
      const auto r = pc::cut::cut_prism(host, f);
      ASSERT_TRUE(r.has_value()) << o.name;
      expect_closed_with_volume(*r, 6.0 - o.removed, 1e-6, o.name);
      // Every new wall or cap faces into the hole: its normal points away from the prism's
      // interior, and the result keeps the host's outward orientation (positive volume).
      EXPECT_GT(soup_volume(*r), 0.0);
    }
  }
}

TEST(PrismCut, UntouchedTrianglesKeepTheirPlaceBitForBit) {
  const auto host = fine_box_tris({0, 0, 0}, {10, 0.2, 3}, 4);
  const PrismFrame f = stacked_frame({-0.22, 0.02}, {rect(4, 1, 5, 2.2)}, kAlongWall);
  pc::cut::CutStats stats;
  const auto r = pc::cut::cut_prism(host, f, &stats);
  ASSERT_TRUE(r.has_value());
  // The first face (z = 0, 16 quads) lies wholly below the ring: it comes back first, unchanged.
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(std::memcmp(&(*r)[i], &host[i], sizeof(PTri)), 0) << i;
  }
  EXPECT_LT(stats.examined, host.size());
  EXPECT_GT(stats.retriangulated, 0U);
  expect_closed_with_volume(*r, 6.0 - 0.24, 1e-9, "fine wall");
}

TEST(PrismCut, RefusalsCarryTheirReason) {
  const auto host = box_tris({0, 0, 0}, {10, 0.2, 3});
  struct Case {
    const char* name;
    std::vector<PTri> host;
    PrismFrame frame;
    CutFailure reason;
  };
  std::vector<Point2> short_edge = rect(4, 1, 5, 2);
  short_edge.insert(short_edge.begin() + 1, Point2{4.0 + 1e-10, 1.0});
  const std::vector<Case> cases{
      {"misses", host, stacked_frame({-0.22, 0.02}, {rect(20, 1, 21, 2)}, kAlongWall), CutFailure::NothingCut},
      {"empty host", {}, stacked_frame({-0.22, 0.02}, {rect(4, 1, 5, 2)}, kAlongWall), CutFailure::NothingCut},
      {"short side edge", host, stacked_frame({-0.22, 0.02}, {short_edge}, kAlongWall), CutFailure::Unbuildable},
      // Far from the host, a short edge is refused all the same.
      {"short edge far away", host, stacked_frame({-0.22, 0.02}, {[] {
                                                      auto r = rect(40, 1, 41, 2);
                                                      r.insert(r.begin() + 1, Point2{40.0 + 1e-10, 1.0});
                                                      return r;
                                                    }()},
                                                  kAlongWall),
       CutFailure::Unbuildable},
  };
  for (const Case& c : cases) {
    const auto r = pc::cut::cut_prism(c.host, c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name;
  }
}

TEST(PrismCut, AnInnerPrismRemovesWholeTrianglesOnlyByCentroid) {
  // A prism inside the wall that touches no host triangle removes nothing and is refused.
  const auto host = box_tris({0, 0, 0}, {10, 0.2, 3});
  const PrismFrame f = stacked_frame({-0.15, -0.05}, {rect(4, 1, 5, 2)}, kAlongWall);
  const auto r = pc::cut::cut_prism(host, f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CutFailure::NothingCut);
}

// Random prisms through random closed hosts, extended first as the strategy does: every result is
// closed and has the host's volume minus the prism's volume inside the host.
TEST(PrismCut, RandomPrismsMatchExactVolumes) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int checked = 0;
  for (int iter = 0; iter < 60; ++iter) {
    const double len = 2.0 + 8.0 * unit(rng), thick = 0.1 + 0.4 * unit(rng), height = 1.5 + 2.0 * unit(rng);
    const int fine = 1 + static_cast<int>(unit(rng) * 3);
    Placement at{};
    switch (iter % 3) {
      case 0:
        break;
      case 1:
        at = rotation({unit(rng) - 0.5, unit(rng) - 0.5, 1.0}, 6.0 * unit(rng), {});
        break;
      default:
        // Away from the origin, as far as host-local coordinates go: the mesh origin takes the
        // rest, and only the driver adds it.
        at = rotation({unit(rng), 1.0, unit(rng)}, 6.0 * unit(rng), {1e2 * unit(rng), -2e2, 5e1 * unit(rng)});
        break;
    }
    const auto host = fine_box_tris({0, 0, 0}, {len, thick, height}, fine, at);
    // A ring inside the wall's face, in (x, z).
    const double cx = len * (0.3 + 0.4 * unit(rng)), cz = height * (0.3 + 0.4 * unit(rng));
    const double r = 0.2 + 0.3 * unit(rng);
    std::vector<std::vector<Point2>> rings;
    std::vector<double> levels;
    double inside = 0.0;
    switch ((iter / 3) % 5) {
      case 0:
        rings = {rect(cx - r, cz - r, cx + r, cz + r)};
        break;
      case 1: {
        // A rotated rectangle.
        auto q = rect(-r, -0.6 * r, r, 0.6 * r);
        const double a = unit(rng) * 3.0;
        for (Point2& p : q) p = {cx + p.x * std::cos(a) - p.y * std::sin(a), cz + p.x * std::sin(a) + p.y * std::cos(a)};
        rings = {q};
        break;
      }
      case 2:
        rings = {ngon(6, {cx, cz}, r, unit(rng))};
        break;
      case 3:
        rings = {{{cx - r, cz - r}, {cx + r, cz - r}, {cx, cz + r}}};
        break;
      default:
        rings = {rect(cx - 0.5 * r, cz - 0.5 * r, cx + 0.5 * r, cz + 0.5 * r), rect(cx - r, cz - r, cx + r, cz + r)};
        break;
    }
    // Depths along -y: exactly at the faces (the extension pushes them out), or a blind recess.
    const bool blind = unit(rng) < 0.3 && rings.size() == 1;
    const double bottom = blind ? -thick * (0.3 + 0.4 * unit(rng)) : -thick;
    levels = {bottom};
    if (rings.size() == 2) levels.push_back(-thick * 0.5);
    levels.push_back(0.0);
    for (std::size_t k = 0; k < rings.size(); ++k) inside += std::fabs(ring_area(rings[k])) * (levels[k + 1] - levels[k]);

    PrismFrame f = stacked_frame(levels, rings, compose(at, kAlongWall));
    const auto boxes = pc::ptri::boxes_of(host);
    const pc::extension::HostView view(host, boxes);
    pc::extension::extend_prism_caps(f, view);
    pc::extension::extend_profile_edges(f, view);
    const auto cut = pc::cut::cut_prism(host, f);
    ASSERT_TRUE(cut.has_value()) << iter;
    const double host_volume = len * thick * height;
    const Mesh m = pc::ptri::mesh_from_ptris(*cut, Mesh{});
    const Mesh h = pc::ptri::mesh_from_ptris(host, Mesh{});
    const double area = pc::checks::surface_area(h) + 2.0 * inside / thick + 8.0 * r * thick;
    EXPECT_TRUE(mesh_check::closed_enough_to_emit(m)) << iter;
    EXPECT_NEAR(soup_volume(*cut), host_volume - inside, area * 1.52587890625e-05 + 1e-9) << iter;
    ++checked;
  }
  EXPECT_EQ(checked, 60);
}


// A working host cut by one prism after another must give, triangle for triangle and bit for bit,
// what cutting the whole list again for every prism gives: the same extents and extensions, the
// same refusals, and the same list in the same order. The coarse wall with a grid of windows
// re-cuts the same large triangles many times over, which also exhausts the room between order
// labels and makes the host relabel.
TEST(PrismCut, WorkingHostMatchesCuttingTheWholeListEachTime) {
  namespace ext = pc::extension;
  struct Case {
    const char* name;
    std::vector<PTri> host;
    std::vector<PrismFrame> prisms;
  };
  const Placement tilted = rotation({0.3, 1, 0.2}, 1.1, {2500.0, -731.25, 88.5});
  auto grid = [](int cols, int rows, const Placement& at, double d0 = -0.22, double d1 = 0.02) {
    std::vector<PrismFrame> out;
    for (int i = 0; i < cols * rows; ++i) {
      const double x = 0.2 + 9.6 * (i % cols) / cols, z = 0.2 + 2.6 * (i / cols) / rows;
      out.push_back(stacked_frame({d0, d1}, {rect(x, z, x + 4.0 / cols, z + 1.0 / rows)}, compose(at, kAlongWall)));
    }
    return out;
  };
  std::vector<Case> cases;
  cases.push_back({"coarse wall, 48 windows", box_tris({0, 0, 0}, {10, 0.2, 3}), grid(8, 6, {})});
  {
    Case c{"fine wall, windows, recess, steps and a miss", fine_box_tris({0, 0, 0}, {10, 0.2, 3}, 5), grid(4, 2, {})};
    c.prisms.push_back(stacked_frame({-0.1, 0.02}, {rect(0.05, 2.85, 0.15, 2.95)}, kAlongWall));
    c.prisms.push_back(stacked_frame({-0.22, 0.02}, {rect(20, 1, 21, 2)}, kAlongWall));  // beside the wall
    c.prisms.push_back(
        stacked_frame({-0.22, -0.1, 0.02}, {rect(4.3, 1.3, 4.7, 1.9), rect(4.25, 1.25, 4.75, 1.95)}, kAlongWall));
    c.prisms.push_back(stacked_frame({-0.3, 0.1}, {ngon(6, {9.5, 2.5}, 0.2, 0.1)}, kAlongWall));
    cases.push_back(std::move(c));
  }
  cases.push_back({"tilted wall far from the origin", box_tris({0, 0, 0}, {10, 0.2, 3}, tilted), grid(5, 3, tilted)});

  auto same = [](const std::vector<PTri>& a, const std::vector<PTri>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(PTri)) == 0);
  };
  for (const Case& c : cases) {
    std::vector<PTri> whole = c.host;
    pc::working::WorkingHost work(c.host);
    std::size_t cuts = 0;
    for (std::size_t k = 0; k < c.prisms.size(); ++k) {
      const auto boxes = pc::ptri::boxes_of(whole);
      const ext::HostView view(whole, boxes);
      for (const Vector3& a : {c.prisms[k].u, c.prisms[k].v, c.prisms[k].w}) {
        double lo = INFINITY, hi = -INFINITY;
        for (const PTri& t : whole) {
          for (const Vector3& p : t.p) {
            lo = std::fmin(lo, a.dot(p));
            hi = std::fmax(hi, a.dot(p));
          }
        }
        const auto [wlo, whi] = work.extent(a);
        EXPECT_EQ(wlo, lo) << c.name << " prism " << k;
        EXPECT_EQ(whi, hi) << c.name << " prism " << k;
      }
      PrismFrame fa = c.prisms[k], fb = c.prisms[k];
      ext::extend_prism_caps(fa, view);
      ext::extend_profile_edges(fa, view);
      ext::extend_prism_caps(fb, work.view());
      ext::extend_profile_edges(fb, work.view());
      ASSERT_EQ(fa.levels, fb.levels) << c.name << " prism " << k;
      ASSERT_EQ(fa.rings, fb.rings) << c.name << " prism " << k;
      const auto r = pc::cut::cut_prism(whole, fa, nullptr, &view);
      const auto w = work.cut(fb);
      ASSERT_EQ(r.has_value(), w.has_value()) << c.name << " prism " << k;
      if (!r) continue;
      ++cuts;
      whole = *r;
      ASSERT_TRUE(same(work.triangles(), whole)) << c.name << " after prism " << k;
    }
    EXPECT_GT(2 * cuts, c.prisms.size()) << c.name;
    EXPECT_TRUE(mesh_check::closed_enough_to_emit(pc::ptri::mesh_from_ptris(whole, Mesh{}))) << c.name;
  }
}

// A row of windows across one coarse wall: each cut re-triangulates the pieces earlier cuts left,
// and lines between their vertices run through later windows' corners, so a point that one
// triangle puts on an edge can be missing from the triangle across it. After every cut the host
// must stay strictly closed (every edge used once each way, on the exact positions the mesh
// stores). The layouts are the first windows of 10 x 10 and 18 x 18 grids on a 5 x 0.2 x 3 wall.
TEST(PrismCut, EveryCutOfAWindowRowKeepsTheHostClosed) {
  struct Case {
    int cols;
    int windows;
  };
  for (const Case c : {Case{10, 10}, Case{18, 18}}) {
    pc::working::WorkingHost work(box_tris({0, 0, 0}, {5, 0.2, 3}));
    const double w = 5.0 / c.cols, h = 3.0 / c.cols;
    double removed = 0.0;
    for (int i = 0; i < c.windows; ++i) {
      const double x = i * w + 0.25 * w, z = 0.25 * h;
      PrismFrame f = stacked_frame({-0.3, 0.1}, {rect(x, z, x + 0.5 * w, z + 0.5 * h)}, kAlongWall);
      pc::extension::extend_prism_caps(f, work.view());
      pc::extension::extend_profile_edges(f, work.view());
      ASSERT_TRUE(work.cut(f).has_value()) << c.cols << " window " << i;
      removed += 0.25 * w * h * 0.2;
      const auto tris = work.triangles();
      const Mesh m = pc::ptri::mesh_from_ptris(tris, Mesh{});
      ASSERT_TRUE(mesh_check::ClosureVerdict::for_mesh(m).closed()) << c.cols << " window " << i;
      ASSERT_TRUE(exact_topology::strict_closed_mesh(m)) << c.cols << " window " << i;
      EXPECT_NEAR(soup_volume(tris), 3.0 - removed, 1e-9) << c.cols << " window " << i;
    }
  }
}

}  // namespace
}  // namespace korvo::geometry
