// Faces standing as items: planar faces meshed, other faces empty, and the member-face path that
// also takes plain faces and curve-bounded planes.
#include <string>

#include <gtest/gtest.h>

#include "processors/structural_face.hpp"
#include "program/constructor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// A square #10 and a triangle #11 as poly loops; #20 a plain face with both as outer bounds side
// by side; face surfaces on a plane (#21), a cylinder (#22), a curve-bounded plane (#23).
constexpr const char* kFaces = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((1.,0.,0.));
#3=IFCCARTESIANPOINT((1.,1.,0.));
#4=IFCCARTESIANPOINT((0.,1.,0.));
#5=IFCCARTESIANPOINT((5.,0.,0.));
#6=IFCCARTESIANPOINT((6.,0.,0.));
#7=IFCCARTESIANPOINT((6.,1.,0.));
#10=IFCPOLYLOOP((#1,#2,#3,#4));
#11=IFCPOLYLOOP((#5,#6,#7));
#12=IFCFACEOUTERBOUND(#10,.T.);
#13=IFCFACEOUTERBOUND(#11,.T.);
#14=IFCAXIS2PLACEMENT3D(#1,$,$);
#15=IFCPLANE(#14);
#16=IFCCYLINDRICALSURFACE(#14,1.);
#17=IFCCURVEBOUNDEDPLANE(#15,$,());
#20=IFCFACE((#12,#13));
#21=IFCFACESURFACE((#12),#15,.T.);
#22=IFCFACESURFACE((#12),#16,.T.);
#23=IFCFACESURFACE((#12),#17,.T.);
#24=IFCFACESURFACE((#12));
#25=IFCFACESURFACE((#12),$,.T.);
)";

TEST(StructuralFace, WhichFacesAreMeshed) {
  ShapeStep f(kFaces);
  const core::IfcSchema schema;
  processors::IfcFaceSurfaceProcessor registered;
  processors::StructuralMemberFaceProcessor member;
  struct Case {
    std::uint32_t id;
    std::size_t registered_vertices, member_vertices;
  } cases[] = {{21, 4, 4}, {22, 0, 0}, {23, 0, 4}};
  for (const Case& c : cases) {
    auto a = registered.process(f.entity(c.id), f.decoder, schema, TessellationQuality{});
    auto b = member.process(f.entity(c.id), f.decoder, schema, TessellationQuality{});
    ASSERT_TRUE(a && b) << c.id;
    EXPECT_EQ(a->vertex_count(), c.registered_vertices) << c.id;
    EXPECT_EQ(b->vertex_count(), c.member_vertices) << c.id;
    EXPECT_TRUE(a->normals.empty() && b->normals.empty());
  }
  // Two regions of 4 and 3 vertices: the second's indices raised by 4.
  auto plain = member.process(f.entity(20), f.decoder, schema, TessellationQuality{});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->vertex_count(), 7u);
  EXPECT_EQ(plain->indices.back(), 6u);
  // With an offset the plan says its coordinates are relative to it; an empty plan does not.
  auto rebased = registered.lower_owned(f.entity(21), f.decoder, TessellationQuality{}, Vector3{1, 0, 0});
  ASSERT_TRUE(rebased && *rebased);
  EXPECT_TRUE(program::execute::construct(**rebased)->rtc_rebased);
  rebased = registered.lower_owned(f.entity(22), f.decoder, TessellationQuality{}, Vector3{1, 0, 0});
  EXPECT_FALSE(program::execute::construct(**rebased)->rtc_rebased);

  auto missing = registered.process(f.entity(24), f.decoder, schema, TessellationQuality{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Geometry processing error: FaceSurface missing FaceSurface");
  auto unresolved = member.process(f.entity(25), f.decoder, schema, TessellationQuality{});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "Geometry processing error: Failed to resolve FaceSurface");
}

}  // namespace
}  // namespace korvo::geometry
