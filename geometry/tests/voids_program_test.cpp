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
