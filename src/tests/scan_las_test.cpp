// LAS reading: header layouts, point formats, colour depth, classification bits, chunking, errors.
#include <gtest/gtest.h>

#include "scan_fixtures.hpp"
#include "scan_native/las_scan.hpp"
#include "scan_native/session.hpp"

namespace ostrel::scan_native {
namespace {

using testing::LasPoint;
using testing::LasFixture;
using testing::ScanDir;

TEST(ScanLas, FormatsColoursAndClasses) {
  struct Case {
    const char* name;
    std::uint8_t format;
    std::uint8_t minor;
    std::uint8_t class_byte;
    std::uint16_t red;
    bool has_color;
    std::uint8_t want_class;
    float want_red;
  };
  // 0x45 is 0100 0101, whose low five bits give 5. Eight-bit colours are multiplied by 257, which
  // takes 255 to 65535 and 51 to 13107, a fifth of full scale. The format 10 case uses 256, the
  // first value too large for eight bits, so it must come back unscaled.
  const Case cases[] = {
      {"format 1 keeps the low five bits", 1, 2, 0x45, 0, false, 5, 0},
      {"format 6 keeps the whole byte", 6, 4, 45, 0, false, 45, 0},
      {"format 2 with 8-bit colours scales by 257", 2, 2, 2, 255, true, 2, 1.0f},
      {"format 3 with 16-bit colours", 3, 2, 2, 65535, true, 2, 1.0f},
      {"format 7 with 8-bit colours", 7, 4, 9, 51, true, 9, 0.2f},
      {"format 8", 8, 4, 9, 65535, true, 9, 1.0f},
      {"format 10", 10, 4, 9, 256, true, 9, static_cast<float>(256.0 / 65535.0)},
      {"format 5", 5, 3, 3, 128, true, 3, static_cast<float>(128.0 * 257.0 / 65535.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanDir dir;
    LasFixture s;
    s.format = c.format;
    s.minor = c.minor;
    // The second point carries the colour in green instead of red, so channels in the wrong order
    // or a wrong step between points show up in colors[4].
    s.points = {LasPoint{100, 200, 300, 7, c.class_byte, c.red, 0, 0}, LasPoint{1, 2, 3, 65535, c.class_byte, 0, c.red, 0}};
    auto r = testing::stream_scan(dir.write("p.las", testing::las_bytes(s)), ScanFormat::las);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->info.has_color, c.has_color);
    EXPECT_TRUE(r->info.has_intensity);
    EXPECT_TRUE(r->info.has_classification);
    ASSERT_FALSE(r->error.has_value()) << *r->error;
    ASSERT_EQ(r->chunks.size(), 1u);
    const Chunk& k = r->chunks[0];
    // Colour is the flag of value 1; intensity and classification make up the other 6 and are
    // present in every case.
    EXPECT_EQ(k.flags(), c.has_color ? 7u : 6u);
    EXPECT_EQ((*k.classification)[0], c.want_class);
    EXPECT_EQ((*k.intensity)[1], 65535);
    EXPECT_FLOAT_EQ(k.positions[0], 1.0f);
    EXPECT_FLOAT_EQ(k.positions[2], 3.0f);
    if (c.has_color) {
      EXPECT_EQ((*k.colors)[0], c.want_red);
      EXPECT_EQ((*k.colors)[4], c.want_red);
      EXPECT_EQ((*k.colors)[2], 0.0f);
    }
  }
}

TEST(ScanLas, ColourDepthComesFromTheSample) {
  ScanDir dir;
  // All sampled colours 0: scale stays 1.
  LasFixture zeros;
  zeros.format = 2;
  zeros.points = {LasPoint{0, 0, 0, 0, 0, 0, 0, 0}};
  auto z = open_las(dir.write("z.las", testing::las_bytes(zeros)), {0, 0, 0});
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->first.color_scale, 1.0);
  // Sampled colours at most 255, a later record above: scale 257 and no clamping.
  LasFixture later;
  later.format = 2;
  // Blue is 255, the largest sample that still counts as eight-bit colour.
  for (int i = 0; i < 5000; ++i) later.points.push_back(LasPoint{i, 0, 0, 0, 0, 200, 10, 255});
  later.points.push_back(LasPoint{0, 0, 0, 0, 0, 1000, 0, 0});
  auto r = testing::stream_scan(dir.write("l.las", testing::las_bytes(later)), ScanFormat::las, 10'000);
  ASSERT_TRUE(r.has_value());
  const Chunk& k = r->chunks.back();
  // Three from the end is the red of the last record: 1000 * 257 / 65535 is about 3.92, which
  // clamping would have turned into 1.
  EXPECT_FLOAT_EQ(k.colors->at(k.colors->size() - 3), static_cast<float>(1000.0 * 257.0 / 65535.0));
  EXPECT_GT(k.colors->at(k.colors->size() - 3), 1.0f);
}

TEST(ScanLas, SampleMaxRgbLooksAtAboutAThousandRecords) {
  // Format 2 records of 26 bytes with their colours at bytes 20, 22 and 24.
  std::vector<std::uint8_t> recs(26 * 3000, 0);
  recs[26 * 1 + 20] = 200;  // record 1 is skipped by the step of 2
  recs[26 * 2 + 22] = 77;
  // Getting 77 rather than 200 proves both that record 1 was passed over and that green is looked
  // at, not red alone.
  EXPECT_EQ(sample_max_rgb(recs, 26, 2), 77);
  // Three inputs without a sample give 0: a format without colour, a record length of 0, and fewer
  // bytes than one record.
  EXPECT_EQ(sample_max_rgb(recs, 26, 1), 0);
  EXPECT_EQ(sample_max_rgb(recs, 0, 2), 0);
  EXPECT_EQ(sample_max_rgb(std::span(recs).first(10), 26, 2), 0);
}

TEST(ScanLas, BatchesAndChunks) {
  ScanDir dir;
  LasFixture s;
  s.format = 0;
  s.points.resize(300'000);
  // x is the record's own index, so a position tells which record it came from.
  for (std::size_t i = 0; i < s.points.size(); ++i) s.points[i].x = static_cast<std::int32_t>(i);
  const std::string path = dir.write("big.las", testing::las_bytes(s));
  struct Case {
    std::uint32_t max_points;
    std::vector<std::size_t> sizes;
  };
  // With 100,000 per chunk, the third one spans the batch boundary at 262,144 and must still come
  // out full. A request for 1,000,000 is held to one batch, which leaves 300,000 - 262,144 =
  // 37,856.
  const Case cases[] = {{100'000, {100'000, 100'000, 100'000}}, {1'000'000, {262'144, 37'856}}};
  for (const Case& c : cases) {
    auto r = testing::stream_scan(path, ScanFormat::las, c.max_points);
    ASSERT_TRUE(r.has_value());
    std::vector<std::size_t> sizes;
    for (const auto& k : r->chunks) sizes.push_back(k.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Stride 3 with chunks of 100,000: batches of 262,144 records, every third kept across batches.
  auto strided = testing::stream_scan(path, ScanFormat::las, 100'000, 3);
  ASSERT_TRUE(strided.has_value());
  EXPECT_EQ(strided->points(), 100'000u);
  const auto pos = strided->positions();
  // 262,144 leaves a remainder of 1 when divided by 3, so the second batch must first keep record
  // 262,146. A stride that started over with each batch would shift every later position.
  for (std::size_t i = 0; i < pos.size() / 3; i += 997) EXPECT_FLOAT_EQ(pos[3 * i], static_cast<float>(i * 3) * 0.01f);
}

TEST(ScanLas, OriginAndBounds) {
  ScanDir dir;
  LasFixture s;
  s.format = 0;
  s.scale = {0.001, 0.001, 0.01};
  s.offset = {500000, 4000000, 100};
  s.min = {500000, 4000000, 100};
  s.max = {500010, 4000020, 130};
  s.points = {LasPoint{1500, 2500, 300}};
  const std::string path = dir.write("o.las", testing::las_bytes(s));
  // The origin is subtracted from the bounding box and the points alike. In x, 1500 * 0.001 +
  // 500000 less 500000 gives 1.5; z has origin 0 and stays at 103. The subtraction has to happen
  // in double, because floats near 4,000,000 are 0.25 apart.
  auto r = testing::stream_scan(path, ScanFormat::las, 10, std::nullopt, std::array<double, 3>{500000, 4000000, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->info.bbox_min, (std::array<double, 3>{0, 0, 100}));
  EXPECT_EQ(r->info.bbox_max, (std::array<double, 3>{10, 20, 130}));
  EXPECT_FLOAT_EQ(r->chunks[0].positions[0], 1.5f);
  EXPECT_FLOAT_EQ(r->chunks[0].positions[1], 2.5f);
  EXPECT_FLOAT_EQ(r->chunks[0].positions[2], 103.0f);
  // Compared exactly, so the expected value repeats the scale, offset and origin steps in that
  // order to round alike.
  EXPECT_EQ(r->chunks[0].bounds_min[0], 1500 * 0.001 + 500000 - 500000);
}

// A header with a count of 0 is valid: the open succeeds and the first pull already brings the
// empty reply that ends the stream.
TEST(ScanLas, EmptyFileOpensAndEndsWithoutAChunk) {
  ScanDir dir;
  LasFixture s;
  s.format = 3;
  auto r = testing::stream_scan(dir.write("e.las", testing::las_bytes(s)), ScanFormat::las);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->info.total_point_count, 0u);
  EXPECT_TRUE(r->chunks.empty());
  EXPECT_FALSE(r->error.has_value());
}

TEST(ScanLas, OpenErrors) {
  ScanDir dir;
  LasFixture short_record;
  short_record.format = 2;
  // One byte less than format 2 needs.
  short_record.record_length = 25;
  LasFixture format11;
  format11.format = 11;
  // Given explicitly so that las_bytes doesn't look up a minimum length for format 11.
  format11.record_length = 70;
  auto bytes11 = testing::las_bytes(format11);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<std::uint8_t> cut = testing::las_bytes(LasFixture{});
  cut.resize(200);
  std::vector<std::uint8_t> inside = testing::las_bytes(LasFixture{});
  // The low bytes of the point data offset, changed from 227 to 100.
  inside[96] = 100;
  inside[97] = 0;
  // The messages are compared in full. The "magic" bytes are also far shorter than a header, so
  // the signature has to be judged before the length for its text to come out.
  const std::vector<Case> cases = {
      {"record", testing::las_bytes(short_record), "LAS: point record length 25 is below the 26 bytes of point format 2"},
      {"format", bytes11, "LAS: unsupported point format 11"},
      {"magic", std::vector<std::uint8_t>{'P', 'K', 3, 4, 0, 0}, "LAS: not a LAS file (no LASF signature)"},
      {"cut", cut, "LAS: header cut short (200 of 227 bytes)"},
      {"offset", inside, "LAS: point data offset 100 lies inside the 227-byte header"},
  };
  for (const Case& c : cases) {
    auto r = open_session(dir.write(c.name + ".las", c.bytes), ScanFormat::las, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // The folder exists but the file doesn't, so the system's own error text is expected, with the
  // LAS prefix even when the format asked for is laz.
  auto missing = open_session((dir.path() / "none.las").string(), ScanFormat::laz, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "LAS: No such file or directory");
}

}  // namespace
}  // namespace ostrel::scan_native
