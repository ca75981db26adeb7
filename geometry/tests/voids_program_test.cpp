// The void program end to end on small wall fixtures: openings meshed, classified, cut, and one
// outcome recorded per opening.
#include <gtest/gtest.h>

#include <string>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/geometry/router/router.hpp"
#include "rect_fast/rect_fast.hpp"
#include "step_fixture.hpp"
#include "voids_test_util.hpp"
#include "voids_wall_fixture.hpp"

namespace {

using namespace korvo::geometry;
using router::diagnostics::OpeningOutcomeKind;
using korvo::geometry::test::box_wall;
using korvo::geometry::test::wall_with_openings;

double total_volume(const std::vector<Mesh>& meshes) {
  double v = 0;
  for (const Mesh& m : meshes) v += mesh_check::signed_volume_about(m, {0, 0, 0});
  return v;
}

TEST(VoidProgram, WallWithTwoWindowsAndStrayOpenings) {
  korvo::geometry::testing::StepFixture f(wall_with_openings());
  GeometryRouter router;
  VoidIndex voids;
  voids[9] = {26, 36, 46, 52, 60};
  auto parts = router.process_element_with_voids_parts(f.entity(9), f.decoder(), voids);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_TRUE(exact_topology::strict_closed_mesh((*parts)[0]));
  // The fast path snaps to the 2^-16 grid: within (host + cutter surface) x 2^-16.
  const double area = 2 * (5 * 0.2 + 5 * 3 + 0.2 * 3) + 2 * 2 * (1 * 0.4 + 1 * 1.2 + 0.4 * 1.2);
  EXPECT_NEAR(total_volume(*parts), 5 * 0.2 * 3 - 2 * (1 * 0.2 * 1.2), area / 65536 + 1e-9);
  auto hosts = router.take_host_opening_diagnostics();
  const auto& rec = hosts.at(9);
  ASSERT_EQ(rec.outcomes.size(), 5u);
  struct Want {
    std::uint32_t id;
    OpeningOutcomeKind kind;
    const char* rung;
  };
  // Box openings through a box wall are prisms: the prism rung takes them before the last rung.
  const Want want[] = {{26, OpeningOutcomeKind::Cut, "prism"},
                       {36, OpeningOutcomeKind::Cut, "prism"},
                       {46, OpeningOutcomeKind::MissesHost, ""},
                       {52, OpeningOutcomeKind::NotSubtracted, ""},
                       {60, OpeningOutcomeKind::Unmeshable, ""}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.outcomes[i].opening, want[i].id);
    EXPECT_EQ(rec.outcomes[i].kind, want[i].kind) << want[i].id;
    EXPECT_EQ(rec.outcomes[i].rung, want[i].rung) << want[i].id;
  }
  EXPECT_FALSE(rec.closed.has_value());
}

TEST(VoidProgram, WallAtThirtyDegreesHasBothOpeningsCut) {
  korvo::geometry::testing::StepFixture f(korvo::geometry::test::wall_turned_thirty_degrees());
  GeometryRouter router;
  VoidIndex voids;
  voids[9] = {26, 36};
  auto parts = router.process_element_with_voids_parts(f.entity(9), f.decoder(), voids);
  ASSERT_TRUE(parts) << parts.error().message();
  const auto hosts = router.take_host_opening_diagnostics();
  const auto& rec = hosts.at(9);
  ASSERT_EQ(rec.outcomes.size(), 2u);
  for (const auto& o : rec.outcomes) {
    EXPECT_EQ(o.kind, OpeningOutcomeKind::Cut) << o.opening;
    EXPECT_EQ(o.rung, "prism") << o.opening;
  }
  const double area = 2 * (5 * 0.2 + 5 * 3 + 0.2 * 3) + 2 * 2 * (1 * 0.4 + 1 * 1.2 + 0.4 * 1.2);
  EXPECT_NEAR(total_volume(*parts), 5 * 0.2 * 3 - 2 * (1 * 0.2 * 1.2), area / 65536 + 1e-5);
}

// A roof without a shape of its own, its opening carried by the parts it aggregates (the void index
// hands an aggregate's openings to its parts): the opening's outcome is the parts' cut, counted
// once; with no part that meshes it is unmeshable, never refused for an open host.
TEST(VoidProgram, AggregateOpeningTakesItsPartsOutcome) {
  using router::diagnostics::summarize_openings;
  struct Case {
    const char* what;
    std::vector<std::string> extra;     // records beside the wall fixture
    std::vector<std::uint32_t> run;     // products run through the void program
    std::uint64_t cut, unmeshable;
    const char* roof_reason;            // the roof's own record
  };
  const std::string roof = "#80=IFCROOF('7uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,$,$,$);";
  const std::string voids = "#91=IFCRELVOIDSELEMENT('9uYtLtb3v0PR8fmaRGzBzU',$,$,$,#80,#26);";
  const std::string slab = "#81=IFCSLAB('8uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#8,$,$);";
  const std::string part_of = "#90=IFCRELAGGREGATES('AuYtLtb3v0PR8fmaRGzBzU',$,$,$,#80,(#81));";
  // An empty shape: the part's representation gives no triangles.
  const std::string empty_slab = "#81=IFCSLAB('8uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#51,$,$);";
  const std::vector<Case> cases = {
      {"roof with a slab part", {roof, slab, part_of, voids}, {80, 81}, 1, 0, "host has no representation"},
      {"slab part alone", {roof, slab, part_of, voids}, {81}, 1, 0, nullptr},
      {"roof without parts", {roof, voids}, {80}, 0, 1, "host has no representation"},
      {"roof whose part has no mesh", {roof, empty_slab, part_of, voids}, {80, 81}, 0, 1,
       "host has no representation"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = wall_with_openings();
    lines.insert(lines.end(), c.extra.begin(), c.extra.end());
    korvo::geometry::testing::StepFixture f(lines);
    std::vector<RelationSpan> void_spans, aggregate_spans;
    for (const std::string& l : c.extra) {
      const auto id = static_cast<std::uint32_t>(std::stoul(l.substr(1)));
      const auto [start, end] = f.span_of(id);
      if (l.find("IFCRELVOIDSELEMENT") != std::string::npos) void_spans.push_back({start, id, end});
      if (l.find("IFCRELAGGREGATES") != std::string::npos) aggregate_spans.push_back({start, id, end});
    }
    const VoidIndex index = void_rels::resolve_void_index(void_spans, aggregate_spans, f.decoder());
    GeometryRouter router;
    for (std::uint32_t id : c.run) {
      auto parts = router.process_element_with_voids_parts(f.entity(id), f.decoder(), index);
      ASSERT_TRUE(parts) << c.what << ": " << parts.error().message();
    }
    const auto hosts = router.take_host_opening_diagnostics();
    const auto summary = summarize_openings(hosts);
    EXPECT_EQ(summary.relations, 1u) << c.what;
    EXPECT_EQ(summary.cut, c.cut) << c.what;
    EXPECT_EQ(summary.unmeshable, c.unmeshable) << c.what;
    EXPECT_TRUE(summary.refused.empty()) << c.what << ": " << summary.refused.front().reason;
    if (c.roof_reason != nullptr) {
      ASSERT_TRUE(hosts.contains(80)) << c.what;
      ASSERT_EQ(hosts.at(80).outcomes.size(), 1u) << c.what;
      EXPECT_EQ(hosts.at(80).outcomes[0].kind, OpeningOutcomeKind::Unmeshable) << c.what;
      EXPECT_EQ(hosts.at(80).outcomes[0].reason, c.roof_reason) << c.what;
    }
  }
}

// A rebated window whose opening body holds two solids that overlap: a 1 x 0.4 x 1.2 hole through
// the 5 x 0.2 x 3 wall and a wider, taller rebate slab 0.1 deep across its inner face (y 0.05 to
// 0.15, half of it inside the wall). Merged into one mesh the two bound no solid, and every rung
// refused it; each must be cut as a solid of its own, to the same volume as the window drawn as one
// stepped solid. The oracle: the wall less the hole's 0.24 less the rebate's part beside the hole
// (its face area beyond the hole's times the 0.05 inside the wall).
TEST(VoidProgram, OpeningOfOverlappingSolidsIsCutAsTheirUnion) {
  std::vector<std::string> wall = box_wall();
  wall.insert(wall.end(), {"#101=IFCCARTESIANPOINT((0.,0.,1.0));", "#102=IFCAXIS2PLACEMENT3D(#101,#2,#3);",
                           "#105=IFCPRODUCTDEFINITIONSHAPE($,$,(#104));",
                           "#106=IFCOPENINGELEMENT('10uYtLtb3v0PR8fmaRGzBz',$,$,$,$,$,#105,$,$);"});
  const std::vector<std::string> hole = {"#100=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.0,0.4);",
                                         "#103=IFCEXTRUDEDAREASOLID(#100,#102,#2,1.2);"};
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // beside the wall, and the hole when it is a solid of its own
    bool hole_item;
    double oracle;
  };
  const std::vector<Case> cases = {
      {"rebate 1.2 wide, 1.4 high from z 0.9",
       {"#110=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.2,0.1);", "#111=IFCCARTESIANPOINT((0.,0.1,0.9));",
        "#112=IFCAXIS2PLACEMENT3D(#111,#2,#3);", "#113=IFCEXTRUDEDAREASOLID(#110,#112,#2,1.4);",
        "#104=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#103,#113));"},
       true, 3.0 - 0.24 - (1.2 * 1.4 - 1.0 * 1.2) * 0.05},
      {"rebate 1.2 wide, as high as the hole",
       {"#110=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.2,0.1);", "#111=IFCCARTESIANPOINT((0.,0.1,1.0));",
        "#112=IFCAXIS2PLACEMENT3D(#111,#2,#3);", "#113=IFCEXTRUDEDAREASOLID(#110,#112,#2,1.2);",
        "#104=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#103,#113));"},
       true, 2.748},
      {"the same window as one stepped solid",
       {"#300=IFCCARTESIANPOINT((-0.5,-0.2));", "#301=IFCCARTESIANPOINT((0.5,-0.2));",
        "#302=IFCCARTESIANPOINT((0.5,0.05));", "#303=IFCCARTESIANPOINT((0.6,0.05));",
        "#304=IFCCARTESIANPOINT((0.6,0.15));", "#305=IFCCARTESIANPOINT((-0.6,0.15));",
        "#306=IFCCARTESIANPOINT((-0.6,0.05));", "#307=IFCCARTESIANPOINT((-0.5,0.05));",
        "#320=IFCPOLYLINE((#300,#301,#302,#303,#304,#305,#306,#307,#300));",
        "#100=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#320);", "#103=IFCEXTRUDEDAREASOLID(#100,#102,#2,1.2);",
        "#104=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#103));"},
       false, 2.748},
  };
  // Host and cutter surface, from above: the wall, the hole's box and the rebate's box.
  const double area = 2 * (5 * 0.2 + 5 * 3 + 0.2 * 3) + 2 * (1 * 0.4 + 1 * 1.2 + 0.4 * 1.2) +
                      2 * (1.2 * 0.1 + 1.2 * 1.4 + 0.1 * 1.4);
  for (const Case& c : cases) {
    std::vector<std::string> lines = wall;
    if (c.hole_item) lines.insert(lines.end(), hole.begin(), hole.end());
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    korvo::geometry::testing::StepFixture f(lines);
    GeometryRouter router;
    VoidIndex voids;
    voids[9] = {106};
    auto parts = router.process_element_with_voids_parts(f.entity(9), f.decoder(), voids);
    ASSERT_TRUE(parts) << c.what << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 1u) << c.what;
    EXPECT_TRUE(exact_topology::strict_closed_mesh((*parts)[0])) << c.what;
    EXPECT_TRUE(mesh_check::closed_enough_to_emit((*parts)[0])) << c.what;
    EXPECT_NEAR(total_volume(*parts), c.oracle, area / 65536 + 1e-9) << c.what;  // positive: outward
    const auto hosts = router.take_host_opening_diagnostics();
    const auto& rec = hosts.at(9);
    ASSERT_EQ(rec.outcomes.size(), 1u) << c.what;
    EXPECT_EQ(rec.outcomes[0].kind, OpeningOutcomeKind::Cut) << c.what << ": " << rec.outcomes[0].reason;
  }
}

TEST(RectFast, Defers) {
  using rect_fast::Box;
  const Mesh cube = test::box_mesh({0, 0, 0}, {1, 1, 1});
  struct Case {
    const char* what;
    std::vector<Box> boxes;
    std::size_t counter;
  };
  const std::vector<Case> cases = {
      {"no boxes", {}, rect_fast::kDeferNoOpenings},
      {"129 boxes", std::vector<Box>(129, Box{{0.2, 0.2, -1}, {0.4, 0.4, 2}}), rect_fast::kDeferTooManyOpenings},
      {"box covers the host", {Box{{-1, -1, -1}, {2, 2, 2}}}, rect_fast::kDeferOffFace},
      {"box outside the host", {Box{{3, 3, 3}, {4, 4, 4}}}, rect_fast::kDeferOffFace},
      {"planes one grid step apart",
       {Box{{0.2, 0.2, -1}, {0.4, 0.4, 2}}, Box{{0.4 + 1.0 / 65536, 0.2, -1}, {0.6, 0.4, 2}}},
       rect_fast::kDeferNearEdge},
      {"a box thinner than the grid is dropped", {Box{{0.5, 0.2, -1}, {0.5 + 1.0 / 65536, 0.4, 2}}},
       rect_fast::kDeferOffFace},
      {"through hole", {Box{{0.25, 0.25, -1}, {0.75, 0.75, 2}}}, rect_fast::kFired},
  };
  for (const Case& c : cases) {
    rect_fast::RectFastStats stats{};
    const auto out = rect_fast::subtract_rect_openings(cube, c.boxes, stats);
    EXPECT_EQ(stats[c.counter], 1u) << c.what;
    EXPECT_EQ(out.has_value(), c.counter == rect_fast::kFired) << c.what;
    if (out) {
      EXPECT_TRUE(exact_topology::strict_closed_mesh(out->mesh)) << c.what;
      EXPECT_NEAR(mesh_check::signed_volume_about(out->mesh, {0, 0, 0}), 0.75, 1e-12) << c.what;
      EXPECT_EQ(stats[rect_fast::kOpeningsCut], 1u);
    }
  }
  // A sloped triangle: not a box.
  Mesh wedge = cube;
  wedge.positions[3 * 7 + 2] = 0.5F;
  rect_fast::RectFastStats stats{};
  EXPECT_FALSE(rect_fast::subtract_rect_openings(wedge, std::vector<Box>{Box{{0.2, 0.2, -1}, {0.4, 0.4, 2}}}, stats));
  EXPECT_EQ(stats[rect_fast::kDeferHostNotBox], 1u);
  // A recess reaching one face only: closed, five inner faces.
  rect_fast::RectFastStats recess_stats{};
  const auto recess =
      rect_fast::subtract_rect_openings(cube, std::vector<Box>{Box{{0.25, 0.25, 0.5}, {0.75, 0.75, 2}}}, recess_stats);
  ASSERT_TRUE(recess);
  EXPECT_TRUE(exact_topology::strict_closed_mesh(recess->mesh));
  EXPECT_NEAR(mesh_check::signed_volume_about(recess->mesh, {0, 0, 0}), 1 - 0.125, 1e-12);
}

}  // namespace
