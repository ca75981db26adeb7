// Shell- and face-based surface models: plain and advanced faces mixed, notes replayed at
// evaluation, and the reading errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "processors/faceted/surface_model.hpp"
#include "program/constructor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// A plain triangle face #20, an advanced planar face #40 on a square edge loop, a face #50 whose
// loop names a missing point, and an IFCFACESURFACE #55 with the same broken loop.
constexpr const char* kFaces = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((1.,0.,0.));
#3=IFCCARTESIANPOINT((1.,1.,0.));
#4=IFCCARTESIANPOINT((0.,1.,0.));
#10=IFCPOLYLOOP((#1,#2,#3));
#11=IFCFACEOUTERBOUND(#10,.T.);
#20=IFCFACE((#11));
#5=IFCVERTEXPOINT(#1);
#6=IFCVERTEXPOINT(#2);
#7=IFCVERTEXPOINT(#3);
#8=IFCVERTEXPOINT(#4);
#9=IFCAXIS2PLACEMENT3D(#1,$,$);
#12=IFCPLANE(#9);
#31=IFCEDGECURVE(#5,#6,$,.T.);
#32=IFCEDGECURVE(#6,#7,$,.T.);
#33=IFCEDGECURVE(#7,#8,$,.T.);
#34=IFCEDGECURVE(#8,#5,$,.T.);
#35=IFCORIENTEDEDGE(*,*,#31,.T.);
#36=IFCORIENTEDEDGE(*,*,#32,.T.);
#37=IFCORIENTEDEDGE(*,*,#33,.T.);
#38=IFCORIENTEDEDGE(*,*,#34,.T.);
#39=IFCEDGELOOP((#35,#36,#37,#38));
#41=IFCFACEOUTERBOUND(#39,.T.);
#40=IFCADVANCEDFACE((#41),#12,.T.);
#51=IFCPOLYLOOP((#1,#2,#999));
#52=IFCFACEOUTERBOUND(#51,.T.);
#50=IFCFACE((#52));
#55=IFCFACESURFACE((#52),#12,.T.);
)";

// Lowers the item and evaluates the plan directly, without going through construct. A failed
// lowering is handed on as the error; a lowering that gives no plan is not expected here, since
// the optional is dereferenced unchecked.
Result<Mesh> mesh_of(ShapeStep& f, std::uint32_t id, const std::optional<Vector3>& offset = std::nullopt) {
  const auto item = f.entity(id);
  processors::ShellBasedSurfaceModelProcessor shells;
  processors::FaceBasedSurfaceModelProcessor face_sets;
  // The two processors are different types, so one arm is cast to the shared base to let the
  // conditional yield a reference to it. Both objects live to the end of the function, so the
  // reference stays valid.
  processors::SurfaceModelProcessor& p =
      item.ifc_type == core::IfcType::IfcShellBasedSurfaceModel ? static_cast<processors::SurfaceModelProcessor&>(shells)
                                                                 : face_sets;
  auto owned = p.lower_owned(item, f.decoder, TessellationQuality{}, offset);
  if (!owned) return std::unexpected(owned.error());
  // std::get throws if the plan is of another kind, which would fail the test.
  return std::get<processors::SurfaceModelPlan>((*owned)->plan).evaluate();
}

TEST(SurfaceModel, MixedFacesInOrder) {
  ShapeStep f(std::string(kFaces) +
              "#60=IFCOPENSHELL((#20,#40));\n#61=IFCCLOSEDSHELL((#20));\n"
              "#62=IFCSHELLBASEDSURFACEMODEL((#60,#61));\n#63=IFCCONNECTEDFACESET((#40));\n"
              "#64=IFCFACEBASEDSURFACEMODEL((#63));");
  auto mesh = mesh_of(f, 62);
  ASSERT_TRUE(mesh) << mesh.error().message();
  // The first shell gives 3 vertices for the triangle and 4 for the square, the second 3 more.
  // Face #20 is in both shells and is written twice, not shared.
  EXPECT_EQ(mesh->positions.size(), 3u * (3 + 4 + 3));
  EXPECT_EQ(mesh->indices.size(), 3u * (1 + 2 + 1));
  EXPECT_TRUE(mesh->normals.empty());
  EXPECT_FALSE(mesh->rtc_rebased);
  // With an offset the positions are relative to it.
  mesh = mesh_of(f, 64, Vector3{1, 0, 0});
  ASSERT_TRUE(mesh);
  EXPECT_TRUE(mesh->rtc_rebased);
  // The first corner of the square is at x = 0, and 0 - 1 = -1.
  EXPECT_EQ(mesh->positions[0], -1.0f);
}

// Faces #50 and #55 both use the loop with the undefined #999. They are left out and the rest of
// the shell is still meshed.
TEST(SurfaceModel, RefusedFacesNotedAtEvaluation) {
  ShapeStep f(std::string(kFaces) + "#60=IFCOPENSHELL((#50,#20,#55));\n#62=IFCSHELLBASEDSURFACEMODEL((#60));");
  // The list of refused faces outlives any one mesh, so entries from earlier work are cleared
  // first.
  advanced_face::bounds::clear_face_refused();
  processors::ShellBasedSurfaceModelProcessor p;
  auto owned = p.lower_owned(f.entity(62), f.decoder, TessellationQuality{}, std::nullopt);
  ASSERT_TRUE(owned && *owned);
  // Lowering must leave the list alone; the notes appear once the plan is constructed.
  EXPECT_TRUE(advanced_face::bounds::face_refused().empty());
  auto mesh = program::execute::construct(**owned);
  ASSERT_TRUE(mesh);
  // Three vertices of three floats: #20 is the one face left.
  EXPECT_EQ(mesh->positions.size(), 9u);
  // The notes follow the order of the faces in the shell, #50 before #55.
  EXPECT_EQ(advanced_face::bounds::take_face_refused(),
            (std::vector<core::IfcType>{core::IfcType::IfcFace, core::IfcType::IfcFaceSurface}));
}

// Unlike a broken face, a broken shell reference fails the whole model: #61 has a good shell #60
// ahead of its $ and still gives no mesh.
TEST(SurfaceModel, ReadingErrors) {
  ShapeStep f(std::string(kFaces) +
              "#60=IFCOPENSHELL((#20));\n#61=IFCSHELLBASEDSURFACEMODEL((#60,$));\n#62=IFCSHELLBASEDSURFACEMODEL();\n"
              "#63=IFCFACEBASEDSURFACEMODEL($);");
  struct Case {
    std::uint32_t id;
    std::string message;
  } cases[] = {{61, "Expected entity reference for shell"},
               {62, "ShellBasedSurfaceModel missing SbsmBoundary"},
               {63, "Expected face set list"}};
  for (const Case& c : cases) {
    auto mesh = mesh_of(f, c.id);
    ASSERT_FALSE(mesh) << c.id;
    EXPECT_EQ(mesh.error().message(), "Geometry processing error: " + c.message);
  }
}

}  // namespace
}  // namespace korvo::geometry
