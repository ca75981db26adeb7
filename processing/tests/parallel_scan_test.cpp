/*
 * Compares the entity index built in parallel shards with a plain serial scan, then checks how
 * records are classified on the way. generated() supplies a large text whose tricky places sit
 * near the shard borders, and serial_index() and sorted() bring both indexes into one comparable
 * form. The remaining tests go from a keyword to its ScanClass, from a record to its class byte,
 * and finally to the list of bytes that a shard scan returns.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "step_fixture.hpp"

namespace korvo::processing::parallel_scan {
namespace {

// The serial scan's index, as a sorted list of (id, start, end).
std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> serial_index(std::string_view text) {
  // insert_or_assign overwrites, so a repeated id ends up with the span of its last record. The
  // sharded build has to agree on this even when the copies lie in different shards.
  core::HashEntityIndex map;
  core::EntityScanner scanner(text);
  while (const auto r = scanner.next_entity()) map.insert_or_assign(r->id, {r->start, r->end});
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> out;
  map.for_each([&](std::uint32_t id, const core::ByteSpan& s) { out.emplace_back(id, s.start, s.end); });
  // The order in which the index visits its entries must not matter to the comparison, so the list
  // is sorted.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> sorted(const core::HashEntityIndex& map) {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> out;
  map.for_each([&](std::uint32_t id, const core::ByteSpan& s) { out.emplace_back(id, s.start, s.end); });
  std::sort(out.begin(), out.end());
  return out;
}

// A file of about `bytes` bytes whose eight shard borders fall inside quoted texts that look like
// records, and whose ids repeat now and then.
std::string generated(std::size_t bytes) {
  std::string text = testing::step_file({});
  // Cuts off the end of an empty file so that records can be appended; the same ending is put back
  // after the loop. The search includes END-ISO because the header section of a STEP file closes
  // with ENDSEC as well.
  text.resize(text.find("ENDSEC;\nEND-ISO"));
  const std::size_t header = text.size();
  std::uint32_t id = 1;
  while (text.size() < header + bytes) {
    // The next multiple of an eighth of the size. For 16 MiB the borders are 2 MiB apart, so a
    // text of 3 MiB has its next one at 4 MiB.
    const std::size_t next_border = (text.size() / (bytes / 8) + 1) * (bytes / 8);
    if (next_border - text.size() < 200) {
      // A long string that covers the border, holding a fake record: its quotes are doubled, so
      // the whole of it stays inside the one string.
      std::string filler(300, 'x');
      filler.replace(150, 40, "'');\n#999999=IFCWALL(''fake'',$,$);\n#1=X(''");
      // More than 300 bytes are added with fewer than 200 left to the border, so the text passes
      // it and the next round aims at the following one.
      text += "#" + std::to_string(id++) + "=IFCLABEL('" + filler + "');\n";
      continue;
    }
    // At 1000 the record is written as #500 again. Its coordinate still comes from id, so the two
    // copies differ in content as well as in position.
    const std::uint32_t this_id = id % 1000 == 0 ? id - 500 : id;  // a repeated id
    text += "#" + std::to_string(this_id) + "=IFCCARTESIANPOINT((" + std::to_string(id) + ".,0.,1.5));\n";
    ++id;
  }
  text += "ENDSEC;\nEND-ISO-10303-21;\n";
  return text;
}

TEST(ParallelScan, ShardedIndexEqualsTheSerialOne) {
  const std::string text = generated(16u << 20);
  const auto expected = serial_index(text);
  // The look-alikes are text, never records: no id 999999, and #1 is the first point, not "X".
  ASSERT_GT(expected.size(), 1000U);
  for (const auto& [id, start, end] : expected) {
    ASSERT_NE(id, 999999U);
    if (id == 1) {
      EXPECT_TRUE(text.substr(start, end - start).starts_with("#1=IFCCARTESIANPOINT(")) << text.substr(start, 40);
    }
  }
  // The index must not depend on the number of threads. Running the build inside the arena limits
  // its parallel work to that many.
  for (const int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    core::HashEntityIndex index;
    arena.execute([&] { index = native::build(text); });
    EXPECT_EQ(sorted(index), expected) << threads;
  }
}

TEST(ParallelScan, SmallFilesAndDiagnostics) {
  // The second id does not fit into 32 bits, so its record is left out and reported. The third
  // repeats #1 and replaces the wall without a report, which leaves one entry and one line.
  const std::string text = testing::step_file({
      "#1=IFCWALL('a',$,$,$,$,$,$,$,$);",
      "#99999999999=IFCWALL('b',$,$,$,$,$,$,$,$);",
      "#1=IFCSLAB('c',$,$,$,$,$,$,$,$);",
  });
  std::vector<std::string> lines;
  core::report_sink::set_receiver([&](std::string_view line) { lines.emplace_back(line); });
  const core::HashEntityIndex index = native::build(text);
  // The receiver writes into the local lines and must not outlive them.
  core::report_sink::set_receiver({});
  ASSERT_EQ(index.size(), 1U);
  const auto span = *index.find(1);
  EXPECT_EQ(text.substr(span.start, span.end - span.start), "#1=IFCSLAB('c',$,$,$,$,$,$,$,$);");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("express id above"), std::string::npos);
}

TEST(ScanClasses, Keywords) {
  // Case does not matter. Longer keywords are not simply matched by their beginning:
  // IFCBUILDINGSTOREY is not a Building. The property keywords differ: IFCPROPERTYSET has a class
  // of its own, while IFCPROPERTYSETTEMPLATE and IFCPROPERTYSINGLEVALUE fall under Property.
  const std::pair<const char*, ScanClass> cases[] = {
      {"IFCSTYLEDITEM", ScanClass::StyledItem},
      {"ifcindexedcolourmap", ScanClass::IndexedColourMap},
      {"IFCMATERIALDEFINITIONREPRESENTATION", ScanClass::MaterialDefinitionRepresentation},
      {"IFCRELASSOCIATESMATERIAL", ScanClass::RelAssociatesMaterial},
      {"IFCRELVOIDSELEMENT", ScanClass::RelVoidsElement},
      {"IFCRELFILLSELEMENT", ScanClass::RelFillsElement},
      {"IfcRelAggregates", ScanClass::RelAggregates},
      {"IFCRELDEFINESBYTYPE", ScanClass::RelDefinesByType},
      {"IFCMAPPEDITEM", ScanClass::MappedItem},
      {"IFCPROJECT", ScanClass::Project},
      {"IFCSITE", ScanClass::Site},
      {"IFCBUILDING", ScanClass::Building},
      {"IFCMATERIALLAYERSET", ScanClass::MaterialLayerSet},
      {"IFCMATERIALLAYERSETUSAGE", ScanClass::MaterialLayerSet},
      {"IFCPRESENTATIONLAYERASSIGNMENT", ScanClass::PresentationLayerAssignment},
      {"IFCPROPERTYSET", ScanClass::PropertySet},
      {"IFCRELDEFINESBYPROPERTIES", ScanClass::RelDefinesByProperties},
      {"IFCPROPERTYSINGLEVALUE", ScanClass::Property},
      {"IFCPROPERTY", ScanClass::Property},
      {"IFCPROPERTYSETTEMPLATE", ScanClass::Property},
      {"IFCBUILDINGSTOREY", ScanClass::Other},
      {"IFCPROPERT", ScanClass::Other},
  };
  for (const auto& [keyword, cls] : cases) EXPECT_EQ(classify(keyword), cls) << keyword;
}

TEST(ScanClasses, ShardClassBytes) {
  // The content matters for a storey: it gets the geometry bit when its seventh attribute, the
  // representation, is set (#5) and 0 when it is $. A wall or a building gets the bit even with $
  // there.
  const std::tuple<const char*, const char*, std::uint8_t> cases[] = {
      {"IFCSITE", "#1=IFCSITE();", 3},
      {"IFCPROJECT", "#1=IFCPROJECT();", 2},
      {"IFCMATERIALLAYERSETUSAGE", "#1=IFCMATERIALLAYERSETUSAGE();", 13},
      {"IFCWALL", "#1=IFCWALL('a',$,$,$,$,$,$,$,$);", kGeometryBit},
      {"IFCWALLTYPE", "#1=IFCWALLTYPE('a',$,$,$,$,$,$,$,$,$);", kTypeObjectBit},
      {"IFCBUILDINGSTOREY", "#1=IFCBUILDINGSTOREY('a',$,$,$,$,$,#5,$,$,$);", kGeometryBit},
      {"IFCBUILDINGSTOREY", "#1=IFCBUILDINGSTOREY('a',$,$,$,$,$,$,$,$,$);", 0},
      {"IFCCARTESIANPOINT", "#1=IFCCARTESIANPOINT((0.,0.));", 0},
      {"IFCBUILDING", "#1=IFCBUILDING('a',$,$,$,$,$,$,$,$,$,$,$);", kGeometryBit},
  };
  for (const auto& [keyword, record, expected] : cases) {
    EXPECT_EQ(classify_type_name_with_content(keyword, record), expected) << record;
  }
}

TEST(ScanClasses, ShardResultCarriesClasses) {
  const std::string text = testing::step_file({"#1=IFCSITE('a',$,$,$,$,$,$,$,$);", "#2=IFCWALL('a',$,$,$,$,$,$,$,$);"});
  // The range covers the whole text, so both records belong to this shard. The classes hold one
  // byte per record in file order, here 3 for the site and the geometry bit for the wall.
  const core::ChunkScan with = scan_shard_result(text, 0, text.size(), true);
  ASSERT_TRUE(with.classes);
  EXPECT_EQ(*with.classes, (std::vector<std::uint8_t>{3, kGeometryBit}));
  // Without the flag there is no list at all, which differs from an empty one.
  EXPECT_FALSE(scan_shard_result(text, 0, text.size(), false).classes);
}

}  // namespace
}  // namespace korvo::processing::parallel_scan
