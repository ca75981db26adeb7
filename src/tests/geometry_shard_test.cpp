// Packed shards: the byte layout, conversion into the shard frame, the merge by element and colour,
// instancing of a batch, and the reconstruction test.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>

#include "geometry_stream/shard.hpp"
#include "model_data_util.hpp"

namespace ostrel::geometry_stream {
namespace {

namespace inst = korvo::geometry::instancing;
using korvo::processing::Rgba;

// Checks shards by viewing their bytes as 32-bit words, so header and record fields are compared
// by word position and floats by bit pattern. Small hand-made meshes are converted, merged and
// packed, and the one-pass batch packer is held to the result of those steps done singly. The
// instancing tests place triangles that share a representation hash and look at which elements
// stay in the flat shard and which move to the blob.
std::vector<std::uint32_t> words(const Bytes& b) {
  std::vector<std::uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// Comparing bits instead of values keeps 0.0F and -0.0F apart and needs no tolerance.
std::uint32_t f(float v) { return std::bit_cast<std::uint32_t>(v); }

// Builds a triangle fan around vertex 0, so four vertices give (0, 1, 2) and (0, 2, 3). Normals
// are zeros, one for each position float. Both the normals and the vertex count are taken from
// positions before it is moved into the mesh.
MeshData mesh(std::uint32_t id, std::vector<float> positions, Rgba colour = {0.5F, 0.5F, 0.5F, 1.0F}) {
  MeshData m;
  m.express_id = id;
  m.ifc_type = "IFCWALL";
  m.normals.assign(positions.size(), 0.0F);
  const std::size_t vertices = positions.size() / 3;
  // Written as v + 2 < vertices because vertices - 2 would wrap round for a mesh with fewer than
  // two vertices.
  for (std::uint32_t v = 0; v + 2 < vertices; ++v) m.indices.insert(m.indices.end(), {0, v + 1, v + 2});
  m.positions = std::move(positions);
  m.color = colour;
  return m;
}

TEST(PackShard, GoldenBytes) {
  // Empty: the header alone.
  EXPECT_EQ(words(pack_shard({}, 3, 9)), (std::vector<std::uint32_t>{0x49464342, 1, 0, 0, 0, 0, 3, 9}));

  // One vertex at (1, 2, 3) from origin (10, 20, 30), normal (0, 1, 0): Y up in the shard.
  MeshData m;
  m.express_id = 7;
  m.positions = {1, 2, 3};
  m.normals = {0, 1, 0};
  m.indices = {0, 0, 0};
  m.origin = {10, 20, 30};
  m.color = {0.5F, 0.25F, 1.0F, 0.75F};
  const PackMesh p = convert_mesh(m);
  // Adding the origin gives (11, 22, 33), and the turn to Y up maps (x, y, z) to (x, z, -y), hence
  // (11, 33, -22). The normal (0, 1, 0) turns the same way into (0, 0, -1) but takes no origin.
  const Bytes shard = pack_shard(std::span(&p, 1), 3, 9);
  ASSERT_EQ(shard.size(), 32u + 44u + 4u * 9u);
  // After two leading words the header holds the mesh count, the lengths of the position, normal
  // and index pools, and the two progress numbers. A record is the id, an offset and a length for
  // each pool, then four colour floats: 11 words, or 44 bytes.
  const std::vector<std::uint32_t> expected{
      0x49464342, 1, 1, 3, 3, 3, 3, 9,                                // header
      7, 0, 3, 0, 3, 0, 3, f(0.5F), f(0.25F), f(1.0F), f(0.75F),      // record
      f(11.0F), f(33.0F), f(-22.0F), f(0.0F), f(0.0F), f(-1.0F), 0, 0, 0,  // pools
  };
  EXPECT_EQ(words(shard), expected);
  EXPECT_EQ(shard_length_from_header(shard), shard.size());
}

TEST(PackShard, OffsetsRunOverTheMeshesAndIndicesStayLocal) {
  // Mesh a has no normals, so the normal pool falls behind the position pool and the two offsets
  // of mesh b must differ.
  PackMesh a{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 2}, {1, 0, 0, 1}, 4};
  PackMesh b{{5, 5, 5, 6, 5, 5, 5, 6, 5}, {0, 0, 1, 0, 0, 1, 0, 0, 1}, {2, 1, 0}, {0, 1, 0, 1}, 5};
  const std::vector<PackMesh> both{a, b};
  const auto w = words(pack_shard(both, 0, 0));
  // Two meshes with 9 + 9 position floats, 0 + 9 normal floats and 3 + 3 indices. The second
  // record begins at word 8 + 11 = 19.
  EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 2, w.begin() + 6), (std::vector<std::uint32_t>{2, 18, 9, 6}));
  // Record 2: position offset 9, normal offset 0 (the first mesh has none), index offset 3.
  EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 19, w.begin() + 26),
            (std::vector<std::uint32_t>{5, 9, 9, 0, 9, 3, 3}));
  // The second mesh's indices are written as they are.
  EXPECT_EQ(std::vector<std::uint32_t>(w.end() - 3, w.end()), (std::vector<std::uint32_t>{2, 1, 0}));
}

// Each case packs a four-vertex mesh of element 7 before a three-vertex one, then varies the
// second mesh's colour or id. One record means the pair merged into 12 + 9 = 21 position floats;
// two records mean the key told them apart.
TEST(MergeByElement, KeyIsIdAndBitwiseColour) {
  struct Case {
    const char* what;
    Rgba first, second;
    std::uint32_t second_id;
    std::size_t records;
  };
  const Case cases[] = {
      {"same id and colour merge", {1, 0, 0, 1}, {1, 0, 0, 1}, 7, 1},
      {"alpha counts", {1, 0, 0, 1}, {1, 0, 0, 0.5F}, 7, 2},
      {"0.0 and -0.0 differ", {0.0F, 0, 0, 1}, {-0.0F, 0, 0, 1}, 7, 2},
      {"other element", {1, 0, 0, 1}, {1, 0, 0, 1}, 8, 2},
  };
  for (const auto& c : cases) {
    std::vector<PackMesh> in{convert_mesh(mesh(7, std::vector<float>(12, 1.0F), c.first)),
                             convert_mesh(mesh(c.second_id, std::vector<float>(9, 2.0F), c.second))};
    auto out = merge_by_element(in);
    ASSERT_EQ(out.size(), c.records) << c.what;
    if (c.records == 1) {
      EXPECT_EQ(out[0].positions.size(), 21u);
      // The 3-vertex mesh's triangle (0, 1, 2) is raised by the 4 vertices before it.
      EXPECT_EQ(std::vector<std::uint32_t>(out[0].indices.end() - 3, out[0].indices.end()),
                (std::vector<std::uint32_t>{4, 5, 6}));
    } else {
      EXPECT_EQ(out[0].express_id, 7u) << c.what;  // input order kept
      EXPECT_EQ(out[0].positions.size(), 12u) << c.what;
    }
  }
}

TEST(PackBatch, TrailingPartialVerticesAndEmptyMeshes) {
  // Seven floats hold two whole vertices and one stray float. Conversion drops the stray one from
  // positions and normals alike, leaving six of each.
  MeshData seven = mesh(3, {1, 2, 3, 4, 5, 6, 7});
  seven.normals = {0, 0, 1, 0, 0, 1, 0};
  const auto p = convert_mesh(seven);
  EXPECT_EQ(p.positions.size(), 6u);
  EXPECT_EQ(p.normals.size(), 6u);

  // Only empty meshes (indices without positions too): no shard at all.
  MeshData empty = mesh(4, {});
  // Indices alone do not make a mesh drawable: without positions it is skipped before any shard is
  // begun.
  empty.indices = {0, 1, 2};
  const std::vector<MeshData> batch{empty, mesh(5, {})};
  const auto out = pack_batch(batch, 1, 2, false, {});
  EXPECT_TRUE(out.shards.empty());
  EXPECT_FALSE(out.blob);

  const std::vector<MeshData> one{mesh(6, {0, 0, 0, 1, 0, 0, 0, 1, 0})};
  const auto packed = pack_batch(one, 1, 2, false, {});
  ASSERT_EQ(packed.shards.size(), 1u);
  EXPECT_EQ(packed.meshes, 1u);
  EXPECT_EQ(packed.vertices, 3u);
  EXPECT_EQ(packed.triangles, 1u);
}

TEST(WriteShard, NamesAndReplacement) {
  EXPECT_EQ(shard_file_name(7), "shard_00007.bin");
  // Five digits are a minimum width, so larger indices grow the name instead of being cut.
  EXPECT_EQ(shard_file_name(123456), "shard_123456.bin");
  testing::TempDir dir("shard_write");
  const Bytes first = pack_shard({}, 1, 1);
  const Bytes second = pack_shard({}, 2, 2);
  // write_shard returns something that tests true on failure, so ASSERT_FALSE means the write
  // succeeded.
  ASSERT_FALSE(write_shard(dir.path(), 7, first));
  ASSERT_FALSE(write_shard(dir.path(), 7, second));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shard_00007.bin.tmp"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "shard_00007.bin"), 32u);
  // The folder has to exist already; write_shard reports an error instead of creating it.
  EXPECT_TRUE(write_shard(dir.path() / "missing", 0, first));
}

// ---- instancing

// A unit triangle placed by a translation, as the pipeline marks mapped geometry.
MeshData placed(std::uint32_t id, float tx, unsigned __int128 hash, Rgba colour = {0.2F, 0.4F, 0.6F, 1.0F}) {
  // The positions already contain the shift tx, and the frame repeats it in the fourth slot of the
  // row-major matrix. Two calls with the same hash thus describe one shape at two places, which is
  // what the collation pairs up.
  MeshData m = mesh(id, {tx, 0, 0, tx + 1, 0, 0, tx, 1, 0}, colour);
  korvo::geometry::InstanceSource s;
  s.base_transform = {1, 0, 0, tx, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  s.representation_hash = hash;
  s.instanceable = true;
  m.frame = s;
  return m;
}

// Reads word 0 of each record as the id and word 7, the red channel, as its colour bits. Records
// start after the 8 header words and are 11 words apart, so the third id is at word 8 + 22 = 30.
std::vector<std::uint32_t> flat_ids(const Bytes& shard, std::vector<std::uint32_t>* colours_r = nullptr) {
  const auto w = words(shard);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < w[2]; ++i) {
    ids.push_back(w[8 + 11 * i]);
    if (colours_r) colours_r->push_back(w[8 + 11 * i + 7]);
  }
  return ids;
}

// The batch packing converts, merges and packs in one pass; it must give the bytes of the three
// steps done one after the other, whatever the batch: repeated elements with equal and different
// colours, origins, partial vertices, normals of another length than the positions, empty meshes,
// several shards.
TEST(PackBatch, OnePassGivesTheBytesOfConvertMergeAndPack) {
  std::vector<MeshData> batch;
  std::uint32_t seed = 12345;
  // A fixed seed and unsigned arithmetic that wraps at 32 bits make the batch the same on every
  // run, so a failure can be repeated.
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int k = 0; k < 60; ++k) {
    MeshData m;
    // Nine ids with three colours allow 27 keys for 60 meshes, so some keys must repeat.
    m.express_id = 1 + next() % 9;
    const Rgba colours[] = {{0.5F, 0.5F, 0.5F, 1.0F}, {1.0F, 0.0F, 0.0F, 0.5F}, {-0.0F, 0.0F, 0.0F, 1.0F}};
    m.color = colours[next() % 3];
    // About one mesh in five is empty. The rest have 3 to 36 floats, and now and then two more
    // that form a partial vertex.
    const std::size_t floats = next() % 5 == 0 ? 0 : 3 * (1 + next() % 12) + (next() % 7 == 0 ? 2 : 0);
    for (std::size_t i = 0; i < floats; ++i) m.positions.push_back(static_cast<float>(next() % 2001) / 7.0F - 100.0F);
    const std::size_t normals = next() % 4 == 0 ? floats / 2 : floats;
    for (std::size_t i = 0; i < normals; ++i) m.normals.push_back(static_cast<float>(next() % 3) - 1.0F);
    // Index values run up to 15 whatever the number of vertices, because the test compares bytes
    // and draws nothing.
    for (std::size_t i = 0, n = 3 * (next() % 9); i < n; ++i) m.indices.push_back(next() % 16);
    m.origin = {static_cast<double>(next() % 100000) * 0.37, -1e5 + next() % 100, 12.5};
    batch.push_back(std::move(m));
  }
  // The caps cover a limit with ample room, one that splits the batch into several shards, and one
  // smaller than a single header.
  for (std::size_t cap : {std::size_t{1} << 20, std::size_t{600}, std::size_t{1}}) {
    // The steps one after the other, split as pack_batch splits.
    std::vector<PackMesh> converted;
    for (const auto& m : batch) {
      if (!m.positions.empty()) converted.push_back(convert_mesh(m));
    }
    const std::vector<PackMesh> merged = merge_by_element(converted);
    std::vector<Bytes> expected;
    std::size_t first = 0, bytes = kShardHeaderBytes;
    for (std::size_t k = 0; k < merged.size(); ++k) {
      const std::size_t size =
          kShardRecordBytes + 4 * (merged[k].positions.size() + merged[k].normals.size() + merged[k].indices.size());
      // k > first lets a mesh that exceeds the cap by itself still enter an otherwise empty shard.
      // With a cap of 1 each merged mesh therefore gets its own shard, and no header-only shard
      // appears between them.
      if (k > first && bytes + size > cap) {
        expected.push_back(pack_shard(std::span(merged).subspan(first, k - first), 5, 6));
        first = k;
        bytes = kShardHeaderBytes;
      }
      bytes += size;
    }
    // The loop closes a shard only when the next mesh does not fit, so the last group is still
    // open here.
    expected.push_back(pack_shard(std::span(merged).subspan(first), 5, 6));

    const auto out = pack_batch(batch, 5, 6, false, {}, cap);
    EXPECT_EQ(out.shards, expected) << cap;
    EXPECT_EQ(out.meshes, merged.size()) << cap;
    std::uint64_t vertices = 0, triangles = 0;
    // Totals are counted on the merged meshes, where the partial vertices are already gone.
    for (const auto& m : merged) {
      vertices += m.positions.size() / 3;
      triangles += m.indices.size() / 3;
    }
    EXPECT_EQ(out.vertices, vertices) << cap;
    EXPECT_EQ(out.triangles, triangles) << cap;
  }
}

TEST(PackBatch, ALargeBatchIsSplitIntoShardsBySize) {
  // Triangles of 128 bytes each (record 44, nine position and nine normal floats, three indices);
  // element 3's mesh has two triangles (164 bytes).
  std::vector<MeshData> batch;
  for (std::uint32_t id = 1; id <= 5; ++id) {
    batch.push_back(id == 3 ? mesh(id, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}) : mesh(id, {0, 0, 0, 1, 0, 0, 0, 1, 0}));
  }
  using Ids = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    const char* what;
    std::size_t cap;
    Ids shards;
  };
  // With a cap of 288, elements 1 and 2 fill 32 + 128 + 128 exactly. Element 3 then starts a shard
  // at 32 + 164 = 196, and element 4 would bring it to 324, so 3 stays alone. With a cap of 324
  // that same sum just fits, and 5 is left over.
  const Case cases[] = {
      {"all fit", std::size_t{1} << 20, {{1, 2, 3, 4, 5}}},
      {"exactly two triangles each", 32 + 2 * 128, {{1, 2}, {3}, {4, 5}}},
      {"room for the larger mesh and one more", 32 + 128 + 164, {{1, 2}, {3, 4}, {5}}},
      {"one byte short of two", 32 + 2 * 128 - 1, {{1}, {2}, {3}, {4}, {5}}},
      {"every mesh larger than the cap is a shard alone", 1, {{1}, {2}, {3}, {4}, {5}}},
  };
  for (const auto& c : cases) {
    const auto out = pack_batch(batch, 4, 9, false, {}, c.cap);
    Ids got;
    for (const Bytes& shard : out.shards) {
      got.push_back(flat_ids(shard));
      EXPECT_EQ(shard_length_from_header(shard), shard.size()) << c.what;
      // Every piece carries the batch's progress.
      EXPECT_EQ(words(shard)[6], 4u) << c.what;
      EXPECT_EQ(words(shard)[7], 9u) << c.what;
    }
    EXPECT_EQ(got, c.shards) << c.what;
    EXPECT_EQ(out.meshes, 5u) << c.what;
    EXPECT_EQ(out.triangles, 6u) << c.what;
  }
}

TEST(Instancing, OnlyTheMeshesTheBlobDrawsLeaveTheFlatShard) {
  // Elements 1 and 2 share a representation; element 2 also has a second mesh of another colour
  // that takes no part in instancing. It must stay in the flat shard.
  MeshData extra = mesh(2, {0, 0, 5, 1, 0, 5, 0, 1, 5}, {0.9F, 0.1F, 0.1F, 1.0F});
  // The extra mesh has no frame, so it cannot be instanced although its element can.
  const std::vector<MeshData> batch{placed(1, 0, 42), placed(2, 5, 42), extra};
  const auto out = pack_batch(batch, 3, 3, true, {});
  ASSERT_TRUE(out.blob);
  ASSERT_EQ(out.shards.size(), 1u);
  std::vector<std::uint32_t> reds;
  EXPECT_EQ(flat_ids(out.shards[0], &reds), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(reds, (std::vector<std::uint32_t>{f(0.9F)}));
  // Element 2 is in the blob and in the flat shard at once. Removing flat meshes by id alone would
  // lose its red one.
  EXPECT_EQ(instanced_ids(*out.blob), (korvo::core::IdHashSet{1, 2}));
  EXPECT_EQ(out.meshes, 1u);

  // Instancing off: everything flat.
  const auto off = pack_batch(batch, 3, 3, false, {});
  EXPECT_FALSE(off.blob);
  ASSERT_EQ(off.shards.size(), 1u);
  // The two meshes of element 2 differ in colour, so they do not merge and three records remain.
  EXPECT_EQ(flat_ids(off.shards[0]).size(), 3u);
}

TEST(Instancing, AllInstancedGivesAnEmptyShardBesideTheBlob) {
  const std::vector<MeshData> batch{placed(1, 0, 7), placed(2, 3, 7), placed(3, 6, 7)};
  const auto out = pack_batch(batch, 3, 3, true, {});
  ASSERT_TRUE(out.blob);
  ASSERT_EQ(out.shards.size(), 1u);
  // The shard is only its 32-byte header, yet it is still produced, unlike for a batch of empty
  // meshes.
  EXPECT_EQ(out.shards[0].size(), 32u);
  EXPECT_EQ(out.meshes, 0u);
}

TEST(Instancing, CandidatesNeedOpaqueKindZeroMeshes) {
  struct Case {
    const char* what;
    float alpha;
    std::uint8_t role;
    bool blob;
  };
  const Case cases[] = {{"opaque", 1.0F, 0, true},
                        {"alpha 0.99 still counts", 0.99F, 0, true},
                        {"alpha 0.98", 0.98F, 0, false},
                        {"another role", 1.0F, 2, false}};
  for (const auto& c : cases) {
    // Both meshes share hash 9 and lie 4 apart, so alpha and role are all that decides whether a
    // blob results.
    std::vector<MeshData> batch{placed(1, 0, 9, {1, 1, 1, c.alpha}), placed(2, 4, 9, {1, 1, 1, c.alpha})};
    for (auto& m : batch) m.role = c.role;
    EXPECT_EQ(collate_batch(batch, {}).has_value(), c.blob) << c.what;
  }
}

TEST(Instancing, ATemplateWhoseOccurrenceDoesNotReconstructIsDrawnFlat) {
  // The second factor keeps the collation from checking the pairing itself; the reconstruction
  // test then rejects the group.
  MeshData a = placed(1, 0, 11);
  MeshData b = placed(2, 5, 11);
  b.frame->second_factor = korvo::geometry::RowMajorMatrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Moves one vertex by 0.002, twice the 0.001 that the reconstruction test tolerates.
  b.positions[0] += 0.002F;
  const std::vector<MeshData> batch{a, b};
  EXPECT_FALSE(collate_batch(batch, {}));
  const auto out = pack_batch(batch, 2, 2, true, {});
  EXPECT_FALSE(out.blob);
  ASSERT_EQ(out.shards.size(), 1u);
  EXPECT_EQ(flat_ids(out.shards[0]), (std::vector<std::uint32_t>{1, 2}));
}

// Applies the occurrence's transform to the template and compares the result with the occurrence's
// positions plus its origin. For the shift by 5, positions starting at x = 5 with no origin and
// positions starting at x = 0 with origin 5 are both exact.
TEST(GroupReconstructs, Tolerance) {
  inst::InstanceOccurrence shift;
  shift.transform = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const MeshData templ = mesh(1, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  struct Case {
    const char* what;
    std::vector<float> positions;
    std::array<double, 3> origin;
    bool ok;
  };
  const Case cases[] = {
      {"exact", {5, 0, 0, 6, 0, 0, 5, 1, 0}, {0, 0, 0}, true},
      {"through the origin", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {5, 0, 0}, true},
      {"0.002 off at one vertex", {5, 0, 0, 6, 0, 0.002F, 5, 1, 0}, {0, 0, 0}, false},
      {"other length", {5, 0, 0, 6, 0, 0}, {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    MeshData occ = mesh(2, c.positions);
    occ.origin = c.origin;
    EXPECT_EQ(group_reconstructs(templ, occ, shift), c.ok) << c.what;
  }
  // A deviation of exactly 0.001 passes.
  inst::InstanceOccurrence identity;
  identity.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  MeshData off = templ;
  off.origin = {0.001, 0, 0};
  EXPECT_TRUE(group_reconstructs(templ, off, identity));
  off.origin = {0.0011, 0, 0};
  EXPECT_FALSE(group_reconstructs(templ, off, identity));
  // A trailing partial vertex never reconstructs, and nothing past the lists is read.
  MeshData partial_t = mesh(1, {0, 0, 0, 1});
  MeshData partial_o = mesh(2, {5, 0, 0, 6});
  // The one whole vertex does match, since 0 + 5 = 5, so it is the stray fourth float that makes
  // this fail.
  EXPECT_FALSE(group_reconstructs(partial_t, partial_o, shift));
  // Two empty meshes have nothing that could deviate and count as reconstructed.
  EXPECT_TRUE(group_reconstructs(mesh(1, {}), mesh(2, {}), shift));
}

}  // namespace
}  // namespace ostrel::geometry_stream
