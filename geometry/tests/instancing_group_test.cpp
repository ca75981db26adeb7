/*
 * Checks how a batch of meshes is collated into shared templates with one transform per
 * occurrence, and which meshes are left as singles. Small triangles are built as owning members,
 * turned into references and passed to collate_refs; the result's templates, singles, unplaced
 * count and fall-back count are then compared with hand-worked values. Members share a group
 * through their representation hash, so a test spoils one member's geometry, source or matrix to
 * see what happens to its group. One test carries a collated batch through the encoder and
 * decoder, and the last two exercise the matrix composition and baking functions directly.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {
namespace {

constexpr std::array<double, 3> kNoOrigin{0, 0, 0};

// Row-major with column vectors, so the shift sits in elements 3, 7 and 11. Tests read element 3
// to check the x shift.
RowMajorMatrix4 translation(double x, double y, double z) {
  return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
}

// Owns the data that an InstanceMeshRef describes, so a test can alter one array or source field
// before building the references.
struct Member {
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0, 0, 0};
  std::optional<InstanceSource> source;
  std::uint32_t id = 0;
};

// A unit triangle placed by a translation: its positions are the template's moved by (x, y, z).
Member placed(std::uint32_t id, double x, double y, double z, unsigned __int128 hash = 7) {
  Member m;
  m.id = id;
  m.positions = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                 static_cast<float>(x + 1), static_cast<float>(y), static_cast<float>(z),
                 static_cast<float>(x), static_cast<float>(y + 1), static_cast<float>(z)};
  m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  m.indices = {0, 1, 2};
  InstanceSource s;
  s.base_transform = translation(x, y, z);
  s.representation_hash = hash;
  s.instanceable = true;
  m.source = s;
  return m;
}

// Keeps the source and its hash but has no geometry, so it still belongs to a group while offering
// nothing to compare or to use as a template.
Member placeholder(std::uint32_t id, double x, unsigned __int128 hash = 7) {
  Member m = placed(id, x, 0, 0, hash);
  m.positions.clear();
  m.normals.clear();
  m.indices.clear();
  return m;
}

// The source pointers lead into `members`, so that vector must outlive the references and must not
// reallocate while they are in use.
std::vector<InstanceMeshRef> refs_of(const std::vector<Member>& members) {
  std::vector<InstanceMeshRef> refs;
  for (const auto& m : members) {
    InstanceMeshRef r;
    r.positions = m.positions;
    r.normals = m.normals;
    r.indices = m.indices;
    r.origin = m.origin;
    r.source = m.source ? &*m.source : nullptr;
    r.express_id = m.id;
    refs.push_back(r);
  }
  return refs;
}

bool near_identity(const std::array<float, 16>& t) {
  const std::array<float, 16> id{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) {
    if (std::fabs(t[i] - id[i]) > 1e-6F) return false;
  }
  return true;
}

TEST(InstanceGrouping, EmptyBatch) {
  const auto c = collate_refs({}, 2, kNoOrigin);
  EXPECT_TRUE(c.templates.empty());
  EXPECT_TRUE(c.singles.empty());
  EXPECT_EQ(c.unplaced, 0U);
  EXPECT_EQ(c.fallen_back, 0U);
}

// Mesh 0 is marked as not instanceable and mesh 2 has no source, so both stay singles. The default
// Member has neither geometry nor source: it is left out of the singles and is not counted as
// unplaced either.
TEST(InstanceGrouping, UngroupedMeshes) {
  std::vector<Member> ms{placed(1, 0, 0, 0), Member{}, placed(3, 2, 0, 0)};
  ms[0].source->instanceable = false;
  ms[2].source.reset();
  const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
  EXPECT_EQ(c.singles, (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(c.templates.empty());
  EXPECT_EQ(c.unplaced, 0U);
}

// A lone mesh becomes a template with itself as the only occurrence. Its transform is relative to
// its own world, so the placement (5, 6, 7) cancels to the identity.
TEST(InstanceGrouping, MinimumZeroMeansOne) {
  const std::vector<Member> ms{placed(1, 5, 6, 7)};
  const auto c = collate_refs(refs_of(ms), 0, kNoOrigin);
  ASSERT_EQ(c.templates.size(), 1U);
  ASSERT_EQ(c.templates[0].occurrences.size(), 1U);
  EXPECT_TRUE(near_identity(c.templates[0].occurrences[0].transform));
  EXPECT_TRUE(c.singles.empty());
}

// The second transform is its world relative to the template's: a shift of 10 against a shift of 0
// leaves 10 in element 3. The first member with geometry serves as the template and is also listed
// as an occurrence.
TEST(InstanceGrouping, TranslatedCopiesShareOneTemplate) {
  const std::vector<Member> ms{placed(1, 0, 0, 0), placed(2, 10, 0, 0)};
  const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
  ASSERT_EQ(c.templates.size(), 1U);
  const auto& t = c.templates[0];
  EXPECT_EQ(t.template_index, 0U);
  EXPECT_EQ(t.representation_hash, 7U);
  ASSERT_EQ(t.occurrences.size(), 2U);
  EXPECT_EQ(t.occurrences[1].mesh_index, 1U);
  const std::array<float, 16> expected{1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(t.occurrences[1].transform, expected);
  EXPECT_TRUE(c.singles.empty());
  EXPECT_EQ(c.fallen_back, 0U);
}

TEST(InstanceGrouping, OriginsShiftBothWorldsAndPositions) {
  // Positions relative to an origin far away, and a stream origin subtracted from the worlds.
  std::vector<Member> ms{placed(1, 0, 0, 0), placed(2, 10, 0, 0)};
  // Both the mesh origin and the world move by 1000, so positions and matrices still agree. The
  // worlds are at x = 1000 and 1010; subtracting the stream origin gives 0 and 10, and the
  // relative shift remains 10.
  for (auto& m : ms) {
    m.origin = {1000, 0, 0};
    m.source->base_transform[3] += 1000;
  }
  const auto c = collate_refs(refs_of(ms), 2, {1000, 0, 0});
  ASSERT_EQ(c.templates.size(), 1U);
  EXPECT_EQ(c.templates[0].occurrences[1].transform[3], 10.0F);
}

// Only the third member is spoilt, yet the two that match become singles as well. The fall-back
// counter goes up by one for the group, not by one for each member.
TEST(InstanceGrouping, MismatchRejectsTheWholeGroup) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(Member&);
  };
  const Case cases[] = {
      {"vertex moved beyond tolerance", [](Member& m) { m.positions[0] += 0.01F; }},
      {"different index array", [](Member& m) { m.indices = {0, 2, 1}; }},
      {"different vertex count", [](Member& m) { m.positions.insert(m.positions.end(), {0, 0, 0}); }},
  };
  for (const auto& k : cases) {
    std::vector<Member> ms{placed(1, 0, 0, 0), placed(2, 10, 0, 0), placed(3, 20, 0, 0)};
    k.spoil(ms[2]);
    const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
    EXPECT_TRUE(c.templates.empty()) << k.name;
    EXPECT_EQ(c.singles, (std::vector<std::size_t>{0, 1, 2})) << k.name;
    EXPECT_EQ(c.fallen_back, 1U) << k.name;
  }
}

TEST(InstanceGrouping, ToleranceIsScaleRelative) {
  // Within max(s * 2^-20, 1e-6) of a vertex at 1e4: about 0.0095 is tolerated, 0.02 is not.
  std::vector<Member> ms{placed(1, 10000, 0, 0), placed(2, 10010, 0, 0)};
  // The limit is 10000 / 2^20, about 0.0095, so a y error of 0.005 passes. The later shift is
  // added to this one, which makes the error about 0.025 and breaks the group.
  ms[1].positions[1] += 0.005F;
  EXPECT_EQ(collate_refs(refs_of(ms), 2, kNoOrigin).templates.size(), 1U);
  ms[1].positions[1] += 0.02F;
  EXPECT_TRUE(collate_refs(refs_of(ms), 2, kNoOrigin).templates.empty());
}

TEST(InstanceGrouping, MembersWithoutGeometryArePlacedThroughTheTemplate) {
  {
    // Rejected group: the placeholders still become occurrences of an unverified template.
    std::vector<Member> ms{placeholder(1, 3), placed(2, 0, 0, 0), placed(3, 10, 0, 0), placeholder(4, 7)};
    // Makes the two members with geometry disagree. Member 1 becomes the template because
    // placeholder 0 has no geometry to offer. Its own occurrence comes first, followed by the
    // placeholders in batch order, while member 2 is left as the only single.
    ms[2].positions[0] += 1.0F;
    const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
    ASSERT_EQ(c.templates.size(), 1U);
    const auto& t = c.templates[0];
    EXPECT_EQ(t.template_index, 1U);
    ASSERT_EQ(t.occurrences.size(), 3U);
    EXPECT_EQ(t.occurrences[0].mesh_index, 1U);
    EXPECT_EQ(t.occurrences[1].mesh_index, 0U);
    EXPECT_EQ(t.occurrences[1].transform[3], 3.0F);
    EXPECT_EQ(t.occurrences[2].mesh_index, 3U);
    EXPECT_EQ(c.singles, (std::vector<std::size_t>{2}));
    EXPECT_EQ(c.fallen_back, 1U);
    EXPECT_EQ(c.unplaced, 0U);
  }
  {
    // Too small a group: placed the same way, not counted as a fall-back.
    const std::vector<Member> ms{placed(1, 0, 0, 0), placeholder(2, 4)};
    // Two members against a minimum of three: without the placeholder's need for a template, the
    // mesh would have no reason to be grouped.
    const auto c = collate_refs(refs_of(ms), 3, kNoOrigin);
    ASSERT_EQ(c.templates.size(), 1U);
    EXPECT_EQ(c.templates[0].occurrences.size(), 2U);
    EXPECT_EQ(c.fallen_back, 0U);
  }
  {
    // A singular template world cannot place them.
    std::vector<Member> ms{placed(1, 0, 0, 0), placeholder(2, 4), placed(3, 1, 0, 0)};
    // An all-zero matrix has no inverse, so no transform relative to this template can be formed.
    // The members with geometry can still be drawn as singles; the placeholder cannot and is
    // counted as unplaced. The fall-back count stays at zero here.
    ms[0].source->base_transform = RowMajorMatrix4{};
    const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
    EXPECT_TRUE(c.templates.empty());
    EXPECT_EQ(c.unplaced, 1U);
    EXPECT_EQ(c.singles, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(c.fallen_back, 0U);
  }
  {
    // No member with geometry at all.
    const std::vector<Member> ms{placeholder(1, 0), placeholder(2, 1)};
    const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
    EXPECT_EQ(c.unplaced, 2U);
    EXPECT_TRUE(c.templates.empty());
  }
}

// The second member's positions and empty index array could not match the template, but the
// presence of a second factor skips the comparison. The factor is an identity, so it is its
// presence and not its value that matters.
TEST(InstanceGrouping, SecondFactorSkipsVerification) {
  std::vector<Member> ms{placed(1, 0, 0, 0), placed(2, 10, 0, 0)};
  ms[1].positions = {99, 99, 99};
  ms[1].indices = {};
  ms[1].source->second_factor = translation(0, 0, 0);
  const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
  ASSERT_EQ(c.templates.size(), 1U);
  EXPECT_EQ(c.templates[0].occurrences.size(), 2U);
}

// The NaN is the y of the template's second vertex. Unlike a rejected group with finite geometry,
// this one yields no template even for its placeholder, which therefore ends up unplaced.
TEST(InstanceGrouping, NonFiniteTemplateSendsSingles) {
  std::vector<Member> ms{placed(1, 0, 0, 0), placed(2, 10, 0, 0), placeholder(3, 1)};
  ms[0].positions[4] = std::numeric_limits<float>::quiet_NaN();
  const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
  EXPECT_TRUE(c.templates.empty());
  EXPECT_EQ(c.singles, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(c.unplaced, 1U);
  EXPECT_EQ(c.fallen_back, 1U);
}

// Mesh 2 has no source and goes first in the singles, ahead of meshes 1 and 4 from the rejected
// group, although 1 has the lower index. The list is therefore not sorted by batch index.
TEST(InstanceGrouping, GroupsKeepFirstAppearanceOrderAndSinglesComeFirst) {
  std::vector<Member> ms{placed(1, 0, 0, 0, 9), placed(2, 0, 0, 0, 3), Member{}, placed(4, 5, 0, 0, 9),
                         placed(5, 5, 0, 0, 3)};
  ms[2] = placed(3, 50, 0, 0);
  ms[2].source.reset();
  ms[4].positions[0] = 100;  // rejects group 3
  const auto c = collate_refs(refs_of(ms), 2, kNoOrigin);
  ASSERT_EQ(c.templates.size(), 1U);
  EXPECT_EQ(c.templates[0].representation_hash, 9U);
  EXPECT_EQ(c.singles, (std::vector<std::size_t>{2, 1, 4}));
}

// One group holds all three meshes and the first is its template, so decoded instance i
// corresponds to member i. verify_pairing then checks that the transform, after its trip through
// the bytes, still carries the template's positions onto that member's.
TEST(InstanceGrouping, CollatedBatchSurvivesTheShard) {
  const std::vector<Member> ms{placed(1, 0, 0, 0), placed(2, 10, 0, 0), placed(3, 0, 5, 0)};
  const auto refs = refs_of(ms);
  const auto c = collate_refs(refs, 2, kNoOrigin);
  const auto d = decode_instanced(*encode_refs(refs, c));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->templates.size(), 1U);
  ASSERT_EQ(d->instances.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& inst = d->instances[i];
    const auto& tmpl = d->templates[inst.template_index];
    EXPECT_TRUE(verify_pairing(tmpl.origin, tmpl.positions, ms[i].origin, ms[i].positions, inst.transform));
    EXPECT_EQ(inst.express_id, ms[i].id);
  }
}

// Translations commute, so the composed result shows that all three factors take part but not
// their order. In the relative case the stream origin cancels: (11 - 100) - (1 - 100) = 10. A zero
// reference world has no inverse and gives no value.
TEST(InstanceTransforms, RelativeAndComposedWorlds) {
  InstanceSource s;
  s.base_transform = translation(1, 0, 0);
  s.first_factor = translation(0, 2, 0);
  s.second_factor = translation(0, 0, 3);
  const auto w = compose_instance_world_row_major(s);
  EXPECT_EQ(w, translation(1, 2, 3));

  const auto rel = instance_rel_row_major_f32(translation(11, 0, 0), translation(1, 0, 0), {100, 100, 100});
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ((*rel)[3], 10.0F);
  EXPECT_FALSE(instance_rel_row_major_f32(translation(1, 0, 0), RowMajorMatrix4{}, {0, 0, 0}).has_value());
}

// Seven floats hold two whole triples, and the seventh is dropped from positions and normals
// alike. The first vertex plus the mesh origin is (1, 0, 0), which turns to (0, 1, 0), shifts to
// (0, 11, 0) and ends at (-2, 11, 0) once the stream origin is removed. The second starts at (2,
// 0, 0) and ends at (-2, 12, 0). The normals point along the turning axis and so keep z = 1.
TEST(InstanceTransforms, BakeDropsIncompleteTriples) {
  Mesh m;
  m.positions = {0, 0, 0, 1, 0, 0, 5};
  m.normals = {0, 0, 1, 0, 0, 1, 9};
  m.indices = {0, 1, 0};
  m.origin = {1, 0, 0};
  // A 90 degree turn about Z, then a shift of 10 in y; the stream origin removes 2 in x.
  const RowMajorMatrix4 world{0, -1, 0, 0, 1, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 1};
  const auto b = bake_source_at_world(m, world, {2, 0, 0});
  EXPECT_EQ(b.positions, (std::vector<float>{-2, 11, 0, -2, 12, 0}));
  EXPECT_EQ(b.normals.size(), 6U);
  EXPECT_NEAR(b.normals[2], 1.0F, 1e-6F);
  EXPECT_EQ(b.indices, m.indices);
}

}  // namespace
}  // namespace korvo::geometry::instancing
