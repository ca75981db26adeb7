// E57 reading on files the tests write: striding across scans, invalid points, poses, spherical
// coordinates, the field types, colour and intensity limits, checksums and refused files.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "scan_fixtures.hpp"
#include "scan_native/e57/pages.hpp"
#include "scan_native/session.hpp"

namespace ostrel::scan_native {
namespace {

using testing::E57FieldSpec;
using testing::E57ScanSpec;
using testing::ScanDir;
using Kind = E57FieldSpec::Kind;

// Builds n points along the x axis, from base to base + n - 1. Values are stored by field and then
// by point, so values[0] holds the x column; a test that appends a field must also append a column
// of n values in the same position.
E57ScanSpec xyz_scan(std::size_t n, double base) {
  E57ScanSpec s;
  s.fields = testing::e57_xyz_fields();
  s.values.assign(3, {});
  for (std::size_t i = 0; i < n; ++i) {
    s.values[0].push_back(base + static_cast<double>(i));
    s.values[1].push_back(0);
    s.values[2].push_back(0);
  }
  return s;
}

// For integer kinds, min and max set the packed width and the raw range. Float callers leave both
// at 0.
E57FieldSpec field(const char* name, Kind kind, std::int64_t min = 0, std::int64_t max = 0) {
  E57FieldSpec f;
  f.name = name;
  f.kind = kind;
  f.min = min;
  f.max = max;
  return f;
}

// Positions are interleaved as x, y, z, so every third value from 0 is an x. The tests use x as
// the identity of a point.
std::vector<float> xs(const testing::Streamed& s) {
  std::vector<float> out;
  const auto p = s.positions();
  for (std::size_t i = 0; i < p.size(); i += 3) out.push_back(p[i]);
  return out;
}

TEST(ScanE57, StrideRunsAcrossScansAndInvalidPointsDoNotShiftIt) {
  ScanDir dir;
  // The seven points have x = 0, 1, 2, 10, 11, 12, 13. Stride 2 over one running index keeps 0, 2,
  // 4 and 6, giving 0, 2, 11, 13. Restarting the stride at the second scan would give 10 and 12
  // instead.
  const std::string two = dir.write("two.e57", testing::e57_bytes({xyz_scan(3, 0), xyz_scan(4, 10)}));
  auto r = testing::stream_scan(two, ScanFormat::e57, 1000, 2);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(r->error) << *r->error;
  EXPECT_EQ(r->info.total_point_count, 4u);
  EXPECT_EQ(r->info.bbox_min, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(xs(*r), (std::vector<float>{0, 2, 11, 13}));

  E57ScanSpec ten = xyz_scan(10, 0);
  ten.fields.push_back(field("cartesianInvalidState", Kind::Integer, 0, 2));
  ten.values.push_back({0, 0, 0, 2, 0, 0, 0, 0, 0, 0});
  const std::string invalid = dir.write("invalid.e57", testing::e57_bytes({ten}));
  auto all = testing::stream_scan(invalid, ScanFormat::e57, 1000);
  ASSERT_TRUE(all.has_value());
  // The announced count includes the invalid point while streaming drops it, so the total is an
  // upper bound on what arrives, here 10 against 9.
  EXPECT_EQ(all->info.total_point_count, 10u);
  EXPECT_EQ(all->points(), 9u);
  // The stride picks indices 0, 3, 6, 9 first, and 3 is dropped afterwards. Filtering before
  // striding would give x = 0, 4, 7.
  auto strided = testing::stream_scan(invalid, ScanFormat::e57, 1000, 3);
  ASSERT_TRUE(strided.has_value());
  EXPECT_EQ(xs(*strided), (std::vector<float>{0, 6, 9}));  // index 3 is invalid
}

TEST(ScanE57, FieldTypesStraddlingPackets) {
  // 500 points whose fields are packed at odd bit widths, split into packets of 7 bytes per stream:
  // narrow fields, then fields wider than one word load reaches at every bit offset (61-bit
  // integers, doubles).
  struct Case {
    const char* name;
    std::int64_t y_min, y_max;
    bool z_single;
  };
  // A field takes the bits that max - min needs: the narrow y spans 1003 and fits 10 bits, while
  // the wide one spans 2 to the power 60 and needs 61. The z column switches between 32-bit and
  // 64-bit floats alongside.
  const Case cases[] = {
      {"narrow", -3, 1000, true},
      {"wide", -(std::int64_t{1} << 59), std::int64_t{1} << 59, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E57ScanSpec s;
    E57FieldSpec x = field("cartesianX", Kind::ScaledInteger, -1000, 1000);
    // The decoded value is raw * scale + offset, so the first raw value -1000 becomes -1000 * 0.01
    // + 5 = -5.
    x.scale = 0.01;
    x.offset = 5;
    E57FieldSpec y = field("cartesianY", Kind::Integer, c.y_min, c.y_max);
    E57FieldSpec z;
    z.name = "cartesianZ";
    z.single = c.z_single;
    E57FieldSpec row = field("rowIndex", Kind::Integer, 0, 0);  // no bits at all
    s.fields = {x, y, z, row};
    s.values.assign(4, {});
    for (int i = 0; i < 500; ++i) {
      s.values[0].push_back(i * 3 - 1000);
      s.values[1].push_back(i % 1000 - 3);
      s.values[2].push_back(i * 0.25);
      s.values[3].push_back(0);
    }
    ScanDir dir;
    // Seven bytes are 56 bits: five 11-bit x values and one bit of the sixth, or less than a
    // single double. Values therefore continue in the next packet, and chunks of 64 points end at
    // places unrelated to the packets.
    auto r = testing::stream_scan(dir.write("types.e57", testing::e57_bytes({s}, 7)), ScanFormat::e57, 64);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(r->error) << *r->error;
    const auto p = r->positions();
    ASSERT_EQ(p.size(), 1500u);
    // The step of 37 varies the bit alignment of the samples: x number 37 starts at bit 407, which
    // is bit 7 of its byte, and number 74 at bit 814, which is bit 6.
    for (int i = 0; i < 500; i += 37) {
      // The scaled x allows for rounding, whereas y and z are integers and quarters that a float
      // holds exactly, so those are compared for equality.
      EXPECT_FLOAT_EQ(p[3 * i], static_cast<float>((i * 3 - 1000) * 0.01 + 5));
      EXPECT_EQ(p[3 * i + 1], static_cast<float>(i % 1000 - 3));
      EXPECT_EQ(p[3 * i + 2], static_cast<float>(i * 0.25));
    }
  }
}

TEST(ScanE57, PosesAndSphericalCoordinates) {
  // A point at range 2 along azimuth 90 degrees, turned 90 degrees about z and moved by (10, 0, 1).
  E57ScanSpec s;
  s.fields = {field("sphericalRange", Kind::Float), field("sphericalAzimuth", Kind::Float),
              field("sphericalElevation", Kind::Float)};
  // Columns again, not points: the first point is (range 2, azimuth 90 degrees, elevation 0) and
  // the second (2, 0, 90 degrees), which points straight up.
  s.values = {{2, 2}, {std::numbers::pi / 2, 0}, {0, std::numbers::pi / 2}};
  const double h = std::sqrt(0.5);
  // The quaternion has its scalar part first: (h, 0, 0, h) is a turn of 90 degrees about z, as h
  // is the cosine and the sine of 45 degrees.
  s.rotation = std::array<double, 4>{h, 0, 0, h};
  s.translation = std::array<double, 3>{10, 0, 1};
  ScanDir dir;
  auto r = testing::stream_scan(dir.write("pose.e57", testing::e57_bytes({s})), ScanFormat::e57, 1000);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto p = r->positions();
  ASSERT_EQ(p.size(), 6u);
  // (0, 2, 0) turned to (-2, 0, 0), then moved; the second point (0, 0, 2) only moves.
  EXPECT_NEAR(p[0], 8, 1e-6);
  // A tolerance is needed because the cosine of the floating-point pi / 2 is not exactly zero.
  // Moving before turning would put this point at (-2, 10, 1), so the checks also fix the order of
  // the two steps.
  EXPECT_NEAR(p[1], 0, 1e-6);
  EXPECT_NEAR(p[2], 1, 1e-6);
  EXPECT_NEAR(p[3], 10, 1e-6);
  EXPECT_NEAR(p[4], 0, 1e-6);
  EXPECT_NEAR(p[5], 3, 1e-6);
}

TEST(ScanE57, ColourAndIntensityLimits) {
  // Scan 1: colours 0..255 by their limits, one marked invalid; intensity by the field's own range.
  E57ScanSpec a = xyz_scan(3, 0);
  // The field range of 1000 differs from the colour limit of 255 on purpose: red 255 must become
  // 1, which shows that the limits take precedence over the range.
  a.fields.push_back(field("colorRed", Kind::Integer, 0, 1000));
  a.fields.push_back(field("colorGreen", Kind::Integer, 0, 1000));
  a.fields.push_back(field("colorBlue", Kind::Integer, 0, 1000));
  a.fields.push_back(field("isColorInvalid", Kind::Integer, 0, 1));
  a.fields.push_back(field("intensity", Kind::Integer, -100, 100));
  a.fields.push_back(field("isIntensityInvalid", Kind::Integer, 0, 1));
  a.values.push_back({255, 0, 51});
  a.values.push_back({0, 255, 51});
  a.values.push_back({0, 0, 51});
  a.values.push_back({0, 1, 0});
  // The range -100..100 maps to 0..65535. Raw 0 lies halfway at 32767.5 and rounds to 32768; raw
  // 100 would be 65535, but its invalid flag turns it into 0.
  a.values.push_back({-100, 0, 100});
  a.values.push_back({0, 0, 1});
  a.limits_xml =
      "<colorLimits type=\"Structure\"><colorRedMinimum type=\"Integer\">0</colorRedMinimum>"
      "<colorRedMaximum type=\"Integer\">255</colorRedMaximum><colorGreenMinimum type=\"Integer\">0</colorGreenMinimum>"
      "<colorGreenMaximum type=\"Integer\">255</colorGreenMaximum><colorBlueMinimum type=\"Integer\">0</colorBlueMinimum>"
      "<colorBlueMaximum type=\"Integer\">255</colorBlueMaximum></colorLimits>";
  // Scan 2: no colour and no intensity at all: black and 0.
  E57ScanSpec b = xyz_scan(1, 50);
  ScanDir dir;
  auto r = testing::stream_scan(dir.write("colour.e57", testing::e57_bytes({a, b})), ScanFormat::e57, 1000);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->info.has_color);
  EXPECT_TRUE(r->info.has_intensity);
  // All four points share one chunk, so the colour and intensity arrays must also be filled for
  // the scan that has neither, or they would fall out of step with the positions.
  ASSERT_EQ(r->chunks.size(), 1u);
  const auto& c = *r->chunks[0].colors;
  EXPECT_EQ((std::vector<float>(c.begin(), c.begin() + 3)), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ((std::vector<float>(c.begin() + 3, c.begin() + 6)), (std::vector<float>{0, 0, 0}));  // invalid
  EXPECT_FLOAT_EQ(c[6], 0.2f);
  EXPECT_EQ((std::vector<float>(c.begin() + 9, c.end())), (std::vector<float>{0, 0, 0}));  // second scan
  EXPECT_EQ(*r->chunks[0].intensity, (std::vector<std::uint16_t>{0, 32768, 0, 0}));
}

// Each case names the full error text. Damage may surface either on opening or while points are
// read, and the loop accepts both places but not a different message.
TEST(ScanE57, RefusedFiles) {
  ScanDir dir;
  // 300 points of three doubles fill several pages before the XML.
  auto bytes = testing::e57_bytes({xyz_scan(300, 0)});
  // Page 2 covers bytes 2048 to 3071, so the file must be longer than 3072 bytes for the flipped
  // byte to fall in a whole page ahead of the XML.
  ASSERT_GT(bytes.size(), 3u * 1024);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<std::uint8_t> flipped = bytes;
  flipped[2 * 1024 + 10] ^= 0x40;  // page 2: points
  std::vector<std::uint8_t> flipped0 = bytes;
  flipped0[100] ^= 1;
  E57ScanSpec classified = xyz_scan(2, 0);
  classified.fields.push_back(field("nor:classification", Kind::Integer, 0, 31));
  classified.values.push_back({1, 2});
  // A scan with a row index alone is well formed as a file but has nothing to place in space.
  E57ScanSpec flat;
  flat.fields = {field("rowIndex", Kind::Integer, 0, 5)};
  flat.values = {{1}};
  const std::vector<Case> cases = {
      {"none", testing::e57_bytes({}), "E57: file contains no Data3D scans"},
      {"crc", flipped, "E57: checksum mismatch on page 2"},
      {"crc0", flipped0, "E57: checksum mismatch on page 0"},
      {"magic", std::vector<std::uint8_t>(2048, 'A'), "E57: not an E57 file (no ASTM-E57 signature)"},
      {"class", testing::e57_bytes({classified}), "NATIVE_FALLBACK: E57 classification extension is decoded by the JS reader"},
      {"flat", testing::e57_bytes({flat}), "E57: scan 0 has no point coordinates"},
  };
  for (const Case& c : cases) {
    auto r = open_session(dir.write(c.name + ".e57", c.bytes), ScanFormat::e57, std::nullopt, std::nullopt);
    if (r) {
      // A damaged page of points is found when the points are read.
      auto s = testing::stream_scan(dir.write(c.name + ".e57", c.bytes), ScanFormat::e57);
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->error.has_value()) << c.name;
      EXPECT_EQ(*s->error, c.error) << c.name;
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(ScanE57, Crc32cIsTheCastagnoliChecksum) {
  const std::string text = "123456789";
  // 0xE3069283 is the published check value of CRC-32C for these nine digits; the more common
  // CRC-32 polynomial gives another result.
  EXPECT_EQ(e57::crc32c(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0xE3069283u);
  std::vector<std::uint8_t> zeros(1020, 0);
  std::vector<std::uint8_t> odd(1021, 7);
  EXPECT_NE(e57::crc32c(zeros), e57::crc32c(std::span(odd).first(1020)));
  // A page holds 1020 bytes of data and a 4-byte checksum. From 1000, 20 bytes reach the end of
  // the data, 4 are skipped and 10 remain: 1034. In the next check, landing exactly on the end of
  // the data moves on to the next page, 1024, not to the checksum at 1020.
  EXPECT_EQ(e57::PagedFile::advance(1000, 30), 1034u);
  EXPECT_EQ(e57::PagedFile::advance(0, 1020), 1024u);
}

}  // namespace
}  // namespace ostrel::scan_native
