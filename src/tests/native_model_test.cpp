// Open models: spans and decoders of both index kinds, entity text and the reference closure.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvo/core/entity_scanner.hpp"
#include "model_data_util.hpp"
#include "native_model/native_model.hpp"

namespace ostrel::native_model {
namespace {

using testing::Reader;
using testing::step_file;
using testing::TempDir;

TEST(NativeModel, SpansAndDecodersOfBothIndexes) {
  const std::string data =
      "#1=IFCWALL('a',$,'first',$,$,$,$,$,$);\n"
      "#2=IFCWALL('b',$,'B',$,$,$,$,$,$);\n"
      "#1=IFCWALL('c',$,'later',$,$,$,$,$,$);\n";
  const std::string bytes = step_file(data);
  for (const std::uint64_t hashed_from : {kHashedIndexFrom, std::uint64_t{0}}) {
    const auto model = NativeModel::from_bytes(bytes, hashed_from);
    EXPECT_EQ(model->hashed(), hashed_from == 0);
    EXPECT_EQ(model->entity_count(), 2u);
    const auto span = model->span(1);
    ASSERT_TRUE(span);
    // The later record of a repeated id wins.
    EXPECT_EQ(bytes.substr(span->start, span->end - span->start), "#1=IFCWALL('c',$,'later',$,$,$,$,$,$);");
    EXPECT_FALSE(model->span(3));
    EXPECT_EQ(model->decoder().has_value(), !model->hashed());
    auto decoder = model->any_decoder();
    const auto wall = decoder.decode_by_id(2);
    ASSERT_TRUE(wall);
    EXPECT_EQ(wall->get_string(2), "B");
  }
}

TEST(NativeModel, OpensFilesAndReportsWhyNot) {
  TempDir dir("model_open");
  const auto empty = NativeModel::open(dir.write("empty.ifc", ""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)->entity_count(), 0u);
  EXPECT_FALSE((*empty)->span(1));

  const auto file = NativeModel::open(dir.write("a.ifc", step_file("#7=IFCWALL('a',$,$,$,$,$,$,$,$);\n")));
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->span(7));
  EXPECT_FALSE((*file)->damaged());

  const auto missing = NativeModel::open(dir.path() / "missing.ifc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read error: No such file or directory");
  const auto directory = NativeModel::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read error: Is a directory");
}

struct TextEntry {
  std::uint32_t id;
  std::uint64_t offset;
  std::string keyword;
  std::string text;
};

std::vector<TextEntry> parse_text_payload(const std::vector<std::uint8_t>& payload) {
  Reader r(payload);
  std::vector<TextEntry> out(r.u32());
  for (auto& e : out) {
    e.id = r.u32();
    e.offset = r.u64();
    const std::uint32_t length = r.u32();
    e.keyword = r.text();
    e.text = r.bytes(length);
  }
  EXPECT_TRUE(r.done());
  return out;
}

std::vector<std::uint32_t> ids_of(const std::vector<TextEntry>& entries) {
  std::vector<std::uint32_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(EntityText, RecordKeywordsAsTheScannerReadsThem) {
  // Spans as the file's scan delimits them, and the keyword the scanner finds in each span alone.
  const std::string file = step_file(
      "#1=IFCWALL('a',$);\n#2=IfcWall_2($);\n#3= IFCWALL($);\n#4=IFCWALL ($);\n#5=IFCWALL/*c*/($);\n"
      "#6=(IFCA()IFCB());\n#7=DATA(1);\n#8=IFCX(DATA(1));\n#9=IFCX('DATA;');\n#10=IFC-X(1);\n"
      "#11=1X(1);\n#12=IFC\xC3\xA9X(1);\n#13=IFC\xFFX(1);\n#14=IFCX(1,'a;b');\n");
  korvo::core::EntityScanner whole(file);
  int records = 0;
  while (const auto record = whole.next_entity()) {
    ++records;
    const std::string_view text = std::string_view(file).substr(record->start, record->end - record->start);
    korvo::core::EntityScanner alone(text);
    const auto scanned = alone.next_entity();
    const auto got = record_keyword(file, {record->start, record->end});
    ASSERT_EQ(got.has_value(), scanned.has_value()) << text;
    if (got) {
      EXPECT_EQ(*got, scanned->keyword) << text;
    }
  }
  EXPECT_GE(records, 12);
  EXPECT_FALSE(record_keyword("garbage", {0, 7}));
  EXPECT_FALSE(record_keyword("#1=X(1);", {0, 99}));
}

TEST(EntityText, RequestOrderRepeatsAndUnknownIds) {
  const std::string bytes = step_file("#5=IfcWall('a',$,$,$,$,$,$,$,$);\n#6=(IFCA()IFCB());\n");
  const auto model = NativeModel::from_bytes(bytes);
  const auto entries = parse_text_payload(entity_text_payload(*model, {5, 999, 5, 6}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 5u);
  EXPECT_EQ(entries[0].keyword, "IfcWall");  // as written
  EXPECT_EQ(entries[0].text, "#5=IfcWall('a',$,$,$,$,$,$,$,$);");
  EXPECT_EQ(bytes.substr(entries[0].offset, entries[0].text.size()), entries[0].text);
  EXPECT_EQ(entries[1].text, entries[0].text);
  EXPECT_EQ(entries[2].keyword, "");  // a complex instance has no single keyword
  EXPECT_EQ(parse_text_payload(entity_text_payload(*model, {})).size(), 0u);
}

// A wall with an owner history, a placement and a shape: what the closure takes with and without
// geometry.
const char* const kWallModel =
    "#1=IFCPERSON($,'Doe',$,$,$,$,$,$);\n"
    "#2=IFCOWNERHISTORY(#1,$,$,.ADDED.,$,$,$,0);\n"
    "#3=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#4=IFCAXIS2PLACEMENT3D(#3,$,$);\n"
    "#5=IFCLOCALPLACEMENT($,#4);\n"
    "#6=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#4,$);\n"
    "#7=IFCEXTRUDEDAREASOLID(#8,#4,$,3.);\n"
    "#8=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,2.);\n"
    "#9=IFCSHAPEREPRESENTATION(#6,'Body','SweptSolid',(#7));\n"
    "#10=IFCPRODUCTDEFINITIONSHAPE($,$,(#9));\n"
    "#11=IFCWALL('w',#2,'Wall',$,$,#5,#10,$,$);\n"
    "#12=IFCBUILDINGSTOREY('s',#2,'Storey',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#13=IFCRELCONTAINEDINSPATIALSTRUCTURE('r',#2,$,$,(#11),#12);\n";

TEST(EntityClosure, GeometryProductsAndRoots) {
  const auto model = NativeModel::from_bytes(step_file(kWallModel));
  struct Case {
    std::vector<std::uint32_t> roots;
    bool geometry;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      // Without geometry: the wall, its owner history and what that references.
      {{11}, false, {11, 2, 1}},
      // With geometry: placement and shape down to items and contexts, breadth first.
      {{11}, true, {11, 2, 5, 10, 1, 4, 9, 3, 6, 7, 8}},
      // A product reached by reference is included but not followed...
      {{13}, false, {13, 2, 11, 12, 1}},
      // ... while a root is followed whatever its type.
      {{12}, false, {12, 2, 1}},
      // A root that is a geometry item is taken and followed: its profile (no representation
      // item) is taken, its placement (one) only with geometry.
      {{7}, false, {7, 8}},
      {{7}, true, {7, 8, 4, 3}},
      // Unknown roots are skipped; a root listed twice is taken once.
      {{999, 1, 1}, false, {1}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closure_ids(*model, c.roots, c.geometry), c.want) << fmt::format("{} {}", c.roots, c.geometry);
  }
  const auto payload = parse_text_payload(entity_text_payload(*model, closure_ids(*model, {11}, false)));
  EXPECT_EQ(ids_of(payload), (std::vector<std::uint32_t>{11, 2, 1}));
}

TEST(EntityClosure, ReferencesReadFromTheRecordText) {
  const auto model = NativeModel::from_bytes(step_file(
      "#1=IFCPROPERTYSET('g',$,'n #2 it''s #3',$,(#0004,#5));\n"  // quoted #2, #3 are no references
      "#2=IFCPERSON($,$,$,$,$,$,$,$);\n"
      "#3=IFCPERSON($,$,$,$,$,$,$,$);\n"
      "#4=IFCPROPERTYSINGLEVALUE('a',$,#,$);\n"  // '#' without digits gives nothing
      "#5=IFCPROPERTYSINGLEVALUE('b',$,#99999999999,$);\n"));  // 2^32 or more is ignored
  EXPECT_EQ(closure_ids(*model, {1}, false), (std::vector<std::uint32_t>{1, 4, 5}));
}

TEST(EntityClosure, StopsWithTheRecordThatCrossesTheCap) {
  const auto model = NativeModel::from_bytes(step_file(
      "#1=IFCPERSON($,$,$,$,$,$,(#2),(#3));\n"
      "#2=IFCORGANIZATION($,'two',$,$,$);\n"
      "#3=IFCORGANIZATION($,'three',$,$,$);\n"));
  const std::uint64_t first = model->span(1)->end - model->span(1)->start;
  const std::uint64_t second = model->span(2)->end - model->span(2)->start;
  EXPECT_EQ(closure_ids(*model, {1}, false, first + second - 1), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(closure_ids(*model, {1}, false, first + second), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(closure_ids(*model, {1}, false, 0), (std::vector<std::uint32_t>{1}));
}

TEST(EntityClosure, ARecordFullOfRepeatedReferencesQueuesEachIdOnce) {
  std::string refs;
  for (int i = 0; i < 200000; ++i) refs += i ? ",#2" : "#2";
  const auto model = NativeModel::from_bytes(step_file("#1=IFCPERSON($,$,$,$,$,$,(" + refs +
                                                       "),$);\n#2=IFCORGANIZATION($,'x',$,$,$);\n"));
  EXPECT_EQ(closure_ids(*model, {1, 1}, false), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace ostrel::native_model
