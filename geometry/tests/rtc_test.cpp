// Relative-to-centre detection: the anchor of sampled products, the placement-bounds fallback, the
// first-vertex probes and the element-frame offset of far items.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/router/router.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// A proxy #id placed at (x, y, z) with one body item `item` (an entity id written by the caller),
// using ids id .. id + 5. `representation` replaces the product's shape reference.
std::string product(std::uint32_t id, double x, double y, double z, std::uint32_t item,
                    const std::string& representation = "") {
  const std::string shape = representation.empty() ? fmt::format("#{}", id + 4) : representation;
  return fmt::format(
      "#{0}=IFCBUILDINGELEMENTPROXY('2O2Fr$t4X7Zf8NOew3FL{0:02}',$,$,$,$,#{1},{6},$,$);\n"
      "#{1}=IFCLOCALPLACEMENT($,#{2});\n#{2}=IFCAXIS2PLACEMENT3D(#{3},$,$);\n"
      "#{3}=IFCCARTESIANPOINT(({7:.17g},{8:.17g},{9:.17g}));\n"
      "#{4}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{5}));\n#{5}=IFCSHAPEREPRESENTATION($,'Body','Tessellation',(#{10}));\n",
      id, id + 1, id + 2, id + 3, id + 4, id + 5, shape, x, y, z, item);
}

// A one-triangle face set #id (points #id + 1) whose first point is (x, y, z).
std::string face_set(std::uint32_t id, double x, double y, double z) {
  return fmt::format(
      "#{}=IFCTRIANGULATEDFACESET(#{},$,$,((1,2,3)),$);\n"
      "#{}=IFCCARTESIANPOINTLIST3D((({:.17g},{:.17g},{:.17g}),({:.17g},{:.17g},{:.17g}),({:.17g},{:.17g},{:.17g})));\n",
      id, id + 1, id + 1, x, y, z, x + 1, y, z, x, y + 1, z);
}

const std::string kBlock = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n#3=IFCBLOCK(#2,1.,1.,1.);\n";

TEST(RtcDetection, NearModelNeedsNoOffset) {
  ShapeStep f(kBlock + product(100, 10.0, 20.0, 0.0, 3) + product(110, 900.0, -999.0, 5.0, 3));
  GeometryRouter router;
  const auto detected = router.detect_rtc_offset_for_file(f.text, f.decoder);
  ASSERT_TRUE(detected.has_value());
  EXPECT_FALSE(detected->first);
  EXPECT_EQ(router.detect_rtc_anchor_for_file(f.text, f.decoder), (Vec3d{0.0, 0.0, 0.0}));
}

TEST(RtcDetection, AnchorIsThePerAxisMedianOfTheFirstFiftySamples) {
  std::string data = kBlock;
  for (std::uint32_t i = 0; i < 50; ++i) {
    data += product(100 + 10 * i, 500000.0 + i, 5000000.0 - i, 100.0, 3);
  }
  // Later products would move every median if they counted.
  for (std::uint32_t i = 0; i < 30; ++i) data += product(700 + 10 * i, 9e6, 9e6, 9e6, 3);
  ShapeStep f(data);
  GeometryRouter router;
  const auto detected = router.detect_rtc_offset_for_file(f.text, f.decoder);
  ASSERT_TRUE(detected.has_value());
  EXPECT_TRUE(detected->first);
  EXPECT_EQ(detected->second, (Vec3d{500025.0, 4999976.0, 100.0}));
}

TEST(RtcDetection, MedianTakesTheUpperMiddleValue) {
  ShapeStep f(kBlock + product(100, 1.0, 5000.0, 0.0, 3) + product(110, 2000.0, 5000.0, 0.0, 3) +
              product(120, 3.0, 5000.0, 0.0, 3) + product(130, 2.0, 5000.0, 0.0, 3));
  GeometryRouter router;
  EXPECT_EQ(router.detect_rtc_anchor_for_file(f.text, f.decoder), (Vec3d{3.0, 5000.0, 0.0}));
}

TEST(RtcDetection, WithoutSamplesTheFarPlacementBoundsGiveTheCentre) {
  // No product at all: only placements, in millimetres.
  ShapeStep f(
      "#1=IFCCARTESIANPOINT((2000000.,4000000.,0.));\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
      "#3=IFCCARTESIANPOINT((4000000.,6000000.,100.));\n#4=IFCAXIS2PLACEMENT3D(#3,$,$);\n");
  GeometryRouter router;
  router.set_unit_scale(0.001);
  EXPECT_FALSE(router.detect_rtc_anchor_for_file(f.text, f.decoder).has_value());
  const auto detected = router.detect_rtc_offset_for_file(f.text, f.decoder);
  ASSERT_TRUE(detected.has_value());
  EXPECT_TRUE(detected->first);
  EXPECT_NEAR(detected->second[0], 3000.0, 1e-9);
  EXPECT_NEAR(detected->second[1], 5000.0, 1e-9);
  EXPECT_NEAR(detected->second[2], 0.05, 1e-12);
}

TEST(RtcDetection, ProductSamples) {
  ShapeStep f(face_set(40, 400000.0, 6000000.0, 0.0) + kBlock + "#7=IFCCARTESIANPOINT((0.,0.,0.));\n" +
              product(100, 0.0, 0.0, 0.0, 40) +                     // near placement, far first vertex
              product(110, 700000.0, 0.0, 0.0, 3, "$") +           // far, but no representation
              product(120, 0.0, 0.0, 0.0, 3) +                     // near, a block: its placement
              product(130, 10.0, 0.0, 0.0, 7));                    // a bare point item
  GeometryRouter router;
  EXPECT_EQ(router.sample_element_translation(f.entity(100), f.decoder), (Vec3d{400000.0, 6000000.0, 0.0}));
  EXPECT_FALSE(router.sample_element_translation(f.entity(110), f.decoder).has_value());
  EXPECT_EQ(router.sample_element_translation(f.entity(120), f.decoder), (Vec3d{0.0, 0.0, 0.0}));
  EXPECT_EQ(router.sample_element_translation(f.entity(130), f.decoder), (Vec3d{10.0, 0.0, 0.0}));
}

TEST(RtcDetection, FirstVertexProbes) {
  ShapeStep f(
      "#1=IFCCARTESIANPOINTLIST3D(((1.,2.),(3.,4.)));\n#2=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,1)),$);\n" +
      face_set(10, 1000000.0, 0.0, 0.0) +
      // A faceted B-rep through shell, face, bound and poly loop; an advanced face through an edge loop.
      "#20=IFCCARTESIANPOINT((7.,8.,9.));\n#21=IFCPOLYLOOP((#20,#20,#20));\n#22=IFCFACEOUTERBOUND(#21,.T.);\n"
      "#23=IFCFACE((#22));\n#24=IFCCLOSEDSHELL((#23));\n#25=IFCFACETEDBREP(#24);\n"
      "#26=IFCSHELLBASEDSURFACEMODEL((#24));\n"
      "#30=IFCCARTESIANPOINT((4.,5.,6.));\n#31=IFCVERTEXPOINT(#30);\n#32=IFCEDGECURVE(#31,#31,$,.T.);\n"
      "#33=IFCORIENTEDEDGE(*,*,#32,.T.);\n#34=IFCEDGELOOP((#33));\n#35=IFCFACEOUTERBOUND(#34,.T.);\n"
      "#36=IFCADVANCEDFACE((#35),$,.T.);\n");
  GeometryRouter router;
  EXPECT_FALSE(GeometryRouter::tessellated_first_vertex(f.entity(2), f.decoder).has_value());  // two numbers
  EXPECT_EQ(GeometryRouter::item_first_vertex(f.entity(25), f.decoder), (Vec3d{7.0, 8.0, 9.0}));
  EXPECT_EQ(GeometryRouter::item_first_vertex(f.entity(26), f.decoder), (Vec3d{7.0, 8.0, 9.0}));
  EXPECT_EQ(GeometryRouter::item_first_vertex(f.entity(36), f.decoder), (Vec3d{4.0, 5.0, 6.0}));
  EXPECT_FALSE(GeometryRouter::item_first_vertex(f.entity(23), f.decoder).has_value());  // plain faces: no
  EXPECT_EQ(router.representation_item_first_vertex_meters(f.entity(23), f.decoder), (Vec3d{7.0, 8.0, 9.0}));
  router.set_unit_scale(0.001);
  EXPECT_EQ(router.representation_item_first_vertex_meters(f.entity(10), f.decoder), (Vec3d{1000.0, 0.0, 0.0}));
}

TEST(RtcDetection, ElementFrameOffsetOfFarItems) {
  const std::string rotated =
      "#50=IFCDIRECTION((0.,0.,1.));\n#51=IFCDIRECTION((0.,1.,0.));\n#52=IFCCARTESIANPOINT((5.,5.,5.));\n"
      "#53=IFCAXIS2PLACEMENT3D(#52,#50,#51);\n#54=IFCLOCALPLACEMENT($,#53);\n"
      "#55=IFCBUILDINGELEMENTPROXY('2O2Fr$t4X7Zf8NOew3FL55',$,$,$,$,#54,$,$,$);\n";
  ShapeStep f(face_set(1, 2000.0, 0.0, 0.0) + face_set(10, 3.0, 0.0, 0.0) + rotated + product(100, 0, 0, 0, 1));
  GeometryRouter router;
  // No offset: nothing to rebase on.
  auto none = router.raw_item_element_offset(f.entity(1), f.entity(100), f.decoder);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  router.set_rtc_offset({2000.0, 100.0, 0.0});
  auto far = router.raw_item_element_offset(f.entity(1), f.entity(100), f.decoder);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(*far, (Vec3d{2000.0, 100.0, 0.0}));  // identity placement: the offset itself
  auto near = router.raw_item_element_offset(f.entity(10), f.entity(100), f.decoder);
  ASSERT_TRUE(near.has_value());
  EXPECT_FALSE(near->has_value());
  // A placement turned a quarter about z: R^-1 · o, the translation taking no part.
  auto turned = router.element_frame_rtc(f.entity(55), f.decoder);
  ASSERT_TRUE(turned.has_value() && turned->has_value());
  EXPECT_NEAR((**turned)[0], 100.0, 1e-9);
  EXPECT_NEAR((**turned)[1], -2000.0, 1e-9);
  EXPECT_NEAR((**turned)[2], 0.0, 1e-9);
}

}  // namespace
}  // namespace korvo::geometry
