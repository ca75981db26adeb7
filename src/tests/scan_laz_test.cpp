// LAZ reading on the committed samples (their expected figures come from an independent reader),
// decoding ahead against decoding in place, and damaged or unsupported files.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scan_fixtures.hpp"
#include "scan_native/las/laz.hpp"
#include "scan_native/las/laz_coder.hpp"
#include "scan_native/las/laz_items.hpp"
#include "scan_native/las/reader.hpp"
#include "scan_native/session.hpp"

namespace ostrel::scan_native {
namespace {

using testing::ScanDir;

std::string sample(const char* name) { return std::string(OSTREL_SCAN_SAMPLES) + "/" + name; }

std::vector<std::uint8_t> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Sums {
  std::size_t points = 0;
  double x = 0, y = 0, z = 0;
  std::uint64_t intensity = 0, classification = 0;
};

Sums sums_of(const testing::Streamed& s) {
  Sums out;
  for (const Chunk& c : s.chunks) {
    for (std::size_t k = 0; k < c.size(); ++k) {
      out.x += c.positions[3 * k];
      out.y += c.positions[3 * k + 1];
      out.z += c.positions[3 * k + 2];
      out.intensity += (*c.intensity)[k];
      out.classification += (*c.classification)[k];
    }
    out.points += c.size();
  }
  return out;
}

TEST(ScanLaz, SamplesDecodeAsAnIndependentReaderReadsThem) {
  struct Case {
    const char* file;
    std::size_t points;
    double x, y, z;
    std::uint64_t intensity, classification;
  };
  // simple.laz: point format 3, pointwise chunks; the COPC cut: format 6, one layered chunk.
  const Case cases[] = {
      {"simple.laz", 1065, 678721024.0, 906580757.9375, 462314.1996154785, 81361, 1341},
      {"lone-star-first-chunk.copc.laz", 212, 109260024.3125, 1042692808.0, 492727.072265625, 100206, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (std::uint32_t per_chunk : {100u, 262'144u}) {
      auto s = testing::stream_scan(sample(c.file), ScanFormat::laz, per_chunk);
      ASSERT_TRUE(s.has_value()) << s.error();
      ASSERT_FALSE(s->error.has_value()) << *s->error;
      const Sums got = sums_of(*s);
      EXPECT_EQ(got.points, c.points);
      EXPECT_EQ(got.x, c.x);
      EXPECT_EQ(got.y, c.y);
      EXPECT_EQ(got.z, c.z);
      EXPECT_EQ(got.intensity, c.intensity);
      EXPECT_EQ(got.classification, c.classification);
    }
  }
}

TEST(ScanLaz, DecodingAheadGivesTheRecordsOfDecodingInPlace) {
  for (const char* file : {"simple.laz", "lone-star-first-chunk.copc.laz"}) {
    std::vector<std::vector<std::uint8_t>> runs;
    for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{1, true}, las::ReaderOptions{4, true}}) {
      auto r = las::Reader::open(sample(file), o);
      ASSERT_TRUE(r.has_value()) << r.error();
      std::vector<std::uint8_t> all;
      for (;;) {
        auto got = r->read(97);
        ASSERT_TRUE(got.has_value()) << got.error();
        if (got->empty()) break;
        all.insert(all.end(), got->begin(), got->end());
      }
      runs.push_back(std::move(all));
    }
    EXPECT_EQ(runs[0], runs[1]) << file;
    EXPECT_EQ(runs[0], runs[2]) << file;
  }
}

std::vector<std::uint8_t> all_records(const std::string& path, las::ReaderOptions o) {
  auto r = las::Reader::open(path, o);
  EXPECT_TRUE(r.has_value()) << r.error();
  std::vector<std::uint8_t> all;
  if (!r) return all;
  for (;;) {
    auto got = r->read(97);
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got || got->empty()) break;
    all.insert(all.end(), got->begin(), got->end());
  }
  return all;
}

// The record loops run a copy compiled for x86-64-v3 where the processor has it, so the other copy
// runs on older processors only: both must give the same records, pointwise and layered, whole
// chunks and pieces of them.
TEST(ScanLaz, BothCopiesOfTheRecordLoopsDecodeAlike) {
  const bool wide = las::set_wide_decoding(true);
  for (const char* file : {"simple.laz", "lone-star-first-chunk.copc.laz"}) {
    SCOPED_TRACE(file);
    for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{4, true}}) {
      las::set_wide_decoding(false);
      const std::vector<std::uint8_t> plain = all_records(sample(file), o);
      las::set_wide_decoding(true);
      const std::vector<std::uint8_t> wider = all_records(sample(file), o);
      ASSERT_FALSE(plain.empty());
      EXPECT_EQ(plain, wider);
    }
  }
  las::set_wide_decoding(wide);
}

// A reader that asks for some fields only: in the layered sample the layers of the others are not
// decoded, so those fields keep the first record's values (the sample's records stay on one
// scanner channel), while every field asked for, and x, y and the returns, match a full read byte
// for byte. Pointwise records code every field in one stream and come back whole. A layer taken
// for another's (the intensity's bytes for the flags', say) or a field left out that was asked for
// shows here.
TEST(ScanLaz, FieldsNotAskedForAreLeftUndecodedInLayeredChunks) {
  // Byte ranges of the fields of point format 6.
  struct Span {
    std::uint32_t field;
    std::size_t at, size;
  };
  const Span format6[] = {{las::kFieldZ, 8, 4},          {las::kFieldIntensity, 12, 2}, {las::kFieldFlags, 15, 1},
                          {las::kFieldClassification, 16, 1}, {las::kFieldUserData, 17, 1}, {las::kFieldScanAngle, 18, 2},
                          {las::kFieldPointSource, 20, 2}, {las::kFieldGpsTime, 22, 8}};
  struct Case {
    const char* name;
    std::uint32_t fields;
  };
  const Case cases[] = {
      {"nothing beyond x and y", 0},
      {"z", las::kFieldZ},
      {"a session's chunks", las::kFieldZ | las::kFieldIntensity | las::kFieldClassification | las::kFieldRgb},
      {"time and flags", las::kFieldGpsTime | las::kFieldFlags},
      {"everything", las::kAllFields},
  };
  const auto full_simple = all_records(sample("simple.laz"), {1, false});
  const auto full_layered = all_records(sample("lone-star-first-chunk.copc.laz"), {1, false});
  ASSERT_FALSE(full_layered.empty());
  constexpr std::size_t kLength = 30;
  for (const Case& c : cases) {
    for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{4, true}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << o.threads << " threads, ahead " << o.ahead);
      o.fields = c.fields;
      EXPECT_EQ(all_records(sample("simple.laz"), o), full_simple);
      const auto got = all_records(sample("lone-star-first-chunk.copc.laz"), o);
      ASSERT_EQ(got.size(), full_layered.size());
      std::size_t wrong = 0;
      for (std::size_t j = 0; j < got.size() / kLength && wrong < 5; ++j) {
        const std::uint8_t* g = got.data() + j * kLength;
        const std::uint8_t* full = full_layered.data() + j * kLength;
        // x, y and the returns always.
        if (std::memcmp(g, full, 8) != 0 || g[14] != full[14]) ++wrong, ADD_FAILURE() << "record " << j << ": x, y or returns";
        for (const Span& f : format6) {
          const std::uint8_t* want = (c.fields & f.field) != 0 ? full + f.at : full_layered.data() + f.at;
          if (std::memcmp(g + f.at, want, f.size) != 0) {
            ++wrong;
            ADD_FAILURE() << "record " << j << ": the field at byte " << f.at;
          }
        }
      }
    }
  }
}

// The samples hold one chunk each; many chunks, decoded by several threads at once, must still
// arrive whole and in file order.
TEST(ScanLaz, FilesOfManyChunksDecodeAheadAsInPlace) {
  ScanDir dir;
  constexpr unsigned kCopies = 9;
  for (const char* file : {"simple.laz", "lone-star-first-chunk.copc.laz"}) {
    SCOPED_TRACE(file);
    const auto once = all_records(sample(file), {1, false});
    auto bytes = las::repeat_first_chunk(sample(file), kCopies);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string many = dir.write("many.laz", *bytes);
    std::vector<std::uint8_t> expected;
    for (unsigned i = 0; i < kCopies; ++i) expected.insert(expected.end(), once.begin(), once.end());
    for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{1, true}, las::ReaderOptions{4, true}}) {
      SCOPED_TRACE(o.threads);
      EXPECT_EQ(all_records(many, o), expected);
    }
  }
}

// Chunks of different lengths in a chunk table of varying counts, one and two records among them
// (a one-record chunk has nothing coded, a two-record one a single coded record), more chunks than
// the window of chunks decoded ahead, and an odd count: each chunk's records must be the first
// records of the sample's, in file order, decoded in place and ahead alike.
TEST(ScanLaz, ChunksOfDifferentLengthsDecodeAheadAsInPlace) {
  ScanDir dir;
  for (const char* file : {"simple.laz", "lone-star-first-chunk.copc.laz"}) {
    SCOPED_TRACE(file);
    const auto once = all_records(sample(file), {1, false});
    const std::size_t rl = las::Reader::open(sample(file), {1, false})->record_length();
    const std::size_t whole = once.size() / rl;
    const std::vector<std::uint64_t> counts{whole, whole / 2, 1, 2, whole, whole / 3, 1, whole - 1, 2};
    auto bytes = las::cut_first_chunk(sample(file), counts);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string cut = dir.write("cut.laz", *bytes);
    std::vector<std::uint8_t> expected;
    for (const std::uint64_t c : counts) expected.insert(expected.end(), once.begin(), once.begin() + static_cast<std::ptrdiff_t>(c * rl));
    for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{1, true}, las::ReaderOptions{3, true}}) {
      SCOPED_TRACE(o.threads);
      EXPECT_EQ(all_records(cut, o), expected);
    }
  }
}

// A chunk that claims more records than its bytes hold is corrupt. Decoded ahead beside others, it
// must neither spoil the chunks before it nor be passed over: what arrives is the records of the
// chunks before it, up to the read that reaches it, which fails naming it.
TEST(ScanLaz, ACorruptChunkFailsAfterTheChunksBeforeIt) {
  ScanDir dir;
  const auto once = all_records(sample("simple.laz"), {1, false});
  const std::size_t rl = las::Reader::open(sample("simple.laz"), {1, false})->record_length();
  const std::uint64_t whole = once.size() / rl;
  constexpr std::size_t kRead = 97;
  struct Case {
    std::vector<std::uint64_t> counts;
    std::size_t bad;  // the chunk that claims too many
  };
  const Case cases[] = {{{whole, 40 * whole, whole}, 1}, {{40 * whole, whole}, 0}, {{whole, whole, whole, 40 * whole}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    auto bytes = las::cut_first_chunk(sample("simple.laz"), c.counts);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string path = dir.write("corrupt.laz", *bytes);
    std::vector<std::uint8_t> before;
    for (std::size_t i = 0; i < c.bad; ++i) before.insert(before.end(), once.begin(), once.end());
    for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{1, true}, las::ReaderOptions{3, true}}) {
      SCOPED_TRACE(o.threads);
      auto r = las::Reader::open(path, o);
      ASSERT_TRUE(r.has_value()) << r.error();
      std::vector<std::uint8_t> got;
      std::string error;
      for (;;) {
        auto part = r->read(kRead);
        if (!part) {
          error = part.error();
          break;
        }
        if (part->empty()) break;
        got.insert(got.end(), part->begin(), part->end());
      }
      EXPECT_EQ(error, fmt::format("LAZ chunk {} is corrupt or cut short", c.bad));
      // Read in place, the bad chunk's records up to where its bytes run out may come first.
      const std::size_t common = std::min(got.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(common), got.begin()));
      if (o.ahead) {
        EXPECT_LE(got.size(), before.size());
        EXPECT_GT(got.size() + kRead * rl, before.size());
      }
    }
  }
}

// A layered chunk decodes in blocks of 8,192 records, the point's first layer of the next block
// beside the other layers of this one. A chunk of two and a bit blocks, written here: the first
// layer (x, y, the return number stepping up and down, which moves the records between the
// intensity's four predictions) and the intensity layer coded, the other layers left out (their
// fields keep the first record's values). Every record must come back, in place and decoded ahead
// on several threads, whole-chunk reads and small ones alike.
TEST(ScanLaz, LayeredChunksDecodeAcrossTheirBlocks) {
  constexpr std::uint32_t kRecords = 1 + 2 * 8192 + 300;
  constexpr std::size_t kLength = 30;  // point format 6
  struct Record {
    std::int32_t x = 0, y = 0;
    std::uint16_t intensity = 0;
    std::uint8_t returns = 0;
  };
  std::vector<Record> records(kRecords);
  std::uint8_t first[kLength] = {};
  records[0] = {1000, -2000, 500, 0x31};  // three returns, the first of them
  {
    std::memcpy(first, &records[0].x, 4);
    std::memcpy(first + 4, &records[0].y, 4);
    const std::int32_t z = 300;
    std::memcpy(first + 8, &z, 4);
    std::memcpy(first + 12, &records[0].intensity, 2);
    first[14] = records[0].returns;
    first[16] = 2;  // classification
    first[20] = 7;  // point source
    const double gps = 12345.5;
    std::memcpy(first + 22, &gps, 8);
  }
  // The encoder's side of the decoder's first layer and intensity layer, for one scanner channel
  // with three returns per pulse and an unchanging time.
  las::ArithmeticEncoder xy_enc, intensity_enc;
  std::vector<las::SymbolModel> changed_models(8, las::SymbolModel(128));
  las::IntegerCompressor ic_dx(32, 2), ic_dy(32, 22), ic_intensity(16, 4);
  std::array<las::StreamingMedian5, 32> x_median{}, y_median{};
  std::array<std::uint16_t, 8> last_intensity{};
  last_intensity.fill(records[0].intensity);
  const auto bit_length = [](std::int32_t c) {
    std::uint32_t m = c <= 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c) - 1;
    unsigned k = 0;
    for (; m != 0; m >>= 1) ++k;
    return k;
  };
  unsigned r = 1;
  const unsigned n = 3;
  for (std::uint32_t j = 1; j < kRecords; ++j) {
    const unsigned lpr = (r == 1 ? 1 : 0) + (r >= n ? 2 : 0);
    // Return number: kept, one up, or one down.
    const unsigned changed = j % 3 == 0 ? 0 : (r < n ? 1 : 2);
    xy_enc.encode_symbol(changed_models[lpr], changed);
    r = changed == 1 ? r + 1 : changed == 2 ? r - 1 : r;
    const unsigned m = r + 2;  // the contexts of returns 1, 2 and 3 of three
    const std::int32_t dx = static_cast<std::int32_t>((j * 37u) % 201u) - 100;
    const std::int32_t dy = static_cast<std::int32_t>((j * 53u) % 3001u) - 1500;
    const std::int32_t px = x_median[m << 1].get(), py = y_median[m << 1].get();
    ic_dx.compress(xy_enc, px, dx, 0);
    x_median[m << 1].add(dx);
    const unsigned k = bit_length(dx - px);
    ic_dy.compress(xy_enc, py, dy, k < 20 ? k & ~1u : 20);
    y_median[m << 1].add(dy);
    const unsigned cpr = (r == 1 ? 2 : 0) + (r >= n ? 1 : 0);
    const auto intensity = static_cast<std::uint16_t>((j * 7919u) % 65'536u);
    ic_intensity.compress(intensity_enc, last_intensity[cpr << 1], intensity, cpr);
    last_intensity[cpr << 1] = intensity;
    records[j] = {records[j - 1].x + dx, records[j - 1].y + dy, intensity, static_cast<std::uint8_t>((n << 4) | r)};
  }
  const auto xy = xy_enc.finish();
  const auto intensity = intensity_enc.finish();

  // The file: the committed layered sample's header and records, its point data replaced.
  auto r0 = las::Reader::open(sample("lone-star-first-chunk.copc.laz"), {1, false});
  ASSERT_TRUE(r0.has_value()) << r0.error();
  const las::Header& h = r0->header();
  ASSERT_EQ(h.record_length, kLength);
  const auto sample_bytes = bytes_of(sample("lone-star-first-chunk.copc.laz"));
  std::string file(sample_bytes.begin(), sample_bytes.begin() + h.offset_to_points + 8);
  const auto put = [&](std::size_t at, auto v) { std::memcpy(file.data() + at, &v, sizeof v); };
  for (const las::Vlr& v : h.vlrs) {
    if (v.user_id == "laszip encoded") put(v.data_offset + 12, kRecords);  // the chunk size
  }
  put(107, std::uint32_t{0});  // no legacy count for point format 6
  put(235, std::uint64_t{0});  // no EVLRs
  put(243, std::uint32_t{0});
  put(247, std::uint64_t{kRecords});
  const std::size_t chunk_at = file.size();
  file.append(reinterpret_cast<const char*>(first), kLength);
  const auto append32 = [&](std::uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
  append32(kRecords);
  for (std::size_t layer = 0; layer < 9; ++layer) {
    append32(layer == 0 ? static_cast<std::uint32_t>(xy.size()) : layer == 4 ? static_cast<std::uint32_t>(intensity.size()) : 0);
  }
  file.append(xy.begin(), xy.end());
  file.append(intensity.begin(), intensity.end());
  put(h.offset_to_points, static_cast<std::uint64_t>(file.size()));
  const las::LazChunk chunk{chunk_at, file.size() - chunk_at, kRecords};
  const auto table = las::write_chunk_table(std::span(&chunk, 1), false);
  file.append(table.begin(), table.end());
  ScanDir dir;
  const std::string path = dir.write("blocks.laz", file);

  for (las::ReaderOptions o : {las::ReaderOptions{1, false}, las::ReaderOptions{1, true}, las::ReaderOptions{4, true}}) {
    for (std::size_t per_read : {97u, 262'144u}) {
      SCOPED_TRACE(::testing::Message() << o.threads << " threads, ahead " << o.ahead << ", " << per_read << " per read");
      auto reader = las::Reader::open(path, o);
      ASSERT_TRUE(reader.has_value()) << reader.error();
      std::vector<std::uint8_t> all;
      for (;;) {
        auto got = reader->read(per_read);
        ASSERT_TRUE(got.has_value()) << got.error();
        if (got->empty()) break;
        all.insert(all.end(), got->begin(), got->end());
      }
      ASSERT_EQ(all.size(), std::size_t{kRecords} * kLength);
      std::size_t wrong = 0;
      for (std::uint32_t j = 0; j < kRecords && wrong < 5; ++j) {
        const std::uint8_t* got = all.data() + std::size_t{j} * kLength;
        Record rec;
        std::memcpy(&rec.x, got, 4);
        std::memcpy(&rec.y, got + 4, 4);
        std::memcpy(&rec.intensity, got + 12, 2);
        rec.returns = got[14];
        const Record& want = records[j];
        const bool same = rec.x == want.x && rec.y == want.y && rec.intensity == want.intensity && rec.returns == want.returns &&
                          std::memcmp(got + 8, first + 8, 4) == 0 && std::memcmp(got + 15, first + 15, kLength - 15) == 0;
        if (!same) {
          ++wrong;
          ADD_FAILURE() << "record " << j << ": x " << rec.x << " y " << rec.y << " intensity " << rec.intensity << " returns "
                        << int{rec.returns} << ", expected " << want.x << " " << want.y << " " << want.intensity << " "
                        << int{want.returns};
        }
      }
    }
  }
}

// Chunk tables as the encoder writes them read back entry for entry: growing, shrinking and large
// byte counts, with fixed and with varying point counts.
// The coordinate predictor's running median, against the plain form of its rule: five sorted
// values; while the value added last went below the median the highest leaves, otherwise the
// lowest, and the new value is inserted into the four that stay. Every record's x and y pass
// through it, so a slip in any insertion place or in the alternation shifts every coordinate after.
TEST(ScanLaz, RunningMedianFollowsItsRule) {
  struct Reference {
    std::array<std::int32_t, 5> v{};
    bool high = true;
    void add(std::int32_t x) {
      const std::int32_t median = v[2];
      std::array<std::int32_t, 4> stay{};
      std::copy_n(v.begin() + (high ? 0 : 1), 4, stay.begin());
      std::size_t at = 0;
      while (at < 4 && stay[at] <= x) ++at;
      for (std::size_t i = 0, j = 0; i < 5; ++i) v[i] = i == at ? x : stay[j++];
      high = high ? x < median : x <= median;
    }
  };
  constexpr std::int32_t kMin = INT32_MIN, kMax = INT32_MAX;
  struct Case {
    const char* name;
    std::vector<std::int32_t> values;
  };
  std::vector<std::int32_t> noisy;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Mostly small steps, a few far out, many repeats: the spread of coordinate differences.
    const auto r = static_cast<std::int32_t>(seed >> 8);
    noisy.push_back(i % 17 == 0 ? r : i % 5 == 0 ? noisy.empty() ? 0 : noisy.back() : r % 9 - 4);
  }
  const Case cases[] = {
      {"rising", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"falling", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2}},
      {"alternating", {5, -5, 6, -6, 7, -7, 0, 0, 8, -8}},
      {"equal to the median", {0, 0, 0, 3, 3, 3, 3, -3, -3, -3, -3, 0, 0}},
      {"extremes", {kMax, kMin, kMax, kMax, kMin, kMin, 0, kMax, kMin, -1, 1}},
      {"noisy", noisy},
  };
  for (const Case& c : cases) {
    las::StreamingMedian5 median;
    Reference ref;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      median.add(c.values[i]);
      ref.add(c.values[i]);
      ASSERT_EQ(median.get(), ref.v[2]) << c.name << ", value " << i;
    }
  }
}

// The entropy coder on its own: what the encoder writes decodes to the same symbols, bits and raw
// values. The cases reach each way of finding a symbol: the halving search of small models, a
// table slot inside one symbol's share (a settled, skewed model), a slot holding a few starts, and
// one holding so many that it is searched by halves; raw values of every width cross the
// renormalisation with each number of bytes. Each case is decoded both ways a table is read: with
// a slot inside one share taken at once, and with its starts always counted (spread models, which
// have a table at every size: the small cases reach those tables' few slots, crowded ones too);
// and by a model made with a table whatever its size, read without asking. Then once more with the
// decoder and models copied halfway, the copies decoding the rest before the originals do: a copy
// that shared its counts or its table with the original leaves one of the two on wrong symbols.
TEST(ScanLaz, CoderDecodesWhatItsEncoderWrote) {
  struct Case {
    const char* name;
    std::uint32_t symbols;
    unsigned favourite_percent;  // how often the most frequent symbol comes
    unsigned spread;             // the other symbols are drawn from the first `spread`
    // The most frequent symbol is the last one rather than a third of the way up: its share then
    // runs to the end of the decoding table, which the table's rebuild fills apart.
    bool favour_last = false;
  };
  const Case cases[] = {
      {"two symbols", 2, 50, 2},
      {"two symbols, one dominant", 2, 99, 2},
      {"thirteen, uniform", 13, 0, 13},
      {"sixteen, one dominant", 16, 96, 16},
      {"seventeen, skewed", 17, 90, 17},
      {"256, one dominant", 256, 97, 256},
      {"256, uniform", 256, 0, 256},
      {"516, skewed over all", 516, 60, 516},
      {"2048, few used", 2048, 30, 40},
      {"seventeen, the last dominant", 17, 95, 17, true},
      {"256, the last dominant", 256, 97, 256, true},
  };
  for (const Case& c : cases) {
    std::uint32_t seed = 2024u + c.symbols;
    const auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    struct Step {
      std::uint32_t symbol, bit, raw;
      unsigned raw_bits;
    };
    std::vector<Step> steps(6000);
    for (Step& st : steps) {
      st.symbol = next() % 100 < c.favourite_percent ? (c.favour_last ? c.symbols - 1 : c.symbols / 3) : next() % c.spread;
      st.bit = next() % 10 < 7 ? 0u : 1u;
      st.raw_bits = 1 + next() % 32;
      st.raw = (next() << 8 ^ next()) & (st.raw_bits == 32 ? 0xFFFFFFFFu : (1u << st.raw_bits) - 1);
    }
    las::ArithmeticEncoder enc;
    las::SymbolModel em(c.symbols);
    las::BitModel eb;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      enc.encode_symbol(em, steps[i].symbol);
      enc.encode_bit(eb, steps[i].bit);
      if (i % 5 == 0) enc.write_bits(steps[i].raw_bits, steps[i].raw);
    }
    const auto bytes = enc.finish();
    enum class Way { Plain, Spread, Tabled, CopiedHalfway };
    for (const Way way : {Way::Plain, Way::Spread, Way::Tabled, Way::CopiedHalfway}) {
      const bool spread = way == Way::Spread;
      const char* const how = spread ? " (spread)" : way == Way::Tabled ? " (tabled)" : way == Way::CopiedHalfway ? " (copied)" : "";
      las::ArithmeticDecoder dec;
      dec.start(std::span<const std::uint8_t>(bytes));
      las::SymbolModel dm(c.symbols, spread);
      las::TabledSymbolModel tm(c.symbols);
      las::BitModel db;
      const auto decode_from = [&](las::ArithmeticDecoder& d, las::SymbolModel& m, las::BitModel& b, std::size_t from,
                                   const char* who) {
        for (std::size_t i = from; i < steps.size(); ++i) {
          const std::uint32_t symbol = spread ? d.decode_symbol<true>(m) : way == Way::Tabled ? d.decode_symbol(tm) : d.decode_symbol(m);
          ASSERT_EQ(symbol, steps[i].symbol) << c.name << how << who << ", step " << i;
          ASSERT_EQ(d.decode_bit(b), steps[i].bit) << c.name << how << who << ", step " << i;
          if (i % 5 == 0) {
            ASSERT_EQ(d.read_bits(steps[i].raw_bits), steps[i].raw) << c.name << how << who << ", step " << i;
          }
          if (way == Way::CopiedHalfway && i + 1 == steps.size() / 2) return;
        }
        EXPECT_FALSE(d.overrun()) << c.name << how << who;
      };
      decode_from(dec, dm, db, 0, "");
      if (way == Way::CopiedHalfway) {
        const std::size_t half = steps.size() / 2;
        las::ArithmeticDecoder dec2 = dec;
        las::SymbolModel dm2(2);
        dm2 = dm;  // assigned over a model of its own, as a copy constructed would not show
        las::BitModel db2 = db;
        {
          las::SymbolModel dm3 = dm;
          las::ArithmeticDecoder dec3 = dec;
          las::BitModel db3 = db;
          decode_from(dec3, dm3, db3, half, ", constructed copy");
        }
        decode_from(dec2, dm2, db2, half, ", assigned copy");
        decode_from(dec, dm, db, half, ", original after its copies");
      }
    }
  }
}

// Corrections of every bit length, at the ends of each length's range: those up to the high bits'
// width decode with the length's model alone, longer ones with raw bits after it, the count of
// raw bits coming from the length less that width (a length equal to it reads none).
TEST(ScanLaz, CorrectionsOfEveryLengthDecodeAsWritten) {
  struct Case {
    unsigned bits, contexts, bits_high;
  };
  const Case cases[] = {{8, 1, 8}, {16, 4, 8}, {32, 2, 8}, {32, 1, 4}, {32, 1, 11}};
  for (const Case& c : cases) {
    struct Value {
      std::int32_t prediction, real;
      unsigned context;
    };
    std::vector<Value> values;
    std::uint32_t seed = 11u + c.bits * 7u + c.bits_high;
    const std::uint32_t mask = c.bits == 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1;
    for (int round = 0; round < 3; ++round) {
      for (unsigned k = 0; k <= c.bits; ++k) {
        // The ends of length k: 2^(k-1) + 1 and 2^k above the prediction, 2^k - 1 and 2^(k-1) below.
        const std::uint64_t top = std::uint64_t{1} << k, half = top >> 1;
        const std::int64_t diffs[] = {k == 0 ? 0 : static_cast<std::int64_t>(half + 1), static_cast<std::int64_t>(top),
                                      -static_cast<std::int64_t>(top - 1), -static_cast<std::int64_t>(half)};
        for (const std::int64_t d : diffs) {
          seed = seed * 1664525u + 1013904223u;
          const auto prediction = static_cast<std::int32_t>(seed & mask);
          const auto real = static_cast<std::int32_t>((static_cast<std::uint64_t>(prediction) + static_cast<std::uint64_t>(d)) & mask);
          values.push_back({prediction, real, seed % c.contexts});
        }
      }
    }
    las::ArithmeticEncoder enc;
    las::IntegerCompressor ic(c.bits, c.contexts, c.bits_high);
    for (const Value& v : values) ic.compress(enc, v.prediction, v.real, v.context);
    const auto bytes = enc.finish();
    las::ArithmeticDecoder dec;
    dec.start(std::span<const std::uint8_t>(bytes));
    las::IntegerDecompressor id(c.bits, c.contexts, c.bits_high);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::int32_t got = id.decompress(dec, values[i].prediction, values[i].context);
      ASSERT_EQ(static_cast<std::uint32_t>(got) & mask, static_cast<std::uint32_t>(values[i].real) & mask)
          << c.bits << " bits, " << c.bits_high << " high, value " << i;
    }
    EXPECT_FALSE(dec.overrun()) << c.bits << " bits, " << c.bits_high << " high";
  }
}

// Raw bits in runs of one width: 17 to 19 bits leave lengths below 2^8, which take three bytes to
// renormalize, and a decoder that shifted in two kept going at a quarter of the precision (symbols
// between the raw bits hid it) until a run of wide reads had nothing left to read them from.
TEST(ScanLaz, RunsOfRawBitsDecodeAsWritten) {
  const unsigned widths[] = {1, 8, 16, 17, 18, 19, 20, 31, 32};
  for (const unsigned width : widths) {
    std::uint32_t seed = 7u + width;
    std::vector<std::uint32_t> values(300);
    for (std::uint32_t& v : values) {
      seed = seed * 1664525u + 1013904223u;
      v = width == 32 ? seed : seed & ((1u << width) - 1);
    }
    las::ArithmeticEncoder enc;
    las::BitModel eb;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i % 50 == 0) enc.encode_bit(eb, static_cast<std::uint32_t>(i / 50) & 1u);
      enc.write_bits(width, values[i]);
    }
    const auto bytes = enc.finish();
    las::ArithmeticDecoder dec;
    dec.start(std::span<const std::uint8_t>(bytes));
    las::BitModel db;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i % 50 == 0) {
        ASSERT_EQ(dec.decode_bit(db), static_cast<std::uint32_t>(i / 50) & 1u) << width << " bits, value " << i;
      }
      ASSERT_EQ(dec.read_bits(width), values[i]) << width << " bits, value " << i;
    }
    EXPECT_FALSE(dec.overrun()) << width << " bits";
  }
}

TEST(ScanLaz, ChunkTablesReadBackAsWritten) {
  struct Case {
    const char* name;
    bool variable;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // points, bytes
  };
  const Case cases[] = {
      {"fixed", false, {{50, 1}, {50, 2}, {50, 3000}, {50, 7}, {50, 70'000}, {50, 69'999}, {50, 1}}},
      {"variable", true, {{1, 5}, {262'144, 1'000'000}, {3, 2}, {70'000, 300'000}, {1, 1}, {2'000'000, 9}, {300'000'000, 4}, {1, 4}}},
      {"one", true, {{7, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    las::Header h;
    h.offset_to_points = 0;
    las::LazDescription d;
    d.chunk_size = c.variable ? 0xFFFFFFFFu : 50;
    std::vector<las::LazChunk> chunks;
    std::uint64_t at = 8;
    for (const auto& [points, bytes] : c.chunks) {
      chunks.push_back({at, bytes, points});
      at += bytes;
      h.point_count += points;
    }
    std::string file(at, '\0');
    std::memcpy(file.data(), &at, 8);
    const auto table = las::write_chunk_table(chunks, c.variable);
    file.append(table.begin(), table.end());
    auto got = las::read_chunk_table(file, h, d);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ((*got)[i].offset, chunks[i].offset) << i;
      EXPECT_EQ((*got)[i].bytes, chunks[i].bytes) << i;
      EXPECT_EQ((*got)[i].points, chunks[i].points) << i;
    }
  }
}

TEST(ScanLaz, CutShortFilesFailWithoutCrashing) {
  ScanDir dir;
  const auto whole = bytes_of(sample("simple.laz"));
  ASSERT_GT(whole.size(), 1000u);
  for (std::size_t keep : {100, 300, 400, 1000, 8000, 17000}) {
    SCOPED_TRACE(keep);
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    auto s = testing::stream_scan(dir.write("cut.laz", cut), ScanFormat::laz);
    if (!s) {
      EXPECT_EQ(s.error().rfind("LAS: ", 0), 0u) << s.error();
      continue;
    }
    ASSERT_TRUE(s->error.has_value());
    EXPECT_EQ(s->error->rfind("LAS: ", 0), 0u) << *s->error;
  }
}

// Where the LASzip record's payload starts: 54 bytes after the start of its VLR header, whose user
// id begins 2 bytes in.
std::size_t laszip_payload(const std::vector<std::uint8_t>& b) {
  const std::string id = "laszip encoded";
  auto it = std::search(b.begin(), b.end(), id.begin(), id.end());
  return static_cast<std::size_t>(it - b.begin()) - 2 + 54;
}

// A chunk taken apart by hand, to decode from buffers of any length: its items, its records' length
// and count, and its bytes.
struct ChunkParts {
  bool layered = false;
  std::vector<las::LazItem> items;
  std::size_t record_length = 0;
  std::size_t points = 0;
  std::vector<std::uint8_t> bytes;
};

ChunkParts first_chunk_of(const char* name) {
  ChunkParts c;
  const auto whole = bytes_of(sample(name));
  auto r = las::Reader::open(sample(name), {1, false});
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) return c;
  const std::size_t at = laszip_payload(whole);
  auto d = las::parse_laszip_record(std::span(whole).subspan(at), r->header());
  EXPECT_TRUE(d.has_value()) << d.error();
  if (!d) return c;
  auto chunks = las::read_chunk_table(std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size()), r->header(), *d);
  EXPECT_TRUE(chunks.has_value() && !chunks->empty());
  if (!chunks || chunks->empty()) return c;
  const las::LazChunk& first = chunks->front();
  c.layered = d->compressor == 3;
  c.items = d->items;
  c.record_length = r->header().record_length;
  c.points = first.points;
  c.bytes.assign(whole.begin() + static_cast<std::ptrdiff_t>(first.offset),
                 whole.begin() + static_cast<std::ptrdiff_t>(first.offset + first.bytes));
  return c;
}

// The records of a chunk decoded as the reader decodes them, from `bytes` alone.
std::vector<std::uint8_t> decode_chunk(const ChunkParts& c, std::span<const std::uint8_t> bytes) {
  const std::size_t rl = c.record_length;
  std::vector<std::uint8_t> out(c.points * rl, 0);
  las::ByteInput in(bytes);
  in.read(out.data(), rl);
  if (!c.layered) {
    auto records = las::make_pointwise_records(c.items);
    records->first(out.data());
    las::ArithmeticDecoder dec;
    dec.start(in);
    records->next(dec, out.data() + rl, c.points - 1, rl);
    return out;
  }
  std::vector<std::unique_ptr<las::LayeredItem>> items;
  unsigned context = 0;
  std::size_t at = 0;
  for (const las::LazItem& item : c.items) {
    items.push_back(las::make_layered_item(item));
    items.back()->first(out.data() + at, context);
    at += item.size;
  }
  std::uint8_t count[4];
  in.read(count, 4);
  for (auto& item : items) item->read_sizes(in);
  for (auto& item : items) {
    EXPECT_TRUE(item->read_layers(in));
    item->keep(las::kAllFields);
  }
  std::vector<las::LayeredPoint> points(c.points - 1);
  items.front()->lead(points, out.data() + rl, rl);
  at = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (unsigned p = 0; p < items[i]->parts(); ++p) items[i]->decode(p, points);
    items[i]->write(out.data() + rl + at, rl, c.points - 1);
    at += c.items[i].size;
  }
  return out;
}

// The layered sample with colour and infrared, a wave packet and two extra bytes after its point,
// the layers' sizes and bytes apart. The extra bytes are coded here (a byte layer each, on the
// sample's one scanner channel); the other items' layers are arbitrary bytes, which decode to
// arbitrary values, the longest records among them.
constexpr std::size_t kExtraAt = 30 + 8 + 29;
struct LayeredParts {
  ChunkParts chunk;
  std::vector<std::uint8_t> head;  // the first record and the point count
  std::vector<std::vector<std::uint8_t>> layers;
  std::vector<std::uint8_t> extra;  // the extra bytes of every record, as coded
};

LayeredParts layered_with_extra_bytes() {
  LayeredParts l;
  const ChunkParts point = first_chunk_of("lone-star-first-chunk.copc.laz");
  constexpr std::size_t kPointLayers = 9, kExtra = 2;
  const std::size_t rl = point.record_length;
  EXPECT_EQ(rl, 30u);
  l.chunk = point;
  l.chunk.items.push_back({las::LazItemType::RgbNir14, 8, 3});
  l.chunk.items.push_back({las::LazItemType::WavePacket14, 29, 3});
  l.chunk.items.push_back({las::LazItemType::Byte14, static_cast<std::uint16_t>(kExtra), 3});
  l.chunk.record_length = kExtraAt + kExtra;
  l.extra.resize(point.points * kExtra);
  std::vector<las::ArithmeticEncoder> enc(kExtra);
  std::vector<las::SymbolModel> models(kExtra, las::SymbolModel(256));
  for (std::size_t j = 0; j < point.points; ++j) {
    for (std::size_t b = 0; b < kExtra; ++b) {
      const auto v = static_cast<std::uint8_t>(b == 0 ? j * 7 + 5 : (j * j) % 251);
      l.extra[j * kExtra + b] = v;
      if (j > 0) enc[b].encode_symbol(models[b], static_cast<std::uint8_t>(v - l.extra[(j - 1) * kExtra + b]));
    }
  }
  l.head.assign(point.bytes.begin(), point.bytes.begin() + static_cast<std::ptrdiff_t>(rl));
  l.head.resize(kExtraAt, 0);
  l.head.insert(l.head.end(), l.extra.begin(), l.extra.begin() + kExtra);
  l.head.insert(l.head.end(), point.bytes.begin() + static_cast<std::ptrdiff_t>(rl), point.bytes.begin() + static_cast<std::ptrdiff_t>(rl + 4));
  std::size_t at = rl + 4 + 4 * kPointLayers;
  for (std::size_t i = 0; i < kPointLayers; ++i) {
    std::uint32_t size = 0;
    std::memcpy(&size, point.bytes.data() + rl + 4 + 4 * i, 4);
    l.layers.emplace_back(point.bytes.begin() + static_cast<std::ptrdiff_t>(at), point.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  EXPECT_EQ(at, point.bytes.size());
  std::uint32_t seed = 12345;
  for (const std::size_t size : {700, 300, 1500}) {  // colour, infrared, wave packet
    std::vector<std::uint8_t> layer(size);
    for (std::uint8_t& b : layer) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    l.layers.push_back(std::move(layer));
  }
  for (auto& e : enc) l.layers.push_back(e.finish());
  return l;
}

// The chunk's bytes with layer k's first `keep` bytes (its size `size`, the rest of it zeros) and
// no layer after it, or with `later` every layer after it whole.
std::vector<std::uint8_t> layered_bytes(const LayeredParts& l, std::size_t k, std::size_t keep, std::size_t size, bool later = false) {
  std::vector<std::uint8_t> out = l.head;
  for (std::size_t i = 0; i < l.layers.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(i < k || (later && i > k) ? l.layers[i].size() : i == k ? size : 0);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n), reinterpret_cast<const std::uint8_t*>(&n) + 4);
  }
  for (std::size_t i = 0; i < k; ++i) out.insert(out.end(), l.layers[i].begin(), l.layers[i].end());
  out.insert(out.end(), l.layers[k].begin(), l.layers[k].begin() + static_cast<std::ptrdiff_t>(keep));
  out.resize(out.size() + (size - keep), 0);
  for (std::size_t i = k + 1; later && i < l.layers.size(); ++i) out.insert(out.end(), l.layers[i].begin(), l.layers[i].end());
  return out;
}

// Records decode without a test of the input's end at every step while the input holds their
// worst case, so a chunk cut short or corrupt near its end is where a wrong bound would read past
// it. Each chunk is cut at every length over its last bytes, in a buffer of exactly that length
// (under ASan a read past it stops the test), and must decode as the same bytes followed by zeros
// (what the decoder reads past the end); a tail of corrupt bytes must decode alike in both copies
// of the record loops. Pointwise: the sample of point format 3 (the point, its time and colour in
// one loop). Layered: each layer of the layered sample, colour, infrared, a wave packet and two
// extra bytes, cut in turn as the chunk's last one (the later layers left out), then with the
// later layers after it.
TEST(ScanLaz, ChunksCutOrCorruptNearTheirEndReadNothingPastIt) {
  const bool wide = las::set_wide_decoding(true);
  const auto cut_and_padded = [](const ChunkParts& c, const std::vector<std::uint8_t>& cut, const std::vector<std::uint8_t>& padded) {
    std::vector<std::vector<std::uint8_t>> got;
    for (const bool copy : {false, true}) {
      las::set_wide_decoding(copy);
      const std::vector<std::uint8_t> exact(cut);  // an allocation of exactly the cut's length
      got.push_back(decode_chunk(c, exact));
      got.push_back(decode_chunk(c, padded));
    }
    return got;
  };
  const auto all_equal = [](const std::vector<std::vector<std::uint8_t>>& got) {
    return std::all_of(got.begin(), got.end(), [&](const auto& g) { return g == got.front(); });
  };
  const auto corrupt_tail = [](std::vector<std::uint8_t> b, std::size_t from, std::uint8_t seed) {
    for (std::size_t i = from; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 151);
    return b;
  };

  {
    const ChunkParts c = first_chunk_of("simple.laz");
    ASSERT_FALSE(c.layered);
    ASSERT_GT(c.bytes.size(), 400u);
    const std::vector<std::uint8_t> whole = decode_chunk(c, c.bytes);
    // A record of the format takes at most 43 steps, so its worst case spans 3 * 43 + 1 bytes.
    for (std::size_t keep = c.bytes.size() - 140; keep <= c.bytes.size(); ++keep) {
      SCOPED_TRACE(::testing::Message() << "pointwise, " << keep << " of " << c.bytes.size() << " bytes");
      std::vector<std::uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      std::vector<std::uint8_t> padded = cut;
      padded.resize(c.bytes.size(), 0);
      const auto got = cut_and_padded(c, cut, padded);
      EXPECT_TRUE(all_equal(got));
      if (keep == c.bytes.size()) {
        EXPECT_EQ(got.front(), whole);
      }
      if (keep % 4 == 0) {
        for (const std::uint8_t seed : {0, 0xFF}) {
          const auto bad = corrupt_tail(c.bytes, keep, seed);
          EXPECT_TRUE(all_equal(cut_and_padded(c, bad, bad)));
        }
      }
    }
  }

  const LayeredParts l = layered_with_extra_bytes();
  const ChunkParts& c = l.chunk;
  const std::vector<std::uint8_t> whole = decode_chunk(c, layered_bytes(l, l.layers.size() - 1, l.layers.back().size(), l.layers.back().size()));
  for (std::size_t j = 0; j < c.points; ++j) {
    ASSERT_EQ(std::memcmp(whole.data() + j * c.record_length + kExtraAt, l.extra.data() + j * 2, 2), 0) << "the extra bytes of record " << j;
  }
  for (std::size_t k = 0; k < l.layers.size(); ++k) {
    const std::size_t size = l.layers[k].size();
    // The worst case of a record spans at most 3 * 26 + 1 bytes in the wave packet's layer (the
    // point's nine, colour, infrared, then it), 3 * 12 + 1 in the others.
    constexpr std::size_t kWaveLayer = 11;
    const std::size_t span = k == kWaveLayer ? 80 : 40;
    for (std::size_t keep = size > span ? size - span : 0; keep <= size; ++keep) {
      SCOPED_TRACE(::testing::Message() << "layer " << k << ", " << keep << " of " << size << " bytes");
      const auto got = cut_and_padded(c, layered_bytes(l, k, keep, keep), layered_bytes(l, k, keep, size));
      EXPECT_TRUE(all_equal(got));
      // With the later layers there, as when a layer decoded in one loop beside a later one (z
      // with intensity, colour with infrared, an extra byte with the next) is cut: a read past
      // its end would take the next layer's bytes where the padded one reads zeros.
      if (k + 1 < l.layers.size()) {
        EXPECT_TRUE(all_equal(cut_and_padded(c, layered_bytes(l, k, keep, keep, true), layered_bytes(l, k, keep, size, true))));
      }
      if (keep % 4 == 0) {
        const auto bad = corrupt_tail(layered_bytes(l, k, size, size), layered_bytes(l, k, keep, size).size() - (size - keep), 0xA5);
        EXPECT_TRUE(all_equal(cut_and_padded(c, bad, bad)));
      }
    }
  }
  las::set_wide_decoding(wide);
}

TEST(ScanLaz, UnsupportedLayoutsAreRefusedWithAClearText) {
  ScanDir dir;
  const auto whole = bytes_of(sample("simple.laz"));
  const std::size_t vlr = laszip_payload(whole);
  struct Case {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"compressor", vlr, {1, 0}, "LAS: LAZ compressor 1 is not supported (only chunked data is read)"},
      {"coder", vlr + 2, {1, 0}, "LAS: LAZ coder 1 is not supported"},
      {"version", vlr + 34 + 4, {1, 0}, "LAS: LAZ item POINT10 version 1 of 20 bytes is not supported"},
      {"size", vlr + 34 + 6 + 2, {9, 0}, "LAS: LAZ items add up to 35 bytes, but a record has 34"},
      {"order", vlr + 34 + 6, {8, 0, 6, 0, 2, 0, 7, 0, 8, 0, 2, 0}, "LAS: LAZ item RGB12 does not belong in point format 3 at place 2"},
      {"table", 0, {}, "LAS: the LAZ chunk table is missing"},
  };
  for (const Case& c : cases) {
    auto b = whole;
    if (std::string(c.name) == "table") {
      // Neither the offset in front of the data nor the file's last 8 bytes point at a table.
      std::uint32_t offset = 0;
      std::memcpy(&offset, b.data() + 96, 4);
      std::fill(b.begin() + offset, b.begin() + offset + 8, 0xFF);
      std::fill(b.end() - 8, b.end(), 0);
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.at));
    }
    auto r = open_session(dir.write(std::string(c.name) + ".laz", b), ScanFormat::laz, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A plain LAS record layout with the compression bit set has no LASzip record.
  testing::LasFixture plain;
  plain.format = 1;
  plain.format_bits = 0x80;
  plain.points = {testing::LasPoint{}};
  auto r = open_session(dir.write("bit.las", testing::las_bytes(plain)), ScanFormat::las, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "LAS: compressed point data without a LASzip record");
  // Bit 6 of the format byte marks compression as well as bit 7.
  auto b = whole;
  b[104] = static_cast<std::uint8_t>((b[104] & 0x3F) | 0x40);
  auto s = testing::stream_scan(dir.write("bit6.laz", b), ScanFormat::laz);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->points(), 1065u);
}

}  // namespace
}  // namespace ostrel::scan_native
