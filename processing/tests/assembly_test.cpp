#include <gtest/gtest.h>

#include <cstring>

#include "element/assembly.hpp"
#include "element/degenerate.hpp"
#include "step_fixture.hpp"

namespace korvo::processing::element {
namespace {

using core::IfcType;

geometry::Mesh triangles(std::size_t count) {
  geometry::Mesh m;
  for (std::size_t t = 0; t < count; ++t) {
    const auto base = static_cast<std::uint32_t>(m.positions.size() / 3);
    const auto x = static_cast<float>(2 * t);
    m.positions.insert(m.positions.end(), {x, 0, 0, x + 1, 0, 0, x, 1, 0});
    m.normals.insert(m.normals.end(), {0, 0, 1, 0, 0, 1, 0, 0, 1});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  }
  return m;
}

struct Context {
  IfcType type = IfcType::IfcWall;
  ElementMeshMetadata metadata;
  ElementInfo info{&type, &metadata, 7};
  Context() {
    metadata.global_id = std::string("gid");
    metadata.name = std::string("Wall");
    metadata.layer = std::string("A-WALL");
    metadata.attributes = std::make_shared<const AttributePairs>(AttributePairs{{"k", "v"}});
  }
};

TEST(BuildMeshData, FieldsTagsAndFrames) {
  Context c;
  const std::vector<double> rotated{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1};
  const std::vector<double> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1};
  struct Case {
    TaggedId tag;
    const std::vector<double>* frame;
    std::optional<std::uint32_t> item;
    std::optional<std::uint32_t> material;
    bool transform;
  };
  const Case cases[] = {
      {{1, 42}, nullptr, 42U, std::nullopt, true},
      {{2, 42}, &identity, std::nullopt, 42U, true},
      {{1, 0}, &rotated, std::nullopt, std::nullopt, false},  // a rotated site frame drops the transform
      {{0, 42}, nullptr, std::nullopt, std::nullopt, true},
  };
  for (const auto& k : cases) {
    geometry::Mesh mesh = triangles(1);
    mesh.origin = {1, 0, 0};
    mesh.world_transform = geometry::RowMajorMatrix4{};
    const MeshData md = build_mesh_data(c.info, std::move(mesh), {1, 0, 0, 1}, std::string("src"), k.tag, 3, k.frame,
                                        std::nullopt);
    EXPECT_EQ(md.geometry_item_id, k.item);
    EXPECT_EQ(md.material_id, k.material);
    EXPECT_EQ(md.transform.has_value(), k.transform);
    EXPECT_EQ(md.express_id, 7U);
    EXPECT_EQ(md.ifc_type, "IFCWALL");
    EXPECT_EQ(md.global_id, "gid");
    EXPECT_EQ(md.layer, "A-WALL");
    EXPECT_EQ(md.attributes, c.metadata.attributes);
    EXPECT_EQ(md.role, 3U);
    EXPECT_EQ(md.source_name, "src");
    if (k.frame == &rotated) {
      EXPECT_EQ(md.origin, (std::array<double, 3>{0, -1, 0}));
    }
  }
}

// The meshes of one job hold one copy of its GlobalId, Name and layer between them, not one each:
// a large model keeps tens of thousands of these records to the end of its run.
TEST(BuildMeshData, MeshesOfOneJobShareItsTexts) {
  Context c;
  const auto make = [&] {
    return build_mesh_data(c.info, triangles(1), {1, 0, 0, 1}, std::nullopt, {}, 0, nullptr, std::nullopt);
  };
  const MeshData first = make();
  const MeshData second = make();
  EXPECT_TRUE(first.global_id.shares_with(second.global_id));
  EXPECT_TRUE(first.name.shares_with(second.name));
  EXPECT_TRUE(first.layer.shares_with(second.layer));
  EXPECT_EQ(second.global_id, "gid");
  EXPECT_EQ(second.name, "Wall");
  EXPECT_EQ(second.layer, "A-WALL");
}

// A shared text compares with a plain optional one as two optionals do: two empty ones are equal,
// an empty one equals no text, and held texts compare by value.
TEST(SharedOptionalText, ComparesAsOptionals) {
  struct Case {
    const char* label;
    SharedOptional<std::string> shared;
    std::optional<std::string> plain;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", std::nullopt, std::nullopt, true},
      {"empty against a text", std::nullopt, std::string("a"), false},
      {"a text against empty", std::string("a"), std::nullopt, false},
      {"same text", std::string("a"), std::string("a"), true},
      {"other text", std::string("a"), std::string("b"), false},
      {"empty text against empty", std::string(), std::nullopt, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.shared == k.plain, k.equal) << k.label;
    EXPECT_EQ(k.plain == k.shared, k.equal) << k.label;
    // The plain copy answers as the shared value does.
    EXPECT_EQ(k.shared.to_optional() == k.plain, k.equal) << k.label;
  }
}

// A mesh's type name keeps its text byte for byte, whether the text names a known type or not; the
// meshes of one known type share a single copy of its name, whether made from the type or from text,
// and a copy of any other name shares the copied one's text.
TEST(TypeName, KeepsTheTextAndSharesKnownNames) {
  struct Case {
    const char* label;
    std::string text;
    bool known;
  };
  const Case cases[] = {
      {"known", "IFCWALL", true},
      {"known, past the inline string length", "IFCBUILDINGELEMENTPROXY", true},
      {"not upper case", "IfcWall", false},
      {"unknown", "IFCNOSUCHTYPEINANYSCHEMA", false},
      {"empty", "", false},
  };
  for (const Case& k : cases) {
    const TypeName a(k.text);
    const TypeName b(k.text);
    EXPECT_EQ(a.str(), k.text) << k.label;
    EXPECT_EQ(a, k.text) << k.label;
    EXPECT_EQ(a, b) << k.label;
    EXPECT_EQ(a.shares_with(b), k.known) << k.label;
    const TypeName copy = a;  // NOLINT: the copy is what is checked
    EXPECT_EQ(copy.shares_with(a), !k.text.empty()) << k.label;
    if (k.known) {
      EXPECT_TRUE(TypeName::of(core::IfcType::from_str(k.text)).shares_with(a)) << k.label;
    }
  }
  const std::string unknown = "IFCNOSUCHTYPEINANYSCHEMA";
  EXPECT_EQ(TypeName::of(core::IfcType::from_str(unknown)).str(), unknown);
  EXPECT_TRUE(TypeName().empty());
  EXPECT_NE(TypeName("IFCWALL"), TypeName("IFCSLAB"));
  // The record holds the name in one pointer, not a string of its own.
  EXPECT_EQ(sizeof(TypeName), sizeof(void*));
}

// Records made one after the other with the same placement or name hold one copy of it; a placement
// that differs in any bit (-0 against 0 included) or a different name keeps its own, bit for bit.
TEST(BuildMeshData, RecordsShareOnlyIdenticalPlacementsAndNames) {
  Context c;
  geometry::RowMajorMatrix4 moved{};
  moved[0] = moved[5] = moved[10] = moved[15] = 1.0;
  moved[3] = 12.5;
  geometry::RowMajorMatrix4 signed_zero = moved;
  signed_zero[7] = -0.0;
  struct Case {
    const char* label;
    geometry::RowMajorMatrix4 second;
    std::string second_name;
    bool same_transform;
    bool same_name;
  };
  const Case cases[] = {
      {"alike", moved, "Door_Glass", true, true},
      {"negative zero", signed_zero, "Door_Glass", false, true},
      {"other name", moved, "Door_Frame", true, false},
  };
  const auto make = [&](const geometry::RowMajorMatrix4& m, std::string name) {
    geometry::Mesh mesh = triangles(1);
    mesh.world_transform = m;
    return build_mesh_data(c.info, std::move(mesh), {1, 0, 0, 1}, std::move(name), {}, 0, nullptr, std::nullopt);
  };
  for (const Case& k : cases) {
    const MeshData first = make(moved, "Door_Glass");
    const MeshData second = make(k.second, k.second_name);
    EXPECT_EQ(first.transform.shares_with(second.transform), k.same_transform) << k.label;
    EXPECT_EQ(first.source_name.shares_with(second.source_name), k.same_name) << k.label;
    ASSERT_TRUE(second.transform.has_value()) << k.label;
    EXPECT_EQ(std::memcmp(second.transform->data(), k.second.data(), sizeof k.second), 0) << k.label;
    EXPECT_EQ(second.source_name, k.second_name) << k.label;
    // A copied record shares; the copy reads the same.
    const MeshData copy = second;
    EXPECT_TRUE(copy.transform.shares_with(second.transform)) << k.label;
    EXPECT_EQ(copy.source_name, k.second_name) << k.label;
  }
}

// A placed copy whose drops the router decided loses exactly those (a copy of a closed
// representation keeps its collapsed triangle); without them the copy is audited as any mesh.
TEST(BuildMeshData, BackstopWithKnownDrops) {
  Context c;
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint32_t>> known;
    std::size_t kept;
  };
  const Case cases[] = {
      {"the collapsed triangle", std::vector<std::uint32_t>{3}, 3},
      {"nothing (closed as its representation)", std::vector<std::uint32_t>{}, 4},
      {"two", std::vector<std::uint32_t>{0, 3}, 2},
      {"no verdict: audited (open)", std::nullopt, 3},
  };
  for (const Case& k : cases) {
    geometry::Mesh mesh = triangles(4);
    // Triangle 3 collapsed: its third corner on its first.
    mesh.positions[3 * 11] = mesh.positions[3 * 9];
    mesh.positions[3 * 11 + 1] = mesh.positions[3 * 9 + 1];
    const MeshData md = build_mesh_data(c.info, std::move(mesh), {1, 0, 0, 1}, std::nullopt, {}, 0, nullptr,
                                        std::nullopt, k.known ? &*k.known : nullptr);
    EXPECT_EQ(md.indices.size(), 3 * k.kept) << k.name;
  }
}

TEST(EmitBody, TexturesUvsAndPalettes) {
  Context c;
  std::vector<MeshData> out;
  // A styled sub-mesh keeps its texture only with one UV pair per vertex.
  Body fits;
  fits.mesh = triangles(1);
  fits.texture = geometry::TextureAttachment{};
  fits.uvs = std::vector<float>(6, 0.5F);
  fits.body_kind = Body::kStyledSubMesh;
  emit_body(fits, c.info, nullptr, out);
  Body short_uvs = fits;
  short_uvs.uvs = std::vector<float>(4, 0.5F);
  emit_body(short_uvs, c.info, nullptr, out);
  Body map_part = short_uvs;
  map_part.body_kind = Body::kMapPart;
  emit_body(map_part, c.info, nullptr, out);
  ASSERT_EQ(out.size(), 3U);
  EXPECT_TRUE(out[0].texture && out[0].uvs);
  EXPECT_FALSE(out[1].texture || out[1].uvs);
  EXPECT_TRUE(out[2].texture && out[2].uvs);

  // A face set whose map uses two colours becomes one mesh per colour.
  style::FullIndexedColourMap map;
  map.colours = {{1, 0, 0, 1}, {0, 0, 1, 1}};
  map.indices = {1, 0, 1};
  const style::FullIndexedColours maps{{9, map}};
  Body palette;
  palette.mesh = triangles(3);
  palette.indexed_map = &maps;
  palette.item_id = 9;
  palette.tag = TaggedId{1, 9};
  palette.source_name = "dropped";
  palette.uvs = std::vector<float>(18, 0.F);
  out.clear();
  emit_body(palette, c.info, nullptr, out);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].color, (Rgba{1, 0, 0, 1}));
  EXPECT_EQ(out[1].color, (Rgba{0, 0, 1, 1}));
  EXPECT_EQ(out[1].geometry_item_id, 9U);
  EXPECT_FALSE(out[0].source_name);
  EXPECT_FALSE(out[0].uvs);
}

TEST(Assembly, SubMeshesAndOccurrences) {
  testing::StepFixture f({"#1=IFCDOOR('g',$,$,$,$,$,#2,$,$);"});
  const core::DecodedEntity entity = f.entity(1);
  ElementMeshMetadata metadata;
  ElementMeshJob job;
  job.ifc_type = IfcType::IfcDoor;
  job.entity = &entity;
  job.metadata = &metadata;
  job.express_id = 1;
  OwnedMeshProductionData extras;
  extras.styles = std::make_shared<const prepass::GeometryStyles>(
      prepass::GeometryStyles{{5, GeometryStyleInfo{std::nullopt, {0.2F, 0.2F, 0.2F, 0.5F}, std::nullopt}}});
  geometry::SubMeshCollection subs;
  subs.add(5, triangles(1));
  geometry::SubMesh occurrence;
  occurrence.item_id = 0;
  occurrence.mesh.instance_source = geometry::InstanceSource{};
  occurrence.mesh.instance_source->instanceable = true;
  occurrence.mesh.instance_source->representation_hash = 77;
  subs.sub_meshes.push_back(occurrence);
  geometry::SubMesh dropped;
  dropped.item_id = 6;
  subs.sub_meshes.push_back(dropped);
  const Assembled a = assemble_sub_meshes(subs, job, {1, 1, 1, 1}, 0, extras, f.decoder());
  ASSERT_EQ(a.meshes.size(), 1U);
  EXPECT_EQ(a.meshes[0].source_name, "Door_Glass");
  EXPECT_EQ(a.meshes[0].geometry_item_id, 5U);
  ASSERT_EQ(a.occurrences.size(), 1U);
  EXPECT_EQ(a.occurrences[0].rep_key, 77U);
  EXPECT_FALSE(a.occurrences[0].tagged_id);  // an occurrence with id 0 carries none
  EXPECT_EQ(a.occurrences[0].ifc_type, "IFCDOOR");
}

TEST(Plan, KindsLayersAndPlainFlag) {
  testing::StepFixture f({
      "#1=IFCWALL('g',$,$,$,$,$,#2,$,$);",
      "#3=IFCWALL('g',$,$,$,$,$,$,$,$);",
      "#10=IFCOPENINGELEMENT('o',$,$,$,$,$,#11,$,$);",
      "#11=IFCPRODUCTDEFINITIONSHAPE($,$,(#12));",
      "#12=IFCSHAPEREPRESENTATION($,'Reference','Body',());",
  });
  geometry::GeometryRouter router;
  auto plan_of = [&](std::uint32_t id, const geometry::VoidIndex& voids) {
    const core::DecodedEntity entity = f.entity(id);
    ElementMeshJob job;
    job.ifc_type = entity.ifc_type;
    job.entity = &entity;
    job.express_id = id;
    job.colour_override = Rgba{0.1F, 0.2F, 0.3F, 1.0F};
    OwnedMeshProductionData extras;
    extras.voids = std::make_shared<const geometry::VoidIndex>(voids);
    return plan_element(job, extras, f.decoder(), router);
  };
  EXPECT_EQ(plan_of(3, {}).kind, Plan::kNothing);
  const Plan plain = plan_of(1, {});
  EXPECT_EQ(plain.kind, Plan::kElement);
  EXPECT_TRUE(plain.plain);
  EXPECT_EQ(plain.layer_mode, 0U);
  EXPECT_EQ(plain.colour, (Rgba{0.1F, 0.2F, 0.3F, 1.0F}));
  EXPECT_FALSE(plan_of(1, {{1, {99}}}).plain);  // an opening that cannot be read is subtracted
}

}  // namespace
}  // namespace korvo::processing::element
