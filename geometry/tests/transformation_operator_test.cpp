/*
 * Feeds small STEP records through parse_transformation_operator and checks the matrix or the
 * error that comes back. Each test builds its own fixture from one shared record list and passes
 * the fixture's decoder to every parse. Accepted operators are checked by matrix column: 0 to 2
 * hold the scaled axes, 3 the origin. Refused ones must also leave their id marked in the decoder.
 */
#include <gtest/gtest.h>

#include "korvo/geometry/router/transforms.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry::router::transforms {
namespace {

using testing::StepFixture;

// A $ is an unset attribute. The operators list first axis, second axis, origin and scale; the 3D
// form then adds the third axis, and the non-uniform forms end with their extra scales.
const std::vector<std::string> kLines{
    "#1=IFCCARTESIANPOINT((10.,0.,0.));",
    "#2=IFCCARTESIANPOINT((1.,2.));",
    "#3=IFCDIRECTION((0.,1.));",
    "#4=IFCDIRECTION((0.,-1.));",
    "#5=IFCDIRECTION((1.,0.,0.));",
    "#6=IFCDIRECTION((0.,-1.,0.));",
    "#7=IFCDIRECTION((0.,0.,1.));",
    "#10=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#1,$,$);",
    "#11=IFCCARTESIANTRANSFORMATIONOPERATOR2D($,#3,#2,$);",
    "#12=IFCCARTESIANTRANSFORMATIONOPERATOR2D($,#4,#2,$);",
    "#13=IFCCARTESIANTRANSFORMATIONOPERATOR3D(#5,#6,#1,$,#7);",
    "#14=IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,$,#1,2.,$,$,$);",
    "#15=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,$,$,$);",
    "#16=IFCAXIS2PLACEMENT3D(#1,$,$);",
    "#17=IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORM($,$,#2,3.,0.5);",
    "#18=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,'x',$,$);",
};

Vector3 column(const Matrix4& m, std::size_t c) { return m.column3(c); }

TEST(TransformationOperator, Frames) {
  StepFixture f(kLines);
  auto& d = f.decoder();
  {
    const auto m = parse_transformation_operator(f.entity(10), d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, Matrix4::translation({10, 0, 0}));
  }
  {
    // Only the second axis is given, so the first is derived from it by a clockwise quarter turn:
    // (0,1) gives (1,0).
    const auto m = parse_transformation_operator(f.entity(11), d).value();
    EXPECT_EQ(column(m, 0), (Vector3{1, 0, 0}));
    EXPECT_EQ(column(m, 1), (Vector3{0, 1, 0}));
    EXPECT_EQ(column(m, 3), (Vector3{1, 2, 0}));
  }
  {
    // The same turn takes (0,-1) to (-1,0), a half-turn rotation rather than a mirror.
    const auto m = parse_transformation_operator(f.entity(12), d).value();
    EXPECT_EQ(column(m, 0), (Vector3{-1, 0, 0}));
    EXPECT_EQ(column(m, 1), (Vector3{0, -1, 0}));
  }
  {
    // X cross Y is (0,0,-1) here, yet the given third axis (0,0,1) must survive, so the
    // determinant is -1.
    const auto m = parse_transformation_operator(f.entity(13), d).value();
    EXPECT_EQ(column(m, 1), (Vector3{0, -1, 0}));  // mirrored frame
    EXPECT_EQ(column(m, 2), (Vector3{0, 0, 1}));
  }
  {
    // The unset second and third scales fall back to the first, hence 2 along Z.
    const auto m = parse_transformation_operator(f.entity(14), d).value();
    EXPECT_EQ(column(m, 0), (Vector3{2, 0, 0}));
    EXPECT_EQ(column(m, 2), (Vector3{0, 0, 2}));
  }
  {
    // The 2D form has no third scale; Z takes the first, 3, not 0.5.
    const auto m = parse_transformation_operator(f.entity(17), d).value();
    EXPECT_EQ(column(m, 0), (Vector3{3, 0, 0}));
    EXPECT_EQ(column(m, 1), (Vector3{0, 0.5, 0}));
    EXPECT_EQ(column(m, 2), (Vector3{0, 0, 3}));
  }
}

TEST(TransformationOperator, Refusals) {
  StepFixture f(kLines);
  auto& d = f.decoder();
  // Axes and scale may be unset, as in #10, but the origin may not.
  const auto missing = parse_transformation_operator(f.entity(15), d);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Core parser error: Entity #15 is malformed geometry input; refused");
  EXPECT_TRUE(d.is_refused(15));

  // The origin of #16 is valid; the record type alone causes this refusal, with a different
  // message.
  const auto placement = parse_transformation_operator(f.entity(16), d);
  ASSERT_FALSE(placement.has_value());
  EXPECT_EQ(placement.error().message(), "Geometry processing error: #16: unsupported placement record IfcAxis2Placement3D");
  EXPECT_TRUE(d.is_refused(16));

  // Here the origin is set, but to a string instead of a point reference.
  const auto text = parse_transformation_operator(f.entity(18), d);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(d.is_refused(18));
}

}  // namespace
}  // namespace korvo::geometry::router::transforms
