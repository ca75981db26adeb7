/*
 * Checks what scan_entities gathers in one pass over a STEP file, and the id index that an
 * IndexBuilder fills during that pass. Small files pin single rules: which records become jobs,
 * how type geometry is planned, how layers and mapped sources are counted. Large generated files
 * are scanned in arenas of one and of four threads, and the outputs have to agree in content and
 * order. A builder is handed to the scan by pointer, then used up by finish, which yields a hash,
 * columnar or dense index whose decoder must find records by id.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/core/report_sink.hpp"
#include "korvo/core/shard_scan.hpp"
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

// Keeps the order of the jobs, so comparing the result with a list checks the order as well as the
// choice.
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
  // The ids run to 16 but 12, 14 and 15 are referred to without having a record, so 13 records
  // remain.
  EXPECT_EQ(out.records, 13U);
  // Sites are containers with geometry; a storey only with a representation.
  EXPECT_EQ(job_ids(out), (std::vector<std::uint32_t>{2, 3, 5, 6, 9, 16}));
  // The keyword of #2 is written in lower case and still maps to IfcSite.
  EXPECT_EQ(out.jobs[0].ifc_type, IfcType::IfcSite);
  EXPECT_EQ(out.jobs[0].color, style::default_color_for_type(IfcType::IfcSite));
  // The record has 's' as its first attribute, but the scan leaves global_id unset on the job.
  EXPECT_FALSE(out.jobs[0].global_id);
  ASSERT_TRUE(out.first_site);
  // The span starts at the # of the record. There are two sites, and the one earlier in the file
  // is kept.
  EXPECT_EQ(text.substr(out.first_site->start, 8), "#2=ifcsi");
  EXPECT_EQ(out.first_project, 1U);
  ASSERT_TRUE(out.first_building);
  EXPECT_EQ(out.prepass.styled_items.size(), 1U);
  EXPECT_EQ(out.prepass.rel_voids_element.size(), 1U);
  EXPECT_EQ(out.property_definitions.size(), 1U);
  ASSERT_EQ(out.georef_candidates.size(), 4U);  // the project, two sites, the map conversion
  // Candidates stand in file order, so the map conversion #13 comes last.
  EXPECT_EQ(out.georef_candidates[3].type, IfcType::IfcMapConversion);
}

// What a keyword tells the scan is worked out once, but whether a spatial container becomes a job
// is its record's own: records of one keyword decide it anew, in runs and apart, in either order,
// and however the keyword is written.
TEST(EntityScan, RecordsOfOneKeywordDecideAnew) {
  const std::string text = step_file({
      "#1=IFCBUILDINGSTOREY('a',$,$,$,$,$,#50,$,.ELEMENT.,0.);",
      "#2=IFCBUILDINGSTOREY('b',$,$,$,$,$,$,$,.ELEMENT.,0.);",
      "#3=IFCBUILDINGSTOREY('c',$,$,$,$,$,#51,$,.ELEMENT.,0.);",
      "#4=IFCWALL('w',$,$,$,$,$,#52,$,$);",
      "#5=IFCBUILDINGSTOREY('d',$,$,$,$,$,$,$,.ELEMENT.,0.);",
      "#6=IfcBuildingStorey('e',$,$,$,$,$,#53,$,.ELEMENT.,0.);",
      "#7=ifcbuildingstorey('f',$,$,$,$,$,$,$,.ELEMENT.,0.);",
      "#8=IfcBuildingStorey('g',$,$,$,$,$,$,$,.ELEMENT.,0.);",
      "#9=IFCWALL('x',$,$,$,$,$,#54,$,$);",
      "#10=ifcbuildingstorey('h',$,$,$,$,$,#55,$,.ELEMENT.,0.);",
  });
  const ScanOutput out = scan(text);
  // The storeys #2, #5, #7 and #8 have $ as their representation and drop out; #1, #3, #6 and #10
  // have one and stay. An answer remembered from the neighbouring record or from another spelling
  // would show up here as a missing or an extra id.
  EXPECT_EQ(job_ids(out), (std::vector<std::uint32_t>{1, 3, 4, 6, 9, 10}));
  for (const EntityJob& j : out.jobs) {
    EXPECT_EQ(j.ifc_type, j.express_id == 4 || j.express_id == 9 ? IfcType::IfcWall : IfcType::IfcBuildingStorey);
  }
}

// Past a thousand invented keywords the scan stops remembering new ones, and what it remembered
// and what it works out per record still give the same answers.
TEST(EntityScan, ManyInventedKeywordsKeepTheRealRecordsClassified) {
  std::vector<std::string> lines;
  std::uint32_t id = 1;
  // Adds three records and uses three ids. The wall and the mixed-case storey have a
  // representation and become jobs, while the storey in capitals between them has none and does
  // not.
  const auto real = [&] {
    lines.push_back(fmt::format("#{}=IFCWALL('w',$,$,$,$,$,#9000,$,$);", id++));
    lines.push_back(fmt::format("#{}=IFCBUILDINGSTOREY('s',$,$,$,$,$,$,$,.ELEMENT.,0.);", id++));
    lines.push_back(fmt::format("#{}=IfcBuildingStorey('t',$,$,$,$,$,#9001,$,.ELEMENT.,0.);", id++));
  };
  real();
  // Uses the ids 4 to 1503, so the two batches that follow start at 1504 and 1507.
  for (int k = 0; k < 1500; ++k) lines.push_back(fmt::format("#{}=IFCINVENTED{}($);", id++, k));
  real();
  real();
  const std::string text = step_file(lines);
  const ScanOutput out = scan(text);
  // id is the next unused number, so id - 1 is the number of records written.
  EXPECT_EQ(out.records, id - 1);
  // The first batch gives 1 and 3, from before the invented keywords. The later ones give 1504,
  // 1506, 1507 and 1509, from after the scan has stopped remembering new keywords.
  EXPECT_EQ(job_ids(out), (std::vector<std::uint32_t>{1, 3, 1504, 1506, 1507, 1509}));
}

// The relation #3 and the mapped item #5 come after the types they rule out, so the plan can be
// settled only once the whole file has been seen. In #6 the stray @ makes the record unusable, and
// #7 has no maps, so it yields neither a job nor an omission.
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
  // #20 is the last record in the file and still leads the list. It has no representation either:
  // unlike a storey, a wall becomes a job without one.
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
  // The pair holds the number of uses and the smallest id among the mapped items. #9 comes first
  // in the file, yet #5 is the one recorded for source #1.
  EXPECT_EQ(out.mapped_source_counts.at(1), (std::pair<std::uint32_t, std::uint32_t>{2, 5}));
  EXPECT_EQ(out.mapped_source_counts.at(2), (std::pair<std::uint32_t, std::uint32_t>{1, 7}));
  // Without the instancing request nothing is counted.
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
  // #11 is in both layers and keeps the first one, A. The third assignment has $ as its name, so
  // #13 gets no entry.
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
    // Position in the index's variant: 0 is the hash form, 1 the columnar form and 2 the dense
    // form.
    std::size_t variant;
  };
  Case cases[] = {
      {"hash", IndexBuilder::hash(4), 0},
      {"compact", IndexBuilder::compact(100), 1},
      {"compact past its budget", IndexBuilder::compact(2), 0},
  };
  for (auto& c : cases) {
    (void)scan(text, {}, &c.builder);
    // This must be read before finish takes the builder. The budget of 2 is exceeded by the four
    // records, so that builder has left the compact form during the scan. The string_view makes
    // the comparison one of text, not of pointers.
    EXPECT_EQ(c.builder.is_compact(), std::string_view(c.name) == "compact") << c.name;
    const ProcessingIndex index = std::move(c.builder).finish();
    EXPECT_EQ(index.variant().index(), c.variant) << c.name;
    core::EntityDecoder decoder = index.decoder(text);
    const auto wall = decoder.decode_by_id(1);
    ASSERT_TRUE(wall) << c.name;
    // Id 1 is a wall in the first record and a slab in the third, so IfcSlab shows that the later
    // one was kept.
    EXPECT_EQ(wall->ifc_type, IfcType::IfcSlab) << c.name;
    EXPECT_TRUE(decoder.decode_by_id(3)) << c.name;
  }
}

// The lower bound is inclusive and the upper one is not: 8 MiB is compact, one byte less is not,
// and neither is 4 GiB. The operands are 64 bits wide because 4 << 30 does not fit a 32-bit int.
TEST(IndexBuilder, CompactFromEightMebibytes) {
  EXPECT_TRUE(IndexBuilder::for_length(std::uint64_t{8} << 20).is_compact());
  EXPECT_FALSE(IndexBuilder::for_length((std::uint64_t{8} << 20) - 1).is_compact());
  EXPECT_FALSE(IndexBuilder::for_length(std::uint64_t{4} << 30).is_compact());
}

TEST(IndexBuilder, DenseIdsGiveTheDenseForm) {
  std::vector<std::string> lines;
  // The ids 1 to 64 have no gaps, and the budget of 1000 is far from used up, so only the spread
  // of the ids decides the form.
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
  // The budget limits the number of records, not the size of their ids: two records fit into 100
  // although one has the id 900000.
  IndexBuilder builder = IndexBuilder::compact(100);
  (void)scan(text, {}, &builder);
  const ProcessingIndex index = std::move(builder).finish();
  EXPECT_EQ(index.variant().index(), 1U);
  EXPECT_TRUE(index.decoder(text).decode_by_id(900000));
}

// A model of at least `bytes` whose records cover every list the scan keeps. Names hold look-alikes
// of records inside their quotes, so that shard borders falling inside them make a shard's scanner
// start on a phantom record.
// With `rotated`, the second half of the records comes first, as when renumbered copies of a model
// are joined out of order.
std::string large_model(std::size_t bytes, bool ascending = true, bool rotated = false) {
  // These four records stay at the front of the file. The rotation below skips them by their
  // number, so a record added here needs the 4s there changed too.
  std::vector<std::string> lines = {
      "#1=IFCPROJECT('p',$,$,$,$,$,$,$,$);",
      "#2=IFCSITE('s',$,$,$,$,$,#50,$,$,$,$,$,$,$);",
      "#3=IFCBUILDING('b',$,$,$,$,$,$,$,$,$,$,$);",
      "#4=IFCMAPCONVERSION(#14,#15,0.,0.,0.,$,$,$);",
  };
  // Only the groups are counted, not the head, so the finished text is somewhat longer than bytes.
  std::size_t size = 0;
  std::uint32_t id = 10;
  // The leading semicolon ends whatever a scanner starting inside the name takes for a record, so
  // the next thing it meets looks like a real one. There is no quote in it, as that would end the
  // name early.
  const std::string look_alike = " ;#7=IFCWALL($,$,$,$,$,$,#1,$,$); ";
  while (size < bytes) {
    const std::string n = std::to_string(id);
    std::string name = "'w" + n;
    // Forty copies of 34 bytes make a name of about 1360 bytes. Each group uses it twice, so most
    // of the file is quoted text and a shard border is likely to fall inside it.
    for (int k = 0; k < 40; ++k) name += look_alike;
    name += "'";
    const std::uint32_t base = id;
    // Ten records with the ids base to base + 9, so the ids run on without gaps from 10, which
    // suits the dense index. The remainders make groups compete: base % 7 + 1 spreads the mapped
    // items over seven shared sources, and base % 13 puts the same few ids into many layers, so
    // counts and first-layer choices have to be merged across shards.
    std::vector<std::string> group = {
        "#" + std::to_string(base) + "=IFCWALL('g'," + name + ",$,$,$,$,#" + std::to_string(base + 5) + ",$,$);",
        "#" + std::to_string(base + 1) + "=IFCSTYLEDITEM(#" + n + ",(#61),$);",
        "#" + std::to_string(base + 2) + "=IFCRELVOIDSELEMENT('v',$,$,$,#" + n + ",#" + std::to_string(base + 3) + ");",
        "#" + std::to_string(base + 3) + "=IFCOPENINGELEMENT('o',$,$,$,$,$,#53,$,$);",
        "#" + std::to_string(base + 4) + "=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#" + n + "),#12);",
        "#" + std::to_string(base + 5) + "=IFCPRODUCTDEFINITIONSHAPE($,$,(#" + std::to_string(base + 6) + "));",
        "#" + std::to_string(base + 6) + "=IFCMAPPEDITEM(#" + std::to_string(base % 7 + 1) + ",#30);",
        "#" + std::to_string(base + 7) + "=IFCPRESENTATIONLAYERASSIGNMENT('L" + n + "',$,(#" + n + ",#" +
            std::to_string(base % 13) + "),$);",
        "#" + std::to_string(base + 8) + "=IFCWALLTYPE('t',$,'T',$,$,$,(#" + std::to_string(base + 9) + "),$,$,.STANDARD.);",
        "#" + std::to_string(base + 9) + "=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL(" + name + "),$);",
    };
    for (std::string& line : group) {
      size += line.size() + 1;
      lines.push_back(std::move(line));
    }
    id += 10;
  }
  if (rotated) {
    const std::size_t groups = (lines.size() - 4) / 10;
    // Dividing before multiplying moves whole groups: with 5 groups, 5 / 2 * 10 = 20 lines go
    // behind the other 30. The ids then no longer ascend through the file.
    std::rotate(lines.begin() + 4, lines.begin() + 4 + static_cast<std::ptrdiff_t>(groups / 2 * 10), lines.end());
  }
  // A repeated id late in the file: its later record wins in the index.
  if (!ascending) lines.push_back("#20=IFCSLAB('late',$,$,$,$,$,$,$,$);");
  return step_file(lines);
}

void expect_same_spans(const std::vector<prepass::RecordSpan>& a, const std::vector<prepass::RecordSpan>& b,
                       const char* what) {
  // The loop indexes b by the size of a, so the sizes must agree first. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].start, b[i].start) << what << " " << i;
    EXPECT_EQ(a[i].end, b[i].end) << what << " " << i;
  }
}

// Everything the scan collects, serially (one thread) and in shards (four threads), and the index a
// builder ends with. Files from 8 MiB on are sharded on four threads.
TEST(EntityScan, ShardedScanGathersWhatTheSerialScanDoes) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool ascending;
    bool rotated;
    std::size_t variant;  // of the index: hash, columnar, dense
  };
  const Case cases[] = {
      {"compact form just past the shard size", std::size_t{9} << 20, true, false, 2},
      {"compact form, ascending ids", std::size_t{33} << 20, true, false, 2},
      {"compact form, a repeated id", std::size_t{33} << 20, false, false, 2},
      {"compact form, halves swapped and a repeated id", std::size_t{33} << 20, false, true, 2},
  };
  ProcessingRequest request;
  request.space_properties = true;
  request.presentation_layers = true;
  request.instancing = true;
  for (const Case& c : cases) {
    const std::string text = large_model(c.bytes, c.ascending, c.rotated);
    // Some shard border lies inside a quoted name (an odd number of quotes before it on its line).
    bool inside = false;
    for (const core::ShardRange& r : core::shard_ranges(text.size(), 4)) {
      // For a border at offset 0 rfind finds nothing and returns npos. Adding 1 wraps to 0 and the
      // length below also comes out as 0, so the text before the border is empty and counts as
      // outside a name.
      const std::size_t line = text.rfind('\n', r.start);
      const std::string_view before = std::string_view(text).substr(line + 1, r.start - line - 1);
      inside = inside || std::count(before.begin(), before.end(), '\'') % 2 == 1;
    }
    // Guards the test itself: if no border fell inside a name, the comparisons below would still
    // pass but would not cover a shard that starts on a phantom record.
    EXPECT_TRUE(inside) << c.name;
    ScanOutput serial, sharded;
    // Each scan gets its own builder and decoder, so nothing left over from the serial run can
    // help the sharded one.
    IndexBuilder serial_builder = IndexBuilder::for_length(text.size());
    IndexBuilder sharded_builder = IndexBuilder::for_length(text.size());
    core::EntityDecoder serial_decoder(text), sharded_decoder(text);
    // execute returns only after the lambda has run, so serial is complete before the sharded scan
    // starts.
    tbb::task_arena(1).execute([&] { serial = scan_entities(text, request, serial_decoder, &serial_builder, true); });
    tbb::task_arena(4).execute(
        [&] { sharded = scan_entities(text, request, sharded_decoder, &sharded_builder, true); });
    EXPECT_EQ(serial.records, sharded.records) << c.name;
    ASSERT_EQ(serial.jobs.size(), sharded.jobs.size()) << c.name;
    for (std::size_t i = 0; i < serial.jobs.size(); ++i) {
      EXPECT_EQ(serial.jobs[i].express_id, sharded.jobs[i].express_id) << c.name << " " << i;
      EXPECT_EQ(serial.jobs[i].record_start, sharded.jobs[i].record_start) << c.name << " " << i;
      EXPECT_EQ(serial.jobs[i].ifc_type, sharded.jobs[i].ifc_type) << c.name << " " << i;
      // Several jobs may share one express id when a type has more than one map, so type_map is
      // compared too.
      EXPECT_EQ(serial.jobs[i].type_map, sharded.jobs[i].type_map) << c.name << " " << i;
    }
    expect_same_spans(serial.prepass.styled_items, sharded.prepass.styled_items, "styled items");
    expect_same_spans(serial.prepass.rel_voids_element, sharded.prepass.rel_voids_element, "voids");
    ASSERT_EQ(serial.property_definitions.size(), sharded.property_definitions.size()) << c.name;
    for (std::size_t i = 0; i < serial.property_definitions.size(); ++i) {
      EXPECT_EQ(serial.property_definitions[i].start, sharded.property_definitions[i].start) << c.name;
    }
    EXPECT_EQ(serial.layer_names, sharded.layer_names) << c.name;
    EXPECT_EQ(serial.mapped_source_counts, sharded.mapped_source_counts) << c.name;
    EXPECT_EQ(serial.omitted_type_records, sharded.omitted_type_records) << c.name;
    ASSERT_EQ(serial.georef_candidates.size(), sharded.georef_candidates.size()) << c.name;
    // Both sites must be present before the lines below dereference them.
    ASSERT_TRUE(serial.first_site && sharded.first_site) << c.name;
    EXPECT_EQ(serial.first_site->start, sharded.first_site->start) << c.name;
    EXPECT_EQ(serial.first_building->start, sharded.first_building->start) << c.name;
    EXPECT_EQ(serial.first_project, sharded.first_project) << c.name;
    // Two empty maps would compare equal as well. Each group names at least its own wall, so even
    // the 9 MiB model has to give more than a thousand entries.
    EXPECT_GT(serial.layer_names.size(), 1000U) << c.name;

    const ProcessingIndex a = std::move(serial_builder).finish();
    const ProcessingIndex b = std::move(sharded_builder).finish();
    EXPECT_EQ(a.variant().index(), c.variant) << c.name;
    EXPECT_EQ(b.variant().index(), c.variant) << c.name;
    core::EntityDecoder da = a.decoder(text), db = b.decoder(text);
    // Takes ids from the fixed head, the id that may be repeated, the first and last record of one
    // group, and the last job, which belongs to a type because product jobs come first.
    for (const std::uint32_t id : {1U, 2U, 20U, 21U, 1000U, 1009U, serial.jobs.back().express_id}) {
      const auto x = da.decode_by_id(id);
      const auto y = db.decode_by_id(id);
      // An id that is missing has to be missing from both, and only then is the type compared.
      ASSERT_EQ(x.has_value(), y.has_value()) << c.name << " #" << id;
      if (x) {
        EXPECT_EQ(x->ifc_type, y->ifc_type) << c.name << " #" << id;
      }
    }
    if (!c.ascending) {
      // #20 is a wall in its group and a slab at the end of the file. The slab is read by the last
      // shard, so merging the shards has to let later records win.
      EXPECT_EQ(db.decode_by_id(20)->ifc_type, IfcType::IfcSlab) << c.name;
    }
    // Every id has the same span in both indexes.
    const auto span_of = [](const ProcessingIndex& index, std::uint32_t id) -> std::optional<core::ByteSpan> {
      return std::visit(
          [&](const auto& form) -> std::optional<core::ByteSpan> {
            // The hash form is searched through its map, where a miss is a null pointer, while the
            // other two have a lookup of their own. Turning both into an optional lets ids that
            // are absent from both indexes compare equal.
            if constexpr (std::is_same_v<std::decay_t<decltype(form)>, ProcessingIndex::Hash>) {
              if (const auto* span = form.map->find(id)) return *span;
              return std::nullopt;
            } else {
              return form->lookup(id);
            }
          },
          index.variant());
    };
    std::uint32_t last_id = 0;
    // A maximum is needed because the last job need not have the highest id once the halves are
    // swapped.
    for (const EntityJob& job : serial.jobs) last_id = std::max(last_id, job.express_id);
    std::size_t differ = 0;
    // Starts at 0 and runs 20 past the last job, so ids without a record are compared too.
    // Differences are counted and checked once, which keeps a failure from printing a line for
    // each id.
    for (std::uint32_t id = 0; id <= last_id + 20; ++id) differ += span_of(a, id) != span_of(b, id) ? 1 : 0;
    EXPECT_EQ(differ, 0U) << c.name;
  }
}

// The texture map records, whatever the case of their keyword, in file order, serially and in
// shards alike: the texture index is built from this list rather than from a search of the file. A
// map keyword inside a quoted text is no record.
TEST(EntityScan, ListsTextureMapRecordsInFileOrder) {
  std::string text = large_model(std::size_t{9} << 20);
  // Each text ends in a newline, so inserting it at a line start adds one whole line.
  const std::vector<std::string> maps = {
      "#900001=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3,$);\n",
      "#900002=ifcIndexedTriangleTextureMap((#4),#2,#3,$);\n",
      "#900003=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3,$);\n",
  };
  // Spread over the file at line starts, so that each shard of four holds one; a look-alike in a
  // name before the second.
  for (std::size_t k = maps.size(); k-- > 0;) {
    // Looks for a line start from 4 KiB before the end of quarter k + 1. The lines are well below
    // 4 KiB, so the place found is still inside that quarter. Going from the last map to the first
    // leaves the earlier part of the text untouched by the inserts already made.
    const std::size_t at = text.find('\n', text.size() * (k + 1) / 4 - 4096) + 1;
    text.insert(at, maps[k]);
    // Inserted at the same offset after the map itself, so the wall ends up in front of it.
    if (k == 1) text.insert(at, "#900000=IFCWALL('g','#1=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3,$);',$,$,$,$,$,$,$);\n");
  }
  ProcessingRequest request;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    core::EntityDecoder decoder(text);
    ScanOutput out;
    // No index is built here, so the list has to come from the scan without a builder.
    tbb::task_arena(threads).execute([&] { out = scan_entities(text, request, decoder, nullptr, false); });
    ASSERT_EQ(out.texture_maps.size(), maps.size());
    for (std::size_t k = 0; k < maps.size(); ++k) {
      // The ids ascend in the order the maps were placed, so this checks file order, also where
      // the entries come from different shards.
      EXPECT_EQ(out.texture_maps[k].id, 900001 + k);
      // The span runs from the # to the semicolon and leaves out the newline, hence the size less
      // 1. The keyword is compared as it was written.
      EXPECT_EQ(text.substr(out.texture_maps[k].start, out.texture_maps[k].end - out.texture_maps[k].start),
                std::string_view(maps[k]).substr(0, maps[k].size() - 1));
    }
  }
}

// Records shorter than the compact form's budget allows (50 bytes on average) leave it for the hash
// form, sharded or not.
TEST(EntityScan, ShardedScanOfShortRecordsEndsInTheHashForm) {
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  // A record takes 11 to 17 bytes, so the file holds more than two million of them. At 50 bytes
  // each, 33 MiB would allow about 692,000.
  for (std::uint32_t id = 1; text.size() < (std::size_t{33} << 20); ++id) text += "#" + std::to_string(id) + "=IFCX();\n";
  text += "ENDSEC;\nEND-ISO-10303-21;\n";
  // The length alone picks the compact form here, so the change to the hash form has to happen
  // during the scan.
  IndexBuilder builder = IndexBuilder::for_length(text.size());
  core::EntityDecoder decoder(text);
  tbb::task_arena(4).execute([&] { (void)scan_entities(text, {}, decoder, &builder, true); });
  const ProcessingIndex index = std::move(builder).finish();
  EXPECT_EQ(index.variant().index(), 0U);
  // This id lies far beyond the record that exhausts the budget, so finding it shows that records
  // are still indexed after the change of form.
  EXPECT_TRUE(index.decoder(text).decode_by_id(2000000));
}

}  // namespace
}  // namespace korvo::processing::scan
