/*
 * Checks how finalize_instances() settles repeated placements of one shape. Occurrences are
 * grouped by representation key: a group with a usable template among the meshes becomes records
 * relative to it, one with just a registered source is baked into new meshes, and one with neither
 * is dropped with a warning. The mesh vector is therefore both searched for templates and appended
 * to.
 */
#include <gtest/gtest.h>

#include "processor/instancing.hpp"
#include "trace.hpp"

namespace korvo::processing::instancing {
namespace {

// Row by row, so the translation sits at 3, 7 and 11.
geometry::RowMajorMatrix4 translation(double x, double y, double z) {
  return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
}

// The frame is what lets a mesh serve as template: its key must match the group, it must be marked
// instanceable, and its base transform must be invertible.
MeshData template_mesh(std::uint32_t express_id, RepKey key, double x) {
  MeshData m;
  m.express_id = express_id;
  m.ifc_type = "IFCCOLUMN";
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  m.indices = {0, 1, 2};
  geometry::InstanceSource frame;
  frame.base_transform = translation(x, 0, 0);
  frame.representation_hash = key;
  frame.instanceable = true;
  m.frame = frame;
  return m;
}

RawInstanceOccurrence occurrence(std::uint32_t express_id, RepKey key, double x) {
  RawInstanceOccurrence o;
  o.world = translation(x, 0, 0);
  o.rep_key = key;
  o.express_id = express_id;
  o.ifc_type = "IFCCOLUMN";
  o.color = {0.5F, 0.5F, 0.5F, 1.0F};
  // Comes back as geometry_item_id, on records and on baked meshes alike.
  o.tagged_id = 77;
  return o;
}

TEST(Instancing, RecordsAgainstTheFirstTemplateSortedByElement) {
  // Two meshes offer key 7; the first in the vector must be taken, so the one at x = 99 must not
  // affect any matrix.
  std::vector<MeshData> meshes{template_mesh(5, 7, 10), template_mesh(6, 7, 99), template_mesh(8, 9, 0)};
  const SourceRegistry registry;
  auto records = finalize_instances(
      {occurrence(30, 7, 13), occurrence(20, 7, 12), occurrence(40, 7, 14), occurrence(20, 9, 1)}, meshes, registry,
      {1, 0, 0});
  ASSERT_EQ(records.size(), 4U);
  // Groups with a template add no meshes.
  EXPECT_EQ(meshes.size(), 3U);
  // Sorted by element and not in the order passed in; element 20 has one record for each of its
  // keys.
  const std::vector<std::pair<std::uint32_t, RepKey>> order{{20, 7}, {20, 9}, {30, 7}, {40, 7}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(records[i].express_id, order[i].first) << i;
    EXPECT_EQ(records[i].rep_key, order[i].second) << i;
  }
  EXPECT_EQ(records[0].template_express_id, 5U);  // the earlier of the two templates of key 7
  EXPECT_EQ(records[0].matrix[3], 2.0F);          // from x = 10 to x = 12, the shift taken off both
  EXPECT_EQ(records[1].template_express_id, 8U);
  EXPECT_EQ(records[0].geometry_item_id, 77U);
  EXPECT_EQ(records[0].color, (Rgba{0.5F, 0.5F, 0.5F, 1.0F}));
}

TEST(Instancing, WithoutTemplateGroupsAreBakedAfterEverything) {
  std::vector<MeshData> meshes{template_mesh(5, 7, 10)};
  meshes[0].frame->instanceable = false;  // not marked as a mapped source: no template
  SourceRegistry registry;
  auto source = std::make_shared<geometry::Mesh>();
  source->positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  source->normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  source->indices = {0, 1, 2};
  registry.insert(7, source);
  const auto records = finalize_instances({occurrence(30, 7, 3), occurrence(20, 7, 2)}, meshes, registry, {0, 0, 0});
  EXPECT_TRUE(records.empty());
  ASSERT_EQ(meshes.size(), 3U);
  // Baked meshes follow the existing ones in element order, although 30 was passed before 20.
  EXPECT_EQ(meshes[1].express_id, 20U);
  EXPECT_EQ(meshes[2].express_id, 30U);
  // The source's first corner is at x = 0 and the occurrence moves it by 2; the shift is zero
  // here.
  EXPECT_EQ(meshes[1].positions[0], 2.0F);
  EXPECT_FALSE(meshes[1].frame);
  EXPECT_EQ(meshes[1].geometry_item_id, 77U);
}

TEST(Instancing, SingularTemplateFallsBackToBaking) {
  std::vector<MeshData> meshes{template_mesh(5, 7, 10)};
  // The 3x3 part is all zeros, so no matrix from the template to an occurrence can be computed.
  // The occurrence is baked from the registry, and the template mesh itself stays.
  meshes[0].frame->base_transform = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  SourceRegistry registry;
  auto source = std::make_shared<geometry::Mesh>();
  source->positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  source->indices = {0, 1, 2};
  registry.insert(7, source);
  EXPECT_TRUE(finalize_instances({occurrence(30, 7, 3)}, meshes, registry, {0, 0, 0}).empty());
  EXPECT_EQ(meshes.size(), 2U);
}

TEST(Instancing, OrphanGroupsWarnAndVanish) {
  std::vector<MeshData> meshes;
  const SourceRegistry registry;
  std::vector<std::vector<trace::Field>> warnings;
  trace::set_receiver([&](const trace::Record& r) {
    if (r.level == trace::Level::Warn) warnings.push_back(r.fields);
  });
  const auto records = finalize_instances({occurrence(30, 7, 3), occurrence(31, 7, 4)}, meshes, registry, {0, 0, 0});
  // The receiver refers to the local warnings, so it is cleared before they go out of scope.
  trace::set_receiver({});
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(meshes.empty());
  // One warning covers the whole group: its fields are the key, 7, and the number of lost
  // occurrences, 2.
  ASSERT_EQ(warnings.size(), 1U);
  ASSERT_EQ(warnings[0].size(), 2U);
  EXPECT_EQ(warnings[0][0].name, "source_id");
  EXPECT_EQ(std::get<std::uint64_t>(warnings[0][0].value), 7U);
  EXPECT_EQ(std::get<std::uint64_t>(warnings[0][1].value), 2U);
}

TEST(Instancing, NoOccurrencesLeaveTheMeshesAlone) {
  std::vector<MeshData> meshes{template_mesh(5, 7, 10)};
  EXPECT_TRUE(finalize_instances({}, meshes, SourceRegistry{}, {0, 0, 0}).empty());
  EXPECT_EQ(meshes.size(), 1U);
}

}  // namespace
}  // namespace korvo::processing::instancing
