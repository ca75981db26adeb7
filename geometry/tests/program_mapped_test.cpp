// The router's mapped-item services: occurrence admission, the don't-bake verdict, template claims,
// styled baking and placeholders; and the type-map program that uses them.
#include <gtest/gtest.h>

#include "korvo/geometry/program/program.hpp"
#include "program_fixtures.hpp"
#include "router/mapped.hpp"

namespace korvo::geometry::router::mapped {
namespace {

using program::LogicalBudget;
using program::MappedOccurrence;
using testing::base_lines;
using testing::run_router;
using testing::StepText;

// The added lines follow base_lines, which already uses ids 1 to 13, so a test must number its own
// entities from 14 up.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Each bad item breaks the chain from mapped item to source, representation and items one step
// later than the one before. An absent attribute and a null one are told apart: #26 stops before
// Items and is an error, while #29 gives Items as $ and is answered with an empty expansion.
TEST(MappedOccurrence, ResolutionErrorsAndTheExpandAnswer) {
  StepText f(with(base_lines(), {
                                    "#20=IFCMAPPEDITEM();",
                                    "#21=IFCMAPPEDITEM($,#12);",
                                    "#22=IFCREPRESENTATIONMAP(#4);",
                                    "#23=IFCMAPPEDITEM(#22,#12);",
                                    "#24=IFCREPRESENTATIONMAP(#4,$);",
                                    "#25=IFCMAPPEDITEM(#24,#12);",
                                    "#26=IFCSHAPEREPRESENTATION($,'Body','SweptSolid');",
                                    "#27=IFCREPRESENTATIONMAP(#4,#26);",
                                    "#28=IFCMAPPEDITEM(#27,#12);",
                                    "#29=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',$);",
                                    "#30=IFCREPRESENTATIONMAP(#4,#29);",
                                    "#31=IFCMAPPEDITEM(#30,#12);",
                                    "#32=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11,#11));",
                                    "#33=IFCREPRESENTATIONMAP(#4,#32);",
                                    "#34=IFCMAPPEDITEM(#33,#12);",
                                }));
  GeometryRouter router = run_router(1.0, false);
  const std::vector<std::pair<std::uint32_t, std::string>> errors = {
      {20, "Geometry processing error: MappedItem missing MappingSource"},
      {21, "Geometry processing error: Failed to resolve MappingSource"},
      {23, "Geometry processing error: RepresentationMap missing MappedRepresentation"},
      {25, "Geometry processing error: Failed to resolve MappedRepresentation"},
      {28, "Geometry processing error: Representation missing Items"},
  };
  for (const auto& [id, message] : errors) {
    LogicalBudget budget;
    auto answer = admit_mapped_occurrence(router, f.entity(id), f.decoder(), budget);
    ASSERT_FALSE(answer.has_value()) << id;
    EXPECT_EQ(answer.error().message(), message) << id;
  }
  // One budget serves both calls below, so the final count of 1 covers the empty map and the
  // repeated member together. In #32 the item #11 is listed twice, and just the second listing is
  // charged.
  LogicalBudget budget;
  auto none = admit_mapped_occurrence(router, f.entity(31), f.decoder(), budget);
  ASSERT_TRUE(none.has_value());
  const auto* expand = std::get_if<MappedOccurrence::Expand>(&none->value);
  ASSERT_NE(expand, nullptr);
  EXPECT_TRUE(expand->items.empty());
  EXPECT_EQ(expand->source_id, 30u);

  auto twice = admit_mapped_occurrence(router, f.entity(34), f.decoder(), budget);
  ASSERT_TRUE(twice.has_value());
  ASSERT_TRUE(std::holds_alternative<MappedOccurrence::Expand>(twice->value));
  EXPECT_EQ(budget.items(), 1u);  // one repeated member
  // A mesh without vertices or triangles can be published like any other.
  ASSERT_TRUE(publish_mapped_source(router, 33, Mesh::with_capacity(0, 0), 1, false).has_value());
}

// Publishing takes the source id, the mesh, a mesh count and a flag for an incomplete result. The
// test runs with and without the shared caches because the flag matters only with them.
TEST(MappedOccurrence, APublishedSourceIsAnsweredFromTheCache) {
  StepText f(with(base_lines(), {"#32=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11));",
                                 "#33=IFCREPRESENTATIONMAP(#4,#32);", "#34=IFCMAPPEDITEM(#33,#12);"}));
  for (const bool shared : {false, true}) {
    GeometryRouter router = run_router(1.0, shared);
    Mesh mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.indices = {0, 1, 2};
    ASSERT_TRUE(publish_mapped_source(router, 33, mesh, 1, false).has_value());
    LogicalBudget budget;
    auto answer = admit_mapped_occurrence(router, f.entity(34), f.decoder(), budget);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(std::holds_alternative<MappedOccurrence::Cached>(answer->value)) << shared;
    // An answer from the cache charges no items to the budget.
    EXPECT_EQ(budget.items(), 0u);
    // An incomplete source is not shared between jobs; several meshes are never cached.
    GeometryRouter other = run_router(1.0, shared);
    ASSERT_TRUE(publish_mapped_source(other, 33, mesh, 1, true).has_value());
    // The flag is false here, so the count of 2 alone must keep this mesh out of the cache. With
    // shared caches nothing is stored by either call. Without them the incomplete mesh from the
    // call before is still there and gives the cached answer.
    ASSERT_TRUE(publish_mapped_source(other, 33, mesh, 2, false).has_value());
    auto fresh = admit_mapped_occurrence(other, f.entity(34), f.decoder(), budget);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(std::holds_alternative<MappedOccurrence::Cached>(fresh->value), !shared) << shared;
  }
}

// A true verdict means that the solid stays a template and is not baked. Source 7 has 2 as its
// first number in the map and source 8 has 1, which is enough to refuse the same representation
// #40 for source 8.
TEST(DontBake, OnlyASingleRepeatedUntexturedItemStaysATemplate) {
  StepText f(with(base_lines(), {
                                    "#40=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11));",
                                    "#41=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11,#5));",
                                    "#42=IFCMAPPEDITEM(#43,#12);",
                                    "#43=IFCREPRESENTATIONMAP(#4,#40);",
                                    "#44=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#42));",
                                }));
  GeometryRouter router = run_router();
  auto map = std::make_shared<OutputInstancingMap>();
  (*map)[7] = {2, 0};
  (*map)[8] = {1, 0};
  router.enable_output_instancing(map);
  texture::TextureIndex textures;
  textures.insert(11, texture::ResolvedTextureMap{});
  // The item is reported separately from the verdict, so a refusal can still name one. The mapped
  // item #42 and the textured #11 are named although they are baked, while a source that is not
  // repeated or a representation with two items gives none.
  struct Case {
    std::uint32_t source;
    std::uint32_t rep;
    const texture::TextureIndex* textures;
    bool verdict;
    std::optional<std::uint32_t> item;
  };
  const std::vector<Case> cases = {
      {7, 40, nullptr, true, 11}, {8, 40, nullptr, false, std::nullopt}, {7, 41, nullptr, false, std::nullopt},
      {7, 44, nullptr, false, 42}, {7, 40, &textures, false, 11},
  };
  for (const auto& c : cases) {
    const auto [verdict, item] = dont_bake_solid(router, c.source, f.entity(c.rep), c.textures, f.decoder());
    EXPECT_EQ(verdict, c.verdict) << c.source << " " << c.rep;
    EXPECT_EQ(item, c.item) << c.source << " " << c.rep;
  }
}

// Claims on one template are made with its id as the last argument, and exactly one claimer may be
// first at a time.
TEST(TemplateClaims, BatchLocalClaimsAreFirstOnceUntilSettledWithoutKeep) {
  GeometryRouter router = run_router();
  router.set_instancing_batch_local(true);
  auto first = claim_template(router, 1, 7);
  auto second = claim_template(router, 2, 7);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->first);
  EXPECT_FALSE(second->first);
  // Settling without keeping gives the claim up, so the next claimer of template 7 is first again,
  // even though the second claim was never settled.
  settle_template(router, std::move(*first), false);
  auto third = claim_template(router, 3, 7);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->first);

  // Without batch-local instancing the map chooses the first claimer. The entry for 9 names 5 as
  // its second number, so claimer 5 is first and claimer 6 is not. Template 10 has no entry, and
  // there claimer 6 is first.
  GeometryRouter pipeline = run_router();
  auto map = std::make_shared<OutputInstancingMap>();
  (*map)[9] = {3, 5};
  pipeline.enable_output_instancing(map);
  EXPECT_TRUE(claim_template(pipeline, 5, 9)->first);
  EXPECT_FALSE(claim_template(pipeline, 6, 9)->first);
  EXPECT_TRUE(claim_template(pipeline, 6, 10)->first);
}

// A placeholder has no geometry of its own, just an instance source with the representation hash.
// Baking a mapping into it therefore records the matrix as the first factor and moves no vertices.
TEST(StyledBaking, IdentityLeavesBlocksAndOthersCompose) {
  GeometryRouter router = run_router();
  std::vector<SubMesh> subs(1);
  subs[0].mesh = dont_bake_placeholder(7, std::nullopt);
  ASSERT_TRUE(subs[0].mesh.instance_source.has_value());
  EXPECT_TRUE(subs[0].mesh.positions.empty());
  EXPECT_EQ(subs[0].mesh.instance_source->representation_hash, 7u);
  // The identity comes before the translation because the factor must still be empty to show that
  // the identity adds none.
  bake_styled_mapping(router, subs, Matrix4::identity());
  EXPECT_FALSE(subs[0].mesh.instance_source->first_factor.has_value());
  bake_styled_mapping(router, subs, Matrix4::translation({1, 2, 3}));
  ASSERT_TRUE(subs[0].mesh.instance_source->first_factor.has_value());
  EXPECT_EQ((*subs[0].mesh.instance_source->first_factor)[3], 1.0);  // row-major translation
  // Retagging moves the placeholder to another template, and the factor recorded for the old one
  // has to go with it, or the new template would be placed with a mapping that belongs to 7.
  retag_dont_bake_template(subs, 9, std::nullopt);
  EXPECT_EQ(subs[0].mesh.instance_source->representation_hash, 9u);
  EXPECT_FALSE(subs[0].mesh.instance_source->first_factor.has_value());
}

// Both types must fit: a face in a wall is refused, and so is an extrusion in a structural member.
TEST(MemberFaces, FacesOfStructuralSurfaceMembersAreSelected) {
  GeometryRouter router = run_router();
  using core::IfcType;
  EXPECT_TRUE(member_face_selected(router, IfcType::IfcFace, IfcType::IfcStructuralSurfaceMember));
  EXPECT_TRUE(member_face_selected(router, IfcType::IfcAdvancedFace, IfcType::IfcStructuralCurveMember));
  EXPECT_FALSE(member_face_selected(router, IfcType::IfcFace, IfcType::IfcWall));
  EXPECT_FALSE(member_face_selected(router, IfcType::IfcExtrudedAreaSolid, IfcType::IfcStructuralSurfaceMember));
  // The pair checked next is the one accepted at the start of the test, so the refused length unit
  // is the sole reason for the changed answer.
  router.refuse_length_unit();
  EXPECT_FALSE(member_face_selected(router, IfcType::IfcFace, IfcType::IfcStructuralSurfaceMember));
}

// The wall has no representation, so the triangles can come only from the map's two items.
TEST(TypeMaps, ARepresentationMapOfTheTypeGivesItsParts) {
  StepText f(with(base_lines(), {
                                    "#40=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11,#5));",
                                    "#41=IFCREPRESENTATIONMAP(#4,#40);",
                                    "#100=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#13,$,$,$);",
                                }));
  GeometryRouter router = run_router();
  auto parts = program::GeometryProgram::type_map_for_product(f.entity(41), nullptr, f.entity(100))
                   .drain_type_parts(router, f.decoder());
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  ASSERT_FALSE(parts->empty());
  // The total is summed over the parts, so the test does not fix how many parts there are. The
  // unit extrusion and the unit block are boxes of 6 faces with 2 triangles each, which makes 2 x
  // 12 = 24.
  std::size_t triangles = 0;
  for (const auto& part : *parts) triangles += part.mesh.triangle_count();
  EXPECT_EQ(triangles, 24u);
  // A second program is built because the first was drained into parts. Running it succeeds, and
  // the error appears only when a single mesh is asked for at the end, so a caller must take a
  // type map's result as parts.
  auto wrong = program::GeometryProgram::type_map_for_product(f.entity(41), nullptr, f.entity(100));
  ASSERT_TRUE(wrong.run(router, f.decoder()).has_value());
  EXPECT_EQ(std::move(wrong).finish().error().message(),
            "Geometry processing error: this program does not complete as one mesh");
}

}  // namespace
}  // namespace korvo::geometry::router::mapped
