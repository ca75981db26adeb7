// PLY and PCD files: headers, field types, byte orders, packed colours, compressed data and LZF.
#include <liblzf/lzf.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "scan_extra/extra.hpp"
#include "scan_fixtures.hpp"
#include "scan_native/session.hpp"

namespace ostrel::scan_native::extra {
namespace {

using testing::ScanDir;

// The extension picks the format: .ply is read as PLY and any other name as PCD. Two kinds of
// failure come back: the outer error when the file cannot be opened as a scan, and the error
// member of the result when a later read fails. Tests of refused files check the outer one.
std::expected<testing::Streamed, std::string> read_file(const std::string& name, std::string_view bytes,
                                                       std::uint32_t per_chunk = 1000,
                                                       std::optional<std::uint64_t> stride = std::nullopt) {
  ScanDir dir;
  const std::string path = dir.write(name, bytes);
  return testing::stream_scan(path, name.ends_with(".ply") ? ScanFormat::ply : ScanFormat::pcd, per_chunk, stride);
}

// Appends the value in the byte order of the host and reverses it for big-endian, so the default
// is little-endian on a little-endian host. For example 1000 as a 16-bit value becomes E8 03, or
// 03 E8 when big is set.
template <class T>
void put(std::string& s, T v, bool big = false) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  if (big) std::reverse(b, b + sizeof(T));
  s.append(b, sizeof(T));
}

TEST(ScanPly, ColourChannelsByType) {
  struct Case {
    const char* type;
    std::string value;  // ascii text of red
    float red;
  };
  // Integer channels are divided by the maximum of their type, so 255 is full red as uchar but
  // about 0.0039 as ushort. Floating-point channels are taken as they are and clamped to 0..1,
  // which turns 3 into 1 and -1 into 0.
  const Case cases[] = {{"uchar", "255", 1.0f}, {"uchar", "51", 0.2f}, {"ushort", "65535", 1.0f},
                        {"ushort", "255", 255.0f / 65535.0f}, {"float", "0.25", 0.25f}, {"float", "3", 1.0f},
                        {"double", "-1", 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    const std::string ply = std::string("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n") +
                            "property float z\nproperty " + c.type + " red\nproperty " + c.type + " green\nproperty " +
                            c.type + " blue\nend_header\n1 2 3 " + c.value + " 0 0\n";
    auto r = read_file("c.ply", ply);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(r->error) << *r->error;
    EXPECT_TRUE(r->info.has_color);
    EXPECT_FLOAT_EQ((*r->chunks[0].colors)[0], c.red);
    EXPECT_EQ((*r->chunks[0].colors)[1], 0.0f);
  }
  // Only red: green and blue are full.
  auto red = read_file("r.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                                "property float z\nproperty uchar red\nend_header\n0 0 0 0\n");
  ASSERT_TRUE(red.has_value());
  // Red is really 0 here, so the ones can only come from the default for channels the header does
  // not declare.
  EXPECT_EQ(*red->chunks[0].colors, (std::vector<float>{0, 1, 1}));
}

// The record mixes widths without padding: 4 + 8 + 4 + 2 + 1 = 19 bytes, with the double at offset
// 4. A reader that assumes alignment or skips the byte swap for one type gets wrong values. The
// list property is accepted because it belongs to the face element, which follows the vertices.
TEST(ScanPly, BinaryByteOrdersFacesAndStride) {
  for (bool big : {false, true}) {
    std::string ply = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                      " 1.0\ncomment made here\nelement vertex 5\nproperty float x\nproperty double y\n"
                      "property int z\nproperty ushort intensity\nproperty uchar class\nelement face 1\n"
                      "property list uchar int vertex_indices\nend_header\n";
    for (int i = 0; i < 5; ++i) {
      put(ply, static_cast<float>(i), big);
      put(ply, static_cast<double>(-i) / 2, big);
      put(ply, static_cast<std::int32_t>(-100 * i), big);
      put(ply, static_cast<std::uint16_t>(1000 + i), big);
      put(ply, static_cast<std::uint8_t>(i), big);
    }
    // These bytes do not form a valid face. They show that reading stops after the declared
    // vertices and that surplus data is no error.
    ply += "faces are ignored";
    auto r = read_file("b.ply", ply, 1000, 2);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(r->error) << *r->error;
    // Stride 2 keeps records 0, 2 and 4 of five, so the count is rounded up to 3.
    EXPECT_EQ(r->info.total_point_count, 3u);
    EXPECT_TRUE(r->info.has_intensity);
    EXPECT_TRUE(r->info.has_classification);
    // Record 4 gives the lowest y and z: -4 / 2 = -2 and -100 * 4 = -400.
    EXPECT_EQ(r->info.bbox_min, (std::array<double, 3>{0, -2, -400}));
    const Chunk& k = r->chunks.at(0);
    EXPECT_EQ(k.positions, (std::vector<float>{0, 0, 0, 2, -1, -200, 4, -2, -400}));
    EXPECT_EQ(*k.intensity, (std::vector<std::uint16_t>{1000, 1002, 1004}));
    EXPECT_EQ(*k.classification, (std::vector<std::uint8_t>{0, 2, 4}));
  }
}

TEST(ScanPly, OpenBoundsOverPiecesAndWindows) {
  // Enough records for several pieces and more than one read window, with points that the bounds
  // leave out (non-finite) and signed zeros: the open reply's bounds are those of the records, and
  // the union of the chunks' bounds.
  constexpr int kPoints = 800'000;
  // A record is 13 bytes, so the 800,000 records take 10.4 million bytes. The expected bounds are
  // gathered here while writing, independently of the reader.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::string ply = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                      " 1.0\nelement vertex " + std::to_string(kPoints) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nend_header\n";
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
    for (int i = 0; i < kPoints; ++i) {
      // The product reaches about 6.3 billion, past 32 bits, hence the 64-bit cast. The modulus
      // scatters x between -50000 and 50002, so the extremes do not simply sit at the two ends of
      // the file.
      float v[3] = {static_cast<float>((static_cast<std::int64_t>(i) * 7919) % 100'003) - 50'000.0f, static_cast<float>(i % 977) * -0.5f,
                    i % 2 == 0 ? 0.0f : -0.0f};
      // Puts a NaN into eight records, from 99,999 up to 799,999. The last of them also gets an
      // infinite x in the next step, so both kinds of non-finite value occur.
      if (i % 100'000 == 99'999) v[1] = std::numeric_limits<float>::quiet_NaN();
      if (i == kPoints - 1) v[0] = std::numeric_limits<float>::infinity();
      for (float f : v) put(ply, f, big);
      put(ply, static_cast<std::uint8_t>(i % 256), big);
      // One bad coordinate excludes the whole point: a finite x next to a NaN y must not widen the
      // x bounds.
      if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))) continue;
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], static_cast<double>(v[a]));
        hi[a] = std::max(hi[a], static_cast<double>(v[a]));
      }
    }
    // Chunks of 262,144 points do not divide the total, so the last one is shorter than the
    // others.
    auto r = read_file("w.ply", ply, 262'144);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(r->error) << *r->error;
    // Exact comparison works because widening a float to double loses nothing. Zeros of either
    // sign compare equal, so the result does not depend on which zero was met first.
    EXPECT_EQ(r->info.bbox_min, lo);
    EXPECT_EQ(r->info.bbox_max, hi);
    std::array<double, 3> clo{kInf, kInf, kInf}, chi{-kInf, -kInf, -kInf};
    for (const Chunk& c : r->chunks) {
      for (int a = 0; a < 3; ++a) {
        // The chunk bounds are merged as a caller would do it. Starting from infinities of
        // opposite sign means the first finite bound always replaces them.
        clo[a] = std::min(clo[a], c.bounds_min[a]);
        chi[a] = std::max(chi[a], c.bounds_max[a]);
      }
    }
    EXPECT_EQ(clo, lo);
    EXPECT_EQ(chi, hi);
    // Points left out of the bounds are still delivered, so the total matches the header exactly.
    ASSERT_EQ(r->points(), static_cast<std::size_t>(kPoints));
    // Red alone: green and blue are full, in binary data as in ascii.
    const auto& col = *r->chunks.back().colors;
    const std::size_t n = col.size() / 3;
    // The index of the first point in the last chunk follows from the size of that chunk, which
    // lets its colour be checked without assuming how the earlier points were divided.
    const int i = kPoints - static_cast<int>(n);
    // The division is done in double and then narrowed, matching the reader to the last bit;
    // dividing in float could differ and fail this exact comparison.
    EXPECT_EQ(col[0], static_cast<float>(static_cast<double>(i % 256) / 255.0));
    EXPECT_EQ(col[1], 1.0f);
    EXPECT_EQ(col[2], 1.0f);
  }
}

// Intensity is rounded and held at 0 or above: 1234.6 gives 1235, 0.5 gives 1 and -4 gives 0.
// Classification is cut off instead of rounded, so 2.9 gives 2, and is limited to 0..255, so 300
// gives 255. The empty line and the line of blanks between records do not count as records.
TEST(ScanPly, AsciiRecordsAndValueMapping) {
  const std::string head =
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "property float intensity\nproperty float classification\nend_header\n";
  auto r = read_file("a.ply", head + "0 0 0 1234.6 300\n\n  \n1 1 1 0.5 2.9\n2 2 2 -4 -1\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(r->error) << *r->error;
  EXPECT_EQ(*r->chunks[0].intensity, (std::vector<std::uint16_t>{1235, 1, 0}));
  EXPECT_EQ(*r->chunks[0].classification, (std::vector<std::uint8_t>{255, 2, 0}));
  struct Case {
    std::string data;
    std::string error;
  };
  // The header declares three records of five values. The first case is short by a value and the
  // second by a record, and the two have separate messages; the others fail on the content of a
  // value and on its encoding.
  const Case cases[] = {{"0 0 0 1\n", "Truncated ASCII scan record"},
                        {"0 0 0 1 1\n1 1 1 1 1\n", "Scan has fewer records than declared"},
                        {"0 0 zero 1 1\n", "Invalid ASCII scan number"},
                        {"0 0 0 1 1\n\xff\xfe 1 1 1 1\n", "Non-UTF8 scan record"}};
  for (const Case& c : cases) {
    auto bad = read_file("bad.ply", head + c.data);
    ASSERT_FALSE(bad.has_value()) << c.data;  // the opening pass reads every record
    EXPECT_EQ(bad.error(), c.error);
  }
}

TEST(ScanExtra, HeaderErrors) {
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string huge = "ply\n";
  while (huge.size() <= kMaxHeaderBytes) huge += "comment filler filler filler filler filler filler filler\n";
  // Each header breaks one rule. Numbers are checked for range as well as form:
  // 99999999999999999999 does not fit 64 bits, and a width of 18446744073709551615 times a height
  // of 2 overflows. A PCD without POINTS or WIDTH and HEIGHT counts as having no points. The size
  // must suit the type too: a 2-byte F and an 8-byte U are refused, as is a field of 1025
  // elements.
  const Case cases[] = {
      {"f.ply", "ply\nelement face 1\nelement vertex 1\n" + xyz + "end_header\n0 0 0\n", "PLY: vertex must be the first element"},
      {"e.ply", "ply\nformat binary_middle_endian 1.0\n", "Unsupported PLY encoding"},
      {"e.ply", "ply\nformat\n", "Unsupported PLY encoding"},
      {"n.ply", "ply\nelement vertex many\n", "Invalid scan header number"},
      {"n.ply", "ply\nelement vertex 99999999999999999999\n", "Invalid scan header number"},
      {"n.ply", "ply\nelement vertex\n", "Incomplete scan header"},
      {"p.ply", "ply\nelement vertex 1\nproperty\n", "Incomplete PLY property"},
      {"p.ply", "ply\nelement vertex 1\nproperty float\n", "Incomplete PLY property"},
      {"p.ply", "ply\nelement vertex 1\nproperty list uchar int idx\n", "PLY: variable-length vertex properties are unsupported"},
      {"p.ply", "ply\nelement vertex 1\nproperty int64 x\n", "PLY: unsupported property type int64"},
      {"h.ply", "ply\nelement vertex 1\n" + xyz, "Scan header is missing or too large"},
      {"h.ply", huge, "Scan header is missing or too large"},
      {"u.ply", "ply\ncomment \xc3\x28\n", "stream did not contain valid UTF-8"},
      {"z.ply", "ply\nelement vertex 0\n" + xyz + "end_header\n", "Invalid scan point count or field layout"},
      {"y.ply", "ply\nelement vertex 1\nproperty float x\nproperty float z\nend_header\n0 0\n", "Scan is missing y"},
      {"s.pcd", "FIELDS x y z\nSIZE 4 4 four\n", "Invalid PCD SIZE"},
      {"c.pcd", "FIELDS x y z\nCOUNT 1 1 -1\n", "Invalid PCD COUNT"},
      {"d.pcd", "FIELDS x y z\nDATA binary_packed\n", "Unsupported PCD encoding"},
      {"w.pcd", "WIDTH\n", "Incomplete scan header"},
      {"o.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 18446744073709551615\nHEIGHT 2\nDATA ascii\n",
       "PCD point count overflow"},
      {"i.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F\nPOINTS 1\nDATA ascii\n", "Inconsistent PCD fields"},
      {"i.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1\nPOINTS 1\nDATA ascii\n", "Inconsistent PCD fields"},
      {"l.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nDATA ascii\n", "Invalid scan point count or field layout"},
      {"l.pcd", "FIELDS x y z\nSIZE 4 4 2\nTYPE F F F\nPOINTS 1\nDATA ascii\n0 0 0\n", "Invalid scan point count or field layout"},
      {"l.pcd", "FIELDS x y z\nSIZE 4 4 8\nTYPE F F U\nPOINTS 1\nDATA ascii\n0 0 0\n", "Invalid scan point count or field layout"},
      {"l.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F X\nPOINTS 1\nDATA ascii\n0 0 0\n", "Invalid scan point count or field layout"},
      {"l.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1025\nPOINTS 1\nDATA ascii\n0 0 0\n",
       "Invalid scan point count or field layout"},
  };
  for (const Case& c : cases) {
    auto r = read_file(c.name, c.bytes);
    // The failure must come from opening: a result that carries a later read error does not pass.
    ASSERT_FALSE(r.has_value()) << c.name << ": " << c.error;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The count argument is inserted as whole header lines, so it must end with a newline; it carries
// COUNT, WIDTH, HEIGHT or POINTS as a test needs. The text ends right after the DATA line, and the
// caller appends the point data directly.
std::string pcd_head(const std::string& fields, const std::string& sizes, const std::string& types, const std::string& count,
                     const std::string& data) {
  return "# .PCD v0.7\nVERSION 0.7\nFIELDS " + fields + "\nSIZE " + sizes + "\nTYPE " + types + "\n" + count +
         "VIEWPOINT 0 0 0 1 0 0 0\nDATA " + data + "\n";
}

TEST(ScanPcd, PackedColourCountsAndDimensions) {
  std::string pcd = pcd_head("x y z rgb", "4 4 4 4", "F F F F", "WIDTH 1\nHEIGHT 1\nPOINTS 1\n", "binary");
  put(pcd, 1.0f);
  put(pcd, 2.0f);
  put(pcd, 3.0f);
  // The four bytes are blue, green, red and an unused one, the little-endian form of 0x00FF8000:
  // red 255, green 128 (about 0.502) and blue 0. The field is declared as a float, but its bits
  // are read as a packed colour. The explicit length matters because the literal begins with a
  // zero byte.
  pcd += std::string("\x00\x80\xff\x00", 4);
  auto r = read_file("p.pcd", pcd);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(r->error) << *r->error;
  const auto& col = *r->chunks[0].colors;
  EXPECT_EQ(col[0], 1.0f);
  EXPECT_NEAR(col[1], 0.502, 1e-3);
  EXPECT_EQ(col[2], 0.0f);
  // WIDTH × HEIGHT without POINTS, with a field of several elements of which the first is used.
  std::string grid = pcd_head("x y z normal", "4 4 4 4", "F F F F", "COUNT 1 1 1 3\nWIDTH 640\nHEIGHT 480\n", "ascii");
  // The three elements of normal make six numbers per row although four fields are named. Without
  // POINTS the count is 640 * 480 = 307,200, and a reader that ignored COUNT would lose its place
  // in the row.
  for (int i = 0; i < 640 * 480; ++i) grid += "1 2 3 0 0 1\n";
  auto g = read_file("g.pcd", grid, 1'000'000);
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->info.total_point_count, 307'200u);
  EXPECT_EQ(g->points(), 307'200u);
  // A point with non-finite coordinates leaves the bounds infinite: null in the reply.
  auto nan = read_file("n.pcd", pcd_head("x y z", "4 4 4", "F F F", "POINTS 1\n", "ascii") + "nan 0 0\n");
  ASSERT_TRUE(nan.has_value()) << nan.error();
  // JSON has no infinity, so untouched bounds must be written as null for the reply to stay
  // parseable. The y and z bounds are null too, although those coordinates are finite.
  EXPECT_NE(nan->info.to_json().find("\"bboxMin\":[null,null,null]"), std::string::npos);
  EXPECT_EQ(nan->points(), 1u);
}

TEST(ScanPcd, BinaryCompressed) {
  // 100 points field by field, compressed with the reference LZF encoder.
  const std::string head = pcd_head("x y z intensity", "4 4 4 2", "F F F U", "POINTS 100\n", "binary_compressed");
  // The compressed layout stores columns, not records: 100 x values, 100 y values, 100 z values,
  // then the 16-bit intensities. That is 100 * 14 = 1400 bytes; y is 1 and z is 2 throughout.
  std::string raw;
  for (int axis = 0; axis < 3; ++axis) {
    for (int i = 0; i < 100; ++i) put(raw, static_cast<float>(axis == 0 ? i : axis));
  }
  for (int i = 0; i < 100; ++i) put(raw, static_cast<std::uint16_t>(i * 3));
  // The encoder returns 0 when its output does not fit, so the buffer is larger than the input;
  // the size check after the call relies on that.
  std::string packed(raw.size() * 2 + 16, '\0');
  const unsigned c = lzf_compress(raw.data(), static_cast<unsigned>(raw.size()), packed.data(), static_cast<unsigned>(packed.size()));
  ASSERT_GT(c, 0u);
  packed.resize(c);
  // The data section starts with the compressed size and then the decompressed size, both 32-bit
  // little-endian. Passing them separately from the body lets the cases below contradict it.
  auto file = [&](std::uint32_t csize, std::uint32_t usize, std::string_view body) {
    std::string f = head;
    put(f, csize);
    put(f, usize);
    f += body;
    return f;
  };
  auto r = read_file("c.pcd", file(c, static_cast<std::uint32_t>(raw.size()), packed), 30);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(r->error) << *r->error;
  EXPECT_EQ(r->points(), 100u);
  // Chunks of 30 split the points into 30, 30, 30 and 10. The second therefore starts at x = 30,
  // and item 9 of the last is point 99 with intensity 99 * 3 = 297.
  EXPECT_EQ(r->chunks.size(), 4u);
  EXPECT_EQ(r->chunks[1].positions[0], 30.0f);
  EXPECT_EQ(r->chunks[1].positions[1], 1.0f);
  EXPECT_EQ((*r->chunks[3].intensity)[9], 297);

  struct Case {
    std::string bytes;
    std::string error;
  };
  // The size 99 contradicts the 1400 bytes that the header implies, and the third case lacks one
  // compressed byte. In the last one 357,913,941 points of 12 bytes make exactly the claimed
  // 4,294,967,292, so header and size agree and a comparison of those two alone would let it
  // through.
  const Case cases[] = {
      {head + "abc", "Truncated PCD compression header"},
      {file(c, 99, packed), "Invalid PCD decompressed size"},
      {file(c, static_cast<std::uint32_t>(raw.size()), packed.substr(0, c - 1)), "Truncated PCD compressed data"},
      // A 100-byte file that claims 4 GiB after decompression is refused before anything is set aside.
      {pcd_head("x y z", "4 4 4", "F F F", "POINTS 357913941\n", "binary_compressed") +
           std::string("\x04\x00\x00\x00\xfc\xff\xff\xff", 8) + "abcd",
       "Invalid PCD decompressed size"},
  };
  for (const Case& k : cases) {
    auto bad = read_file("bad.pcd", k.bytes);
    ASSERT_FALSE(bad.has_value()) << k.error;
    EXPECT_EQ(bad.error(), k.error);
  }
}

TEST(ScanPcd, BinarySizes) {
  const std::string head = pcd_head("x y z", "4 4 4", "F F F", "POINTS 2\n", "binary");
  // Two points of 12 bytes need 24, and 20 are supplied.
  auto r = read_file("t.pcd", head + std::string(20, '\0'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Truncated binary scan");
  // A record is 12 + 4 * 1024 = 4108 bytes and the count is 2 to the power 52. The product lies
  // just above 2 to the power 64, so unchecked arithmetic would wrap round to a smaller size. The
  // 1024 elements are within the accepted limit, so the layout check does not hide the overflow.
  const std::string wide = pcd_head("x y z w", "4 4 4 4", "F F F F", "COUNT 1 1 1 1024\nPOINTS 4503599627370496\n", "binary");
  auto o = read_file("o.pcd", wide);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error(), "Scan size overflow");
}

TEST(ScanExtra, Scalars) {
  // The width comes from the length of the array. The same two bytes read as 0xFFFE in
  // little-endian, which is -2 signed and 65534 unsigned, and as 0xFEFF in big-endian, which is
  // -257 signed.
  const std::uint8_t neg16[] = {0xFE, 0xFF};
  EXPECT_EQ(scalar(neg16, 'I', false), -2.0);
  EXPECT_EQ(scalar(neg16, 'U', false), 65534.0);
  EXPECT_EQ(scalar(neg16, 'I', true), -257.0);
  const std::uint8_t one_f[] = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(scalar(one_f, 'F', false), 1.0);
  const std::uint8_t one_be[] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(scalar(one_be, 'F', true), 1.0);
  // With a single byte the order is irrelevant, and the sign must still be extended: 0x80 is -128.
  const std::uint8_t i8[] = {0x80};
  EXPECT_EQ(scalar(i8, 'I', false), -128.0);
}

TEST(ScanExtra, Lzf) {
  // The flag is a cancel request, so false lets the decoder run to its end.
  const std::atomic<bool> go{false};
  auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
  };
  auto text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  // A control byte below 0x20 starts a literal run of its value plus one, so 0x02 copies three
  // bytes.
  auto abc = lzf(bytes({0x02, 'a', 'b', 'c'}), 3, go);
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(text(*abc), "abc");
  // In 0x20 the top three bits give 1, and the copied length is that plus 2, so 3. The offset 2
  // means 3 bytes back, which repeats abc.
  auto twice = lzf(bytes({0x02, 'a', 'b', 'c', 0x20, 0x02}), 6, go);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(text(*twice), "abcabc");
  // An overlapping reference repeats its pattern; a length of 7 reads one more byte.
  auto run = lzf(bytes({0x00, 'z', 0xE0, 0x01, 0x00}), 11, go);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(text(*run), std::string(11, 'z'));
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t size;
    std::string error;
  };
  // The given size is exact: three bytes are an overflow for size 2 and a truncation for size 4. A
  // reference fails when it reaches before the start, as with offset 1 after one byte, and also
  // when its source is valid but 1 + 3 bytes would exceed a size of 3.
  const Case cases[] = {
      {bytes({0x02, 'a', 'b', 'c'}), 2, "PCD LZF output overflow"},
      {bytes({0x02, 'a', 'b'}), 3, "Truncated PCD LZF literal"},
      {bytes({0x00, 'a', 0xE0}), 20, "Truncated PCD LZF length"},
      {bytes({0x00, 'a', 0x20}), 20, "Truncated PCD LZF offset"},
      {bytes({0x00, 'a', 0x20, 0x01}), 20, "Invalid PCD LZF back reference"},
      {bytes({0x00, 'a', 0x20, 0x00}), 3, "Invalid PCD LZF back reference"},
      {bytes({0x02, 'a', 'b', 'c'}), 4, "Truncated PCD decompressed data"},
  };
  for (const Case& c : cases) {
    auto r = lzf(c.in, c.size, go);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The input is the valid one from above, so the error can only come from the flag being set.
  const std::atomic<bool> stop{true};
  auto cancelled = lzf(bytes({0x02, 'a', 'b', 'c'}), 3, stop);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "Scan loading cancelled");
}

}  // namespace
}  // namespace ostrel::scan_native::extra
