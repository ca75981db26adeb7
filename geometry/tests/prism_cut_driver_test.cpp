// The prism strategy on whole hosts: which openings it cuts, which it hands on, and when it
// declines.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/geometry/router/router.hpp"
#include "prism_cut_fixtures.hpp"
#include "step_fixture.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/crowd_refine.hpp"
#include "router/voids/prism_cut/detect.hpp"
#include "router/voids/prism_cut/driver.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/opening_prism.hpp"
#include "router/voids/prism_cut/reconsolidate.hpp"
#include "router/voids/prism_cut/working_host.hpp"
#include "router/voids/prism_cut/planar_correction.hpp"

namespace korvo::geometry {
namespace {

using namespace test::prism;
using router::voids::CutterKind;
using router::voids::OpeningBounds;
namespace driver = pc::driver;

// The wall [0, 10] x [0, 0.2] x [0, 3] as a mesh whose positions are relative to `origin`.
Mesh wall(const Vec3d& origin = {0, 0, 0}) {
  Mesh m = pc::ptri::mesh_from_ptris(box_tris({0, 0, 0}, {10, 0.2, 3}), Mesh{});
  m.origin = origin;
  return m;
}

// A window through the wall (world coordinates), x in [x0, x1], z in [z0, z1].
CutterKind window(double x0, double x1, double z0, double z1, const Vec3d& origin = {0, 0, 0}) {
  return CutterKind::axis_box(OpeningBounds{{origin[0] + x0, origin[1] - 0.1, origin[2] + z0},
                                            {origin[0] + x1, origin[1] + 0.3, origin[2] + z1},
                                            Vec3d{0, 1, 0}});
}

// An octagonal pyramid: not a prism.
CutterKind pyramid(double cx, double cz) {
  Mesh m;
  const auto base = ngon(8, {cx, cz}, 0.3);
  auto vtx = [&](double x, double y, double z) {
    m.positions.insert(m.positions.end(), {float(x), float(y), float(z)});
    return static_cast<std::uint32_t>(m.vertex_count() - 1);
  };
  const std::uint32_t apex = vtx(cx, 0.5, cz);
  std::vector<std::uint32_t> b;
  for (const Point2& p : base) b.push_back(vtx(p.x, -0.2, p.y));
  for (std::uint32_t k = 0; k < 8; ++k) {
    m.indices.insert(m.indices.end(), {b[k], b[(k + 1) % 8], apex});
    if (k >= 1 && k + 1 < 8) m.indices.insert(m.indices.end(), {b[0], b[k + 1], b[k]});
  }
  const auto [lo, hi] = m.bounds();
  return CutterKind::mesh_cutter(OpeningBounds{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, {}}, m);
}

double volume_of(const Mesh& m) { return mesh_check::signed_volume(m); }

TEST(PrismDriver, CutsThePrismsAndHandsOnTheRest) {
  const std::vector<CutterKind> openings{window(1, 2, 1, 2), pyramid(5, 1.5), window(7, 8.5, 0.5, 2.5)};
  driver::RunStats stats;
  const auto r = driver::run(wall(), openings, 2, &stats);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->leftover, (std::vector<std::size_t>{1}));
  EXPECT_EQ(stats.cut, 2U);
  EXPECT_TRUE(mesh_check::closed_enough_to_emit(r->mesh));
  EXPECT_NEAR(volume_of(r->mesh), 6.0 - 0.2 * (1.0 + 1.5 * 2.0), 1e-4);

  // Through the ladder's context: the remaining request copies the leftover opening.
  program::openings::VoidContext context;
  context.merged = openings;
  context.cutters = openings;
  program::openings::Execution execution;
  const auto cut = execution.try_prism_cut(wall(), context, 7);
  ASSERT_TRUE(cut.has_value());
  ASSERT_TRUE(cut->remaining.has_value());
  ASSERT_EQ(cut->remaining->merged.size(), 1U);
  EXPECT_EQ(cut->remaining->cutters.size(), 1U);
  EXPECT_EQ(cut->remaining->merged[0].kind(), CutterKind::Kind::MeshCutter);
  EXPECT_FALSE(cut->remaining->rect.has_value());
}

TEST(PrismDriver, FarFromTheOriginTheHostStaysLocal) {
  const Vec3d origin{250000.0, -125000.0, 37.5};
  const auto r = driver::run(wall(origin), std::vector<CutterKind>{window(4, 5, 1, 2.2, origin)}, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->leftover.empty());
  EXPECT_EQ(r->mesh.origin, origin);
  EXPECT_TRUE(mesh_check::closed_enough_to_emit(r->mesh));
  EXPECT_NEAR(volume_of(r->mesh), 6.0 - 0.2 * 1.2, 1e-4);
}

TEST(PrismDriver, StackedEqualPrismsMergeAndAreCutOnce) {
  // Two halves of one window along the wall's thickness, touching at y = 0.1.
  const std::vector<CutterKind> openings{
      CutterKind::axis_box(OpeningBounds{{3, -0.1, 1}, {4, 0.1, 2}, Vec3d{0, 1, 0}}),
      CutterKind::axis_box(OpeningBounds{{3, 0.1, 1}, {4, 0.3, 2}, Vec3d{0, 1, 0}})};
  driver::RunStats stats;
  const auto r = driver::run(wall(), openings, 2, &stats);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->leftover.empty());
  EXPECT_EQ(stats.candidates, 2U);
  EXPECT_EQ(stats.merged, 1U);
  EXPECT_EQ(stats.cut, 1U);
  EXPECT_NEAR(volume_of(r->mesh), 6.0 - 0.2, 1e-4);
}

TEST(PrismDriver, LeftoversAndDeclinesTable) {
  struct Case {
    const char* name;
    Mesh host;
    std::vector<CutterKind> openings;
    std::uint8_t quality;
    std::optional<std::vector<std::size_t>> leftover;  // none: declined
  };
  Mesh nine = wall();
  nine.indices.resize(9);
  const CutterKind tiny = CutterKind::axis_box(OpeningBounds{{5, -0.1, 1}, {5.025, 0.3, 1.005}, Vec3d{0, 1, 0}});
  const std::vector<Case> cases{
      {"no openings", wall(), {}, 2, std::nullopt},
      {"nine indices", nine, {window(1, 2, 1, 2)}, 2, std::nullopt},
      // Boxes within 0.001 of each other that do not merge: both stay, nothing is cut.
      {"touching windows", wall(), {window(1, 2, 1, 2), window(2.0005, 3, 1, 2)}, 2, std::nullopt},
      // A non-prism opening next to a prism blocks it.
      {"blocked by a pyramid", wall(), {window(4.4, 5.6, 0.5, 2.5), pyramid(5, 1.5)}, 2, std::nullopt},
      {"outside the host", wall(), {window(20, 21, 1, 2)}, 2, std::nullopt},
      {"covers the host", wall(), {window(-1, 11, -1, 4)}, 2, std::nullopt},
      {"too small at quality 2", wall(), {tiny}, 2, std::nullopt},
      {"small but cut at quality 3", wall(), {tiny}, 3, std::vector<std::size_t>{}},
      {"one far, one cut", wall(), {window(20, 21, 1, 2), window(1, 2, 1, 2)}, 2, std::vector<std::size_t>{0}},
  };
  for (const Case& c : cases) {
    const auto r = driver::run(c.host, c.openings, c.quality);
    ASSERT_EQ(r.has_value(), c.leftover.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->leftover, *c.leftover) << c.name;
    }
  }
}

// The merge and block passes find their pairs through grids and trees; they must give what the
// plain rescans give.
std::vector<driver::Cand> random_cands(std::mt19937_64& rng, int n) {
  std::uniform_int_distribution<int> level(0, 5), pos(0, 6), axis(0, 2);
  std::vector<driver::Cand> out;
  for (int i = 0; i < n; ++i) {
    const double z0 = 0.5 * level(rng) + (level(rng) == 0 ? 1e-4 : 0.0);
    const double x = 0.7 * pos(rng), y = 0.7 * pos(rng);
    const Placement at = axis(rng) == 0 ? Placement{} : rotation({1, 0, 0}, M_PI / 2);
    const std::vector<Point2> ring = level(rng) < 3 ? rect(x, y, x + 0.5, y + 0.5) : rect(x, y, x + 0.4, y + 0.6);
    out.push_back({stacked_frame({z0, z0 + 0.5}, {ring}, at), {static_cast<std::size_t>(i)}});
  }
  return out;
}

TEST(PrismDriver, IndexedMergeAndBlockMatchTheRescans) {
  std::mt19937_64 rng(35);
  for (int round = 0; round < 40; ++round) {
    auto cands = random_cands(rng, 2 + round);
    auto naive = cands;
    // Rescan from the first pair after every merge.
    for (bool again = true; again;) {
      again = false;
      for (std::size_t i = 0; i < naive.size() && !again; ++i) {
        for (std::size_t j = i + 1; j < naive.size() && !again; ++j) {
          if (auto m = pc::detect::try_merge_prisms(naive[i].frame, naive[j].frame, 0.0001220703125)) {
            naive[i].frame = std::move(*m);
            naive[i].members.insert(naive[i].members.end(), naive[j].members.begin(), naive[j].members.end());
            naive.erase(naive.begin() + static_cast<std::ptrdiff_t>(j));
            again = true;
          }
        }
      }
    }
    driver::merge_candidates(cands);
    ASSERT_EQ(cands.size(), naive.size()) << round;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      EXPECT_EQ(cands[i].members, naive[i].members) << round;
      EXPECT_EQ(cands[i].frame.levels, naive[i].frame.levels) << round;
    }
    std::vector<pc::frame::Obb> blockers;
    for (int b = 0; b < 3; ++b) {
      pc::frame::Obb o;
      const double x = 0.7 * (b + round % 5);
      o.lo = {x, 0.2, -1};
      o.hi = {x + 0.3, 0.5, 0.2};
      blockers.push_back(o);
    }
    std::vector<char> expect(cands.size(), 0);
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const auto bi = pc::frame::frame_obb(cands[i].frame);
      for (std::size_t j = i + 1; j < cands.size(); ++j) {
        if (pc::frame::obb_overlaps(bi, pc::frame::frame_obb(cands[j].frame), 0.001)) expect[i] = expect[j] = 1;
      }
      for (const auto& b : blockers) {
        if (pc::frame::obb_overlaps(bi, b, 0.001)) expect[i] = 1;
      }
    }
    EXPECT_EQ(driver::blocked_flags(cands, blockers), expect) << round;
  }
}

TEST(PrismPlanarCorrection, CutsEveryCutterOrNothing) {
  const Mesh host = wall();
  auto box_mesh = [](Vector3 lo, Vector3 hi) { return pc::ptri::mesh_from_ptris(box_tris(lo, hi), Mesh{}); };
  const Mesh a = box_mesh({1, -0.1, 1}, {2, 0.3, 2});
  const Mesh b = box_mesh({4, -0.1, 1}, {5, 0.3, 2});
  const auto none = pc::planar_correction::correct_planar_overlap(host, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->positions, host.positions);
  const std::vector<Mesh> two{a, b};
  const auto both = pc::planar_correction::correct_planar_overlap(host, two);
  ASSERT_TRUE(both.has_value());
  EXPECT_NEAR(volume_of(*both), 6.0 - 2 * 0.2, 1e-4);
  const Mesh p = *pyramid(7, 1.5).mesh();
  const std::vector<Mesh> with_pyramid{a, p};
  EXPECT_FALSE(pc::planar_correction::correct_planar_overlap(host, with_pyramid).has_value());
  Mesh open = host;
  open.indices.resize(33);
  EXPECT_FALSE(pc::planar_correction::correct_planar_overlap(open, two).has_value());
}

// A 9 x 9 grid of windows in one 5 x 0.2 x 3 wall: the consolidation of the cut host would open
// it (its back face redrawn with rims that no longer meet the window walls), so the closed,
// unconsolidated host must come back instead, and the finished host is strictly closed with the
// wall's volume less the windows'.
TEST(PrismDriver, AWindowGridStaysClosedThroughTheConsolidation) {
  Mesh host = pc::ptri::mesh_from_ptris(box_tris({0, 0, 0}, {5, 0.2, 3}), Mesh{});
  constexpr int kCols = 9;
  const double w = 5.0 / kCols, h = 3.0 / kCols;
  std::vector<CutterKind> openings;
  for (int i = 0; i < kCols * kCols; ++i) {
    const double x = (i % kCols) * w + 0.25 * w, z = (i / kCols) * h + 0.25 * h;
    openings.push_back(window(x, x + 0.5 * w, z, z + 0.5 * h));
  }
  const double volume = 3.0 - kCols * kCols * 0.25 * w * h * 0.2;

  driver::RunStats stats;
  const auto r = driver::run(host, openings, 2, &stats);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->leftover.empty());
  EXPECT_EQ(stats.cut, openings.size());
  EXPECT_TRUE(exact_topology::strict_closed_mesh(r->mesh));
  EXPECT_NEAR(volume_of(r->mesh), volume, 1e-4);

  // The consolidation step alone, on the cut triangles the driver finishes.
  pc::working::WorkingHost work(*pc::ptri::ptris_from_mesh(host));
  for (const CutterKind& c : openings) {
    auto f = pc::opening_prism::prepare_prism(c, host);
    ASSERT_TRUE(f.has_value());
    pc::extension::extend_prism_caps(*f, work.view());
    pc::extension::extend_profile_edges(*f, work.view());
    ASSERT_TRUE(work.cut(*f).has_value());
  }
  const auto tris = work.triangles();
  Mesh cut = pc::ptri::mesh_from_ptris(tris, host);
  ASSERT_TRUE(exact_topology::strict_closed_mesh(cut));
  const auto c = pc::reconsolidate::consolidate(std::move(cut), host, tris, host);
  EXPECT_TRUE(c.closure.closed());
  EXPECT_TRUE(exact_topology::strict_closed_mesh(c.mesh));
  EXPECT_NEAR(volume_of(c.mesh), volume, 1e-4);
}

// Many windows on one face of a wall of 12 triangles. A cut re-triangulates each host triangle it
// touches as a whole, so on a face of two triangles the first cut left pieces reaching across the
// face, and every later window met those pieces and cut them again: the cut host and the work grew
// with the square of the windows (about 100 triangles per window in a 12 x 12 grid, 270 in a row of
// 48 narrow windows, and rising). Each cut must cost a bounded number of triangles, and the
// finished wall stay strictly closed, outward, with the wall's volume less the windows'.
TEST(PrismDriver, ManyWindowsOnOneFaceCostAFewTrianglesEach) {
  struct Case {
    int cols, rows;
    std::size_t triangles_per_window;
  };
  for (const Case c : {Case{12, 12, 48}, Case{48, 3, 96}}) {
    SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows);
    Mesh host = pc::ptri::mesh_from_ptris(box_tris({0, 0, 0}, {5, 0.2, 3}), Mesh{});
    const double w = 5.0 / c.cols, h = 3.0 / c.rows;
    std::vector<CutterKind> openings;
    for (int i = 0; i < c.cols * c.rows; ++i) {
      const double x = (i % c.cols) * w + 0.25 * w, z = (i / c.cols) * h + 0.25 * h;
      openings.push_back(window(x, x + 0.5 * w, z, z + 0.5 * h));
    }
    const double volume = 3.0 - static_cast<double>(openings.size()) * 0.25 * w * h * 0.2;
    driver::RunStats stats;
    const auto r = driver::run(host, openings, 2, &stats);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->leftover.empty());
    EXPECT_EQ(stats.cut, openings.size());
    EXPECT_LE(stats.cut_triangles, c.triangles_per_window * openings.size());
    EXPECT_TRUE(exact_topology::strict_closed_mesh(r->mesh));
    EXPECT_NEAR(volume_of(r->mesh), volume, 1e-4);
  }
}

// The refinement ahead of the cuts: crowded triangles are split until few prism boxes reach each,
// both sides of every split edge get its middle (the host stays strictly closed, same volume), and
// with no more boxes than the crowd allows, or boxes that reach nothing, the host is untouched.
TEST(PrismCrowdRefine, SplitsCrowdedTrianglesAndKeepsTheHostClosed) {
  using Box = pc::BoxTree<3>::Box;
  const std::vector<PTri> wall = box_tris({0, 0, 0}, {5, 0.2, 3});
  auto grid = [](int n, double y0, double y1) {
    std::vector<Box> out;
    for (int i = 0; i < n * n; ++i) {
      const double x = (i % n + 0.25) * 5.0 / n, z = (i / n + 0.25) * 3.0 / n;
      out.push_back({x, y0, z, x + 2.5 / n, y1, z + 1.5 / n});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    bool split;
  };
  const Case cases[] = {
      {"10 x 10 through the wall", grid(10, -0.1, 0.3), true},
      {"as many as the crowd", grid(2, -0.1, 0.3), false},
      {"far in front of the wall", grid(10, 5.0, 6.0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = pc::crowd_refine::refine_crowded(wall, c.boxes);
    if (!c.split) {
      ASSERT_EQ(out.size(), wall.size());
      for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].p, wall[i].p);
      continue;
    }
    EXPECT_GT(out.size(), wall.size());
    EXPECT_LE(out.size(), 16 * c.boxes.size());
    const Mesh m = pc::ptri::mesh_from_ptris(out, Mesh{});
    EXPECT_TRUE(exact_topology::strict_closed_mesh(m));
    EXPECT_NEAR(volume_of(m), 3.0, 1e-6);
    const pc::BoxTree<3> tree(std::vector<Box>(c.boxes.begin(), c.boxes.end()));
    for (const PTri& t : out) {
      const pc::ptri::Aabb b = t.aabb();
      std::size_t reached = 0;
      tree.query({b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z}, [&](std::uint32_t) { ++reached; });
      EXPECT_LE(reached, pc::crowd_refine::kCrowd);
    }
  }
}

// Walls as the void program meets them, through the whole ladder: a straight wall with a stepped
// (rebated) window of two slabs, and a faceted curved wall (16 facets on each face) with a
// rectangular opening through it. Each is cut, strictly closed, and has the volume of an exact
// oracle (the wall less the opening's part inside it) within (host + cutter surface) x 2^-16.
TEST(PrismDriver, SteppedWindowAndFacetedCurvedWallThroughTheLadder) {
  const std::vector<std::string> common{
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((1.,0.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#5=IFCDIRECTION((0.,1.,0.));",
      "#6=IFCAXIS2PLACEMENT2D(#7,$);",
      "#7=IFCCARTESIANPOINT((0.,0.));",
      "#9=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#10));",
      "#11=IFCPRODUCTDEFINITIONSHAPE($,$,(#9));",
      "#12=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#11,$,$);",
      "#26=IFCOPENINGELEMENT('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#25,$,$);",
      "#25=IFCPRODUCTDEFINITIONSHAPE($,$,(#24));",
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    double oracle;
    double surface;  // host + cutter surface area, roughly from above
  };
  std::vector<Case> cases;
  // 4 x 0.2 x 3, centred on x = 0 and y = 0; the window's outer slab 1 x 1.4 through y in
  // [-0.15, 0], its inner slab 0.8 x 1.2 through y in [0, 0.15] (the opening's own axes: local z
  // along +y, local y along -z).
  cases.push_back({"stepped window",
                   {"#8=IFCRECTANGLEPROFILEDEF(.AREA.,$,#6,4.,0.2);", "#10=IFCEXTRUDEDAREASOLID(#8,#4,#2,3.);",
                    "#24=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#30,#34));",
                    "#30=IFCEXTRUDEDAREASOLID(#31,#32,#2,0.15);", "#31=IFCRECTANGLEPROFILEDEF(.AREA.,$,#6,1.,1.4);",
                    "#32=IFCAXIS2PLACEMENT3D(#33,#5,#3);", "#33=IFCCARTESIANPOINT((0.,-0.15,1.5));",
                    "#34=IFCEXTRUDEDAREASOLID(#35,#36,#2,0.15);", "#35=IFCRECTANGLEPROFILEDEF(.AREA.,$,#6,0.8,1.2);",
                    "#36=IFCAXIS2PLACEMENT3D(#37,#5,#3);", "#37=IFCCARTESIANPOINT((0.,0.,1.5));"},
                   2.4 - 0.14 - 0.096,
                   2 * (4 * 0.2 + 4 * 3 + 0.2 * 3) + 2 * (1 * 1.4 + 0.8 * 1.2) + 2 * (2.4 + 2.0) * 0.15});
  // An annular sector from 70 to 110 degrees, radii 5 and 5.2, 3 high; the opening 1 wide and 1.2
  // high runs along +y from y = 4.85 to 5.35. The oracle: exact rational areas of the sector
  // polygon as written and of its part with |x| <= 0.5, times the heights.
  {
    Case c{"faceted curved wall", {"#10=IFCEXTRUDEDAREASOLID(#8,#4,#2,3.);",
                                   "#8=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#99);",
                                   "#99=IFCPOLYLINE((IDS));",
                                   "#24=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#30));",
                                   "#30=IFCEXTRUDEDAREASOLID(#31,#32,#2,0.5);",
                                   "#31=IFCRECTANGLEPROFILEDEF(.AREA.,$,#6,1.,1.2);",
                                   "#32=IFCAXIS2PLACEMENT3D(#33,#5,#3);", "#33=IFCCARTESIANPOINT((0.,4.85,1.5));"},
           1.8952482420918124, 2 * 10.2 * 0.7 * 3 + 2 * 0.2 * 3 + 2 * 0.71 + 2 * (1 + 1.2) * 0.5 + 2 * 1.2};
    c.lines.insert(c.lines.end(), {
      "#100=IFCCARTESIANPOINT((1.778505,4.886402));",
      "#101=IFCCARTESIANPOINT((1.56367,4.959328));",
      "#102=IFCCARTESIANPOINT((1.345859,5.022814));",
      "#103=IFCCARTESIANPOINT((1.125486,5.076739));",
      "#104=IFCCARTESIANPOINT((0.902971,5.121));",
      "#105=IFCCARTESIANPOINT((0.678736,5.155513));",
      "#106=IFCCARTESIANPOINT((0.45321,5.180212));",
      "#107=IFCCARTESIANPOINT((0.226821,5.195051));",
      "#108=IFCCARTESIANPOINT((0.0,5.2));",
      "#109=IFCCARTESIANPOINT((-0.226821,5.195051));",
      "#110=IFCCARTESIANPOINT((-0.45321,5.180212));",
      "#111=IFCCARTESIANPOINT((-0.678736,5.155513));",
      "#112=IFCCARTESIANPOINT((-0.902971,5.121));",
      "#113=IFCCARTESIANPOINT((-1.125486,5.076739));",
      "#114=IFCCARTESIANPOINT((-1.345859,5.022814));",
      "#115=IFCCARTESIANPOINT((-1.56367,4.959328));",
      "#116=IFCCARTESIANPOINT((-1.778505,4.886402));",
      "#117=IFCCARTESIANPOINT((-1.710101,4.698463));",
      "#118=IFCCARTESIANPOINT((-1.503529,4.768585));",
      "#119=IFCCARTESIANPOINT((-1.294095,4.829629));",
      "#120=IFCCARTESIANPOINT((-1.082198,4.88148));",
      "#121=IFCCARTESIANPOINT((-0.868241,4.924039));",
      "#122=IFCCARTESIANPOINT((-0.652631,4.957224));",
      "#123=IFCCARTESIANPOINT((-0.435779,4.980973));",
      "#124=IFCCARTESIANPOINT((-0.218097,4.995241));",
      "#125=IFCCARTESIANPOINT((0.0,5.0));",
      "#126=IFCCARTESIANPOINT((0.218097,4.995241));",
      "#127=IFCCARTESIANPOINT((0.435779,4.980973));",
      "#128=IFCCARTESIANPOINT((0.652631,4.957224));",
      "#129=IFCCARTESIANPOINT((0.868241,4.924039));",
      "#130=IFCCARTESIANPOINT((1.082198,4.88148));",
      "#131=IFCCARTESIANPOINT((1.294095,4.829629));",
      "#132=IFCCARTESIANPOINT((1.503529,4.768585));",
      "#133=IFCCARTESIANPOINT((1.710101,4.698463));",
    });
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    std::vector<std::string> lines = common;
    for (std::string& l : c.lines) {
      if (const auto at = l.find("IDS"); at != std::string::npos) l.replace(at, 3, "#100,#101,#102,#103,#104,#105,#106,#107,#108,#109,#110,#111,#112,#113,#114,#115,#116,#117,#118,#119,#120,#121,#122,#123,#124,#125,#126,#127,#128,#129,#130,#131,#132,#133,#100");
    }
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    korvo::geometry::testing::StepFixture fx(lines);
    GeometryRouter router;
    VoidIndex voids;
    voids[12] = {26};
    auto parts = router.process_element_with_voids_parts(fx.entity(12), fx.decoder(), voids);
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 1u) << c.name;
    EXPECT_TRUE(exact_topology::strict_closed_mesh((*parts)[0])) << c.name;
    EXPECT_NEAR(mesh_check::signed_volume_about((*parts)[0], {0, 0, 0}), c.oracle, c.surface / 65536 + 1e-9) << c.name;
    const auto hosts = router.take_host_opening_diagnostics();
    const auto& rec = hosts.at(12);
    ASSERT_EQ(rec.outcomes.size(), 1u) << c.name;
    EXPECT_EQ(rec.outcomes[0].kind, router::diagnostics::OpeningOutcomeKind::Cut) << c.name;
    EXPECT_EQ(rec.outcomes[0].rung, "prism") << c.name;
  }
}

}  // namespace
}  // namespace korvo::geometry
