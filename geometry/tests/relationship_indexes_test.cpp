/*
 * Checks the two indexes built from relationship entities: which openings cut each element, and
 * which material layers each element is made of. The tests write a small STEP text, turn the ids
 * of its relationships into byte spans and hand these to the index together with the fixture's
 * decoder. Openings are passed down through aggregates, so shared and cyclic part trees matter
 * there. For layers, the order of the spans matters, because an element can be associated with
 * more than one material.
 */
#include <gtest/gtest.h>

#include "korvo/geometry/relationship_indexes.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry {
namespace {

using testing::StepFixture;

// The spans keep the order of the ids given, and the id sits between the start and the end in each
// one.
std::vector<RelationSpan> spans(const StepFixture& f, std::initializer_list<std::uint32_t> ids) {
  std::vector<RelationSpan> out;
  for (auto id : ids) {
    const auto [start, end] = f.span_of(id);
    out.push_back({start, id, end});
  }
  return out;
}

// The openings 50 and 51 of #1 pass to its parts 2 and 3, and through 3 to 4. Since 3 also lists 1
// as a part, the walk comes back to the host. #14 names no host and adds no entry, which leaves
// the five keys 1, 2, 3, 4 and 7.
TEST(VoidIndex, OpeningsReachEveryAggregatedPartOnce) {
  StepFixture f({
      "#10=IFCRELVOIDSELEMENT('a',$,$,$,#1,#50);",
      "#11=IFCRELVOIDSELEMENT('b',$,$,$,#1,#51);",
      "#12=IFCRELVOIDSELEMENT('c',$,$,$,#7,#52);",
      "#13=IFCRELVOIDSELEMENT('d',$,$,$,#7,#52);",
      "#14=IFCRELVOIDSELEMENT('e',$,$,$,$,#53);",
      "#20=IFCRELAGGREGATES('f',$,$,$,#1,(#2,#3));",
      "#21=IFCRELAGGREGATES('g',$,$,$,#3,(#4,#1));",
  });
  const auto voids = void_rels::resolve_void_index(spans(f, {10, 11, 12, 13, 14}), spans(f, {20, 21}), f.decoder());
  const std::vector<std::uint32_t> both{50, 51};
  EXPECT_EQ(voids.at(1), both);  // the host never receives its own twice
  EXPECT_EQ(voids.at(2), both);
  EXPECT_EQ(voids.at(3), both);
  EXPECT_EQ(voids.at(4), both);
  EXPECT_EQ(voids.at(7), (std::vector<std::uint32_t>{52, 52}));  // voided twice by the same opening
  EXPECT_EQ(voids.size(), 5U);
}

TEST(VoidIndex, CycleGivesThePartTheOpeningOnce) {
  StepFixture f({
      "#10=IFCRELVOIDSELEMENT('a',$,$,$,#1,#50);",
      "#20=IFCRELAGGREGATES('f',$,$,$,#1,(#2));",
      "#21=IFCRELAGGREGATES('g',$,$,$,#2,(#1));",
  });
  const auto voids = void_rels::resolve_void_index(spans(f, {10}), spans(f, {20, 21}), f.decoder());
  EXPECT_EQ(voids.at(1), (std::vector<std::uint32_t>{50}));
  EXPECT_EQ(voids.at(2), (std::vector<std::uint32_t>{50}));
}

TEST(VoidIndex, NoVoidsMeansAggregatesAreNotRead) {
  StepFixture f({"#20=IFCRELAGGREGATES('f',$,$,$,#1,(#2));"});
  EXPECT_TRUE(void_rels::resolve_void_index({}, spans(f, {20}), f.decoder()).empty());
  // The decoder caches what it decodes, so an uncached #20 shows that the aggregate was never
  // decoded.
  EXPECT_FALSE(f.decoder().is_cached(20));
}

// Element 1 takes its buildup from #40: the lower-case axis2 is accepted and becomes axis 1, and
// NEGATIVE becomes -1. Of its three layers, #71 is dropped for its zero thickness, and #72 stays
// with material 0 because it names none.
TEST(MaterialLayerIndex, Buildups) {
  StepFixture f({
      "#30=IFCRELASSOCIATESMATERIAL('a',$,$,$,(#1,#2),#40);",
      "#31=IFCRELASSOCIATESMATERIAL('b',$,$,$,(#3),#41);",
      "#32=IFCRELASSOCIATESMATERIAL('c',$,$,$,(#4),#42);",
      "#33=IFCRELASSOCIATESMATERIAL('d',$,$,$,(#5),#60);",
      "#34=IFCRELASSOCIATESMATERIAL('e',$,$,$,(#5,#1),#43);",
      "#35=IFCRELASSOCIATESMATERIAL('f',$,$,$,(#6),#44);",
      "#40=IFCMATERIALLAYERSETUSAGE(#50,.axis2.,.NEGATIVE.,-0.1,$);",
      "#41=IFCMATERIALLAYERSETUSAGE(#51,.AXIS2.,.POSITIVE.,$,$);",
      "#42=IFCMATERIALLAYERSETUSAGE(#50,.AXIS4.,.POSITIVE.,0.,$);",
      "#43=IFCMATERIALLAYERSETUSAGE(#52,.AXIS3.,.POSITIVE.,0.,$);",
      "#44=IFCMATERIALLAYERSETUSAGE(#53,.AXIS1.,.POSITIVE.,0.,$);",
      "#50=IFCMATERIALLAYERSET((#70,#71,#72),'set',$);",
      "#51=IFCMATERIALLAYERSET((#70),'one',$);",
      "#52=IFCMATERIALLAYERSET((#70,#72),'two',$);",
      "#53=IFCMATERIALLAYERSET((#70,#60),'bad',$);",
      "#60=IFCMATERIAL('m',$,$);",
      "#70=IFCMATERIALLAYER(#60,0.2,$,$,$,$,$);",
      "#71=IFCMATERIALLAYER(#60,0.,$,$,$,$,$);",
      "#72=IFCMATERIALLAYER($,0.1,$,$,$,$,$);",
  });
  const auto index = material_layer_index::MaterialLayerIndex::from_spans(spans(f, {30, 31, 32, 33, 34, 35}),
                                                                          f.decoder());
  const auto* b = index.buildup(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->axis, 1);
  EXPECT_EQ(b->sense, -1.0);
  EXPECT_EQ(b->offset, -0.1);
  EXPECT_EQ(b->layers, (std::vector<std::pair<double, std::uint32_t>>{{0.2, 60}, {0.1, 0}}));
  EXPECT_TRUE(index.is_sliceable(2));
  EXPECT_FALSE(index.is_sliceable(3));  // a single positive layer
  EXPECT_FALSE(index.is_sliceable(4));  // unknown direction
  // #33 gives element 5 a plain material, which does not block the later usage #43. The same #43
  // also names element 1, which already has a buildup.
  ASSERT_TRUE(index.is_sliceable(5));   // a plain material first, then a valid usage
  EXPECT_EQ(index.buildup(5)->axis, 2);
  EXPECT_EQ(index.buildup(5)->offset, 0.0);
  EXPECT_EQ(index.buildup(1)->axis, 1);  // the first buildup keeps its place
  EXPECT_FALSE(index.is_sliceable(6));   // a layer that is not an IfcMaterialLayer
  // Element 6 has an entry although it cannot be sliced, so being present in the entries does not
  // mean that there is a usable buildup.
  EXPECT_TRUE(index.entries().contains(6));
  EXPECT_FALSE(index.is_sliceable(99));
}

}  // namespace
}  // namespace korvo::geometry
