/*
 * Follows an indexed colour map from its STEP records to the coloured parts of a mesh. The first
 * tests resolve maps from text, where colours are counted from 1, into positions counted from 0.
 * The others start from map_of() and triangles() and check what is done with such positions, one
 * per triangle: choosing the dominant colour, naming face sets that use several colours, and
 * splitting the mesh.
 */
#include <gtest/gtest.h>

#include "step_fixture.hpp"
#include "style/indexed_colour.hpp"

namespace korvo::processing::style {
namespace {

using testing::StepFixture;

// One row holds the STEP text of the map's arguments and what resolving it must give. The expected
// indices are zero-based positions among the colours that were kept.
struct MapCase {
  const char* name;
  const char* opacity;
  const char* colour_list;
  const char* index;
  std::vector<std::size_t> indices;
  std::size_t colour_count;
  // False as soon as an index or a colour had to be repaired or dropped, although the map stays
  // usable.
  bool all_valid;
  float alpha;
};

TEST(IndexedColourMap, Resolve) {
  // Indices are limited to the list: with three colours, (0, -3, 99, 2) becomes 0, 0, 2, 1. The
  // least 64-bit value must not wrap when 1 is taken off, and a real such as 2. falls back to the
  // first colour. A short colour entry is left out, so index 2 then lands on the one remaining
  // position, 0. Opacity 1.7 is limited to 1.
  const MapCase cases[] = {
      {"plain", "$", "((0.,0.,0.),(1.,1.,1.))", "(1,1,2,2,2)", {0, 0, 1, 1, 1}, 2, true, 1.0F},
      {"out-of-range indices", "0.5", "((0.,0.,0.),(1.,1.,1.),(.5,.5,.5))", "(0,-3,99,2)", {0, 0, 2, 1}, 3, false, 0.5F},
      {"least 64-bit index", "$", "((0.,0.,0.),(1.,1.,1.))", "(-9223372036854775808,2)", {0, 1}, 2, false, 1.0F},
      {"largest 64-bit index", "$", "((0.,0.,0.),(1.,1.,1.))", "(9223372036854775807,1)", {1, 0}, 2, false, 1.0F},
      {"short entry left out", "1.7", "((0.,0.),(1.,1.,1.))", "(1,2)", {0, 0}, 1, false, 1.0F},
      {"component above one", "$", "((0.,2.,0.))", "(1)", {0}, 1, false, 1.0F},
      {"real index", "$", "((0.,0.,0.),(1.,1.,1.))", "(2.,2)", {0, 1}, 2, false, 1.0F},
  };
  for (const auto& c : cases) {
    StepFixture f({
        "#1=IFCTRIANGULATEDFACESET(#9,$,$,((1,2,3)),$);",
        std::string("#2=IFCCOLOURRGBLIST(") + c.colour_list + ");",
        std::string("#3=IFCINDEXEDCOLOURMAP(#1,") + c.opacity + ",#2," + c.index + ");",
    });
    const auto map = resolve_indexed_colour_map_full(f.entity(3), f.decoder());
    ASSERT_TRUE(map) << c.name;
    EXPECT_EQ(map->indices, c.indices) << c.name;
    EXPECT_EQ(map->colours.size(), c.colour_count) << c.name;
    EXPECT_EQ(map->all_valid, c.all_valid) << c.name;
    EXPECT_EQ(map->colours[0].a, c.alpha) << c.name;
    EXPECT_EQ(map->map_id, 3U);
    EXPECT_EQ(map->face_set_id, 1U);
  }
}

TEST(IndexedColourMap, UnusableMapsGiveNothing) {
  // The maps fail in turn for having no face set, no indices, no colour list, a list whose entries
  // are all too short, and a list record that is not in the file.
  StepFixture f({
      "#2=IFCCOLOURRGBLIST(((0.,0.,0.)));",
      "#4=IFCCOLOURRGBLIST(((0.,0.),(1.,1.)));",
      "#10=IFCINDEXEDCOLOURMAP($,$,#2,(1));",
      "#11=IFCINDEXEDCOLOURMAP(#1,$,#2,());",
      "#12=IFCINDEXEDCOLOURMAP(#1,$,$,(1));",
      "#13=IFCINDEXEDCOLOURMAP(#1,$,#4,(1));",
      "#14=IFCINDEXEDCOLOURMAP(#1,$,#99,(1));",
  });
  for (const std::uint32_t id : {10U, 11U, 12U, 13U, 14U}) {
    EXPECT_FALSE(resolve_indexed_colour_map_full(f.entity(id), f.decoder())) << id;
  }
}

// The palette is red, green and blue whatever the indices say, so tests can tell colours used from
// colours available.
FullIndexedColourMap map_of(std::vector<std::size_t> indices, std::uint32_t face_set = 1) {
  FullIndexedColourMap m;
  m.colours = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  m.indices = std::move(indices);
  m.face_set_id = face_set;
  return m;
}

TEST(IndexedColourMap, DominantTiesGoToTheSmallerPosition) {
  EXPECT_EQ(map_of({0, 0, 1, 1, 1}).dominant(), (Rgba{0, 1, 0, 1}));
  EXPECT_EQ(map_of({0, 1}).dominant(), (Rgba{1, 0, 0, 1}));
  // Both positions occur twice. The smaller one wins even though 2 comes first in the list.
  EXPECT_EQ(map_of({2, 1, 2, 1}).dominant(), (Rgba{0, 1, 0, 1}));
}

TEST(IndexedColourMap, GuardNamesOnlyMultiColourFaceSets) {
  // Map 1 has three colours in its palette but uses one, so its face set is not named.
  FullIndexedColours maps{{1, map_of({0, 0, 0}, 1)}, {2, map_of({0, 1}, 2)}};
  const auto guard = indexed_colour_split_guard_ids(maps);
  ASSERT_TRUE(guard);
  EXPECT_EQ(*guard, (FaceSetIds{2}));
  // With no face set to name, the result is an empty optional and not an empty set.
  EXPECT_FALSE(indexed_colour_split_guard_ids(FullIndexedColours{{1, map_of({2, 2}, 1)}}));
}

// Triangles share no vertices, and each starts at an x equal to its number, so a vertex can be
// traced back after the split.
geometry::Mesh triangles(std::size_t count) {
  geometry::Mesh m;
  for (std::size_t t = 0; t < count; ++t) {
    const auto base = static_cast<std::uint32_t>(m.positions.size() / 3);
    const auto x = static_cast<float>(t);
    m.positions.insert(m.positions.end(), {x, 0, 0, x + 1, 0, 0, x, 1, 0});
    m.normals.insert(m.normals.end(), {0, 0, 1, 0, 0, 1, 0, 0, 1});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  }
  m.origin = {10, 20, 30};
  return m;
}

TEST(IndexedColourSplit, PartsInPositionOrderWithCopiedVertices) {
  const auto mesh = triangles(3);
  // Triangles 0 and 2 use position 1 and triangle 1 uses position 0. Parts follow the position and
  // not first use, so the single triangle comes first, and each part numbers its vertices from 0
  // again.
  const auto parts = split_mesh_by_indexed_colour(mesh, map_of({1, 0, 1}));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2U);
  EXPECT_EQ((*parts)[0].position, 0U);
  EXPECT_EQ((*parts)[0].mesh.vertex_count(), 3U);
  EXPECT_EQ((*parts)[0].color, (Rgba{1, 0, 0, 1}));
  EXPECT_EQ((*parts)[1].position, 1U);
  EXPECT_EQ((*parts)[1].mesh.vertex_count(), 6U);
  EXPECT_EQ((*parts)[1].mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ((*parts)[1].mesh.positions[9], 2.0F);  // the third triangle's first corner
  EXPECT_TRUE((*parts)[1].mesh.has_normals());
  EXPECT_EQ((*parts)[1].mesh.origin, mesh.origin);
}

TEST(IndexedColourSplit, NotSplit) {
  EXPECT_FALSE(split_mesh_by_indexed_colour(triangles(4), map_of({0, 1, 0, 1, 0})));  // counts differ
  EXPECT_FALSE(split_mesh_by_indexed_colour(triangles(3), map_of({2, 2, 2})));        // one colour
  auto broken = triangles(2);
  // The mesh has six vertices, so 99 points past them. Without that face one colour is left, and a
  // single part is no split.
  broken.indices[3] = 99;  // the only face of the second colour is dropped
  EXPECT_FALSE(split_mesh_by_indexed_colour(broken, map_of({0, 1})));
  EXPECT_FALSE(split_mesh_by_indexed_colour(geometry::Mesh{}, map_of({})));
}

}  // namespace
}  // namespace korvo::processing::style
