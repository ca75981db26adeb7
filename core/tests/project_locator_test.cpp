#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvo/core/model_bounds.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/report_sink.hpp"

namespace pl = korvo::core::project_locator;
namespace mb = korvo::core::model_bounds;

namespace {

// Collects report lines while alive.
struct ReportCapture {
  std::vector<std::string> lines;
  ReportCapture() {
    korvo::core::report_sink::set_receiver([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~ReportCapture() { korvo::core::report_sink::set_receiver({}); }
};

std::string data(const std::string& records) { return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + records + "ENDSEC;\n"; }

}  // namespace

TEST(ProjectLocator, QuickPassRecordStarts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> quick;
    std::optional<std::uint32_t> full;
  };
  const std::vector<Case> cases = {
      {"plain", data("#7=IFCPROJECT('g',$);\n"), 7, 7},
      {"blanks around =", data("#7 =\n IFCPROJECT('g',$);\n"), 7, 7},
      {"lower case", data("#7=ifcproject('g',$);\n"), 7, 7},
      {"leading zeros", data("#007=IFCPROJECT('g',$);\n"), 7, 7},
      {"blank after #", data("# 7=IFCPROJECT('g',$);\n"), std::nullopt, std::nullopt},
      {"comment after =", data("#7=/*c*/IFCPROJECT('g',$);\n"), std::nullopt, 7},
      {"blank before (", data("#7=IFCPROJECT ('g',$);\n"), std::nullopt, 7},
      {"start of content", "#7=IFCPROJECT('g',$);", 7, 7},
      {"after comments", "DATA;\n/* one */ /* two */\n#7=IFCPROJECT('g',$);", 7, 7},
      {"letter before #", data("x#7=IFCPROJECT('g',$);\n"), std::nullopt, 7},
      {"stray slash before #", data("/#7=IFCPROJECT('g',$);\n"), std::nullopt, 7},
      {"longer keyword", data("#7=IFCPROJECTLIBRARY('g',$);\n"), std::nullopt, std::nullopt},
      {"largest id", data("#4294967295=IFCPROJECT('g',$);\n"), 4294967295U, 4294967295U},
      // The quick pass knows five blanks: space, tab, line feed, form feed and carriage return.
      {"form feeds", data("\f#7\f=\fIFCPROJECT('g',$);\n"), 7, 7},
      {"vertical tab before =", data("#7\v=IFCPROJECT('g',$);\n"), std::nullopt, 7},
      {"vertical tab after =", data("#7=\vIFCPROJECT('g',$);\n"), std::nullopt, 7},
      {"vertical tab before #", data("\v#7=IFCPROJECT('g',$);\n"), std::nullopt, 7},
      {"unclosed comment before #", "/*/#7=IFCPROJECT('g',$);", std::nullopt, std::nullopt},
      {"in a string first",
       data("#3=IFCLABEL('a;#9=IFCPROJECT(');\n#7=IFCPROJECT('g',$);\n"), 9, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pl::find_project_id(c.text), c.quick) << c.name;
    EXPECT_EQ(pl::scan_for_project_id(c.text), c.full) << c.name;
  }
}

TEST(ProjectLocator, OverRangeIdsAreCountedAndReportedOnce) {
  ReportCapture capture;
  const std::string text = data("#4294967296=IFCPROJECT('a',$);\n#5=IFCPROJECT('b',$);\n");
  EXPECT_EQ(pl::find_project_id(text), 5U);
  ASSERT_EQ(capture.lines.size(), 1U);
  EXPECT_EQ(capture.lines[0], "[korvo] scan: skipped 1 record(s) with an express id above 4294967295 (#3395)");

  std::vector<std::uint32_t> seen;
  EXPECT_EQ(pl::scan_records(text, "IFCPROJECT(", [&](std::uint32_t id) {
              seen.push_back(id);
              return true;
            }),
            1U);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{5});
}

TEST(ProjectLocator, Sites) {
  const std::string two = data("#3=IFCSITE('a',$);\n#4=IFCWALL($);\n#8=ifcsite('b',$);\n");
  EXPECT_EQ(pl::find_site_ids(two), (std::vector<std::uint32_t>{3, 8}));
  EXPECT_EQ(pl::scan_for_site_ids(two), (std::vector<std::uint32_t>{3, 8}));
  const std::string none = data("#3=IFCWALL('a',$);\n");
  EXPECT_TRUE(pl::find_site_ids(none).empty());
  EXPECT_TRUE(pl::scan_for_site_ids(none).empty());
}

TEST(ProjectLocator, CraftedCommentEndsStayLinear) {
  // Many comment ends with no comment opening, and chains of comments between record starts: each
  // backward check must not search the whole file again.
  std::string crafted;
  for (int k = 0; k < 200000; ++k) crafted += "*/#1=IFCSITE(";
  EXPECT_TRUE(pl::find_site_ids(crafted).empty());
  std::string chained = "/*";
  for (int k = 0; k < 100000; ++k) chained += " */ /**/#" + std::to_string(k + 1) + "=IFCSITE(";
  // Each "*/" closes a comment opened by the previous "/**/" (the first by the "/*" at offset 0), so
  // every record start walks back to the start of the text.
  EXPECT_EQ(pl::find_site_ids(chained).size(), 100000U);
  std::string good = "DATA;";
  for (int k = 0; k < 100000; ++k) good += "/**/ /**/#" + std::to_string(k + 1) + "=IFCSITE($);";
  EXPECT_EQ(pl::find_site_ids(good).size(), 100000U);

  // A chain of more comments than any bounded memory would hold, then many record starts that each
  // walk back into it: each walk must stop at the first comment end already walked.
  std::string long_chain = "x";
  for (int k = 0; k < (1 << 20) + 16; ++k) long_chain += "/**/";
  long_chain += ' ';
  for (int k = 0; k < 3000; ++k) long_chain += "*/#1=IFCPROJECT(";
  EXPECT_FALSE(pl::find_project_id(long_chain).has_value());
  std::string long_good = ";";
  for (int k = 0; k < (1 << 20) + 16; ++k) long_good += "/**/";
  long_good += ' ';
  for (int k = 0; k < 3000; ++k) long_good += "*/#" + std::to_string(k + 1) + "=IFCSITE(";
  EXPECT_EQ(pl::find_site_ids(long_good).size(), 3000U);
}

TEST(ModelBounds, PlacementBounds) {
  const std::string far = data(
      "#1=IFCCARTESIANPOINT((1000.,2000.,0.));\n"
      "#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
      "#3=IFCCARTESIANPOINT((900000.,0.,0.));\n"
      "#4=IFCCARTESIANPOINT((1500000.,0.,0.));\n"
      "#5=IFCCARTESIANPOINT((1.0E400,0.,0.));\n");
  auto b = mb::scan_placement_bounds(far, 0.001);
  EXPECT_EQ(b.count, 2U);
  EXPECT_EQ(b.min, (std::array<double, 3>{1000, 0, 0}));
  EXPECT_EQ(b.max, (std::array<double, 3>{1500000, 2000, 0}));

  // With scale 0 (or NaN) the distance test uses 1: 900000 counts as far.
  b = mb::scan_placement_bounds(far, 0.0);
  EXPECT_EQ(b.count, 3U);
  EXPECT_EQ(mb::scan_placement_bounds(far, std::nan("")).count, 3U);

  // Nothing far and no placement: the box of every finite point; two coordinates give z = 0.
  const std::string near = data("#1=IFCCARTESIANPOINT((1.,2.));\n#2=IFCCARTESIANPOINT((-3.,4.,5.));\n");
  b = mb::scan_placement_bounds(near, 1.0);
  EXPECT_EQ(b.count, 2U);
  EXPECT_EQ(b.min, (std::array<double, 3>{-3, 2, 0}));
  EXPECT_EQ(b.max, (std::array<double, 3>{1, 4, 5}));

  // A scaled coordinate of exactly 1000 is not far.
  b = mb::scan_placement_bounds(data("#1=IFCCARTESIANPOINT((1000.,0.,0.));\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n"), 1.0);
  EXPECT_EQ(b.count, 2U);

  b = mb::scan_placement_bounds(data("#1=IFCWALL($);\n"), 1.0);
  EXPECT_EQ(b.count, 0U);
  EXPECT_EQ(b.min[0], 1.7976931348623157e308);
  EXPECT_EQ(b.max[2], -1.7976931348623157e308);
}
