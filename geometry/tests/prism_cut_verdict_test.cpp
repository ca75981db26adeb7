// The verdict on a consolidated cut: cleaned, deduplicated or unchanged candidates, the repair,
// strict mode's exact-grid audit, seam and refinement adoption.
#include <gtest/gtest.h>

#include "korvo/geometry/mesh_check.hpp"
#include "mesh_test_util.hpp"
#include "router/voids/prism_cut/finish.hpp"
#include "router/voids/prism_cut/reconsolidate.hpp"
#include "router/voids/prism_cut/rim_refine.hpp"

namespace korvo::geometry {
namespace {

namespace pc = router::voids::prism_cut;
using test::unit_cube;

// The unit cube whose y = 0 triangle (0, 1, 4) is split at the midpoint 8 of edge 0-1: a hairline
// T-junction against the bottom triangle (0, 2, 1).
Mesh t_junction_cube() {
  Mesh m = unit_cube();
  m.positions.insert(m.positions.end(), {0.5F, 0.0F, 0.0F});
  m.indices[12] = 0;
  m.indices[13] = 8;
  m.indices[14] = 4;
  m.indices.insert(m.indices.end(), {8, 1, 4});
  return m;
}

// The same with a flat sliver (1, 8, 0) that pairs every edge: closed, but degenerate.
Mesh sliver_cube() {
  Mesh m = t_junction_cube();
  m.indices.insert(m.indices.end(), {1, 8, 0});
  return m;
}

TEST(PrismVerdict, CandidatesTable) {
  Mesh open = unit_cube();
  open.indices.resize(33);
  struct Case {
    const char* name;
    Mesh mesh;
    bool strict;
    bool kept;
    bool strictly_closed;
    std::size_t triangles;
  };
  for (const Case& c : std::vector<Case>{
           {"closed cube", unit_cube(), false, true, true, 12},
           {"hairline only", t_junction_cube(), false, true, false, 13},
           // Cleaning drops the sliver and leaves a hairline: the repair of the input closes it.
           {"sliver repaired", sliver_cube(), false, true, true, 14},
           // Strict: the sliver fails the grid audit and so does the cleaned hairline; the input
           // itself is taken without the audit.
           {"strict takes the input", sliver_cube(), true, true, true, 14},
           {"open", open, false, false, false, 0},
           {"open, strict", open, true, false, false, 0},
       }) {
    const auto v = pc::finish::finish_cut_verdict(c.mesh, unit_cube(), c.strict);
    ASSERT_EQ(v.mesh.has_value(), c.kept) << c.name;
    if (!v.mesh) continue;
    EXPECT_EQ(v.strictly_closed, c.strictly_closed) << c.name;
    EXPECT_EQ(v.mesh->triangle_count(), c.triangles) << c.name;
  }
}

TEST(PrismVerdict, RepairAndAdoption) {
  const auto repaired = pc::finish::repaired_finish(sliver_cube(), unit_cube(), false);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_TRUE(mesh_check::ClosureVerdict::for_mesh(*repaired).closed());
  EXPECT_FALSE(repaired->needs_degenerate_cleanup());
  Mesh open = unit_cube();
  open.indices.resize(33);
  EXPECT_FALSE(pc::finish::repaired_finish(open, unit_cube(), false).has_value());

  // Seam closing: nothing to adopt, an audited failure in strict mode, or the closed mesh.
  EXPECT_EQ(pc::finish::adopt_seam_closure(unit_cube(), std::nullopt, true).triangle_count(), 12U);
  EXPECT_EQ(pc::finish::adopt_seam_closure(unit_cube(), sliver_cube(), true).triangle_count(), 12U);
  EXPECT_EQ(pc::finish::adopt_seam_closure(unit_cube(), sliver_cube(), false).triangle_count(), 14U);

  EXPECT_TRUE(pc::finish::can_adopt_refinement(true, unit_cube()));
  EXPECT_FALSE(pc::finish::can_adopt_refinement(false, open));
  EXPECT_FALSE(pc::finish::can_adopt_refinement(true, sliver_cube()));
  EXPECT_TRUE(pc::finish::can_adopt_refinement(false, sliver_cube()));
}

TEST(PrismVerdict, ConsolidationKeepsAClosedCutAndRimsWithoutSliversStay) {
  Mesh host = unit_cube();
  host.origin = {5, 0, 0};
  const auto c = pc::reconsolidate::consolidate(unit_cube(), host, {}, host);
  EXPECT_TRUE(c.closure.closed());
  EXPECT_EQ(c.mesh.triangle_count(), 12U);

  const std::vector<pc::ptri::Aabb> rims{{{-1, -1, -1}, {2, 2, 2}}};
  const Mesh refined = pc::rim_refine::refine_rim_slivers(unit_cube(), rims, false);
  EXPECT_EQ(refined.positions, unit_cube().positions);
  EXPECT_EQ(refined.indices, unit_cube().indices);
}

}  // namespace
}  // namespace korvo::geometry
