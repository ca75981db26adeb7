// ASCII point files: probing the layout, count lines, scales, rejected rows, ranges and striding.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scan_fixtures.hpp"
#include "scan_native/ascii_scan.hpp"
#include "scan_native/session.hpp"
#include "scan_native/text_number.hpp"

#include <bit>
#include <random>

namespace ostrel::scan_native {
namespace {

using testing::ScanDir;

struct Opened {
  OpenSummary summary;
  AsciiPlan plan;
  testing::Streamed streamed;
};

std::expected<Opened, std::string> read_ascii(const std::string& text, AsciiKind kind, std::size_t per_chunk = 1000,
                                              std::uint64_t stride = 1, std::uint64_t range_bytes = kAsciiRangeBytes,
                                              std::uint64_t overlap_bytes = kAsciiOverlapBytes) {
  ScanDir dir;
  const std::string path = dir.write(kind == AsciiKind::Pts ? "a.pts" : "a.xyz", text);
  auto open = open_ascii(path, kind, {0, 0, 0}, range_bytes);
  if (!open) return std::unexpected(open.error());
  open->first.overlap_bytes = overlap_bytes;
  Opened out{open->second, open->first, testing::decode_plan(Plan(open->first), per_chunk, stride)};
  return out;
}

TEST(ScanAscii, LayoutsByColumnCount) {
  struct Case {
    std::size_t columns;
    bool pts_ok;
    bool color, intensity;
  };
  const Case cases[] = {{3, true, false, false},  {4, true, false, true},  {5, false, false, false},
                        {6, true, true, false},   {7, true, true, true},   {8, false, false, false},
                        {9, true, true, false},   {10, true, true, true},  {11, false, false, false},
                        {2, false, false, false}, {1, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const auto pts = ascii_layout(c.columns, AsciiKind::Pts);
    EXPECT_EQ(pts.has_value(), c.pts_ok);
    const auto xyz = ascii_layout(c.columns, AsciiKind::Xyz);
    EXPECT_EQ(xyz.has_value(), c.columns >= 3);
    if (pts) {
      EXPECT_EQ(pts->has_color(), c.color);
      EXPECT_EQ(pts->has_intensity(), c.intensity);
    }
  }
}

TEST(ScanAscii, CountLineAndProbe) {
  auto r = read_ascii("3\n1 2 3\n1 2 3\n1 2 3\n", AsciiKind::Pts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->summary.count, 3u);
  EXPECT_FALSE(r->summary.has_color);
  EXPECT_FALSE(r->summary.has_intensity);
  EXPECT_EQ(r->streamed.points(), 3u);
  // Comments, blank lines and CRLF ends are skipped; the count line is found after comments.
  auto c = read_ascii("# header\r\n// made by hand\r\n\r\n  2\r\n1 2 3\r\n4 5 6\r\n", AsciiKind::Xyz);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->summary.count, 2u);
  EXPECT_EQ(c->summary.bbox_max, (std::array<double, 3>{4, 5, 6}));

  const std::string probe = "PTS: file does not look like ASCII point data";
  const std::pair<const char*, AsciiKind> refused[] = {
      {"12\n5\n1 2 3\n", AsciiKind::Pts},       // the second lone integer is a data line of one column
      {"1 2 3 4 5\n", AsciiKind::Pts},          // five columns are not a PTS layout
      {"1,2,3\n", AsciiKind::Pts},              // commas do not separate
      {"# only a comment\n", AsciiKind::Pts},  // no data line
      {"", AsciiKind::Pts},
      {"1 2 x\n", AsciiKind::Pts},  // the data line must be all numbers
  };
  for (const auto& [text, kind] : refused) {
    auto f = read_ascii(text, kind);
    ASSERT_FALSE(f.has_value()) << text;
    EXPECT_EQ(f.error(), probe);
  }
  auto five = read_ascii("1 2 3 4 5\n", AsciiKind::Xyz);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->summary.count, 1u);
  EXPECT_FALSE(five->summary.has_intensity);
}

TEST(ScanAscii, IntensityAndColourScales) {
  // Intensities up to 200 and colours up to 255: scales 257 and 1/255.
  auto r = read_ascii("0 0 0 200 255 128 0\n1 1 1 10 0 0 0\n", AsciiKind::Pts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->plan.intensity_scale, 257.0);
  const Chunk& k = r->streamed.chunks.at(0);
  EXPECT_EQ((*k.intensity)[0], 51400);
  EXPECT_FLOAT_EQ((*k.colors)[0], 1.0f);
  EXPECT_NEAR((*k.colors)[1], 0.502, 1e-3);
  EXPECT_EQ((*k.colors)[2], 0.0f);
  // Fractions pass unscaled; intensities up to 1 use the full 16 bits.
  auto f = read_ascii("0 0 0 0.5 0.25 0.5 1\n", AsciiKind::Pts);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f->streamed.chunks[0].intensity)[0], 32768);
  EXPECT_FLOAT_EQ((*f->streamed.chunks[0].colors)[0], 0.25f);
  // Intensities of -2048..2047 scale by 65535/2047; negative ones arrive as 0.
  auto s = read_ascii("0 0 0 2047\n0 0 0 -2048\n0 0 0 1000\n", AsciiKind::Pts);
  ASSERT_TRUE(s.has_value());
  const auto& in = *s->streamed.chunks[0].intensity;
  EXPECT_EQ(in[0], 65535);
  EXPECT_EQ(in[1], 0);
  EXPECT_EQ(in[2], static_cast<std::uint16_t>(std::round(1000.0f * (65535.0 / 2047.0))));
}

// The opening pass stops reading a range's colours once one above 1 is seen (the colours are then
// 8-bit). Whatever comes before or after that row: a colour above 1 late in a range still makes
// the scale 1/255, and rows after it are still points, or not, for the same reasons as before
// (colours that are not numbers leave a row a point, a missing column does not). In one range and
// in ranges of a few rows each.
TEST(ScanAscii, ColourScaleAndRowsWhenColoursStopBeingRead) {
  struct Case {
    const char* name;
    const char* text;
    std::uint64_t count;
    double color_scale;
    double top_x;
  };
  const Case cases[] = {
      {"fractions, then one 8-bit value", "0 0 0 0.5 0.5 0.5\n1 1 1 0.2 0.9 200\n", 2, 1.0 / 255.0, 1},
      {"fractions only", "0 0 0 0.5 0.5 0.5\n1 1 1 1 1 1\n2 2 2 0 0 0\n", 3, 1.0, 2},
      {"rows after an 8-bit value", "0 0 0 200 0 0\n1 1 1 x y z\n2 2 2 1 1\n3 3 3 0.5 0.5 0.5\nword 4 4 1 1 1\n", 3,
       1.0 / 255.0, 3},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t range_bytes : {kAsciiRangeBytes, std::uint64_t{20}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", ranges of " << range_bytes << " bytes");
      auto r = read_ascii(c.text, AsciiKind::Xyz, 1000, 1, range_bytes);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->summary.count, c.count);
      EXPECT_EQ(r->plan.color_scale, c.color_scale);
      EXPECT_EQ(r->summary.bbox_max[0], c.top_x);
      EXPECT_EQ(r->streamed.points(), c.count);
    }
  }
}

TEST(ScanAscii, RejectedRowsAreNotPoints) {
  auto r = read_ascii("1 2 3 4\nword 2 3 4\n5 6 7 noise\n8 9\n1e400 0 0 1\n", AsciiKind::Pts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary.count, 2u);
  ASSERT_EQ(r->streamed.points(), 2u);
  EXPECT_EQ((*r->streamed.chunks[0].intensity)[1], 0);
  EXPECT_FLOAT_EQ(r->streamed.chunks[0].positions[3], 5.0f);
  // Seventeen columns open as XYZ, but no row fits.
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "1 ";
  auto w = read_ascii(wide + "\n" + wide + "\n", AsciiKind::Xyz);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->summary.count, 0u);
  EXPECT_EQ(w->summary.bbox_min, (std::array<double, 3>{0, 0, 0}));
  EXPECT_TRUE(w->streamed.chunks.empty());
  // Signs, exponents and fractions without digits on one side are numbers.
  auto n = read_ascii("+1 -2. .5e1\n", AsciiKind::Xyz);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->summary.bbox_min, (std::array<double, 3>{1, -2, 5}));
}

TEST(ScanAscii, RangesRegroupIntoChunksInFileOrder) {
  std::string text = "1000\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + " 0 0 " + std::to_string(i % 7) + "\n";
  // Groups of ranges regrouped on the decoder thread (small groups) and on the delivery thread
  // (every group but the last, with overlap 0): the same chunks.
  for (std::uint64_t range : {std::uint64_t{64}, std::uint64_t{4096}, kAsciiRangeBytes}) {
    for (std::uint64_t overlap : {std::uint64_t{0}, kAsciiOverlapBytes}) {
      for (std::uint64_t stride : {1, 3}) {
        SCOPED_TRACE(fmt::format("range {} overlap {} stride {}", range, overlap, stride));
        auto r = read_ascii(text, AsciiKind::Xyz, 64, stride, range, overlap);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->summary.count, 1000u);
        const auto pos = r->streamed.positions();
        ASSERT_EQ(pos.size() / 3, (1000 + stride - 1) / stride);
        for (std::size_t i = 0; i < pos.size() / 3; ++i) ASSERT_EQ(pos[3 * i], static_cast<float>(i * stride));
        for (std::size_t c = 0; c + 1 < r->streamed.chunks.size(); ++c) EXPECT_EQ(r->streamed.chunks[c].size(), 64u);
        const Chunk& last = r->streamed.chunks.back();
        EXPECT_EQ(last.bounds_max[0], pos[pos.size() - 3]);
      }
    }
  }
}

TEST(ScanAscii, FileChangedAfterOpeningEndsTheDecode) {
  // Each range writes its points where the opening pass's counts put them, so a range that now
  // finds other rows must stop the decode rather than leave a gap or write into its neighbour's
  // points. What arrives before the error is the file's first points, in whole chunks. Bytes
  // added after the end the opening saw are not read. Tiny ranges make several groups, and with
  // overlap 0 a group's chunks are still being delivered when a later group fails.
  std::string text = "# made by hand\n";
  for (int i = 0; i < 4000; ++i) text += fmt::format("{:04} 0 0\n", i);
  const std::size_t row3000 = text.find("3000 0 0");
  struct Case {
    const char* name;
    std::string after;
    bool fails;
  };
  const Case cases[] = {
      {"a row turned to words", text.substr(0, row3000) + "abcd e f" + text.substr(row3000 + 8), true},
      {"the comment turned into a row", "999 9 9 and so" + text.substr(14), true},
      {"cut short", text.substr(0, row3000), true},
      {"rows added at the end", text + "1 2 3\n4 5 6\n", false},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t overlap : {std::uint64_t{0}, kAsciiOverlapBytes}) {
      SCOPED_TRACE(fmt::format("{}, overlap {}", c.name, overlap));
      ScanDir dir;
      const std::string path = dir.write("a.xyz", text);
      auto open = open_ascii(path, AsciiKind::Xyz, {0, 0, 0}, 64);
      ASSERT_TRUE(open.has_value()) << open.error();
      ASSERT_EQ(open->second.count, 4000u);
      open->first.overlap_bytes = overlap;
      (void)dir.write("a.xyz", c.after);
      const testing::Streamed got = testing::decode_plan(Plan(open->first), 8);
      ASSERT_EQ(got.error.has_value(), c.fails);
      if (c.fails) {
        EXPECT_TRUE(got.error->starts_with("ASCII: the file changed after it was opened")) << *got.error;
      }
      const auto pos = got.positions();
      EXPECT_EQ(pos.size() / 3 == 4000, !c.fails);
      for (const Chunk& k : got.chunks) EXPECT_EQ(k.size(), 8u);
      for (std::size_t i = 0; i < pos.size() / 3; ++i) ASSERT_EQ(pos[3 * i], static_cast<float>(i)) << i;
    }
  }
}

TEST(ScanAscii, NumbersReadInPlaceAsTheirTokens) {
  // read_number takes its own way through plain decimals; whatever the token, it must give what
  // parse_decimal gives for the whole token (bit for bit, sign of zero included) and stop at the
  // token's end.
  const auto same = [](const std::string& token, const std::string& after) {
    const std::string text = token + after;
    const char* p = text.data();
    const auto got = read_number(p, text.data() + text.size());
    const auto want = parse_decimal(token);
    ASSERT_EQ(got.has_value(), want.has_value()) << '"' << token << '"';
    if (got) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want)) << '"' << token << '"';
    }
    ASSERT_EQ(p - text.data(), static_cast<std::ptrdiff_t>(token.size())) << '"' << token << '"';
  };
  const char* tokens[] = {
      "0", "-0", "-0.0", "00012.500", "5.", "-2.", ".5", "-.5", ".", "-", "+", "+5", "+-5", "++5", "-+5", "--5",
      "1.2.3", "1e5", "1E-5", ".5e1", "1e", "1e+", "0x10", "inf", "-inf", "infinity", "nan", "nan(abc)", "1e400",
      "123456789012345678",      // 18 digits
      "1234567890123456789",     // 19 digits, above 2^53
      "12345678901234567890",    // 20 digits
      "9007199254740992",        // 2^53
      "9007199254740993",        // 2^53 + 1: not exact as a double
      "0.9007199254740993",
      "0.1234567890123456",      // 16 fraction digits
      "0.0000000000000000000001",   // 22 fraction digits
      "0.00000000000000000000001",  // 23
      "4000123.456", "-636110.300003", "1.7976931348623157e308", "5e-324", "1x", "12,5", "\xc3\xa9",
  };
  for (const char* t : tokens) {
    for (const char* after : {"", " 7", "\t", "\r"}) same(t, after);
  }
  // Tokens of number-like bytes in every mix.
  std::mt19937 rng(17);
  const std::string alphabet = "0123456789000.-+eEinfa";
  for (int i = 0; i < 200'000; ++i) {
    std::string t(1 + rng() % 24, '0');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    same(t, i % 2 == 0 ? "" : " 1");
  }
  // Plain decimals of 1 to 21 digits, the point anywhere: around the limits of the exact way.
  for (int i = 0; i < 200'000; ++i) {
    std::string t(1 + rng() % 21, '0');
    for (char& c : t) c = static_cast<char>('0' + rng() % 10);
    t.insert(rng() % (t.size() + 1), ".");
    if (rng() % 2 != 0) t.insert(0, "-");
    same(t, " 2");
  }
}

TEST(ScanAscii, MissingFileNamesTheFormat) {
  auto r = open_ascii("/nonexistent/a.xyz", AsciiKind::Xyz, {0, 0, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "XYZ: No such file or directory");
}

}  // namespace
}  // namespace ostrel::scan_native
