// The bounded GLB exporter: options and filter, the document and container, baking, the node tree,
// the planning pass and the two entries. Files the tests export are kept in KORVO_GLB_TEST_OUT (when
// set) for the validator run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include <nlohmann/json.hpp>
#include <tbb/global_control.h>

#include "glb_fixture.hpp"
#include "korvo/exports/glb.hpp"
#include "korvo/processing/parallel_scan.hpp"

namespace korvo::exports {
namespace {

using testing::boxes_model;
using testing::Box;
using testing::Furniture;

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

nlohmann::json json_of(std::span<const std::uint8_t> glb) {
  const std::uint32_t len = u32_at(glb, 12);
  return nlohmann::json::parse(std::string(reinterpret_cast<const char*>(glb.data()) + 20, len));
}

// Keeps an exported file for the validator.
void keep(const std::string& name, std::span<const std::uint8_t> bytes) {
  const char* dir = std::getenv("KORVO_GLB_TEST_OUT");
  if (dir == nullptr || *dir == 0) return;
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / (name + ".glb"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

GlbExport export_ok(const std::string& model, const GltfOptions& options, const std::string& name) {
  auto r = try_export_glb_streaming_bounded(model, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return {};
  keep(name, r->bytes);
  return std::move(*r);
}

// ---- options, filter, errors

TEST(GlbOptions, FilterKeepsByIdIsolationAndExactTypeName) {
  const ElementFilter f({5}, std::vector<std::uint32_t>{5, 6}, {"IFCWALL"});
  EXPECT_FALSE(f.keeps(5, "IFCSLAB"));  // isolated and hidden: left out
  EXPECT_TRUE(f.keeps(6, "IFCSLAB"));
  EXPECT_FALSE(f.keeps(7, "IFCSLAB"));  // not isolated
  EXPECT_FALSE(f.keeps(6, "IFCWALL"));
  EXPECT_TRUE(f.keeps(6, "IfcWall"));  // type names compare exactly
  const ElementFilter none = ElementFilter::from(GltfOptions{}.with_isolated({}));
  EXPECT_FALSE(none.keeps(1, "IFCWALL"));
  EXPECT_TRUE(ElementFilter::from(GltfOptions{}).keeps(1, "IFCWALL"));
}

TEST(GlbOptions, ErrorTexts) {
  EXPECT_EQ(ExportError::no_render_geometry().text(),
            "NO_RENDER_GEOMETRY: export produced no render geometry (empty model or all meshes filtered out)");
  EXPECT_EQ(ExportError::too_large(4294967296ull).text(),
            "TOO_LARGE: projected GLB is 4294967296 bytes, over the glTF 32-bit (4 GiB) limit; export as a multi-buffer "
            "glTF instead");
  EXPECT_EQ(ExportError::unsupported_option("textures", "bounded GLB").text(),
            "UNSUPPORTED_OPTION: `textures` is not supported with bounded GLB");
  EXPECT_EQ(ExportError::serialization_failed("JSON", "x").text(), "SERIALIZATION_FAILED: failed to serialize JSON: x");
  EXPECT_EQ(ExportError::malformed_mesh_input("y").text(), "MALFORMED_MESH_INPUT: from-meshes inputs are inconsistent: y");
  EXPECT_EQ(ExportError::incomplete_appearance("z").text(), "INCOMPLETE_APPEARANCE: z");
}

// ---- document and container

TEST(GlbDocument, CompactJsonLeavesAbsentMembersOut) {
  gltf::Gltf doc;
  doc.scenes.push_back({{0}});
  doc.nodes.emplace_back();
  gltf::Node n;
  n.mesh = 0;
  n.translation = std::array<double, 3>{1, 0.5, -2};
  doc.nodes.push_back(n);
  doc.meshes.push_back({{gltf::Primitive{{0, 1, std::nullopt}, 2, 0}}});
  gltf::Material m;
  m.pbr.base_color_factor = {0.5F, 1.0F, 0.0F, 1.0F};
  doc.materials = std::vector<gltf::Material>{m};
  doc.accessors.push_back(gltf::Accessor{1, 0, 5126, 3, "VEC3", std::nullopt, std::nullopt, std::nullopt});
  doc.buffers.push_back({0, std::nullopt});
  EXPECT_EQ(gltf::serialize(doc),
            R"({"asset":{"version":"2.0","generator":"korvo"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{},)"
            R"({"mesh":0,"translation":[1.0,0.5,-2.0]}],"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},)"
            R"("indices":2,"material":0}]}],"materials":[{"pbrMetallicRoughness":{"baseColorFactor":[0.5,1.0,0.0,1.0],)"
            R"("metallicFactor":0.0,"roughnessFactor":1.0},"doubleSided":true}],"accessors":[{"bufferView":1,)"
            R"("byteOffset":0,"componentType":5126,"count":3,"type":"VEC3"}],"bufferViews":[],"buffers":[{"byteLength":0}]})");
  std::string s;
  gltf::append_float(s, std::nan(""));
  gltf::append_string(s, "a\"\n\x01\xFF");
  EXPECT_EQ(s, "null\"a\\\"\\n\\u0001\xEF\xBF\xBD\"");
}

TEST(GlbDocument, ContainerPadsJsonWithSpacesAndChunksToFourBytes) {
  const std::string json = "{\"a\":12}";  // 8 bytes
  for (const std::string& j : {json, json + " "}) {  // 8 and 9 bytes
    const auto [file, bin] = glb_container(j, 12);
    EXPECT_EQ(file.size(), glb_total_size(j.size(), 12));
    EXPECT_EQ(u32_at(file, 0), 0x46546C67u);
    EXPECT_EQ(u32_at(file, 4), 2u);
    EXPECT_EQ(u32_at(file, 8), file.size());
    EXPECT_EQ(u32_at(file, 12) % 4, 0u);
    EXPECT_GE(u32_at(file, 12), j.size());
    for (std::size_t k = 20 + j.size(); k < 20 + u32_at(file, 12); ++k) EXPECT_EQ(file[k], ' ');
    EXPECT_EQ(u32_at(file, bin - 8), 12u);
    EXPECT_EQ(u32_at(file, bin - 4), 0x004E4942u);
    EXPECT_EQ(bin + 12, file.size());
  }
  EXPECT_EQ(glb_total_size(9, 12), 28u + 12 + 12);
}

// The payload is zero wherever no mesh is baked, also when the buffer reuses memory that held
// other bytes before (small buffers come from the heap, large ones from fresh pages).
TEST(GlbDocument, ContainerPayloadIsZeroOnReusedMemory) {
  for (const std::uint64_t payload : {std::uint64_t{40}, std::uint64_t{4000}, std::uint64_t{300000}}) {
    for (int round = 0; round < 3; ++round) {
      {
        std::vector<std::uint8_t> dirty(static_cast<std::size_t>(payload + 64), 0xAB);
        GlbBytes dirty_glb(static_cast<std::size_t>(payload + 64));
        std::fill(dirty_glb.begin(), dirty_glb.end(), std::uint8_t{0xCD});
      }
      const auto [file, bin] = glb_container("{}", payload);
      ASSERT_EQ(file.size(), bin + payload);
      EXPECT_EQ(std::count(file.begin() + static_cast<std::ptrdiff_t>(bin), file.end(), std::uint8_t{0}),
                static_cast<std::ptrdiff_t>(payload))
          << payload;
    }
  }
}

TEST(GlbBake, QuantisedExtremesFlatAxesAndZeroNormals) {
  BakeSlot slot;
  slot.encoding = BakeSlot::kQuantized16;
  slot.centre = {1, 0, 0};
  slot.half_extent = {1, 1.0, 2};  // a flat y axis gets half extent 1
  const std::vector<float> pos{0, 0, -2, 2, 0, 2, 1, 0, 0};
  const std::vector<float> nrm{0, 0, 0, 0, 1, 0, 1, 0, 0};
  const std::vector<std::uint32_t> idx{0, 1, 2};
  std::vector<std::uint8_t> out(24 + 24 + 8, 0xAB);
  ASSERT_TRUE(bake_mesh(out, {0, 24, 48}, slot, pos, nrm, idx));
  const auto i16 = [&](std::size_t at) {
    std::int16_t v;
    std::memcpy(&v, out.data() + at, 2);
    return v;
  };
  EXPECT_EQ(i16(0), -32767);  // minimum
  EXPECT_EQ(i16(2), 0);       // on the plane of the centre
  EXPECT_EQ(i16(4), -32767);
  EXPECT_EQ(i16(8), 32767);  // maximum
  EXPECT_EQ(i16(12), 32767);
  EXPECT_EQ(i16(24), 0);  // a zero normal stays zero
  EXPECT_EQ(i16(26), 0);
  EXPECT_EQ(i16(34), 32767);
  std::uint16_t first_index = 1;
  std::memcpy(&first_index, out.data() + 48, 2);
  EXPECT_EQ(first_index, 0);
  // A write that would leave the buffer is refused.
  EXPECT_FALSE(bake_mesh(std::span<std::uint8_t>(out).first(40), {0, 24, 48}, slot, pos, nrm, idx));
  EXPECT_EQ(quantize_unit(2.0), 32767);
  EXPECT_EQ(quantize_unit(-0.5 / 32767), -1);  // half away from zero
  EXPECT_EQ(quantize_unit(std::nan("")), 0);
}

TEST(GlbBake, FloatPositionsTakeTheSlotOffsetInDoublePrecision) {
  BakeSlot slot;
  slot.encoding = BakeSlot::kFloat;
  slot.translation = {1e6, 0, 0};
  const std::vector<float> pos{0.25F, 1, 2};
  std::vector<std::uint8_t> out(12 + 12 + 4);
  ASSERT_TRUE(bake_mesh(out, {0, 12, 24}, slot, pos, pos, std::vector<std::uint32_t>{0}));
  float x = 0;
  std::memcpy(&x, out.data(), 4);
  EXPECT_EQ(x, static_cast<float>(1e6 + 0.25));
}

// ---- per-mesh helpers

TEST(GlbMesh, YUpConversionMendsNormals) {
  YUpScratch s;
  // One triangle in the z = 0 plane; its face normal is +z, which is +y after the turn to Y-up.
  const std::vector<float> pos{0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5};
  const std::vector<float> nrm{0, 0, 2, 0, 0, 0, std::nanf(""), 0, 0, 0, 0, 0};
  const std::vector<std::uint32_t> idx{0, 1, 2, 3, 3, 3};
  frame::to_yup_into(s, pos, nrm, idx, {1, 2, 3});
  EXPECT_EQ(s.origin, (std::array<double, 3>{1, 3, -2}));
  EXPECT_EQ(std::vector<float>(s.positions.begin() + 3, s.positions.begin() + 6), (std::vector<float>{1, 0, -0.0F}));
  EXPECT_EQ(std::vector<float>(s.normals.begin(), s.normals.begin() + 3), (std::vector<float>{0, 1, -0.0F}));  // normalised
  EXPECT_EQ(std::vector<float>(s.normals.begin() + 3, s.normals.begin() + 9), (std::vector<float>{0, 1, 0, 0, 1, 0}));
  // Vertex 3 is used by a degenerate triangle only: the up axis.
  EXPECT_EQ(std::vector<float>(s.normals.begin() + 9, s.normals.end()), (std::vector<float>{0, 1, 0}));
}

TEST(GlbMesh, ColoursAndContentKeys) {
  EXPECT_EQ(clean_colour({std::nanf(""), 2.0F, -1.0F, std::nanf("")}), (std::array<float, 4>{0, 1, 0, 1}));
  // Colours within one hundredth share a key only when every channel rounds alike.
  const std::vector<float> p{0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<std::uint32_t> i{0, 1, 2};
  const auto k = [&](float r) { return geom_color_key(p, p, i, {r, 0.5F, 0.5F, 1.0F}); };
  EXPECT_EQ(k(0.501F), k(0.504F));
  EXPECT_NE(k(0.504F), k(0.506F));
  EXPECT_NE(geom_color_key(p, p, i, {0, 0, 0, 1}), geom_color_key(p, p, std::vector<std::uint32_t>{0, 2, 1}, {0, 0, 0, 1}));
}

TEST(GlbMesh, AcceptanceRefusesUnwritableMeshes) {
  const ElementFilter filter = ElementFilter::from(GltfOptions{});
  YUpScratch s;
  processing::MeshData m;
  m.express_id = 1;
  m.ifc_type = "IFCWALL";
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.normals = m.positions;
  m.indices = {0, 1, 2};
  EXPECT_TRUE(accept_mesh(m, filter, s));
  auto bad = m;
  bad.role = 2;
  EXPECT_FALSE(accept_mesh(bad, filter, s));
  bad = m;
  bad.positions = {0, 0, 0, 1, 0, 0};  // two vertices
  bad.normals = bad.positions;
  EXPECT_FALSE(accept_mesh(bad, filter, s));
  bad = m;
  bad.indices = {0, 1, 3};
  EXPECT_FALSE(accept_mesh(bad, filter, s));
  bad = m;
  bad.positions[4] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(accept_mesh(bad, filter, s));
  bad = m;
  bad.normals.pop_back();
  EXPECT_FALSE(accept_mesh(bad, filter, s));
}

// A batch is made ready mesh by mesh exactly as the one-at-a-time tests and key would have it, the
// refused meshes in between included, and a reused slot forgets its earlier mesh.
TEST(GlbMesh, PreparedBatchAnswersLikeEachMeshAlone) {
  const ElementFilter filter({7}, std::nullopt, {});
  processing::MeshData base;
  base.express_id = 1;
  base.ifc_type = "IFCWALL";
  base.positions = {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
  base.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  base.indices = {0, 1, 2, 0, 2, 3};
  base.origin = {10, 20, 30};
  base.color = {0.5F, 0.25F, 1.0F, 1.0F};
  std::vector<processing::MeshData> batch;
  for (int i = 0; i < 60; ++i) {
    processing::MeshData m = base;
    m.express_id = static_cast<std::uint32_t>(i);
    m.positions[3] = static_cast<float>(i);  // every mesh its own content
    if (i % 5 == 1) m.role = 2;
    if (i % 7 == 3) m.indices.push_back(9);  // incomplete and out of range
    batch.push_back(std::move(m));
  }
  std::vector<PreparedMesh> prepared;
  prepare_batch(batch, filter, prepared);
  ASSERT_GE(prepared.size(), batch.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    YUpScratch alone;
    const bool ok = accept_mesh(batch[i], filter, alone);
    ASSERT_EQ(prepared[i].accepted, ok) << i;
    if (!ok) continue;
    ++accepted;
    const PreparedMesh& p = prepared[i];
    EXPECT_EQ(p.scratch.positions, alone.positions) << i;
    EXPECT_EQ(p.scratch.normals, alone.normals) << i;
    EXPECT_EQ(p.scratch.indices, alone.indices) << i;
    EXPECT_EQ(p.scratch.origin, alone.origin) << i;
    const auto& c = batch[i].color;
    EXPECT_EQ(p.key, geom_color_key(alone.positions, alone.normals, alone.indices, {c.r, c.g, c.b, c.a})) << i;
    // Y-up bounds: x from 0 to the mesh's own width, y (the model's z) 0..4, z (the model's -y) -3..0.
    EXPECT_EQ(p.min, (std::array<float, 3>{0, 0, -3})) << i;
    EXPECT_EQ(p.max, (std::array<float, 3>{std::max(static_cast<float>(i), 0.0F), 4, -0.0F})) << i;
  }
  EXPECT_GT(accepted, 30u);
  EXPECT_FALSE(prepared[7].accepted);  // hidden id
  // A smaller second batch reuses the slots: a refused mesh in a slot that held an accepted one.
  std::vector<processing::MeshData> second{batch[1], batch[0]};
  prepare_batch(second, filter, prepared);
  EXPECT_FALSE(prepared[0].accepted);
  EXPECT_TRUE(prepared[1].accepted);
  EXPECT_EQ(prepared[1].max[0], 0.0F);
}

// ---- node tree

TEST(GlbNodes, SceneRootOfIdentityAndTurnedFrames) {
  ModelFrame identity;
  EXPECT_FALSE(scene_root({0, 0, 0}, identity).rotation);
  EXPECT_FALSE(scene_root({0, 0, 0}, identity).translation);
  EXPECT_EQ(scene_root({1, 2, 3}, identity).translation, (std::array<double, 3>{1, 2, 3}));

  // A site turned 90 degrees about the vertical: the root turns about the Y-up vertical.
  processing::MeshFrame::SiteLocal site;
  site.rotation = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0};
  site.translation = {10, 20, 0};
  ModelFrame turned{processing::MeshFrame(site), {}};
  const SceneRoot root = scene_root({0, 0, 0}, turned);
  ASSERT_TRUE(root.rotation);
  const auto& q = *root.rotation;
  EXPECT_NEAR(q[0], 0, 1e-6);
  EXPECT_NEAR(q[2], 0, 1e-6);
  EXPECT_NEAR(std::abs(q[1]), std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(std::abs(q[3]), std::sqrt(0.5), 1e-6);
  ASSERT_TRUE(root.translation);
  EXPECT_EQ(*root.translation, (std::array<double, 3>{10, 0, -20}));
}

TEST(GlbNodes, FirstOccurrenceOfAGroupIsAPureTranslation) {
  const Mat4 o{1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
  const auto inv = matrix::affine_inverse(o);
  ASSERT_TRUE(inv);
  const auto m = matrix::occurrence_node_matrix_composed(o, *inv, ModelFrame{}, {1, 2, 3}, {0.5, 0.5, 0.5});
  const std::array<float, 16> expected{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5F, 1.5F, 2.5F, 1};
  EXPECT_EQ(m, expected);
  EXPECT_TRUE(matrix::is_trs(m));
  EXPECT_FALSE(matrix::is_trs({1, 0, 0, 0, 0.5F, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));  // shear
  EXPECT_FALSE(matrix::affine_inverse(Mat4{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

TEST(GlbNodes, ExtrasAndGroupedElementNodes) {
  EXPECT_FALSE(node_extras(false, 1, "IFCWALL", std::nullopt, std::nullopt));
  const auto e = node_extras(true, 7, "IFCWALL", std::string("g"), std::string("m1"));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->members.size(), 4u);
  EXPECT_EQ(e->members[0].key, "GlobalId");
  EXPECT_EQ(e->members[1].key, "expressId");
  EXPECT_EQ(e->members[3].key, "modelId");

  std::vector<gltf::Node> nodes(4);
  element_nodes::SceneNodes grouped(true);
  grouped.push(0, 5, std::string("G"));
  grouped.push(1, 5, std::string("G"));
  grouped.push(2, 6, std::string(" "));
  grouped.push(3, 7, std::nullopt);
  const auto scene = grouped.finish(nodes, SceneRoot{});
  ASSERT_EQ(scene.size(), 3u);
  EXPECT_EQ(nodes[scene[0]].name, "G");
  EXPECT_EQ(nodes[scene[0]].children, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(nodes[scene[1]].name);
  EXPECT_FALSE(nodes[scene[2]].name);

  std::vector<gltf::Node> q;
  const auto standing = push_occurrence_node(q, 3, {}, 1, {1, 2, 3}, {4, 5, 6}, node_extras(true, 1, "X", {}, {}));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(standing, 1u);
  EXPECT_TRUE(q[0].extras);
  EXPECT_EQ(q[0].mesh, 3u);
  EXPECT_FALSE(q[1].extras);
  EXPECT_EQ(q[1].children, (std::vector<std::uint32_t>{0}));
}

// ---- whole exports

// Where a node puts its mesh's origin: its translation, or its matrix's.
std::array<double, 3> placement_of(const nlohmann::json& node) {
  if (node.contains("matrix")) {
    const auto& m = node["matrix"];
    return {m[12].get<double>(), m[13].get<double>(), m[14].get<double>()};
  }
  if (node.contains("translation")) {
    const auto& t = node["translation"];
    return {t[0].get<double>(), t[1].get<double>(), t[2].get<double>()};
  }
  return {0, 0, 0};
}

TEST(GlbExportTest, IdenticalWallsShareOneMesh) {
  const std::string model = boxes_model({{0, 0}, {3, 1}});
  const auto out = export_ok(model, GltfOptions{}, "identical_walls");
  EXPECT_EQ(out.counters.meshes, 1u);
  const auto j = json_of(out.bytes);
  ASSERT_EQ(j["meshes"].size(), 1u);
  std::vector<nlohmann::json> with_mesh;
  for (const auto& n : j["nodes"])
    if (n.contains("mesh")) with_mesh.push_back(n);
  ASSERT_EQ(with_mesh.size(), 2u);
  const auto p0 = placement_of(with_mesh[0]), p1 = placement_of(with_mesh[1]);
  // Y-up: x stays, the model's y is -z.
  EXPECT_NEAR(p1[0] - p0[0], 3.0, 1e-6);
  EXPECT_NEAR(p1[1] - p0[1], 0.0, 1e-6);
  EXPECT_NEAR(p1[2] - p0[2], -1.0, 1e-6);
  EXPECT_EQ(j["asset"]["generator"], "korvo");
  EXPECT_EQ(j["asset"]["version"], "2.0");
  EXPECT_EQ(j["asset"]["extras"]["meshCount"], 1);
  EXPECT_FALSE(j["materials"][0].contains("alphaMode"));
  EXPECT_EQ(with_mesh[0]["extras"]["ifcType"], "IFCWALL");
  EXPECT_EQ(with_mesh[0]["extras"]["expressId"], 108);
  GltfOptions bare;
  bare.extras = false;
  const auto plain = json_of(export_ok(model, bare, "no_extras").bytes);
  EXPECT_FALSE(plain["asset"].contains("extras"));
  for (const auto& n : plain["nodes"]) EXPECT_FALSE(n.contains("extras"));
}

TEST(GlbExportTest, RepeatedRepresentationsBecomeInstancesPerColour) {
  const std::string model = boxes_model({{0, 0}, {3, 0}, {6, 0, 1, 0.2, 2.5, "blue"}, {9, 0, 1, 0.2, 2.5, "blue"}});
  for (const bool quantize : {false, true}) {
    GltfOptions options;
    options.quantize = quantize;
    const auto out = export_ok(model, options, quantize ? "instances_quantized" : "instances");
    EXPECT_EQ(out.counters.instanced_groups, 1u);  // one representation, two colour groups
    EXPECT_EQ(out.counters.meshes, 2u);
    EXPECT_EQ(out.counters.materials, 2u);
    const auto j = json_of(out.bytes);
    std::size_t matrices = 0;
    for (const auto& n : j["nodes"]) matrices += n.contains("matrix") ? 1 : 0;
    EXPECT_EQ(matrices, 4u);
    if (quantize) {
      EXPECT_EQ(j["extensionsRequired"], nlohmann::json::array({"KHR_mesh_quantization"}));
      EXPECT_EQ(j["nodes"].size(), 4u * 2 + 1);  // inner and outer node per occurrence, and the root
    }
  }
  // Once in each colour: no group.
  const auto pair = export_ok(boxes_model({{0, 0}, {6, 0, 1, 0.2, 2.5, "blue"}}), GltfOptions{}, "no_group");
  EXPECT_EQ(pair.counters.instanced_groups, 0u);
  EXPECT_EQ(pair.counters.meshes, 2u);
}

TEST(GlbExportTest, ProjectionEqualsTheExportAndRetentionChangesNothing) {
  const std::string model = boxes_model({{0, 0}, {3, 1, 2}, {0, 4, 1, 1, 0}}, {{0, 5}, {2, 5, 30}});
  GltfOptions options;
  const auto projection = project_glb_size(model, options);
  const auto streamed = export_ok(model, options, "projection");
  EXPECT_TRUE(projection.fits);
  EXPECT_EQ(projection.total_bytes, streamed.bytes.size());
  options.retain_budget = 1 << 20;
  const auto single = export_ok(model, options, "single_pass");
  EXPECT_EQ(single.bytes, streamed.bytes);
  options.retain_budget = 600;  // too small: retention ends, the write pass runs
  EXPECT_EQ(export_ok(model, options, "small_budget").bytes, streamed.bytes);
}

// Over several pipeline batches, with shared, instanced and distinct meshes, the write pass and the
// single pass write the same file, and every baked position lies exactly within its accessor's
// bounds, reaching both (a mesh baked at the wrong place or not at all breaks them).
TEST(GlbExportTest, ManyBatchesBakeEveryMeshAtItsPlace) {
  std::vector<Box> walls;
  for (int i = 0; i < 140; ++i) {
    // Every third wall repeats an earlier width: shared content among distinct meshes.
    const double width = i % 3 == 0 ? 1.0 : 0.5 + 0.01 * i;
    walls.emplace_back(2.0 * i, (i % 4) * 1.5, width, 0.2, 2.0 + 0.005 * i, i % 5 == 0 ? "blue" : "");
  }
  std::vector<Furniture> furniture;
  for (int i = 0; i < 30; ++i) furniture.emplace_back(i * 1.0, -5.0, 15.0 * i, i % 2);
  const std::string model = boxes_model(walls, furniture);
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantised" : "float");
    GltfOptions options;
    options.quantize = quantize;
    const auto streamed = export_ok(model, options, quantize ? "many_batches_q" : "many_batches");
    options.retain_budget = std::uint64_t{1} << 30;
    const auto single = export_ok(model, options, quantize ? "many_batches_single_q" : "many_batches_single");
    ASSERT_FALSE(streamed.bytes.empty());
    EXPECT_EQ(single.bytes, streamed.bytes);
    // Kept meshes in blocks of a few meshes each, given back wave by wave while the single pass
    // bakes: a block given back before its last mesh is baked fails the export.
    auto index = std::make_shared<const korvo::core::HashEntityIndex>(
        korvo::processing::parallel_scan::native::build(model));
    auto plan = plan_bounded_glb(model, options, index, options.retain_budget, 1024);
    ASSERT_TRUE(plan.kept);
    EXPECT_GT(plan.kept->blocks(), 20u);
    const auto blocks = export_planned_glb(model, options, index, std::move(plan));
    ASSERT_TRUE(blocks) << blocks.error().text();
    EXPECT_EQ(blocks->bytes, streamed.bytes);
    EXPECT_GT(streamed.counters.meshes, 50u);

    const auto j = json_of(streamed.bytes);
    const std::size_t bin = 20 + u32_at(streamed.bytes, 12) + 8;
    const auto& views = j["bufferViews"];
    for (const auto& mesh : j["meshes"]) {
      const auto& acc = j["accessors"][mesh["primitives"][0]["attributes"]["POSITION"].get<std::size_t>()];
      const std::size_t at = bin + views[0]["byteOffset"].get<std::size_t>() + acc["byteOffset"].get<std::size_t>();
      const std::size_t stride = views[0]["byteStride"].get<std::size_t>();
      std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
      for (std::size_t v = 0; v < acc["count"].get<std::size_t>(); ++v) {
        for (std::size_t a = 0; a < 3; ++a) {
          double x = 0;
          if (quantize) {
            std::int16_t q = 0;
            std::memcpy(&q, streamed.bytes.data() + at + v * stride + 2 * a, 2);
            x = q;
          } else {
            float f = 0;
            std::memcpy(&f, streamed.bytes.data() + at + v * stride + 4 * a, 4);
            x = f;
          }
          lo[a] = std::min(lo[a], x);
          hi[a] = std::max(hi[a], x);
        }
      }
      for (std::size_t a = 0; a < 3; ++a) {
        // The bounds are f32 values in their shortest text: compared as f32.
        EXPECT_EQ(static_cast<float>(lo[a]), acc["min"][a].get<float>());
        EXPECT_EQ(static_cast<float>(hi[a]), acc["max"][a].get<float>());
      }
    }
  }
}

// The single pass writes the same file on one thread as on the whole pool, and as the write pass:
// the blocks of kept meshes are made ready on a thread of their own while the pool copies meshes
// into earlier ones, and each wave of the baking is spread over the pool. Small blocks make many of
// them, so that blocks are handed over while meshes are still being copied.
TEST(GlbExportTest, SinglePassWritesTheSameFileOnOneThreadAndOnThePool) {
  std::vector<Box> walls;
  for (int i = 0; i < 120; ++i) walls.emplace_back(1.5 * i, (i % 3) * 2.0, 0.4 + 0.01 * i, 0.2, 2.0 + 0.01 * (i % 7), "");
  std::vector<Furniture> furniture;
  for (int i = 0; i < 20; ++i) furniture.emplace_back(i * 2.0, -4.0, 10.0 * i, i % 2);
  const std::string model = boxes_model(walls, furniture);
  const GltfOptions options;
  const auto reference = export_ok(model, options, "threads_write_pass");
  ASSERT_FALSE(reference.bytes.empty());
  const auto single_pass = [&](std::size_t block_bytes) {
    auto index = std::make_shared<const korvo::core::HashEntityIndex>(
        korvo::processing::parallel_scan::native::build(model));
    auto plan = plan_bounded_glb(model, options, index, std::uint64_t{1} << 30, block_bytes);
    EXPECT_TRUE(plan.kept);
    auto r = export_planned_glb(model, options, index, std::move(plan));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->bytes : GlbBytes{};
  };
  for (const std::size_t block_bytes : {std::size_t{2048}, std::size_t{16384}, KeptMeshes::kDefaultBlockBytes}) {
    SCOPED_TRACE(block_bytes);
    const GlbBytes pooled = single_pass(block_bytes);
    const GlbBytes serial = [&] {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      return single_pass(block_bytes);
    }();
    EXPECT_EQ(pooled, reference.bytes);
    EXPECT_EQ(serial, reference.bytes);
  }
}

// Kept meshes come back as they were put in, a key once (the first arrays stay), a mesh larger
// than a block in a block of its own, and nothing from a block given back.
TEST(GlbKeptMeshes, KeepFindAndRelease) {
  KeptMeshes kept(64);
  const std::vector<float> small_p{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<float> small_n{0, 1, 0, 0, 1, 0, 0, 1, 0};
  const std::vector<std::uint32_t> small_i{0, 1, 2};
  std::vector<float> big_p(30, 0.5F), big_n(30, 0.25F);
  std::vector<std::uint32_t> big_i{0, 1, 2, 2, 3, 4};
  kept.add(1, small_p, small_n, small_i);  // 84 bytes: larger than a block already
  kept.add(1, big_p, big_n, big_i);        // the key is kept: ignored
  kept.add(2, small_p, std::vector<float>(9, 2.0F), small_i);
  kept.add(3, big_p, big_n, big_i);
  struct Case {
    u128 key;
    std::size_t block;
    std::size_t positions;
    float first_normal;
    std::size_t indices;
  };
  for (const Case& c : {Case{1, 0, 9, 0.0F, 3}, Case{2, 1, 9, 2.0F, 3}, Case{3, 2, 30, 0.25F, 6}}) {
    SCOPED_TRACE(static_cast<unsigned>(c.key));
    EXPECT_EQ(kept.block_of(c.key), c.block);
    const auto view = kept.find(c.key);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->positions.size(), c.positions);
    EXPECT_EQ(view->normals.size(), c.positions);
    EXPECT_EQ(view->normals[0], c.first_normal);
    EXPECT_EQ(view->indices.size(), c.indices);
    EXPECT_EQ(view->indices.back(), c.indices == 3 ? 2u : 4u);
  }
  EXPECT_EQ(kept.find(1)->positions[8], 9.0F);
  EXPECT_FALSE(kept.find(4));
  EXPECT_EQ(kept.blocks(), 3u);
  kept.release(1);
  kept.release(1);  // twice is harmless
  EXPECT_FALSE(kept.find(2));
  EXPECT_TRUE(kept.find(3));
  KeptMeshes moved = std::move(kept);
  EXPECT_TRUE(moved.find(3));
  EXPECT_FALSE(moved.find(2));
}

TEST(GlbExportTest, RefusalsAndTheFlatBox) {
  const std::string model = boxes_model({{0, 0}});
  GltfOptions textures;
  textures.textures = true;
  const auto t = try_export_glb_streaming_bounded(model, textures);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().error->code(), ExportError::Code::UnsupportedOption);
  const auto empty = try_export_glb_streaming_bounded(model, GltfOptions{}.with_isolated({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), ExportError::no_render_geometry().text());
  const auto hidden = try_export_glb_streaming_bounded(model, GltfOptions{}.with_hidden({108}));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(testing::step_file("").size() > 0, true);
  EXPECT_FALSE(try_export_glb_streaming_bounded(testing::step_file(""), GltfOptions{}));
  GltfOptions options;
  options.quantize = true;
  options.element_nodes = true;
  options.lit = false;
  const auto out = export_ok(model, options, "quantized_unlit");
  const auto j = json_of(out.bytes);
  EXPECT_EQ(j["extensionsUsed"], nlohmann::json::array({"KHR_materials_unlit", "KHR_mesh_quantization"}));
  EXPECT_EQ(j["accessors"][2]["componentType"], 5123);
  EXPECT_EQ(j["nodes"].back()["name"], "00000000000000000000w0");
}


// A proxy whose face set has `triangles` triangles of three vertices each, none shared.
std::string face_set_model(int triangles) {
  std::string points;
  std::string faces;
  points.reserve(static_cast<std::size_t>(triangles) * 60);
  for (int k = 0; k < triangles; ++k) {
    const double x = (k % 200) * 0.05, y = (k / 200) * 0.05;
    points += fmt::format("{}({},{},0.),({},{},0.),({},{},0.)", k == 0 ? "" : ",", x, y, x + 0.04, y, x, y + 0.04);
    faces += fmt::format("{}({},{},{})", k == 0 ? "" : ",", 3 * k + 1, 3 * k + 2, 3 * k + 3);
  }
  return testing::step_file(
      "#1=IFCPROJECT('0p00000000000000000000',$,'P',$,$,$,$,(#2),#3);\n"
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
      "#3=IFCUNITASSIGNMENT((#4));\n#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);\n#6=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#7=IFCLOCALPLACEMENT($,#5);\n"
      "#10=IFCCARTESIANPOINTLIST3D((" + points + "));\n"
      "#11=IFCTRIANGULATEDFACESET(#10,$,.F.,(" + faces + "),$);\n"
      "#12=IFCSHAPEREPRESENTATION(#2,'Body','Tessellation',(#11));\n"
      "#13=IFCPRODUCTDEFINITIONSHAPE($,$,(#12));\n"
      "#14=IFCBUILDINGELEMENTPROXY('0x00000000000000000000',$,'Sheet',$,$,#7,#13,$,$);\n");
}

// 16-bit indices only while every index stays below 65535, the primitive-restart value: a quantised
// mesh of 65,535 vertices takes them, one of more takes 32-bit indices; the files validate.
TEST(GlbExportTest, SixteenBitIndicesStopBelowThePrimitiveRestartValue) {
  struct Case {
    int triangles;
    const char* name;
  };
  bool below = false, above = false;
  for (const Case c : {Case{21845, "indices_65535"}, Case{21846, "indices_65538"}}) {
    for (const bool quantize : {false, true}) {
      GltfOptions options;
      options.quantize = quantize;
      const auto out = export_ok(face_set_model(c.triangles), options, std::string(c.name) + (quantize ? "_q" : ""));
      const auto j = json_of(out.bytes);
      ASSERT_TRUE(j.contains("meshes")) << c.name;
      for (const auto& mesh : j["meshes"]) {
        for (const auto& prim : mesh["primitives"]) {
          const auto vertices = j["accessors"][prim["attributes"]["POSITION"].get<int>()]["count"].get<long long>();
          const int type = j["accessors"][prim["indices"].get<int>()]["componentType"];
          // Quantised meshes take 16-bit indices where they can; float ones always take 32-bit.
          if (quantize) {
            EXPECT_EQ(type, vertices <= 65535 ? 5123 : 5125) << c.name << " " << vertices;
          } else {
            EXPECT_EQ(type, 5125) << c.name << " " << vertices;
          }
          below = below || vertices == 65535;
          above = above || vertices > 65535;
        }
      }
    }
  }
  EXPECT_TRUE(below);
  EXPECT_TRUE(above);
}

}  // namespace
}  // namespace korvo::exports
