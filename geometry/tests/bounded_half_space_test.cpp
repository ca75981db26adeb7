// Polygonal bounded half-spaces: the boundary contour with its cap and crossing tests, the cutter
// prism and its direction, the kept-side test and the removal bound.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/boolean/boolean.hpp"
#include "processors/boolean/bounded_prism.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using processors::BooleanClippingProcessor;
using processors::BoundedPrismPlan;
using processors::HalfSpacePlan;
using testing::ShapeStep;

// Frames #1-#4 (identity placement), a base plane z = 0 (#8), and the given lines.
std::string with_frame(const std::string& lines) {
  // The given lines must not reuse #1 to #4 or #8. The base plane takes its normal from #2, so it
  // points along +Z.
  return "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCDIRECTION((1.,0.,0.));\n"
         "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n#8=IFCPLANE(#4);\n" +
         lines;
}

// A polyline #100 through n points #101.. on a circle of radius 1, closed by repeating the first.
std::string polygon(std::size_t n) {
  std::string s;
  std::string refs;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * double(i) / double(n);
    // Seventeen significant digits let each double survive the trip through text, so neighbouring
    // points stay distinct.
    s += fmt::format("#{}=IFCCARTESIANPOINT(({:.17g},{:.17g}));\n", 101 + i, std::cos(a), std::sin(a));
    // Each reference leaves a trailing comma, which the final #101 on the return line completes.
    // With 257 points the ids run up to #357, clear of #9 and #100.
    refs += fmt::format("#{},", 101 + i);
  }
  return s + "#100=IFCPOLYLINE((" + refs + "#101));\n";
}

Mesh unit_cube_at(double z) {
  // The placement is the block's corner, not its centre, so the cube covers 0 to 1 in x and y and
  // z to z + 1 in height.
  ShapeStep f(fmt::format("#1=IFCCARTESIANPOINT((0.,0.,{}));\n#4=IFCAXIS2PLACEMENT3D(#1,$,$);\n#5=IFCBLOCK(#4,1.,1.,1.);", z));
  return mesh_representation_item(f.entity(5), f.decoder, TessellationQuality()).value();
}

TEST(BoundedHalfSpace, ContourPointsCapAndClosingRepetition) {
  struct Case {
    std::size_t points;
    bool accepted;
  } cases[] = {{4, true}, {256, true}, {257, false}};
  for (const auto& c : cases) {
    ShapeStep f(with_frame(polygon(c.points) + "#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4,#100);"));
    BooleanClippingProcessor p;
    auto contour = processors::bounded_half_space_contour(p, f.entity(9), f.decoder, TessellationQuality());
    // There are two layers to check. The outer one reports an error in the boundary, while going
    // over the cap is a success whose inner value is empty.
    ASSERT_TRUE(contour.has_value()) << contour.error().message();
    // 256 and 257 sit on either side of the cap and show that it is inclusive and applies to the
    // count without the closing repetition.
    EXPECT_EQ(contour->has_value(), c.accepted) << c.points;
    if (c.accepted) {
      EXPECT_EQ((*contour)->size(), c.points);  // the closing repetition is dropped
      EXPECT_TRUE(p.failures().records().empty());
    } else {
      ASSERT_EQ(p.failures().records().size(), 1u);
      const auto& record = p.failures().records()[0];
      EXPECT_EQ(record.reason.kind, diagnostics::BoolFailureKind::KernelError);
      EXPECT_EQ(record.op, diagnostics::BoolOp::Difference);
      EXPECT_EQ(record.reason.text, "IfcPolygonalBoundedHalfSpace boundary has 257 vertices, over the 256 cap; host left uncut");
      auto plan = BoundedPrismPlan::lower(p, f.entity(9), f.decoder, TessellationQuality());
      ASSERT_TRUE(plan.has_value());
      // Lowering passes the empty result on, so a caller sees no cutter and no error.
      EXPECT_FALSE(plan->has_value());
    }
  }
}

TEST(BoundedHalfSpace, FigureEightCrossesAsACompositeButNotAsAPolyline) {
  const std::string points =
      "#20=IFCCARTESIANPOINT((0.,0.));\n#21=IFCCARTESIANPOINT((1.,1.));\n#22=IFCCARTESIANPOINT((1.,0.));\n"
      "#23=IFCCARTESIANPOINT((0.,1.));\n";
  // The path runs (0,0), (1,1), (1,0), (0,1) and back, so its first and third edges cross at (0.5,
  // 0.5). The two pieces join at #22 and #20.
  const std::string composite =
      "#30=IFCPOLYLINE((#20,#21,#22));\n#31=IFCPOLYLINE((#22,#23,#20));\n"
      "#32=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#30);\n#33=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#31);\n"
      "#34=IFCCOMPOSITECURVE((#32,#33),.F.);\n#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4,#34);\n";
  // The same points in the same order, as one polyline. Any difference in the outcome therefore
  // comes from the kind of curve and not from its shape.
  const std::string polyline = "#35=IFCPOLYLINE((#20,#21,#22,#23,#20));\n#10=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4,#35);\n";
  ShapeStep f(with_frame(points + composite + polyline));
  BooleanClippingProcessor p;
  auto crossing = processors::bounded_half_space_contour(p, f.entity(9), f.decoder, TessellationQuality());
  ASSERT_FALSE(crossing.has_value());
  EXPECT_EQ(crossing.error().message(), "Geometry processing error: PolygonalBoundary crosses itself");
  auto accepted = processors::bounded_half_space_contour(p, f.entity(10), f.decoder, TessellationQuality());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // Five references come in and four points come out, because the closing #20 is dropped here as
  // well.
  EXPECT_EQ((*accepted)->size(), 4u);
}

TEST(BoundedHalfSpace, LoweringErrors) {
  struct Case {
    std::string lines;
    // Just the part after the common prefix is listed. A null Position and a reference to the
    // absent #77 share one message, whereas a missing attribute has its own. The polyline row
    // names three points, but dropping the closing #20 leaves two, under the minimum of 3.
    const char* message;
  } cases[] = {
      {"#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.);", "PolygonalBoundedHalfSpace missing Position"},
      {"#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,$,#100);", "Failed to resolve bounded half-space Position"},
      {"#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#77,#100);", "Failed to resolve bounded half-space Position"},
      {"#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4);", "PolygonalBoundedHalfSpace missing PolygonalBoundary"},
      {"#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4,$);", "Failed to resolve PolygonalBoundary"},
      {"#20=IFCCARTESIANPOINT((0.,0.));\n#21=IFCCARTESIANPOINT((1.,0.));\n#22=IFCPOLYLINE((#20,#21,#20));\n"
       "#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4,#22);",
       "PolygonalBoundary must contain at least 3 distinct points"},
  };
  for (const auto& c : cases) {
    ShapeStep f(with_frame(c.lines));
    BooleanClippingProcessor p;
    auto plan = BoundedPrismPlan::lower(p, f.entity(9), f.decoder, TessellationQuality());
    ASSERT_FALSE(plan.has_value()) << c.lines;
    EXPECT_EQ(plan.error().message(), std::string("Geometry processing error: ") + c.message);
  }
}

TEST(BoundedHalfSpace, PrismRunsIntoTheMaterialThroughTheHost) {
  const Mesh host = unit_cube_at(-0.5);  // z from -0.5 to 0.5
  // This is the diagonal of the unit cube, about 1.732, plus 1. A prism at least 2.732 deep passes
  // right through the host whichever way it runs.
  const double depth_floor = std::sqrt(3.0) + 1.0;
  for (const bool agreement : {true, false}) {
    // Both orders describe the same square from 0.2 to 0.8. The prism has to come out with outward
    // faces for either one, so the builder cannot rely on the winding of the file.
    for (const bool clockwise : {false, true}) {
      ShapeStep f(with_frame(clockwise ? "#20=IFCCARTESIANPOINT((0.2,0.2));\n#21=IFCCARTESIANPOINT((0.2,0.8));\n"
                                         "#22=IFCCARTESIANPOINT((0.8,0.8));\n#23=IFCCARTESIANPOINT((0.8,0.2));\n"
                                       : "#20=IFCCARTESIANPOINT((0.2,0.2));\n#21=IFCCARTESIANPOINT((0.8,0.2));\n"
                                         "#22=IFCCARTESIANPOINT((0.8,0.8));\n#23=IFCCARTESIANPOINT((0.2,0.8));\n") +
                  "#24=IFCPOLYLINE((#20,#21,#22,#23,#20));\n#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#4,#24);");
      BooleanClippingProcessor p;
      auto plan = BoundedPrismPlan::lower(p, f.entity(9), f.decoder, TessellationQuality());
      ASSERT_TRUE(plan.has_value() && plan->has_value());
      HalfSpacePlan base;
      // The entity says .T. in all four runs, so the direction of the prism follows the base plan
      // handed to build_mesh and not the flag stored in #9.
      base.agreement = agreement;
      auto prism = (*plan)->build_mesh(host, base);
      ASSERT_TRUE(prism.has_value()) << prism.error().message();
      EXPECT_TRUE(testing::closed(*prism));
      EXPECT_TRUE(testing::normals_agree_with_winding(*prism));
      // The two square caps take 2 triangles each, and the four sides take 2 each.
      EXPECT_EQ(prism->triangle_count(), 4u + 8u);
      const auto box = testing::bounds(*prism);
      // Agreement true: the material lies below the plane and the prism runs downwards.
      const double lo = agreement ? box.min[2] : box.max[2];
      // Here hi is the end on the base plane and lo the far end, whichever is numerically greater.
      // With agreement false the prism runs upwards, so hi is the box minimum.
      const double hi = agreement ? box.max[2] : box.min[2];
      EXPECT_EQ(hi, 0.0);
      EXPECT_GE(std::abs(lo), depth_floor - 1e-6);
      // The base measures 0.6 by 0.6, hence 0.36 times the depth. The volume is signed, so an
      // inside-out prism would fail here even with the right size.
      EXPECT_NEAR(testing::signed_volume(*prism), 0.36 * std::abs(lo), 1e-5) << agreement << clockwise;
    }
  }
}

TEST(BoundedHalfSpace, PositionAxisInTheBasePlaneIsNotProjected) {
  // The Position's Z axis is +X, lying in the base plane z = 0: the boundary stays in the
  // Position's own XY plane (here the plane x = 0, with its x axis along +Y).
  ShapeStep f(with_frame("#10=IFCDIRECTION((1.,0.,0.));\n#11=IFCDIRECTION((0.,1.,0.));\n"
                         "#12=IFCCARTESIANPOINT((0.,0.,3.));\n#13=IFCAXIS2PLACEMENT3D(#12,#10,#11);\n"
                         "#20=IFCCARTESIANPOINT((0.,0.));\n#21=IFCCARTESIANPOINT((1.,0.));\n"
                         "#22=IFCCARTESIANPOINT((1.,1.));\n#24=IFCPOLYLINE((#20,#21,#22,#20));\n"
                         "#9=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,#13,#24);"));
  BooleanClippingProcessor p;
  auto plan = BoundedPrismPlan::lower(p, f.entity(9), f.decoder, TessellationQuality());
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  // The Position has its origin at (0, 0, 3), Z along +X and X along +Y, which makes its Y axis
  // +Z. A boundary point (x, y) thus lands at (0, x, 3 + y), and (1, 1) becomes (0, 1, 4).
  auto prism = (*plan)->build_mesh(unit_cube_at(0.0), HalfSpacePlan{});
  ASSERT_TRUE(prism.has_value());
  const auto box = testing::bounds(*prism);
  // The y and z bounds equal those of the boundary itself, so the extrusion adds nothing in either
  // direction.
  EXPECT_EQ(box.min[1], 0.0);
  EXPECT_EQ(box.max[1], 1.0);
  EXPECT_EQ(box.min[2], 3.0);  // not moved onto z = 0
  EXPECT_EQ(box.max[2], 4.0);
  EXPECT_TRUE(testing::closed(*prism));
}

TEST(BoundedHalfSpace, HostOnTheKeptSide) {
  const Mesh above = unit_cube_at(0.0);
  // The cube's bottom face lies in the plane, and touching it still counts as staying on the kept
  // side.
  EXPECT_TRUE(processors::polygonal_prism::host_stays_on_kept_side(above, {0, 0, 0}, {0, 0, 1}, true));
  EXPECT_FALSE(processors::polygonal_prism::host_stays_on_kept_side(above, {0, 0, 0}, {0, 0, 1}, false));
  // A zero normal defines no side, so the answer falls back to false.
  EXPECT_FALSE(processors::polygonal_prism::host_stays_on_kept_side(above, {0, 0, 0}, {0, 0, 0}, true));
  // An empty host also answers false, although it has no vertex on the wrong side.
  EXPECT_FALSE(processors::polygonal_prism::host_stays_on_kept_side(Mesh{}, {0, 0, 0}, {0, 0, 1}, true));
  // This cube runs from -0.5 to 0.5 and so has vertices on both sides of the plane.
  EXPECT_FALSE(processors::polygonal_prism::host_stays_on_kept_side(unit_cube_at(-0.5), {0, 0, 0}, {0, 0, 1}, true));
}

TEST(BoundedHalfSpace, RemovalBound) {
  const Mesh cube = unit_cube_at(0.0);
  // The bound compares the base volume with that of the mesh it is given. The cube's volume is 1,
  // so the removed amount is the base volume minus 1, and the accepted range runs from 0 to the
  // limit of 0.25.
  processors::polygonal_removal::RemovalBound bound{{0.5, 0.5, 0.5}, 1.0, 0.25, true};
  EXPECT_TRUE(bound.allows(cube));  // nothing removed
  bound.base_volume = 0.9;          // the cut would have enlarged the host
  EXPECT_FALSE(bound.allows(cube));
  // 1.2 - 1 = 0.2 is removed, which is within the limit. The 1.3 below gives 0.3 and is refused.
  bound.base_volume = 1.2;
  EXPECT_TRUE(bound.allows(cube));
  bound.base_volume = 1.3;  // more than the limit removed
  EXPECT_FALSE(bound.allows(cube));
  // Going back to 1.0 restores the accepted case, so the infinite limit alone causes the refusal
  // that follows. The limit is restored in the same way before the bound is disabled.
  bound.base_volume = 1.0;
  bound.limit = INFINITY;
  EXPECT_FALSE(bound.allows(cube));
  bound.limit = 0.25;
  bound.enabled = false;
  // A disabled bound refuses the result even when nothing was removed, so being disabled does not
  // mean letting every cut through.
  EXPECT_FALSE(bound.allows(cube));
}

}  // namespace
}  // namespace korvo::geometry
