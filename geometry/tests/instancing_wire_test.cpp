/*
 * Pins down the binary layout of an instanced shard and what its decoder accepts. Shards are
 * encoded from hand-made collations, so the results do not depend on how meshes get grouped, and
 * are compared with bytes written word by word or decoded and checked field by field. Further
 * tests overwrite single words of a valid shard, cut it short or build one by hand, and expect
 * either no value or a result bounded by the input size. Byte positions in these tests follow one
 * order: a 32-byte header, 48 bytes per template, the instance records, then the position, normal
 * and index pools.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {
namespace {

constexpr std::array<float, 16> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Little-endian byte builder for golden shards.
struct Bytes {
  std::vector<std::uint8_t> b;
  // Writes the lowest byte first by shifting, so the expected bytes do not depend on the host.
  // Returning the builder lets a whole header or table row be chained in file order.
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // The low word goes first, which keeps all eight bytes little-endian: 1.0 is written as the
  // words 0 and 0x3FF00000.
  Bytes& f64(double v) {
    const auto w = std::bit_cast<std::uint64_t>(v);
    return u32(static_cast<std::uint32_t>(w)).u32(static_cast<std::uint32_t>(w >> 32));
  }
};

// A mesh whose arrays live in the fixture.
struct OwnedMesh {
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0, 0, 0};
  std::uint32_t express_id = 0;
  std::array<float, 4> colour{1, 1, 1, 1};
  std::optional<std::uint32_t> extra;

  // Leaves the reference's source unset, since these tests supply the collation themselves. An
  // absent `extra` stays absent, which affects the version the encoder picks.
  [[nodiscard]] InstanceMeshRef ref() const {
    InstanceMeshRef r;
    r.extra_word = extra;
    r.positions = positions;
    r.normals = normals;
    r.indices = indices;
    r.origin = origin;
    r.colour = colour;
    r.express_id = express_id;
    return r;
  }
};

// `shift` moves the triangle along x, so meshes with different shifts have different position
// bytes and a mixed-up range shows.
OwnedMesh triangle(std::uint32_t id, float shift) {
  OwnedMesh m;
  m.positions = {shift, 0, 0, shift + 1, 0, 0, shift, 1, 0};
  m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  m.indices = {0, 1, 2};
  m.express_id = id;
  return m;
}

std::vector<InstanceMeshRef> refs_of(const std::vector<OwnedMesh>& meshes) {
  std::vector<InstanceMeshRef> refs;
  for (const auto& m : meshes) refs.push_back(m.ref());
  return refs;
}

TEST(InstancedShard, EmptyCollationIsABareVersionOneHeader) {
  const auto bytes = encode_refs({}, Collated{});
  ASSERT_TRUE(bytes.has_value());
  // The eight header words are magic, version, template count, instance count, then the lengths of
  // the position, normal and index pools in elements, and last the record stride, which version 1
  // leaves at 0.
  const auto expected = Bytes{}.u32(kShardMagic).u32(1).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).b;
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(std::memcmp(bytes->data(), "SNFI", 4), 0);
  const auto decoded = decode_instanced(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->templates.empty());
  EXPECT_TRUE(decoded->instances.empty());
}

// Mesh 1 is an occurrence of mesh 0, so it adds a record but nothing to the pools. That is why
// there are 3 instances but only 18 position floats, from meshes 0 and 2.
TEST(InstancedShard, GoldenBytesOfOneTemplateAndOneSingle) {
  std::vector<OwnedMesh> meshes{triangle(7, 0), triangle(8, 5), triangle(9, 2)};
  meshes[0].origin = {1.5, -2, 3};
  meshes[0].colour = {1, 0, 0, 1};
  meshes[2].normals.clear();
  meshes[2].indices = {2, 1, 0};
  const auto refs = refs_of(meshes);
  Collated c;
  std::array<float, 16> moved = kIdentity;
  moved[3] = 5;
  c.templates.push_back(InstanceTemplate{42, {{kIdentity, 0}, {moved, 1}}, 0});
  c.singles = {2};

  const auto bytes = encode_refs(refs, c);
  ASSERT_TRUE(bytes.has_value());

  Bytes e;
  e.u32(kShardMagic).u32(1).u32(2).u32(3).u32(18).u32(9).u32(6).u32(0);
  // A template row holds offset and count for positions, normals and indices, then the origin as
  // three doubles: 6 x 4 + 3 x 8 = 48 bytes. Offsets count elements within their own pool, so the
  // second template's positions start at 9. Its normals are empty but still carry the running
  // offset 9.
  e.u32(0).u32(9).u32(0).u32(9).u32(0).u32(3).f64(1.5).f64(-2).f64(3);
  e.u32(9).u32(9).u32(9).u32(0).u32(3).u32(3).f64(0).f64(0).f64(0);
  // A record is the template index, the express id, 4 colour floats and 16 matrix floats: 22
  // words, or 88 bytes.
  auto record = [&](std::uint32_t t, const OwnedMesh& m, const std::array<float, 16>& tr) {
    e.u32(t).u32(m.express_id);
    for (float v : m.colour) e.f32(v);
    for (float v : tr) e.f32(v);
  };
  record(0, meshes[0], kIdentity);
  record(0, meshes[1], moved);
  record(1, meshes[2], kIdentity);
  // The pools come after all the records, each in template order. Mesh 2 has no normals, so only
  // mesh 0 contributes to that pool.
  for (float v : meshes[0].positions) e.f32(v);
  for (float v : meshes[2].positions) e.f32(v);
  for (float v : meshes[0].normals) e.f32(v);
  for (auto v : meshes[0].indices) e.u32(v);
  for (auto v : meshes[2].indices) e.u32(v);
  EXPECT_EQ(*bytes, e.b);
  EXPECT_EQ(bytes->size(), 32U + 48 * 2 + 88 * 3 + 4 * (18 + 9 + 6));

  const auto d = decode_instanced(*bytes);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->templates.size(), 2U);
  EXPECT_EQ(d->templates[0].positions, meshes[0].positions);
  EXPECT_EQ(d->templates[0].origin, meshes[0].origin);
  EXPECT_EQ(d->templates[1].indices, meshes[2].indices);
  EXPECT_TRUE(d->templates[1].normals.empty());
  ASSERT_EQ(d->instances.size(), 3U);
  EXPECT_EQ(d->instances[1].express_id, 8U);
  EXPECT_EQ(d->instances[1].transform, moved);
  EXPECT_EQ(d->instances[2].template_index, 1U);
  EXPECT_FALSE(d->instances[2].extra_word.has_value());
}

// The single template takes index 0, so singles 3 and 4 become templates 1 and 2, each with one
// identity record. The shared template's three records come first, which puts the singles at
// instances 3 and 4.
TEST(InstancedShard, SinglesFollowTemplatesWithIdentityRecords) {
  std::vector<OwnedMesh> meshes;
  for (std::uint32_t i = 0; i < 5; ++i) meshes.push_back(triangle(100 + i, static_cast<float>(i)));
  const auto refs = refs_of(meshes);
  Collated c;
  std::array<float, 16> t = kIdentity;
  t[7] = 2;
  c.templates.push_back(InstanceTemplate{1, {{kIdentity, 0}, {t, 1}, {t, 2}}, 0});
  c.singles = {3, 4};
  const auto d = decode_instanced(*encode_refs(refs, c));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->templates.size(), 3U);
  ASSERT_EQ(d->instances.size(), 5U);
  EXPECT_EQ(d->instances[3].template_index, 1U);
  EXPECT_EQ(d->instances[4].template_index, 2U);
  EXPECT_EQ(d->instances[3].transform, kIdentity);
  EXPECT_EQ(d->instances[4].express_id, 104U);
  EXPECT_EQ(d->templates[2].positions, meshes[4].positions);
}

TEST(InstancedShard, VersionFollowsExtraWordsAndFinishes) {
  std::vector<OwnedMesh> meshes{triangle(1, 0), triangle(2, 1)};
  Collated c;
  c.singles = {0, 1};
  {
    const auto bytes = *encode_refs(refs_of(meshes), c);
    // Byte 4 is the low byte of the version word and byte 28, used below, that of the stride word;
    // both values fit in one byte.
    EXPECT_EQ(bytes[4], 1);
  }
  // One mesh with an extra word widens the records of all of them to 92 bytes, because a shard has
  // a single stride. Mesh 0 must still decode as having no extra word.
  meshes[1].extra = 77;
  {
    const auto bytes = *encode_refs(refs_of(meshes), c);
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(bytes[28], 92);
    EXPECT_EQ(bytes.size(), 32U + 96 + 2 * 92 + 4 * (18 + 18 + 6));
    const auto d = decode_instanced(bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->instances[0].extra_word.has_value());
    EXPECT_EQ(d->instances[1].extra_word, 77U);
  }
  {
    // Finishes that are all non-finite, or out of the table, keep version 2.
    const std::vector<Finish> none{{NAN, INFINITY}};
    EXPECT_EQ((*encode_refs_with_finishes(refs_of(meshes), c, none))[4], 2);
  }
  // A single finite value is enough to select version 3. Its records add two finish words after
  // the extra word: 88 + 4 + 8 = 100 bytes.
  const std::vector<Finish> finishes{{NAN, 0.25F}};
  const auto bytes = *encode_refs_with_finishes(refs_of(meshes), c, finishes);
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(bytes[28], 100);
  auto word_at = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The records start after the header and two template rows, at byte 128, and the second follows
  // one stride later at 228. In each, the extra word is at 88 and the finish pair at 92 and 96.
  const std::size_t rec0 = 32 + 96;
  const std::size_t rec1 = rec0 + 100;
  EXPECT_EQ(word_at(rec0 + 92), kShardFinishNone);
  EXPECT_EQ(word_at(rec0 + 96), std::bit_cast<std::uint32_t>(0.25F));
  EXPECT_EQ(word_at(rec1 + 88), 77U);
  EXPECT_EQ(word_at(rec1 + 92), kShardFinishNone);  // batch index 1 lies outside the table
  EXPECT_EQ(word_at(rec1 + 96), kShardFinishNone);
  const auto d = decode_instanced(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->instances[1].extra_word, 77U);
  EXPECT_EQ(d->instances[1].express_id, 2U);
  EXPECT_EQ(d->templates[1].positions, meshes[1].positions);
}

// Gives each caller a fresh copy to damage. The template rows are at bytes 32 and 80, the records
// at 128 and 216.
std::vector<std::uint8_t> two_singles() {
  static const std::vector<OwnedMesh> meshes{triangle(1, 0), triangle(2, 1)};
  Collated c;
  c.singles = {0, 1};
  return *encode_refs(refs_of(meshes), c);
}

// `at` is a byte offset, and at + 4 must not exceed the vector's size because nothing is checked
// here.
void set_word(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(InstancedShard, StrideWordRules) {
  struct Case {
    std::uint32_t version;
    std::uint32_t stride_word;
    bool decodes;
  };
  // From version 2 on, a non-zero stride must hold at least the 88-byte base record, which rules
  // out 84, while 90 is refused although it is large enough. Version 7 decodes, so a higher
  // version number alone is no reason to refuse, whereas version 0 is refused.
  const Case cases[] = {
      {1, 200, true},  // version 1 never reads the word
      {2, 0, true},    // 0 means 88
      {2, 88, true},  {2, 90, false}, {2, 84, false}, {7, 0, true}, {0, 0, false},
  };
  for (const auto& c : cases) {
    auto b = two_singles();
    set_word(b, 4, c.version);
    set_word(b, 28, c.stride_word);
    const auto d = decode_instanced(b);
    EXPECT_EQ(d.has_value(), c.decodes) << "version " << c.version << " stride " << c.stride_word;
    if (d) {
      EXPECT_EQ(d->instances.size(), 2U);
      EXPECT_EQ(d->instances[1].express_id, 2U);
    }
  }
}

TEST(InstancedShard, WiderStrideSkipsTheRecordTail) {
  // Version 3 records decode like version 2 ones: the finish values are not returned.
  std::vector<OwnedMesh> meshes{triangle(5, 0)};
  meshes[0].extra = 3;
  Collated c;
  c.singles = {0};
  const std::vector<Finish> finishes{{1, 2}};
  const auto d = decode_instanced(*encode_refs_with_finishes(refs_of(meshes), c, finishes));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->instances[0].extra_word, 3U);
  EXPECT_EQ(d->templates[0].indices, meshes[0].indices);
}

TEST(InstancedShard, EveryTruncationDecodesToAbsent) {
  std::vector<OwnedMesh> meshes{triangle(1, 0), triangle(2, 1), triangle(3, 2)};
  meshes[1].extra = 9;
  Collated c;
  std::array<float, 16> t = kIdentity;
  t[11] = 1;
  c.templates.push_back(InstanceTemplate{5, {{kIdentity, 0}, {t, 1}}, 0});
  c.singles = {2};
  // The empty table gives a version 2 shard because of the extra word, and the finite 0.5 gives
  // version 3, so both record widths are cut at every length.
  for (const auto& finishes : {std::vector<Finish>{}, std::vector<Finish>{{0.5F, NAN}}}) {
    const auto bytes = *encode_refs_with_finishes(refs_of(meshes), c, finishes);
    ASSERT_TRUE(decode_instanced(bytes).has_value());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(decode_instanced(std::span(bytes.data(), n)).has_value()) << "cut at " << n;
    }
  }
}

TEST(InstancedShard, OutOfRangeTemplateRangesAreRefused) {
  // Byte 96 is the fifth word of the second template row, the index offset.
  auto b = two_singles();
  // Template 1's index offset pushed past the end of the input.
  set_word(b, 32 + 48 + 16, 1000);
  EXPECT_FALSE(decode_instanced(b).has_value());
  b = two_singles();
  // Multiplied by four this offset is 0x3FFFFFFC0. Kept in 32 bits it would wrap to 0xFFFFFFC0, so
  // the range check has to use wider arithmetic.
  set_word(b, 32 + 48, 0xFFFFFFF0U);  // offset whose byte position needs more than 32 bits
  EXPECT_FALSE(decode_instanced(b).has_value());
  b = two_singles();
  set_word(b, 12, 0xFFFFFFFFU);  // instance count far beyond the input
  EXPECT_FALSE(decode_instanced(b).has_value());
  b = two_singles();
  // Differs from the magic only in its first byte, which reads T instead of S.
  set_word(b, 0, 0x49464E54);
  EXPECT_FALSE(decode_instanced(b).has_value());
}

TEST(InstancedShard, RangesMayRunIntoTheNextPool) {
  // Template indices are not checked, and a range may extend past its own pool while it stays
  // inside the input: the position range of template 0 reading 18 floats covers both meshes.
  auto b = two_singles();
  // Raises template 0's position count from 9 to 18. The next line drops template 1's count to 0,
  // so the two claims together still come to 18 floats.
  set_word(b, 32 + 4, 18);
  set_word(b, 32 + 48 + 4, 0);  // keeps the pool's claims within what the input holds
  set_word(b, 32 + 96, 99);     // template index of record 0
  const auto d = decode_instanced(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->templates[0].positions.size(), 18U);
  EXPECT_EQ(d->instances[0].template_index, 99U);
}

TEST(InstancedShard, CraftedOverlappingPoolsAreRefused) {
  // Many templates all claiming the same long position range: decoding them would copy the pool
  // once per template. The claims exceed the input, so the shard is refused before any copy.
  constexpr std::uint32_t kTemplates = 20000;
  constexpr std::uint32_t kPool = 4096;
  Bytes e;
  // The claims add up to 20000 x 4096 = 81,920,000 floats, about 328 MB, against an input of less
  // than 1 MB. Each range taken alone lies within the pool, so only a check on the sum can refuse
  // this shard.
  e.u32(kShardMagic).u32(1).u32(kTemplates).u32(0).u32(kPool).u32(0).u32(0).u32(0);
  for (std::uint32_t t = 0; t < kTemplates; ++t) {
    e.u32(0).u32(kPool).u32(0).u32(0).u32(0).u32(0).f64(0).f64(0).f64(0);
  }
  for (std::uint32_t i = 0; i < kPool; ++i) e.f32(1.0F);
  EXPECT_FALSE(decode_instanced(e.b).has_value());

  // The same shard with disjoint ranges tiling the pool decodes.
  Bytes ok;
  ok.u32(kShardMagic).u32(1).u32(4).u32(0).u32(kPool).u32(0).u32(0).u32(0);
  for (std::uint32_t t = 0; t < 4; ++t) {
    // Each template gets 1024 floats, and the last one starts at 3072. As the pool holds its own
    // indices, that is also the first value expected there.
    ok.u32(t * kPool / 4).u32(kPool / 4).u32(0).u32(0).u32(0).u32(0).f64(0).f64(0).f64(0);
  }
  for (std::uint32_t i = 0; i < kPool; ++i) ok.f32(static_cast<float>(i));
  const auto d = decode_instanced(ok.b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->templates[3].positions.front(), 3.0F * kPool / 4);
}

// The batch holds one mesh, so index 3 refers to nothing and the encoder returns no value instead
// of reading past the batch.
TEST(InstancedShard, CollationOutsideTheBatchIsRefused) {
  std::vector<OwnedMesh> meshes{triangle(1, 0)};
  Collated c;
  c.singles = {3};
  EXPECT_FALSE(encode_refs(refs_of(meshes), c).has_value());
}

TEST(InstancedShard, HostileHeaderAndTableWordsNeverReadOutsideOrBlowUp) {
  // Every word of the header and the template table of a valid shard replaced in turn by values
  // that stress the range arithmetic: the decoder answers absent or a result whose arrays stay
  // within what the input can hold (each pool's claims are capped by the words left).
  std::vector<OwnedMesh> meshes{triangle(1, 0), triangle(2, 1), triangle(3, 2)};
  Collated c;
  c.templates.push_back(InstanceTemplate{5, {{kIdentity, 0}, {kIdentity, 1}}, 0});
  c.singles = {2};
  const auto valid = *encode_refs(refs_of(meshes), c);
  const std::size_t table_end = 32 + 48 * 2;
  const std::uint32_t hostile[] = {0, 1, 3, 88, 92, 0x3FFFFFFFU, 0x40000000U, 0x7FFFFFFFU, 0xFFFFFFF0U, 0xFFFFFFFFU};
  // Visits all 32 words of the header and both template rows, the doubles of the origins included,
  // starting each time from an undamaged copy.
  for (std::size_t at = 0; at < table_end; at += 4) {
    for (std::uint32_t v : hostile) {
      auto b = valid;
      set_word(b, at, v);
      const auto d = decode_instanced(b);
      // No value is an acceptable answer for any of these inputs; only a result that was returned
      // has its size checked.
      if (!d) continue;
      std::size_t words = 0;
      for (const auto& t : d->templates) words += t.positions.size() + t.normals.size() + t.indices.size();
      // Each of the three pools can claim at most as many words as the input holds, hence the
      // factor 3. Ranges may overlap across pools, so the total can exceed one input's worth.
      EXPECT_LE(words, 3 * (b.size() / 4)) << "word " << at << " = " << v;
      // 88 bytes is the smallest record, so this bound holds whichever stride the altered header
      // selects.
      EXPECT_LE(d->instances.size() * 88, b.size()) << "word " << at << " = " << v;
    }
  }
}

}  // namespace
}  // namespace korvo::geometry::instancing
