/*
 * Checks how mapped items and boolean results are followed down to the extruded solid inside them,
 * and which transform is gathered on the way. All tests but one share a small STEP graph that
 * includes nested wrappers, a cycle and an origin of the wrong type. Results are an expected
 * around an optional: the outer level carries an error, the inner one says whether there is a
 * transform or solid at all, so both are tested before use. A shape that cannot be unwrapped gives
 * an empty result, not an error.
 */
#include <gtest/gtest.h>

#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/solid_unwrap.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry::representation {
namespace {

using testing::StepFixture;

// #23 maps through #21 and #22 to the solid #10 with a target shift of (1, 2, 3), and #10 itself
// is placed at (5, 0, 0). #26 reaches two solids and has no target, #28 to #30 form a loop, and
// #31 has a point where a placement belongs.
const std::vector<std::string> kLines{
    "#1=IFCCARTESIANPOINT((0.,0.,0.));",
    "#2=IFCCARTESIANPOINT((1.,2.,3.));",
    "#3=IFCDIRECTION((0.,0.,1.));",
    "#4=IFCAXIS2PLACEMENT3D(#1,$,$);",
    "#5=IFCAXIS2PLACEMENT2D(#1,$);",
    "#6=IFCCARTESIANPOINT((5.,0.,0.));",
    "#7=IFCAXIS2PLACEMENT3D(#6,$,$);",
    // The solid and its wrappers.
    "#10=IFCEXTRUDEDAREASOLID($,#7,#3,2.);",
    "#11=IFCEXTRUDEDAREASOLID($,#5,#3,2.);",
    "#20=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#2,$,$);",
    "#21=IFCREPRESENTATIONMAP(#4,#22);",
    "#22=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#10));",
    "#23=IFCMAPPEDITEM(#21,#20);",
    "#24=IFCREPRESENTATIONMAP(#4,#25);",
    "#25=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#10,#11));",
    "#26=IFCMAPPEDITEM(#24,$);",
    "#27=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#11);",
    "#28=IFCREPRESENTATIONMAP(#4,#29);",
    "#29=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#30));",
    "#30=IFCMAPPEDITEM(#28,$);",
    "#31=IFCREPRESENTATIONMAP(#6,#22);",
    "#32=IFCMAPPEDITEM(#31,$);",
};

TEST(MappedTransforms, TargetOriginAndIdentity) {
  StepFixture f(kLines);
  auto& d = f.decoder();
  const auto local = mapped_item_local_transform(f.entity(23), f.entity(21), d);
  ASSERT_TRUE(local.has_value() && local->has_value());
  // The map's origin #4 is the identity, so just the target's shift remains.
  EXPECT_EQ(**local, Matrix4::translation({1, 2, 3}));
  // No target and an identity origin: none, not an identity matrix.
  const auto none = mapped_item_local_transform(f.entity(26), f.entity(24), d);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A point as MappingOrigin is refused and named by its schema name.
  const auto bad = mapping_origin_frame(f.entity(31), d);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Geometry processing error: RepresentationMap MappingOrigin is IfcCartesianPoint, not an IfcAxis2Placement");
  // The decoder records the refusal under #6, the object of the wrong type.
  EXPECT_TRUE(d.is_refused(6));
}

TEST(MappedTransforms, OriginIsCarriedFirstThenTheTarget) {
  // Origin: a quarter turn about Z; target: a shift along X. The map's points are turned first and
  // then shifted (target · origin); the other order would shift along Y.
  StepFixture f({
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((0.,1.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#5=IFCCARTESIANPOINT((1.,0.,0.));",
      "#6=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#5,$,$);",
      "#7=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',());",
      "#8=IFCREPRESENTATIONMAP(#4,#7);",
      "#9=IFCMAPPEDITEM(#8,#6);",
      "#10=IFCMAPPEDITEM(#8,$);",
      // An origin 1e-13 away from the identity counts as the identity.
      "#11=IFCCARTESIANPOINT((1.E-13,-1.E-13,1.E-13));",
      "#12=IFCAXIS2PLACEMENT3D(#11,$,$);",
      "#13=IFCREPRESENTATIONMAP(#12,#7);",
      "#14=IFCMAPPEDITEM(#13,#6);",
      "#15=IFCMAPPEDITEM(#13,$);",
      // 1e-11 is beyond the tolerance.
      "#16=IFCCARTESIANPOINT((1.E-11,0.,0.));",
      "#17=IFCAXIS2PLACEMENT3D(#16,$,$);",
      "#18=IFCREPRESENTATIONMAP(#17,#7);",
      "#19=IFCMAPPEDITEM(#18,$);",
  });
  auto& d = f.decoder();
  const auto both = mapped_item_local_transform(f.entity(9), f.entity(8), d);
  ASSERT_TRUE(both.has_value() && both->has_value());
  const Matrix4& m = **both;
  // The last column holds the shift, the first column the image of X. In the other order the shift
  // of 1 would be turned as well, giving 0 here and 1 in the next check.
  EXPECT_NEAR(m(0, 3), 1.0, 1e-15);
  EXPECT_NEAR(m(1, 3), 0.0, 1e-15);
  EXPECT_NEAR(m(1, 0), 1.0, 1e-15);  // X turned onto Y
  EXPECT_NEAR(m(0, 1), -1.0, 1e-15);

  const auto origin_only = mapped_item_local_transform(f.entity(10), f.entity(8), d);
  ASSERT_TRUE(origin_only.has_value() && origin_only->has_value());
  EXPECT_NEAR((**origin_only)(0, 3), 0.0, 1e-15);
  EXPECT_NEAR((**origin_only)(1, 0), 1.0, 1e-15);

  // The comparison below is exact: had the origin's offsets been multiplied in, y would be -1e-13
  // and the match would fail.
  const auto near_identity = mapped_item_local_transform(f.entity(14), f.entity(13), d);
  ASSERT_TRUE(near_identity.has_value() && near_identity->has_value());
  EXPECT_EQ(**near_identity, Matrix4::translation({1, 0, 0}));  // the target unchanged
  const auto nothing = mapped_item_local_transform(f.entity(15), f.entity(13), d);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  const auto beyond = mapped_item_local_transform(f.entity(19), f.entity(18), d);
  ASSERT_TRUE(beyond.has_value() && beyond->has_value());
  EXPECT_EQ((**beyond)(0, 3), 1e-11);
}

TEST(SolidUnwrap, FollowsWrappers) {
  StepFixture f(kLines);
  auto& d = f.decoder();
  {
    std::optional<Matrix4> acc = Matrix4::identity();
    const auto r = unwrap_solid(f.entity(10), acc, false, true, d);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->solid.id, 10U);
    // The solid's own Position, (5, 0, 0), is left out: the transform covers just the wrappers
    // above the solid, and here there are none.
    EXPECT_EQ((*r)->transform, Matrix4::identity());
  }
  {
    std::optional<Matrix4> acc = Matrix4::identity();
    const auto r = unwrap_solid(f.entity(23), acc, false, true, d);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->transform, Matrix4::translation({1, 2, 3}));
  }
  {
    std::optional<Matrix4> acc = Matrix4::identity();
    EXPECT_FALSE(unwrap_solid(f.entity(26), acc, false, true, d)->has_value());  // two items, single_item
    // Set again so that the second call starts from the identity, whatever the first did to it.
    acc = Matrix4::identity();
    EXPECT_TRUE(unwrap_solid(f.entity(26), acc, true, false, d)->has_value());
  }
  {
    std::optional<Matrix4> acc = Matrix4::identity();
    // With the flags (false, true) the boolean result yields no solid. With (true, false) its
    // first operand, #10, is taken and the second, #11, is passed over.
    EXPECT_FALSE(unwrap_solid(f.entity(27), acc, false, true, d)->has_value());
    EXPECT_EQ((*unwrap_solid(f.entity(27), acc, true, false, d))->solid.id, 10U);
  }
  {
    std::optional<Matrix4> acc;
    // #30 leads through #28 and #29 back to #30. The walk has to end by itself, with an empty
    // result and no error.
    EXPECT_FALSE(unwrap_solid(f.entity(30), acc, true, false, d)->has_value());  // cycle
  }
}

TEST(SolidUnwrap, StopIsTheOnlyError) {
  StepFixture f(kLines);
  // Held in a named variable so that the scope lives until the end of the test. #23 unwraps
  // without trouble in the test above, so the error below can come from the stop alone.
  auto scope = resource::terminal_scope();
  (void)resource::stop(core::ProgramStop::cancelled());
  std::optional<Matrix4> acc;
  const auto r = unwrap_solid(f.entity(23), acc, true, false, f.decoder());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_stop());
}

TEST(SolidUnwrap, DirectionProbes) {
  StepFixture f(kLines);
  auto& d = f.decoder();
  const auto direct = solid_direction_probe(f.entity(11), d);
  ASSERT_TRUE(direct.has_value() && direct->has_value());
  EXPECT_EQ((*direct)->first, (Vector3{0, 0, 1}));
  EXPECT_FALSE((*direct)->second.has_value());  // a 2D position is not a frame
  const auto through = extrusion_direction_probe(f.entity(23), d);
  ASSERT_TRUE(through.has_value() && through->has_value());
  // Unlike the transform from unwrap_solid, this frame includes the solid's own Position: the
  // wrapper's (1, 2, 3) times (5, 0, 0) puts it at (6, 2, 3).
  EXPECT_EQ((*through)->second, Matrix4::translation({1, 2, 3}) * Matrix4::translation({5, 0, 0}));
}

}  // namespace
}  // namespace korvo::geometry::representation
