// The scan chunk format and the scan sessions: ids, striding, chunk sizes, the stream's end, closing.
#include <dirent.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scan_fixtures.hpp"
#include "scan_native/chunk_reader.hpp"
#include "scan_native/decode.hpp"
#include "scan_native/scan_path.hpp"
#include "scan_native/session.hpp"

namespace ostrel::scan_native {
namespace {

using testing::LasPoint;
using testing::LasFixture;
using testing::ScanDir;

// Copies the four bytes out instead of casting, because an offset into a byte vector carries no
// alignment promise. The value comes out in the host's byte order, and at + 4 must not pass the
// end of b.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The bounds start at byte 12, which is no multiple of 8, so a double there has to be copied out.
// The minima sit at 12, 20 and 28, the maxima at 36, 44 and 52, and the 60-byte header ends behind
// them.
double f64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  double v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The encoder is held against sizes and flags worked out by hand as well as against the reader, so
// a mistake made alike in both still shows.
TEST(ScanChunk, LayoutsAndPadding) {
  struct Case {
    std::size_t points;
    bool color, intensity, classification;
    // One bit for each array present: 1 for colours, 2 for intensity, 4 for classification.
    // Intensity with classification is therefore 6, and all three give 7.
    std::uint32_t flags;
    std::size_t bytes;
  };
  // A size is 60 bytes of header, 12 per point for positions, 12 per point for colours, then 2 and
  // 1 per point for intensity and classes, each of those two rounded up to a multiple of 4. Three
  // points with the last two: 60 + 36 = 96, plus 6 rounded to 8 is 104, plus 3 rounded to 4 is
  // 108.
  const Case cases[] = {
      {0, false, false, false, 0, 60},
      {3, false, true, true, 6, 108},
      {4, true, true, true, 7, 168},
      {1, false, true, false, 2, 60 + 12 + 4},
      {5, false, false, true, 4, 60 + 60 + 8},
  };
  for (const Case& c : cases) {
    Chunk chunk = Chunk::with_capacity(c.points, c.color, c.intensity, c.classification);
    for (std::size_t i = 0; i < c.points; ++i) {
      chunk.push_position(static_cast<double>(i), 2.0 * static_cast<double>(i), -1.0);
      // Colours are three floats per point in one flat array, so each point has to add exactly
      // three or the arrays fall out of step with the count.
      if (c.color) chunk.colors->insert(chunk.colors->end(), {0.25f, 0.5f, 1.0f});
      if (c.intensity) chunk.intensity->push_back(static_cast<std::uint16_t>(1000 + i));
      if (c.classification) chunk.classification->push_back(static_cast<std::uint8_t>(i + 1));
    }
    const auto b = chunk.encode();
    SCOPED_TRACE(c.points);
    ASSERT_EQ(b.size(), c.bytes);
    EXPECT_EQ(std::memcmp(b.data(), "SCN1", 4), 0);
    // The same four characters read as a little-endian number: 'S' is 0x53 and lands in the lowest
    // byte, '1' is 0x31 and lands in the highest.
    EXPECT_EQ(u32_at(b, 0), 0x314E4353u);
    EXPECT_EQ(u32_at(b, 4), c.points);
    EXPECT_EQ(u32_at(b, 8), c.flags);
    auto back = read_chunk(b);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->positions, chunk.positions);
    // An array that was left out has to come back as absent and not as an empty one, which this
    // comparison tells apart.
    EXPECT_EQ(back->intensity, chunk.intensity);
    EXPECT_EQ(back->classification, chunk.classification);
    EXPECT_EQ(back->colors, chunk.colors);
  }
  // The 3-point case byte by byte: intensity at 96, padding 102-103, classes at 104, padding 107.
  Chunk c3 = Chunk::with_capacity(3, false, true, true);
  for (int i = 0; i < 3; ++i) {
    c3.push_position(i, i, i);
    // Both bytes of each value are equal (0x0101, 0x0202, 0x0303), so the checks below pin the
    // position of a value without depending on its byte order. The third starts at 96 + 2 * 2 =
    // 100.
    c3.intensity->push_back(static_cast<std::uint16_t>(0x0101 * (i + 1)));
    c3.classification->push_back(static_cast<std::uint8_t>(9 + i));
  }
  const auto b = c3.encode();
  EXPECT_EQ(b[96], 1);
  EXPECT_EQ(b[100], 3);
  EXPECT_EQ(b[102], 0);
  EXPECT_EQ(b[103], 0);
  EXPECT_EQ(b[104], 9);
  EXPECT_EQ(b[106], 11);
  EXPECT_EQ(b[107], 0);
}

TEST(ScanChunk, EmptyAndNonFiniteBounds) {
  const auto inf = std::numeric_limits<double>::infinity();
  const auto empty = Chunk::with_capacity(0, false, false, false).encode();
  // With no points the minima stay at plus infinity and the maxima at minus infinity, the values
  // that any first finite point replaces.
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(f64_at(empty, 12 + 8 * a), inf);
    EXPECT_EQ(f64_at(empty, 36 + 8 * a), -inf);
  }
  Chunk c = Chunk::with_capacity(2, false, false, false);
  // A point with a non-finite coordinate is counted and stored but left out of the bounds on all
  // axes. The z minimum checked further down shows it: it is 7 from the second point, not 1 from
  // this one.
  c.push_position(std::nan(""), 1, 1);
  auto b = c.encode();
  EXPECT_EQ(u32_at(b, 4), 1u);
  EXPECT_EQ(f64_at(b, 12), inf);
  EXPECT_TRUE(std::isnan(read_chunk(b)->positions[0]));
  // Encoding leaves the chunk usable, so more points can be pushed and the whole encoded again
  // with new bounds.
  c.push_position(5, -2, 7);
  b = c.encode();
  EXPECT_EQ(f64_at(b, 12), 5.0);
  EXPECT_EQ(f64_at(b, 20), -2.0);
  EXPECT_EQ(f64_at(b, 28), 7.0);
  EXPECT_EQ(f64_at(b, 52), 7.0);
  EXPECT_EQ(f64_at(b, 36), 5.0);
  // A present but empty array sets its flag and adds no bytes.
  const auto flagged = Chunk::with_capacity(0, true, true, true).encode();
  EXPECT_EQ(flagged.size(), 60u);
  EXPECT_EQ(u32_at(flagged, 8), 7u);
}

// A filler writes the message in place, laid out for its capacity: when fewer points come, the
// arrays behind the positions move down and the padding must be zero again, or the page reads
// colours and classes from the wrong place.
TEST(ScanChunk, FillerEndingShortMatchesTheEncoding) {
  // Positions for a capacity of 8 end at 60 + 96 = 156, but with 3 points they must end at 60 + 36
  // = 96, so what lies behind has to move down by 60 bytes. A capacity of 9 with no points shrinks
  // to the bare header, flags still set.
  struct Case {
    std::size_t capacity, points;
    bool color, intensity, classification;
  };
  const Case cases[] = {
      {8, 8, true, true, true}, {8, 3, true, true, true}, {8, 5, false, true, true}, {7, 1, true, false, true},
      {6, 2, false, false, true}, {9, 0, true, true, true}, {4, 3, true, true, false}, {5, 5, false, false, false},
      // Full chunks whose 16-bit and 8-bit arrays end in padding.
      {7, 7, true, true, true}, {3, 3, false, true, true}, {1, 1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.points << " " << c.color << c.intensity << c.classification);
    ChunkFiller filler(c.capacity, c.color, c.intensity, c.classification);
    // The reference chunk is made for the real number of points, so nothing of the filler's
    // capacity may show in the result.
    Chunk want = Chunk::with_capacity(c.points, c.color, c.intensity, c.classification);
    // Stale bytes in the arrays' slots beyond the points and in their padding, as a decoder and an
    // uninitialised buffer leave them.
    if (c.color) std::fill(filler.colors(), filler.colors() + 3 * c.capacity, 0.75f);
    // Rounds the byte length up to a multiple of 4 so that the padding is dirtied too. At capacity
    // 7 the intensities take 14 bytes and 16 are filled; the classes take 7 and 8 are filled.
    if (c.intensity) std::memset(filler.intensities(), 0xAB, (2 * c.capacity + 3) / 4 * 4);
    if (c.classification) std::memset(filler.classes(), 0xEE, (c.capacity + 3) / 4 * 4);
    for (std::size_t i = 0; i < c.points; ++i) {
      const double v = static_cast<double>(i);
      filler.add(v, -v, 2 * v + 0.5);
      want.push_position(v, -v, 2 * v + 0.5);
      if (c.color) {
        filler.color(0.1f * static_cast<float>(i), 0.5f, 1.0f);
        want.colors->insert(want.colors->end(), {0.1f * static_cast<float>(i), 0.5f, 1.0f});
      }
      if (c.intensity) {
        filler.intensity(static_cast<std::uint16_t>(100 + i));
        want.intensity->push_back(static_cast<std::uint16_t>(100 + i));
      }
      if (c.classification) {
        filler.classification(static_cast<std::uint8_t>(i + 1));
        want.classification->push_back(static_cast<std::uint8_t>(i + 1));
      }
    }
    // The size of the packed chunk counts points, while its bytes hold the whole message.
    // Comparing all bytes also catches stale padding, which a reader would skip without complaint.
    const PackedChunk packed = filler.take();
    EXPECT_EQ(packed.size(), c.points);
    EXPECT_EQ(packed.bytes, want.encode());
  }
}

TEST(ScanPath, Extensions) {
  struct Case {
    const char* path;
    bool scan;
  };
  // The last extension decides, in either letter case. A name that is nothing but an extension is
  // no scan, and a dot in a folder's name does not count for the file inside it.
  const Case cases[] = {{"scan.LAZ", true},   {"a.b.asc", true},       {"/x/y.E57", true}, {"scan", false},
                        {"scan.las.bak", false}, {"scan.e5", false}, {".las", false},    {"dir.las/file", false}};
  for (const Case& c : cases) EXPECT_EQ(is_scan_path(c.path), c.scan) << c.path;
}

// Ten points along x whose raw value 100 * i streams as i, so a decoded position tells at once
// which record it came from.
LasFixture ten_points() {
  LasFixture s;
  s.format = 1;
  for (int i = 0; i < 10; ++i) s.points.push_back(LasPoint{i * 100, 0, 0, static_cast<std::uint16_t>(i), 2});
  s.max = {0.09, 0, 0};
  return s;
}

TEST(ScanSession, IdsCountFromOneAndAFailedOpenTakesNone) {
  ScanDir dir;
  const std::string las = dir.write("a.las", testing::las_bytes(ten_points()));
  // Ids are shared by the whole process, so the first session is number 1 only if no earlier test
  // opened one. Asking for the next id does not use it up, or the check below would meet 2.
  const bool first_in_process = next_session_id() == 1;
  auto a = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error();
  if (first_in_process) {
    EXPECT_EQ(a->session, 1u);
  }
  EXPECT_FALSE(open_session((dir.path() / "missing.las").string(), ScanFormat::las, std::nullopt, std::nullopt).has_value());
  auto b = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->session, a->session + 1);
  scan_close(a->session);
  scan_close(b->session);
}

TEST(ScanSession, StrideThreeOfTenKeepsEveryThirdPoint) {
  ScanDir dir;
  const std::string las = dir.write("a.las", testing::las_bytes(ten_points()));
  // A stride of 0 and no stride at all both mean that every point is kept.
  for (std::optional<std::uint64_t> stride : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
    auto all = testing::stream_scan(las, ScanFormat::las, 1000, stride);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->info.total_point_count, 10u);
    EXPECT_EQ(all->points(), 10u);
  }
  auto s = testing::stream_scan(las, ScanFormat::las, 1000, 3);
  ASSERT_TRUE(s.has_value());
  // The count given at opening is the one after striding: records 0, 3, 6 and 9 remain, ten
  // divided by three and rounded up.
  EXPECT_EQ(s->info.total_point_count, 4u);
  ASSERT_EQ(s->points(), 4u);
  const auto pos = s->positions();
  EXPECT_EQ(pos[0], 0.0f);
  EXPECT_FLOAT_EQ(pos[3], 3.0f);
  EXPECT_FLOAT_EQ(pos[6], 6.0f);
  EXPECT_FLOAT_EQ(pos[9], 9.0f);
}

TEST(ScanSession, ChunkSizeComesFromTheFirstPull) {
  ScanDir dir;
  const std::string las = dir.write("a.las", testing::las_bytes(ten_points()));
  // maxPoints 0 gives chunks of one point.
  auto ones = testing::stream_scan(las, ScanFormat::las, 0);
  ASSERT_TRUE(ones.has_value());
  EXPECT_EQ(ones->chunks.size(), 10u);
  // The largest count a client can ask for reserves no more than the points there are.
  auto huge = testing::stream_scan(las, ScanFormat::las, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->chunks.size(), 1u);
  // A later pull's maxPoints is not used.
  auto info = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_TRUE(info.has_value());
  // The first acquire fixes chunks of four, so the ten points arrive as 4, 4 and 2. Both handles
  // draw on the same stream: the first chunk is taken through this one, the rest through the later
  // one.
  auto first = acquire_source(info->session, 4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(read_chunk(*next_chunk(**first))->size(), 4u);
  auto later = acquire_source(info->session, 1);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(read_chunk(*next_chunk(**later))->size(), 4u);
  EXPECT_EQ(read_chunk(*next_chunk(**later))->size(), 2u);
  // After the end: empty replies, again and again, until the session is closed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next_chunk(**acquire_source(info->session, 4))->empty());
  // Closing removes the id at once, although two handles to the source are still held here.
  scan_close(info->session);
  auto gone = acquire_source(info->session, 4);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "scan: no open session " + std::to_string(info->session));
  EXPECT_TRUE(testing::wait_for_decoders());
}

TEST(ScanSession, UnknownIdsAndClosing) {
  auto missing = acquire_source(42, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "scan: no open session 42");
  // Asking for an unknown id starts no decoder. The count covers the process, so a test that
  // leaves its decoder running would make this fail when both share one.
  EXPECT_EQ(live_decoders(), 0u);
  scan_close(4242);  // nothing happens

  ScanDir dir;
  LasFixture big = ten_points();
  // With chunks of one point this is over five thousand messages, far more than the ten pulls
  // below take, so the decoder still has work when the session closes.
  for (int i = 0; i < 5000; ++i) big.points.push_back(LasPoint{i, i, i});
  const std::string las = dir.write("big.las", testing::las_bytes(big));
  // Closing while a pull holds the channel: that pull still completes, and the decoder ends.
  auto info = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_TRUE(info.has_value());
  auto source = acquire_source(info->session, 1);
  ASSERT_TRUE(source.has_value());
  // The close may land before, between or after these pulls. Each must give a chunk or the empty
  // end, not an error, because the source was acquired before the close.
  std::thread waiting([&] {
    for (int i = 0; i < 10; ++i) {
      auto next = next_chunk(**source);
      ASSERT_TRUE(next.has_value());
      if (next->empty()) break;
    }
  });
  scan_close(info->session);
  waiting.join();
  // The reader thread is joined first, as it uses this handle by reference. Dropping the handle
  // then lets the decoder end.
  source->reset();
  EXPECT_TRUE(testing::wait_for_decoders());
}

TEST(ScanSession, DecoderThreadIsNamedAfterTheSession) {
  EXPECT_EQ(decoder_thread_name(7), "scan-decode-7");
  // Linux keeps 15 characters of a thread's name. The prefix takes 12, which leaves room for three
  // digits of the id.
  EXPECT_EQ(decoder_thread_name(123456), "scan-decode-123");
  ScanDir dir;
  const std::string las = dir.write("a.las", testing::las_bytes(ten_points()));
  auto info = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_TRUE(info.has_value());
  auto source = acquire_source(info->session, 1);
  ASSERT_TRUE(source.has_value());
  // The decoder now waits with a full channel; its name is in the process's task list.
  const std::string want = decoder_thread_name(info->session);
  bool found = false;
  // The new thread may not have set its name yet at the first look, so the list is read again for
  // about a second of sleeping at most.
  for (int attempt = 0; attempt < 500 && !found; ++attempt) {
    DIR* d = ::opendir("/proc/self/task");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      // A thread that ended since the listing leaves a stream that does not open and an empty
      // name, which matches nothing.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == want;
    }
    ::closedir(d);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(found);
  scan_close(info->session);
  source->reset();
  EXPECT_TRUE(testing::wait_for_decoders());
}

TEST(ScanSession, TwoSessionsOnOneFileStreamIndependently) {
  ScanDir dir;
  const std::string las = dir.write("a.las", testing::las_bytes(ten_points()));
  auto a = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  auto b = open_session(las, ScanFormat::las, 2, std::nullopt);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto sa = acquire_source(a->session, 3);
  auto sb = acquire_source(b->session, 100);
  // Stride 2 leaves five of the ten points, all in one chunk. The other session still begins with
  // its own first three afterwards, and goes on after this one has ended.
  EXPECT_EQ(read_chunk(*next_chunk(**sb))->size(), 5u);
  EXPECT_EQ(read_chunk(*next_chunk(**sa))->size(), 3u);
  EXPECT_TRUE(next_chunk(**sb)->empty());
  EXPECT_EQ(read_chunk(*next_chunk(**sa))->size(), 3u);
  scan_close(a->session);
  scan_close(b->session);
  sa->reset();
  sb->reset();
  EXPECT_TRUE(testing::wait_for_decoders());
}

TEST(ScanSession, OpenInfoJsonWritesInfiniteBoundsAsNull) {
  ScanOpenInfo info;
  info.session = 3;
  info.total_point_count = 5;
  info.bbox_min = {std::numeric_limits<double>::infinity(), 1, 2};
  info.bbox_max = {-std::numeric_limits<double>::infinity(), 1.5, 2};
  info.has_color = true;
  // JSON has no infinity, so null stands for it. The text is compared whole, which fixes the order
  // of the keys and the "1.0" form of whole reals as well.
  EXPECT_EQ(info.to_json(),
            R"({"session":3,"totalPointCount":5,"bboxMin":[null,1.0,2.0],"bboxMax":[null,1.5,2.0],"hasColor":true,)"
            R"("hasClassification":false,"hasIntensity":false})");
}

TEST(ScanSession, ADecoderFailureReachesOnePullThenTheStreamEnds) {
  ScanDir dir;
  LasFixture s = ten_points();
  s.count = 20;  // the header claims more records than the file holds
  const std::string las = dir.write("short.las", testing::las_bytes(s));
  auto info = open_session(las, ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->total_point_count, 20u);
  // Room for 100 points lets one read cover all 20 claimed records, which is why the text names
  // point 0. The ten records that do exist are not delivered.
  auto source = acquire_source(info->session, 100);
  auto failed = next_chunk(**source);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "LAS: decode expects 20 records at point 0, got 10 \u2014 file truncated?");
  EXPECT_TRUE(next_chunk(**source)->empty());
  EXPECT_TRUE(next_chunk(**source)->empty());
  scan_close(info->session);
  source->reset();
  EXPECT_TRUE(testing::wait_for_decoders());
}

// The decoder opens the file again: one that was removed or cut short after opening fails the
// stream with the reader's text, never with a crash or a silent end.
TEST(ScanSession, FilesChangedAfterOpeningFailInDecoding) {
  struct Case {
    const char* name;
    ScanFormat format;
    std::string bytes;
    bool remove;             // else cut to 8 bytes
    std::string error;       // the whole text, or the prefix when it ends with ": "
  };
  const std::vector<std::uint8_t> las = testing::las_bytes(ten_points());
  const std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
      "end_header\n0 0 0\n1 1 1\n";
  const std::string pcd =
      "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n0 0 0\n1 1 1\n";
  const Case cases[] = {
      {"a.xyz", ScanFormat::xyz, "0 0 0\n1 1 1\n", true, "ASCII: No such file or directory"},
      {"a.pts", ScanFormat::pts, "2\n0 0 0\n1 1 1\n", true, "ASCII: No such file or directory"},
      {"a.ply", ScanFormat::ply, ply, false, "Truncated scan header"},
      {"a.pcd", ScanFormat::pcd, pcd, false, "Truncated scan header"},
      {"a.ply", ScanFormat::ply, ply, true, "No such file or directory"},
      {"a.las", ScanFormat::las, std::string(las.begin(), las.end()), true, "LAS: "},
      {"b.las", ScanFormat::las, std::string(las.begin(), las.end()), false, "LAS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.remove ? " removed" : " cut"));
    // A fresh folder for each case, since names such as a.ply occur more than once.
    ScanDir dir;
    const std::string path = dir.write(c.name, c.bytes);
    auto info = open_session(path, c.format, std::nullopt, std::nullopt);
    ASSERT_TRUE(info.has_value()) << info.error();
    if (c.remove) {
      std::filesystem::remove(path);
    } else {
      std::filesystem::resize_file(path, 8);
    }
    // Acquiring still succeeds on the spoiled file: the failure belongs to the decoder and arrives
    // with the first pull.
    auto source = acquire_source(info->session, 100);
    ASSERT_TRUE(source.has_value()) << source.error();
    auto failed = next_chunk(**source);
    ASSERT_FALSE(failed.has_value());
    // Where only a prefix is given, more text has to follow it, so a bare "LAS: " without a reason
    // does not pass.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
      EXPECT_GT(failed.error().size(), c.error.size()) << failed.error();
    } else {
      EXPECT_EQ(failed.error(), c.error);
    }
    EXPECT_TRUE(next_chunk(**source)->empty());
    scan_close(info->session);
    source->reset();
  }
  EXPECT_TRUE(testing::wait_for_decoders());
}

}  // namespace
}  // namespace ostrel::scan_native
