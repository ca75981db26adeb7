// Layer planes: thin-layer merging, interface planes and the single-unrotated-item test.
#include <gtest/gtest.h>

#include "router/layers/layers.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry::router::layers {
namespace {

using program::Layer;

// The scale turns layer thicknesses into the unit of the thin-layer limit, and the expected
// thicknesses are already in that unit: 1.5 and 200 at scale 0.001 become 0.0015 and 0.2, which
// merge to 0.2015.
struct MergeCase {
  const char* name;
  std::vector<Layer> layers;
  double scale;
  std::vector<Layer> expected;
};

// A merged layer keeps the neighbour's material and gains the thin one's thickness. In the last
// case the two 0.0005 layers tie, so the earlier goes first: 1 into 2 gives 0.001, which is again
// the thinnest and goes into 3, giving 0.0025. That is no longer thin, so the merging stops there.
TEST(MergeThinLayers, MergesThinLayersIntoTheirNeighbours) {
  const std::vector<MergeCase> cases = {
      {"middle into thicker first", {{0.2, 1}, {0.0015, 2}, {0.1, 3}}, 1.0, {{0.2015, 1}, {0.1, 3}}},
      {"first into second", {{0.001, 1}, {0.3, 2}}, 1.0, {{0.301, 2}}},
      {"millimetres scaled first", {{1.5, 1}, {200, 2}}, 0.001, {{0.2015, 2}}},
      {"last into previous", {{0.3, 1}, {0.001, 2}}, 1.0, {{0.301, 1}}},
      {"tie goes to the previous", {{0.1, 1}, {0.001, 2}, {0.1, 3}}, 1.0, {{0.101, 1}, {0.1, 3}}},
      {"thick layers stay", {{0.1, 1}, {0.2, 2}}, 1.0, {{0.1, 1}, {0.2, 2}}},
      {"one layer", {{0.001, 1}}, 1.0, {{0.001, 1}}},
      {"thinnest first, ties in order", {{0.0005, 1}, {0.0005, 2}, {0.0015, 3}, {0.5, 4}}, 1.0, {{0.0025, 3}, {0.5, 4}}},
  };
  for (const auto& c : cases) {
    const auto merged = merge_thin_layers(c.layers, c.scale);
    // The size check has to stop the test, because the loop below indexes the expected list by the
    // merged one's length.
    ASSERT_EQ(merged.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_NEAR(merged[i].thickness, c.expected[i].thickness, 1e-12) << c.name;
      EXPECT_EQ(merged[i].material, c.expected[i].material) << c.name;
    }
  }
}

// The result equals the plain repeated search on random sets (which is quadratic, so small).
TEST(MergeThinLayers, AgreesWithTheRepeatedSearch) {
  // The fixed seed gives the same 200 sets on each run, so a failing round number can be
  // reproduced. The multiplication wraps modulo 2^64 by design, and the top 24 bits divided by
  // 2^24 give a value from 0 up to but not including 1.
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 40) / static_cast<double>(1ULL << 24);
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Layer> layers;
    const int n = 1 + static_cast<int>(next() * 12);
    // About half the layers are drawn below 0.003, a range that straddles the thin limit, so that
    // several merges in a row are common. The material is the layer's starting position, which
    // lets the comparison show which layer survived and not just how thick it is.
    for (int i = 0; i < n; ++i) layers.push_back({next() < 0.5 ? next() * 0.003 : next() * 0.3, std::uint32_t(i)});
    std::vector<Layer> plain = layers;
    // Each pass erases one layer, so the loop ends when no thin layer is left or a single layer
    // remains, however thin that one is.
    while (plain.size() > 1) {
      std::size_t best = plain.size();
      for (std::size_t i = 0; i < plain.size(); ++i) {
        // The strict comparison keeps the earliest of equally thin layers, and best equal to the
        // size means that none has been found yet.
        if (plain[i].thickness < kThinLayer && (best == plain.size() || plain[i].thickness < plain[best].thickness)) {
          best = i;
        }
      }
      if (best == plain.size()) break;
      std::size_t into = 0;
      // An end layer has just one neighbour to go to. Between two neighbours the next one must be
      // strictly thicker to win, so a tie goes to the previous one.
      if (best == 0) into = 1;
      else if (best + 1 == plain.size()) into = best - 1;
      else into = plain[best + 1].thickness > plain[best - 1].thickness ? best + 1 : best - 1;
      // The thickness is added before the erase, since erasing shifts the later layers down and
      // would make an index of best + 1 point at the wrong one.
      plain[into].thickness += plain[best].thickness;
      plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(best));
    }
    EXPECT_EQ(merge_thin_layers(layers, 1.0), plain) << "round " << round;
  }
}

TEST(LayerPlanes, InterfacesFollowTheSenseAndTheOffset) {
  program::LayerFrame frame{Matrix4::translation({10, 0, 0}), 1.0, {0, 0, 0}};
  const std::vector<Layer> layers = {{0.1, 1}, {0.2, 2}, {0.05, 3}};
  // Axis 1 is y. Three layers have two interfaces, at the running sums 0.1 and 0.1 + 0.2 = 0.3,
  // while x keeps the placement's 10.
  auto positive = evaluate_planes(frame, layers, 1, {0, 0, 0}, 1.0, 0.0);
  ASSERT_TRUE(positive.has_value());
  ASSERT_EQ(positive->size(), 2u);
  EXPECT_NEAR((*positive)[0].point.y, 0.1, 1e-12);
  EXPECT_NEAR((*positive)[1].point.y, 0.3, 1e-12);
  EXPECT_EQ((*positive)[0].point.x, 10.0);
  EXPECT_EQ((*positive)[0].normal, (Vector3{0, 1, 0}));

  // NEGATIVE: the first interface at -(first thickness) + offset, normal reversed; the mesh origin
  // and the relative-to-centre offset are taken off.
  frame.rtc_offset = {4, 0, 0};
  // With the offset, the first interface lies at -0.1 + 0.05 = -0.05. In x, the placement's 10
  // less the 4 of the frame and the 1 of the mesh origin leaves 5.
  auto negative = evaluate_planes(frame, layers, 1, {1, 0, 0}, -1.0, 0.05);
  ASSERT_TRUE(negative.has_value());
  EXPECT_NEAR((*negative)[0].point.y, -0.05, 1e-12);
  EXPECT_EQ((*negative)[0].point.x, 5.0);
  EXPECT_EQ((*negative)[0].normal, (Vector3{0, -1, 0}));

  // An axis the placement maps to nothing gives no planes.
  Matrix4 flat = Matrix4::identity();
  // This empties the third column of the identity, so axis 2 becomes a zero vector that has no
  // direction to use as a normal.
  flat(2, 2) = 0.0;
  EXPECT_FALSE(evaluate_planes({flat, 1.0, {}}, layers, 2, {0, 0, 0}, 1.0, 0.0).has_value());
}

// The two skips need different set-ups: a lone layer has no interface at all, whereas two layers
// have one that a collapsed placement cannot place. No axis is set on the request, so flattening x
// relies on the default axis being 0.
TEST(LayerPlanes, ExecuteSkipsWithoutPlanes) {
  program::ReadyLayerPlanes ready;
  ready.request.layers.layers = {{0.1, 1}};
  auto one = execute_planes(ready);
  ASSERT_TRUE(std::holds_alternative<LayerSkip>(one));
  EXPECT_EQ(std::get<LayerSkip>(one), LayerSkip::NoInterfacePlanes);
  Matrix4 flat = Matrix4::identity();
  flat(0, 0) = 0.0;
  ready.frame.placement = flat;
  ready.request.layers.layers = {{0.1, 1}, {0.1, 2}};
  auto vanished = execute_planes(ready);
  ASSERT_TRUE(std::holds_alternative<LayerSkip>(vanished));
  EXPECT_EQ(std::get<LayerSkip>(vanished), LayerSkip::PlacementUnresolved);
}

// Only the first operand of a boolean is followed: #35 is refused for its rotated #21 although its
// second operand #20 is unrotated. #99 is not defined, so the answer for #30 cannot depend on the
// shell. #36 uses the same unrotated placement as #20 and is still refused, so the kind of item
// decides as well.
TEST(IdentityPosition, SweptSolidsWithoutRotationAndPositionlessItems) {
  testing::StepFixture f({
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCCARTESIANPOINT((5.,6.,7.));",
      "#3=IFCDIRECTION((0.,0.,1.));",
      "#4=IFCDIRECTION((1.,0.,0.));",
      "#5=IFCDIRECTION((0.,1.,0.));",
      "#10=IFCAXIS2PLACEMENT3D(#2,#3,#4);",
      "#11=IFCAXIS2PLACEMENT3D(#1,#3,#5);",
      "#12=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);",
      "#20=IFCEXTRUDEDAREASOLID(#12,#10,#3,1.);",
      "#21=IFCEXTRUDEDAREASOLID(#12,#11,#3,1.);",
      "#22=IFCEXTRUDEDAREASOLID(#12,$,#3,1.);",
      "#30=IFCFACETEDBREP(#99);",
      "#31=IFCBOOLEANRESULT(.DIFFERENCE.,#32,#20);",
      "#32=IFCBOOLEANRESULT(.DIFFERENCE.,#30,#20);",
      "#33=IFCBOOLEANRESULT(.DIFFERENCE.,#34,#20);",
      "#34=IFCBOOLEANRESULT(.DIFFERENCE.,#33,#20);",
      "#35=IFCBOOLEANRESULT(.DIFFERENCE.,#21,#20);",
      "#36=IFCSPHERE(#10,1.);",
  });
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {20, true},   // translated, not rotated
      {21, false},  // rotated about its own axis
      {22, true},   // no position
      {30, true},   // no position of its own
      {31, true},   // chain ending in a faceted B-rep
      {33, false},  // cyclic chain
      {35, false},  // chain ending in a rotated extrusion
      {36, false},  // another kind
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(item_has_identity_position(f.entity(id), f.decoder()), expected) << "#" << id;
  }
}

// The wall #60 also has an axis representation holding #21, which must not count as a second item.
// #61 fails because its body has two items, and #62 because it has no representation.
TEST(IdentityPosition, OnlyASingleBodyItemCounts) {
  testing::StepFixture f({
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#3=IFCDIRECTION((0.,0.,1.));",
      "#12=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);",
      "#20=IFCEXTRUDEDAREASOLID(#12,$,#3,1.);",
      "#21=IFCEXTRUDEDAREASOLID(#12,$,#3,2.);",
      "#40=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#20));",
      "#41=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#20,#21));",
      "#42=IFCSHAPEREPRESENTATION($,'Axis','Curve2D',(#21));",
      "#50=IFCPRODUCTDEFINITIONSHAPE($,$,(#42,#40));",
      "#51=IFCPRODUCTDEFINITIONSHAPE($,$,(#41));",
      "#60=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#50,$,$);",
      "#61=IFCWALL('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#51,$,$);",
      "#62=IFCWALL('2uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,$,$,$);",
  });
  EXPECT_TRUE(element_is_single_unrotated_item(f.entity(60), f.decoder()));
  EXPECT_FALSE(element_is_single_unrotated_item(f.entity(61), f.decoder()));
  EXPECT_FALSE(element_is_single_unrotated_item(f.entity(62), f.decoder()));
}

}  // namespace
}  // namespace korvo::geometry::router::layers
