/*
 * Checks the spatial tree, the record count and the pruned edges that a QuickCollector ends with
 * after small hand-written STEP files. Records go from an EntityScanner into observe one by one,
 * element keywords may then be added through note_element, and finish turns the collector into the
 * bootstrap that the tests inspect. The tests pin how the root is chosen, which relation places a
 * child, how an unusable edge is reported, and what stands in for a missing name or elevation.
 * They share no state, as collect makes a fresh collector on each call.
 */
#include <gtest/gtest.h>

#include "korvo/core/entity_scanner.hpp"
#include "processor/quick_metadata.hpp"
#include "step_fixture.hpp"

namespace korvo::processing::quick {
namespace {

using Pruned = QuickMetadataPrunedEdge;

// Runs the collector over every record of a small file, as the scan does.
QuickMetadataBootstrap collect(const std::vector<std::string>& lines, double scale = 1.0,
                               const std::vector<std::pair<std::uint32_t, std::string>>& elements = {}) {
  const std::string text = testing::step_file(lines);
  QuickCollector collector;
  core::EntityScanner scanner(text);
  std::uint64_t count = 0;
  while (const auto r = scanner.next_entity()) {
    ++count;
    collector.observe(text, r->id, r->keyword, r->start, r->end);
  }
  // Contained ids have been observed by now but their keywords arrive only here, so element names
  // cannot be settled before finish.
  for (const auto& [id, keyword] : elements) collector.note_element(id, keyword);
  // The count comes from the loop above, so entity_count covers each scanned record, spatial or
  // not. Calling finish on an rvalue uses the collector up.
  return std::move(collector).finish("IFC4", count, scale);
}

TEST(QuickSpatialTypes, NineteenNames) {
  const auto& names = quick_spatial_type_names();
  // The size alone would let a swapped or shifted list pass, so the first, tenth and last names
  // are pinned as well.
  ASSERT_EQ(names.size(), 19U);
  EXPECT_EQ(names.front(), "IFCBRIDGE");
  EXPECT_EQ(names[9], "IFCPROJECT");
  EXPECT_EQ(names.back(), "IFCSPATIALZONE");
}

TEST(QuickMetadata, TreeWithElementsAndNames) {
  const auto b = collect(
      {
          "#1=IFCPROJECT('p',$,'  Project  ',$,$,$,$,$,$);",
          "#2=IfcSite('s',$,$,$,$,$,$,$,.ELEMENT.,$,$,$,$,$);",
          "#3=IFCBUILDING('b',$,'B',$,$,$,$,$,.ELEMENT.,$,$,$);",
          "#4=IFCBUILDINGSTOREY('l',$,'L1',$,$,$,$,$,.ELEMENT.,3000.);",
          "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#2));",
          "#11=IFCRELAGGREGATES('a',$,$,$,#2,(#3));",
          "#12=IFCRELAGGREGATES('a',$,$,$,#3,(#4));",
          "#13=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#20,#21),#4);",
          "#14=IFCRELREFERENCEDINSPATIALSTRUCTURE('r',$,$,$,(#20,#3),#4);",
          "#20=IFCWALL('w',$,$,$,$,$,$,$,$);",
      },
      0.001, {{20, "IFCWALL"}});
  ASSERT_TRUE(b.spatial_tree);
  EXPECT_EQ(b.schema, "IFC4");
  EXPECT_EQ(b.entity_count, 10U);
  const auto& project = *b.spatial_tree;
  // The blanks around the name in the record are trimmed away.
  EXPECT_EQ(project.summary.name, "Project");
  EXPECT_EQ(project.summary.kind, "spatial");
  ASSERT_EQ(project.children.size(), 1U);
  const auto& site = project.children[0];
  EXPECT_EQ(site.summary.type_name, "IfcSite");  // as written
  // #2 has $ as its name, so the keyword as written and the id stand in for it.
  EXPECT_EQ(site.summary.name, "IfcSite #2");
  const auto& storey = site.children[0].children[0];
  // The scale passed to collect applies here: 3000. * 0.001 = 3.0.
  EXPECT_EQ(storey.summary.elevation, 3.0);  // a direct value is not held to the bound
  ASSERT_EQ(storey.elements.size(), 3U);     // contained twice and referenced once, the building skipped
  // #20 was given to collect with its keyword, while #21 has neither a record nor a noted keyword
  // and falls back to IfcProduct.
  EXPECT_EQ(storey.elements[0].name, "IFCWALL #20");
  EXPECT_EQ(storey.elements[1].type_name, "IfcProduct");
  EXPECT_EQ(storey.elements[1].name, "IfcProduct #21");
  EXPECT_EQ(storey.summary.element_total, 3U);
  EXPECT_TRUE(storey.summary.has_children);
  // Leaving building #3 out of the referenced elements is not reported as a pruned edge.
  EXPECT_TRUE(b.pruned_edges.empty());
}

// Both storeys have $ in the elevation's own place, so the reals after it are tried. For #1, 2500.
// is passed over as too large and 4.5 is taken; #2 offers only 5000., so its elevation stays
// empty.
TEST(QuickMetadata, StoreyElevationFallsBackToSmallReals) {
  const auto b = collect({
      "#1=IFCBUILDINGSTOREY('l',$,'L1',$,$,$,$,$,.ELEMENT.,$,$,2500.,4.5);",
      "#2=IFCBUILDINGSTOREY('l',$,'L2',$,$,$,$,$,.ELEMENT.,$,$,5000.);",
      "#3=IFCRELAGGREGATES('a',$,$,$,#1,(#2));",
  });
  ASSERT_TRUE(b.spatial_tree);
  EXPECT_EQ(b.spatial_tree->summary.elevation, 4.5);
  EXPECT_FALSE(b.spatial_tree->children[0].summary.elevation);
}

TEST(QuickMetadata, NoSpatialRecordNoTree) {
  const auto b = collect({"#1=IFCWALL('w',$,$,$,$,$,$,$,$);"});
  EXPECT_FALSE(b.spatial_tree);
  EXPECT_EQ(b.entity_count, 1U);
}

TEST(QuickMetadata, PrunedEdges) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Parent id, child id and reason, in that order: {3, 4, kOtherParent} says that #3 listed #4
    // when #2 already had it.
    std::vector<Pruned> pruned;
  };
  const Case cases[] = {
      {"second parent",
       {"#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);", "#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);",
        "#3=IFCSITE('s',$,'T',$,$,$,$,$,$,$,$,$,$,$);", "#4=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);",
        "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#2,#3));", "#11=IFCRELAGGREGATES('a',$,$,$,#2,(#4));",
        "#12=IFCRELAGGREGATES('a',$,$,$,#3,(#4));"},
       {{3, 4, Pruned::kOtherParent}}},
      {"listed twice",
       {"#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);", "#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);",
        "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#2,#2));"},
       {{1, 2, Pruned::kRepeated}}},
      {"cycle back to the root",
       {"#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);", "#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);",
        "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#2));", "#11=IFCRELAGGREGATES('a',$,$,$,#2,(#1));"},
       {{2, 1, Pruned::kCycle}}},
      {"aggregation beats containment silently",
       {"#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);", "#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);",
        "#3=IFCSPACE('x',$,'X',$,$,$,$,$,$,$,$);", "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#2));",
        "#11=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#3),#1);", "#12=IFCRELAGGREGATES('a',$,$,$,#2,(#3));"},
       {}},
  };
  for (const auto& c : cases) {
    const auto b = collect(c.lines);
    ASSERT_TRUE(b.spatial_tree) << c.name;
    EXPECT_EQ(b.pruned_edges, c.pruned) << c.name;
  }
  // The space lands under its aggregation parent only.
  const auto b = collect(cases[3].lines);
  // Index 3 relies on the order of the table above, so a new case must not be put before that one.
  ASSERT_EQ(b.spatial_tree->children.size(), 1U);
  ASSERT_EQ(b.spatial_tree->children[0].children.size(), 1U);
  EXPECT_EQ(b.spatial_tree->children[0].children[0].summary.express_id, 3U);
}

TEST(QuickMetadata, ContainmentPlacesWhatAggregationCannotReach) {
  // #3 is aggregated under #5, which the root does not reach, and contained in the reached site.
  const auto b = collect({
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);",
      "#2=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);",
      "#3=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);",
      "#5=IFCSITE('s',$,'Other',$,$,$,$,$,$,$,$,$,$,$);",
      "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#2));",
      "#11=IFCRELAGGREGATES('a',$,$,$,#5,(#3));",
      "#12=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#3),#2);",
  });
  ASSERT_TRUE(b.spatial_tree);
  // Aggregation offers #3 only the parent #5, which hangs under nothing the root reaches. The
  // containment in #2 therefore decides, where it would lose against a reachable aggregation
  // parent.
  ASSERT_EQ(b.spatial_tree->children[0].children.size(), 1U);
  EXPECT_EQ(b.spatial_tree->children[0].children[0].summary.express_id, 3U);
}

TEST(QuickMetadata, DepthLimit) {
  std::vector<std::string> lines{"#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);"};
  // Builds one chain, #1 over #2 and so on to #62. The relations take the ids 1002 to 1062, which
  // keeps them clear of the spaces.
  for (std::uint32_t i = 2; i <= 62; ++i) {
    lines.push_back("#" + std::to_string(i) + "=IFCSPACE('x',$,$,$,$,$,$,$,$,$,$);");
    lines.push_back("#" + std::to_string(1000 + i) + "=IFCRELAGGREGATES('a',$,$,$,#" + std::to_string(i - 1) + ",(#" +
                    std::to_string(i) + "));");
  }
  const auto b = collect(lines);
  ASSERT_TRUE(b.spatial_tree);
  // With the root at depth 0, #61 sits at depth 60 and is kept. #62 would be at depth 61, so the
  // edge to it is cut and reported once.
  EXPECT_EQ(b.pruned_edges, (std::vector<Pruned>{{61, 62, Pruned::kDepthLimit}}));
  // The pointer walks nodes owned by b, so b has to outlive the loop.
  const QuickMetadataSpatialNode* node = &*b.spatial_tree;
  int depth = 0;
  while (!node->children.empty()) {
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 60);
}

TEST(QuickMetadata, RootWithoutProject) {
  const auto b = collect({
      "#7=IFCSITE('s',$,'S',$,$,$,$,$,$,$,$,$,$,$);",
      "#3=IFCBUILDING('b',$,'B',$,$,$,$,$,$,$,$,$);",
      "#9=IFCRELAGGREGATES('a',$,$,$,#7,(#3));",
  });
  ASSERT_TRUE(b.spatial_tree);
  EXPECT_EQ(b.spatial_tree->summary.express_id, 7U);  // #3 has a parent
}

// The smaller id wins, not the first in the file, and the lower-case keyword counts as a project
// too. The other project is not hung under the root.
TEST(QuickMetadata, TwoProjectsTheSmallerIsTheRoot) {
  const auto b = collect({"#9=IFCPROJECT('p',$,'A',$,$,$,$,$,$);", "#4=ifcproject('p',$,'B',$,$,$,$,$,$);"});
  ASSERT_TRUE(b.spatial_tree);
  EXPECT_EQ(b.spatial_tree->summary.express_id, 4U);
  EXPECT_TRUE(b.spatial_tree->children.empty());
}

}  // namespace
}  // namespace korvo::processing::quick
