#include <gtest/gtest.h>

#include "korvo/core/report_sink.hpp"
#include "processor/scan.hpp"
#include "step_fixture.hpp"

namespace korvo::processing::scan {
namespace {

using core::IfcType;
using testing::step_file;

ScanOutput scan(const std::string& text, ProcessingRequest request = {}, IndexBuilder* builder = nullptr) {
  core::EntityDecoder decoder(text);
  return scan_entities(text, request, decoder, builder, builder != nullptr);
}

std::vector<std::uint32_t> job_ids(const ScanOutput& out) {
  std::vector<std::uint32_t> ids;
  for (const EntityJob& j : out.jobs) ids.push_back(j.express_id);
  return ids;
}

TEST(EntityScan, JobsSpansAndFirsts) {
  const std::string text = step_file({
      "#1=IFCPROJECT('p',$,$,$,$,$,$,$,$);",
      "#2=ifcsite('s',$,$,$,$,$,#50,$,$,$,$,$,$,$);",
      "#3=IfcSite('t',$,$,$,$,$,#50,$,$,$,$,$,$,$);",
      "#4=IFCBUILDINGSTOREY('l',$,$,$,$,$,$,$,.ELEMENT.,0.);",
      "#5=IFCBUILDINGSTOREY('l',$,$,$,$,$,#51,$,.ELEMENT.,0.);",
      "#6=IFCWALL('w',$,$,$,$,$,#52,$,$);",
      "#7=IFCSTYLEDITEM(#60,(#61),$);",
      "#8=IFCRELVOIDSELEMENT('v',$,$,$,#6,#9);",
      "#9=IFCOPENINGELEMENT('o',$,$,$,$,$,#53,$,$);",
      "#10=IFCPROPERTYSINGLEVALUE('A',$,$,$);",
      "#11=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#6),#12);",
      "#13=IFCMAPCONVERSION(#14,#15,0.,0.,0.,$,$,$);",
      "#16=IFCBUILDING('b',$,$,$,$,$,$,$,$,$,$,$);",
  });
  ProcessingRequest request;
  request.space_properties = true;
  const ScanOutput out = scan(text, request);
  EXPECT_EQ(out.records, 13U);
  // Sites are containers with geometry; a storey only with a representation.
  EXPECT_EQ(job_ids(out), (std::vector<std::uint32_t>{2, 3, 5, 6, 9, 16}));
  EXPECT_EQ(out.jobs[0].ifc_type, IfcType::IfcSite);
  EXPECT_EQ(out.jobs[0].color, style::default_color_for_type(IfcType::IfcSite));
  EXPECT_FALSE(out.jobs[0].global_id);
  ASSERT_TRUE(out.first_site);
  EXPECT_EQ(text.substr(out.first_site->start, 8), "#2=ifcsi");
  EXPECT_EQ(out.first_project, 1U);
  ASSERT_TRUE(out.first_building);
  EXPECT_EQ(out.prepass.styled_items.size(), 1U);
  EXPECT_EQ(out.prepass.rel_voids_element.size(), 1U);
  EXPECT_EQ(out.property_definitions.size(), 1U);
  ASSERT_EQ(out.georef_candidates.size(), 4U);  // the project, two sites, the map conversion
  EXPECT_EQ(out.georef_candidates[3].type, IfcType::IfcMapConversion);
}

TEST(EntityScan, TypeGeometryPlans) {
  const std::string text = step_file({
      "#1=IFCWALLTYPE('a',$,$,$,$,$,(#10,#11),$,$,.NOTDEFINED.);",
      "#2=IFCWALLTYPE('b',$,$,$,$,$,(#12),$,$,.NOTDEFINED.);",
      "#3=IFCRELDEFINESBYTYPE('r',$,$,$,(#20),#2);",
      "#4=IFCWALLTYPE('c',$,$,$,$,$,(#13,#14),$,$,.NOTDEFINED.);",
      "#5=IFCMAPPEDITEM(#13,#30);",
      "#6=IFCWALLTYPE('d',$,$,$,$,$,(#15,#16),$,$,@);",
      "#7=IFCWALLTYPE('e',$,$,$,$,$,$,$,$,.NOTDEFINED.);",
      "#20=IFCWALL('w',$,$,$,$,$,$,$,$);",
  });
  std::vector<std::string> lines;
  const ScanOutput out = scan(text);
  // Type a: both maps; type b: typed by an element; type c: #13 is used by a mapped item.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> type_jobs;
  for (const EntityJob& j : out.jobs) {
    if (j.type_map) type_jobs.emplace_back(j.express_id, *j.type_map);
  }
  EXPECT_EQ(type_jobs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 10}, {1, 11}, {4, 14}}));
  EXPECT_EQ(out.jobs.front().express_id, 20U);  // product jobs come first
  EXPECT_EQ(out.jobs.back().ifc_type, IfcType::IfcWallType);
  EXPECT_EQ(out.omitted_type_records, (std::vector<std::uint32_t>{6}));  // once, however many maps
}

TEST(EntityScan, MappedSourceCountsWithInstancing) {
  const std::string text = step_file({
      "#9=IFCMAPPEDITEM(#1,#30);",
      "#5=IFCMAPPEDITEM(#1,#30);",
      "#7=IFCMAPPEDITEM(#2,#30);",
  });
  ProcessingRequest request;
  request.instancing = true;
  const ScanOutput out = scan(text, request);
  EXPECT_EQ(out.mapped_source_counts.at(1), (std::pair<std::uint32_t, std::uint32_t>{2, 5}));
  EXPECT_EQ(out.mapped_source_counts.at(2), (std::pair<std::uint32_t, std::uint32_t>{1, 7}));
  EXPECT_TRUE(scan(text).mapped_source_counts.empty());
}

TEST(EntityScan, PresentationLayers) {
  const std::string text = step_file({
      "#1=IFCPRESENTATIONLAYERASSIGNMENT('A',$,(#10,#11),$);",
      "#2=IFCPRESENTATIONLAYERASSIGNMENT('B',$,(#11,#12),$);",
      "#3=IFCPRESENTATIONLAYERASSIGNMENT($,$,(#13),$);",
  });
  ProcessingRequest request;
  request.presentation_layers = true;
  const ScanOutput out = scan(text, request);
  const color_layer::LayerNames expected{{10, "A"}, {11, "A"}, {12, "B"}};
  EXPECT_EQ(out.layer_names, expected);
  EXPECT_TRUE(scan(text).layer_names.empty());
}

// The index of a repeated id, through each builder form.
TEST(IndexBuilder, LaterRecordWinsInEveryForm) {
  const std::string text = step_file({
      "#1=IFCWALL('a',$,$,$,$,$,$,$,$);",
      "#2=IFCWALL('b',$,$,$,$,$,$,$,$);",
      "#1=IFCSLAB('c',$,$,$,$,$,$,$,$);",
      "#3=IFCWALL('d',$,$,$,$,$,$,$,$);",
  });
  const std::string later = "#1=IFCSLAB('c',$,$,$,$,$,$,$,$);";
  struct Case {
    const char* name;
    IndexBuilder builder;
    std::size_t variant;
  };
  Case cases[] = {
      {"hash", IndexBuilder::hash(4), 0},
      {"compact", IndexBuilder::compact(100), 1},
      {"compact past its budget", IndexBuilder::compact(2), 0},
  };
  for (auto& c : cases) {
    (void)scan(text, {}, &c.builder);
    EXPECT_EQ(c.builder.is_compact(), std::string_view(c.name) == "compact") << c.name;
    const ProcessingIndex index = std::move(c.builder).finish();
    EXPECT_EQ(index.variant().index(), c.variant) << c.name;
    core::EntityDecoder decoder = index.decoder(text);
    const auto wall = decoder.decode_by_id(1);
    ASSERT_TRUE(wall) << c.name;
    EXPECT_EQ(wall->ifc_type, IfcType::IfcSlab) << c.name;
    EXPECT_TRUE(decoder.decode_by_id(3)) << c.name;
  }
}

TEST(IndexBuilder, CompactFromThirtyTwoMebibytes) {
  EXPECT_TRUE(IndexBuilder::for_length(std::uint64_t{32} << 20).is_compact());
  EXPECT_FALSE(IndexBuilder::for_length((std::uint64_t{32} << 20) - 1).is_compact());
  EXPECT_FALSE(IndexBuilder::for_length(std::uint64_t{4} << 30).is_compact());
}

TEST(IndexBuilder, DenseIdsGiveTheDenseForm) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 64; ++i) lines.push_back("#" + std::to_string(i) + "=IFCWALL('a',$,$,$,$,$,$,$,$);");
  const std::string text = step_file(lines);
  IndexBuilder builder = IndexBuilder::compact(1000);
  (void)scan(text, {}, &builder);
  const ProcessingIndex index = std::move(builder).finish();
  EXPECT_EQ(index.variant().index(), 2U);
  EXPECT_TRUE(index.decoder(text).decode_by_id(64));
}

TEST(IndexBuilder, SparseIdsGiveTheColumnarForm) {
  const std::string text = step_file({"#1=IFCWALL('a',$,$,$,$,$,$,$,$);", "#900000=IFCWALL('b',$,$,$,$,$,$,$,$);"});
  IndexBuilder builder = IndexBuilder::compact(100);
  (void)scan(text, {}, &builder);
  const ProcessingIndex index = std::move(builder).finish();
  EXPECT_EQ(index.variant().index(), 1U);
  EXPECT_TRUE(index.decoder(text).decode_by_id(900000));
}

}  // namespace
}  // namespace korvo::processing::scan
