// The coaxial union of overlapping cutters in the exact tail: frames, footprints, contour snapping,
// breakpoints and slabs of the prism route, grouping, the admission of a cut, and whole slabs cut
// through the tail with the union on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "bool2d/bool2d.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/openings/execution.hpp"
#include "exact_topology/exact_topology.hpp"
#include "router/voids/admission.hpp"
#include "router/voids/coaxial_union.hpp"
#include "router/voids/strategy/exact/tail.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
namespace cu = korvo::geometry::router::voids::coaxial_union;
using korvo::geometry::router::diagnostics::OpeningOutcomeKind;
using korvo::geometry::router::voids::CutterKind;
using korvo::geometry::test::box_mesh;

constexpr double kTol = 1.52587890625e-05;

// A closed k-sided prism around the z axis through (cx, cy), from z0 to z1, wound outward.
Mesh cylinder(double cx, double cy, double r, double z0, double z1, int k = 16) {
  Mesh m;
  for (int zi = 0; zi < 2; ++zi)
    for (int i = 0; i < k; ++i) {
      const double a = 2 * std::numbers::pi * i / k;
      m.positions.push_back(static_cast<float>(cx + r * std::cos(a)));
      m.positions.push_back(static_cast<float>(cy + r * std::sin(a)));
      m.positions.push_back(static_cast<float>(zi == 0 ? z0 : z1));
    }
  const auto u = [](int i) { return static_cast<std::uint32_t>(i); };
  for (int i = 1; i + 1 < k; ++i) {
    m.indices.insert(m.indices.end(), {u(0), u(i + 1), u(i)});              // bottom, facing -z
    m.indices.insert(m.indices.end(), {u(k), u(k + i), u(k + i + 1)});      // top, facing +z
  }
  for (int i = 0; i < k; ++i) {
    const int j = (i + 1) % k;
    m.indices.insert(m.indices.end(), {u(i), u(j), u(k + j)});
    m.indices.insert(m.indices.end(), {u(i), u(k + j), u(k + i)});
  }
  return m;
}

double surface_area(const Mesh& m) {
  double a = 0.0;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const auto p = [&](std::size_t k) {
      const std::size_t v = m.indices[t + k];
      return Vec3d{m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
    };
    const Vec3d x = p(0), y = p(1), z = p(2);
    const Vec3d e{y[0] - x[0], y[1] - x[1], y[2] - x[2]}, f{z[0] - x[0], z[1] - x[1], z[2] - x[2]};
    a += 0.5 * std::hypot(e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]);
  }
  return a;
}

double polygon_area(double r, int k) { return 0.5 * k * r * r * std::sin(2 * std::numbers::pi / k); }

cu::UnionCand cand(Mesh m, std::size_t index, Vec3d axis = {0, 0, 1}) {
  cu::UnionCand c;
  const auto [lo, hi] = m.bounds();
  c.mesh = std::move(m);
  c.cutter = index;
  c.axis = axis;
  for (std::size_t a = 0; a < 3; ++a) {
    c.box_min[a] = lo[a] - 0.001;
    c.box_max[a] = hi[a] + 0.001;
  }
  return c;
}

void expect_near3(const Vec3d& a, const Vec3d& b) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
}

TEST(CoaxialUnion, OrthoFrame) {
  const auto z = cu::ortho_frame({0, 0, 2});
  ASSERT_TRUE(z);
  expect_near3(z->u, {0, -1, 0});
  expect_near3(z->v, {1, 0, 0});
  expect_near3(z->n, {0, 0, 1});
  // x and y tie and z is smallest: the auxiliary vector is z, so u lies in the x-y plane.
  const auto xy = cu::ortho_frame({1, 1, 0});
  ASSERT_TRUE(xy);
  const double h = std::sqrt(0.5);
  expect_near3(xy->u, {-h, h, 0});
  expect_near3(xy->v, {0, 0, 1});
  for (const Vec3d bad : {Vec3d{1e-13, 0, 0}, Vec3d{0, 0, 0}, Vec3d{std::nan(""), 0, 1}})
    EXPECT_FALSE(cu::ortho_frame(bad)) << bad[0];
}

TEST(CoaxialUnion, Footprints) {
  const auto z = *cu::ortho_frame({0, 0, 1});
  // A 1 x 2 x 3 box along its long axis: two triangles per end, area 2, depth 3.
  const auto box = cu::cutter_footprint(box_mesh({0, 0, 1}, {1, 2, 4}), z.u, z.v, z.n);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->triangles.size(), 4u);
  double area = 0.0;
  for (const auto& t : box->triangles) {
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GT(korvo::geometry::bool2d::signed_area(t), 0.0);
    area += korvo::geometry::bool2d::signed_area(t);
  }
  EXPECT_NEAR(area / 2, 2.0, 1e-9);
  EXPECT_DOUBLE_EQ(box->depth_min, 1.0);
  EXPECT_DOUBLE_EQ(box->depth_max, 4.0);
  // A coarse cylinder still is a straight prism.
  EXPECT_TRUE(cu::cutter_footprint(cylinder(0, 0, 0.5, 0, 1, 6), z.u, z.v, z.n));
  // Seen across its axis the box's faces are all side faces; tilted 45 degrees none faces the axis.
  const auto x = *cu::ortho_frame({1, 0, 0});
  const auto tilted = *cu::ortho_frame({1, 0, 1});
  const Mesh unit = box_mesh({0, 0, 0}, {1, 1, 1});
  EXPECT_TRUE(cu::cutter_footprint(unit, x.u, x.v, x.n));
  EXPECT_FALSE(cu::cutter_footprint(unit, tilted.u, tilted.v, tilted.n));
  // Flat in depth, or too few vertices: none.
  Mesh flat = box_mesh({0, 0, 1}, {1, 1, 1});
  EXPECT_FALSE(cu::cutter_footprint(flat, z.u, z.v, z.n));
  Mesh two;
  two.positions = {0, 0, 0, 1, 1, 1};
  EXPECT_FALSE(cu::cutter_footprint(two, z.u, z.v, z.n));
  // A box with its top pushed up on one side holds more than depth x area allows.
  Mesh wedge = box_mesh({0, 0, 0}, {1, 1, 1});
  for (std::size_t v = 0; v < 8; ++v)
    if (wedge.positions[3 * v + 2] > 0.5F && wedge.positions[3 * v] > 0.5F) wedge.positions[3 * v + 2] = 3.0F;
  EXPECT_FALSE(cu::cutter_footprint(wedge, z.u, z.v, z.n));
}

TEST(CoaxialUnion, TJunctionClosing) {
  using C = cu::Contour;
  // The right square is split at the middle of the shared edge; only that point goes into the left one.
  std::vector<C> contours{C{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, C{{1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 0.5}}};
  cu::snap::close_t_junctions(contours, kTol);
  EXPECT_EQ(contours[0], (C{{0, 0}, {1, 0}, {1, 0.5}, {1, 1}, {0, 1}}));
  EXPECT_EQ(contours[1], (C{{1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 0.5}}));
  // A point within the tolerance of an edge's end is not inserted; several hits go in edge order.
  std::vector<C> near_end{C{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, C{{1, 1 - 1e-6}, {1, 0.7}, {1, 0.2}, {2, 0.5}}};
  cu::snap::close_t_junctions(near_end, kTol);
  EXPECT_EQ(near_end[0], (C{{0, 0}, {1, 0}, {1, 0.2}, {1, 0.7}, {1, 1}, {0, 1}}));
  // Contours whose boxes lie apart are not looked at.
  std::vector<C> apart{C{{0, 0}, {1, 0}, {0, 1}}, C{{5, 5}, {6, 5}, {5, 6}}};
  const auto before = apart;
  cu::snap::close_t_junctions(apart, kTol);
  EXPECT_EQ(apart, before);
}

TEST(CoaxialUnion, VertexSnap) {
  using C = cu::Contour;
  struct Case {
    const char* name;
    Point2 p;
    Point2 expected;
  };
  const Case cases[] = {
      {"vertex 1e-6 away moves onto it", {1 + 1e-6, 0}, {1, 0}},
      {"vertex 1e-4 away stays", {1 + 1e-4, 0}, {1 + 1e-4, 0}},
      {"point 1e-6 off an edge moves onto its foot", {0.5, -1e-6}, {0.5, 0}},
      {"a vertex wins over a nearer edge point", {1 + 5e-6, 1e-6}, {1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<C> contours{C{{0, 0}, {1, 0}, {0, 1}}, C{c.p, {3, 3}, {2, 3}}};
    cu::snap::snap_vertices(contours, kTol);
    EXPECT_EQ(contours[1][0], c.expected) << c.name;
    EXPECT_EQ(contours[0], (C{{0, 0}, {1, 0}, {0, 1}})) << c.name;
  }
}

TEST(CoaxialUnion, Admission) {
  const Mesh host = box_mesh({0, 0, 0}, {2, 2, 2});
  const Mesh smaller = box_mesh({0, 0, 0}, {2, 2, 1});
  Mesh three;
  three.positions = smaller.positions;
  three.indices.assign(smaller.indices.begin(), smaller.indices.begin() + 9);
  Mesh big = cylinder(0, 0, 1, 0, 1, 64);  // 252 triangles
  struct Case {
    const char* name;
    Mesh h, candidate;
    double bound;
    bool admitted;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"a half box removes 4 of 8", host, smaller, 4.0001, true},
      {"more than allowed", host, smaller, 3.9, false},
      {"no limit", host, smaller, inf, true},
      {"three triangles against a tiny host", box_mesh({0, 0, 0}, {1e-3, 1e-3, 1e-3}), three, inf, false},
      {"fewer than a quarter of the host's triangles", big, smaller, inf, false},
      {"no vertex", host, Mesh{}, inf, false},
      {"not-a-number bound", host, smaller, std::nan(""), false},
  };
  for (const Case& c : cases) {
    Mesh h = c.h;
    EXPECT_EQ(korvo::geometry::router::voids::admission::accept_cut(h, c.candidate, c.bound), c.admitted) << c.name;
    EXPECT_EQ(h.indices, c.admitted ? c.candidate.indices : c.h.indices) << c.name;
  }
}

TEST(CoaxialPrisms, Breakpoints) {
  const Mesh nowhere;  // no host: the members are not extended
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> depths;
    std::size_t breakpoints;  // 0: the route yields nothing
    std::size_t prisms;
  };
  const double g = kTol;
  const Case cases[] = {
      {"staggered pair: three slabs", {{0, 1}, {0.5, 2}}, 4, 3},
      {"same range: one slab", {{0, 1}, {0, 1}}, 2, 1},
      {"2^-20 apart is one breakpoint", {{0, 1}, {0, 1 + g / 16}}, 2, 1},
      {"2^-16 apart passes the gap test", {{0, 1}, {0, 1 + g}}, 3, 2},
      {"1.5 x 2^-17 apart fails the gap test", {{0, 1}, {0, 1 + 0.75 * g}}, 0, 0},
      {"ten breakpoints", {{0, 1}, {0.1, 1.1}, {0.2, 1.2}, {0.3, 1.3}, {0.4, 1.4}}, 0, 0},
      {"uncovered slab between them is skipped", {{0, 1}, {1.0015, 2}}, 4, 2},
  };
  for (const Case& c : cases) {
    std::vector<cu::UnionCand> cands;
    std::vector<std::size_t> members;
    for (const auto& [z0, z1] : c.depths) {
      members.push_back(cands.size());
      cands.push_back(cand(cylinder(0, 0, 0.25, z0, z1), cands.size()));
    }
    const auto built = cu::build_coaxial_prisms(nowhere, cands, members);
    if (c.breakpoints == 0) {
      EXPECT_FALSE(built) << c.name;
      continue;
    }
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->breakpoints, c.breakpoints) << c.name;
    EXPECT_EQ(built->prisms.size(), c.prisms) << c.name;
    EXPECT_EQ(built->used.size(), members.size()) << c.name;
    double volume = 0.0;
    for (const Mesh& p : built->prisms) {
      EXPECT_TRUE(mesh_check::directed_closed_exact(p)) << c.name;
      volume += mesh_check::signed_volume(p);
    }
    // The prisms fill the union of the members' depth ranges.
    double covered = 0.0, reach = -1e9;
    for (const auto& [z0, z1] : c.depths) {
      covered += std::max(0.0, z1 - std::max(z0, reach));
      reach = std::max(reach, z1);
    }
    EXPECT_NEAR(volume, covered * polygon_area(0.25, 16), 1e-5) << c.name;
    double bound = 0.0;
    for (const auto& [z0, z1] : c.depths) bound += (z1 - z0) * polygon_area(0.25, 16);
    EXPECT_NEAR(built->removal_bound, 1.02 * bound, 1e-5) << c.name;
  }
  // Axes apart by more than about 0.08 degrees, or a member that is no straight prism: nothing.
  const double l = std::hypot(0.002, 1.0);
  std::vector<cu::UnionCand> skew{cand(cylinder(0, 0, 0.25, 0, 1), 0),
                                  cand(cylinder(0, 0, 0.25, 0, 1), 1, {0.002 / l, 0, 1 / l})};
  EXPECT_FALSE(cu::build_coaxial_prisms(nowhere, skew, {0, 1}));
  Mesh wedge = box_mesh({0, 0, 0}, {1, 1, 1});
  for (std::size_t v = 0; v < 8; ++v)
    if (wedge.positions[3 * v + 2] > 0.5F && wedge.positions[3 * v] > 0.5F) wedge.positions[3 * v + 2] = 3.0F;
  std::vector<cu::UnionCand> bent{cand(cylinder(0, 0, 0.25, 0, 1), 0), cand(wedge, 1)};
  EXPECT_FALSE(cu::build_coaxial_prisms(nowhere, bent, {0, 1}));
}

TEST(CoaxialUnion, Grouping) {
  const auto boxed = [](double x0, double x1) {
    cu::UnionCand c;
    c.box_min = {x0 - 0.001, 0, 0};
    c.box_max = {x1 + 0.001, 1, 1};
    return c;
  };
  using G = std::vector<std::vector<std::size_t>>;
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> spans;
    G groups;
  };
  const Case cases[] = {
      {"0.0015 apart: one group", {{0, 1}, {1.0015, 2}}, G{{0, 1}}},
      {"0.0025 apart: two", {{0, 1}, {1.0025, 2}}, G{{0}, {1}}},
      {"a chain joins its ends", {{0, 1}, {0.9, 2}, {1.9, 3}}, G{{0, 1, 2}}},
      {"groups in the order of their first member", {{5, 6}, {0, 1}, {5.5, 7}, {0.5, 2}, {10, 11}}, G{{0, 2}, {1, 3}, {4}}},
  };
  for (const Case& c : cases) {
    std::vector<cu::UnionCand> cands;
    for (const auto& [a, b] : c.spans) cands.push_back(boxed(a, b));
    EXPECT_EQ(cu::group_candidates(cands), c.groups) << c.name;
  }
  // Not-a-number bounds meet nothing.
  std::vector<cu::UnionCand> nan{boxed(0, 1), boxed(std::nan(""), 1)};
  EXPECT_EQ(cu::group_candidates(nan), (G{{0}, {1}}));
}

// A 2 x 2 x 0.3 slab with round holes along z; each hole is made of two coaxial pieces that
// overlap in depth (an opening stacked on another), and a pair of square holes overlapping sideways.
struct SlabCase {
  Mesh slab = box_mesh({0, 0, 0}, {2, 2, 0.3});
  std::vector<CutterKind> cutters;
  double expected = 0.0;

  // Cuts snap to the 2^-16 grid: the volume may move by that much over every face involved.
  double tolerance() const {
    double a = surface_area(slab);
    for (const CutterKind& c : cutters) a += surface_area(*c.mesh());
    return a * 1.52587890625e-05 + 1e-9;
  }

  explicit SlabCase(int holes) {
    expected = 2 * 2 * 0.3;
    std::uint32_t id = 1;
    for (int i = 0; i < holes; ++i) {
      const double cx = 0.25 + 0.4 * (i % 4), cy = 0.25 + 0.4 * (i / 4);
      for (const auto& [z0, z1] : {std::pair{-0.1, 0.2}, std::pair{0.1, 0.4}}) {
        Mesh m = cylinder(cx, cy, 0.1, z0, z1);
        const auto [lo, hi] = m.bounds();
        cutters.push_back(CutterKind::mesh_cutter({{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, Vec3d{0, 0, 1}},
                                                  std::move(m), {id++}));
      }
      expected -= 0.3 * polygon_area(0.1, 16);
    }
    // Two squares 0.2 wide whose outlines overlap by 0.1 in x: their union is 0.3 x 0.2.
    for (const double x : {1.0, 1.1}) {
      const Vec3d lo{x, 1.7, -0.1}, hi{x + 0.2, 1.9, 0.4};
      cutters.push_back(CutterKind::mesh_cutter({lo, hi, Vec3d{0, 0, 1}}, box_mesh(lo, hi), {id++}));
    }
    expected -= 0.3 * 0.3 * 0.2;
  }
};

TEST(CoaxialUnion, PrepassCutsOverlappingGroups) {
  const SlabCase s(3);
  struct Off {
    const char* name;
    std::size_t count;
    bool on;
  };
  for (const Off& c : {Off{"switched off", s.cutters.size(), false}, Off{"a single cutter", 1, true}}) {
    Mesh host = s.slab;
    const std::vector<CutterKind> cutters(s.cutters.begin(), s.cutters.begin() + static_cast<std::ptrdiff_t>(c.count));
    std::vector<bool> consumed(cutters.size(), false);
    bool changed = false;
    csg::ClippingProcessor processor;
    cu::prepass(2, host, cutters, consumed, changed, processor, c.on);
    EXPECT_FALSE(changed) << c.name;
    EXPECT_EQ(host.indices, s.slab.indices) << c.name;
    EXPECT_EQ(consumed, std::vector<bool>(cutters.size(), false)) << c.name;
  }
  // A stacked hole's pieces end inside the slab, too deep for their caps to be carried out: the
  // piece below alone, both, the piece above alone.
  const std::vector<cu::UnionCand> pair{cand(*s.cutters[0].mesh(), 0), cand(*s.cutters[1].mesh(), 1)};
  const auto built = cu::build_coaxial_prisms(s.slab, pair, {0, 1});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->breakpoints, 4u);
  EXPECT_EQ(built->prisms.size(), 3u);
  Mesh host = s.slab;
  std::vector<bool> consumed(s.cutters.size(), false);
  bool changed = false;
  csg::ClippingProcessor processor;
  cu::prepass(2, host, s.cutters, consumed, changed, processor, true);
  EXPECT_TRUE(changed);
  EXPECT_EQ(consumed, std::vector<bool>(s.cutters.size(), true));
  EXPECT_TRUE(mesh_check::directed_closed_exact(host));
  EXPECT_TRUE(korvo::geometry::exact_topology::strict_closed_mesh(host));
  EXPECT_NEAR(mesh_check::signed_volume(host), s.expected, s.tolerance());
}

TEST(CoaxialUnion, ExactTailCutsStackedRoundHoles) {
  // Twelve stacked round holes and two overlapping square ones, each opening with its own id.
  const SlabCase s(12);
  program::openings::Execution ex;
  csg::ClippingProcessor processor;
  const auto out = korvo::geometry::router::voids::strategy::exact::run(ex, s.slab, s.cutters, processor, 7);
  EXPECT_TRUE(out.host_changed);
  EXPECT_TRUE(mesh_check::directed_closed_exact(out.host));
  EXPECT_TRUE(korvo::geometry::exact_topology::strict_closed_mesh(out.host));
  EXPECT_NEAR(mesh_check::signed_volume(out.host), s.expected, s.tolerance());
  GeometryRouter router;
  std::move(ex.take_effects()).publish(router);
  auto diagnostics = router.take_host_opening_diagnostics();
  const auto& rec = diagnostics.at(7);
  ASSERT_EQ(rec.outcomes.size(), s.cutters.size());
  for (const auto& o : rec.outcomes) {
    EXPECT_EQ(o.kind, OpeningOutcomeKind::Cut) << o.opening;
    EXPECT_EQ(o.rung, "exact") << o.opening;
  }
}

}  // namespace
