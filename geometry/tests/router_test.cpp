// The router: registry, settings, object-frame bounds, placements, world and local frames, cut
// frames and frame parts.
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "router/finished_mesh.hpp"
#include "router/registry.hpp"
#include "router/state.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using router::FrameParts;
using router::SourcePart;
using router::SourceParts;
using testing::ShapeStep;

// ---- Registry ----

class FacetedOnly final : public GeometryProcessor {
 public:
  // The test that registers this processor compares processor pointers only, so an empty mesh is
  // all it has to give.
  Result<Mesh> process(const core::DecodedEntity&, core::EntityDecoder&, const core::IfcSchema&,
                       TessellationQuality) override {
    return Mesh{};
  }
  // Claims one type on purpose: IfcFacetedBrepWithVoids must stay with the built-in processor when
  // this one is registered.
  std::vector<core::IfcType> supported_types() const override { return {core::IfcType::IfcFacetedBrep}; }
};

TEST(Registry, LookupsAndLazyCreation) {
  GeometryRouter router;
  const auto block = router.processor(core::IfcType::IfcBlock);
  ASSERT_NE(block, nullptr);
  // The same pointer on the second lookup shows that the processor made by the first one is kept,
  // so state inside a processor lives on between calls.
  EXPECT_EQ(router.processor(core::IfcType::IfcBlock), block);
  EXPECT_NE(router.processor(core::IfcType::IfcExtrudedAreaSolidTapered),
            router.processor(core::IfcType::IfcExtrudedAreaSolid));
  // A null pointer is the answer for a type without a processor, whether it is a product, a mapped
  // item or a name the schema does not know. Callers have to test for it before use.
  EXPECT_EQ(router.processor(core::IfcType::IfcWall), nullptr);
  EXPECT_EQ(router.processor(core::IfcType::IfcMappedItem), nullptr);
  EXPECT_EQ(router.processor(core::IfcType::from_str("IFCNOSUCHITEM")), nullptr);
  // Non-boolean processors have no failures to give.
  EXPECT_TRUE(block->take_bool_failures().empty());
  EXPECT_EQ(block->boolean_recorder(), nullptr);
  // Fresh processors for the operand machine leave the slots alone.
  const auto a = processor_registry::builtin_processor(core::IfcType::IfcCsgSolid, router.schema());
  const auto b = processor_registry::builtin_processor(core::IfcType::IfcCsgSolid, router.schema());
  // Unlike router.processor() above, which gave one pointer twice, each of these two calls made
  // its own instance, so neither shares state with the other.
  EXPECT_NE(a, b);
  EXPECT_EQ(router.registry().slot(16), nullptr);
  // Surface models reach their own processor: an empty one meshes to nothing.
  ShapeStep f("#1=IFCSHELLBASEDSURFACEMODEL(());");
  // The processor is called directly, without the router's own steps around it, so the empty
  // result comes from the processor itself.
  auto mesh = router.processor(core::IfcType::IfcShellBasedSurfaceModel)
                  ->process(f.entity(1), f.decoder, router.schema(), TessellationQuality());
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
  EXPECT_TRUE(mesh->positions.empty());
}

TEST(Registry, RegistrationShadowsTypesAndEmptiesCoveredSlots) {
  GeometryRouter router;
  const auto built_in = router.processor(core::IfcType::IfcFacetedBrepWithVoids);
  // The generation is the router's change counter. Reading it before each change lets the test
  // tell a real change, which raises it, from a call that does nothing.
  const std::uint64_t epoch = router.execution_owner().generation();
  router.register_with_origin(std::make_unique<FacetedOnly>(), 0);
  EXPECT_EQ(router.execution_owner().generation(), epoch + 1);
  EXPECT_NE(router.processor(core::IfcType::IfcFacetedBrep), built_in);
  EXPECT_EQ(router.processor(core::IfcType::IfcFacetedBrepWithVoids), built_in);
  // Slot 4 stays filled because FacetedOnly covers only part of what the built-in serves: the line
  // above still gets the built-in for the type with voids.
  EXPECT_NE(router.registry().slot(4), nullptr);

  // The skip-small-cuts switch re-registers both boolean processors (mark 1) over their slots.
  const auto boolean = router.processor(core::IfcType::IfcBooleanClippingResult);
  router.set_skip_small_cuts(true);
  const std::uint64_t after = router.execution_owner().generation();
  // Only a rise is required here, not an exact step, since the switch registers more than one
  // processor. The value is kept to compare with the repeated call below.
  EXPECT_GT(after, epoch + 1);
  EXPECT_NE(router.processor(core::IfcType::IfcBooleanClippingResult), boolean);
  EXPECT_EQ(router.registry().slot(5), nullptr);
  ASSERT_NE(router.registry().registered(core::IfcType::IfcCsgSolid), nullptr);
  EXPECT_EQ(router.registry().registered(core::IfcType::IfcCsgSolid)->mark, 1);
  // Setting the value the switch already has must not register anything again. Otherwise the
  // generation would rise for no change in behaviour.
  router.set_skip_small_cuts(true);
  EXPECT_EQ(router.execution_owner().generation(), after);
}

// ---- Settings ----

TEST(RouterSettings, UnitScale) {
  // A scale is taken when it is finite and above zero, with no lower limit beyond that: the
  // smallest positive double passes. A refused scale leaves the default of 1.0 in place and raises
  // the refusal flag, so the two have to be read together.
  struct Case {
    double scale;
    bool accepted;
    double stored;
  } cases[] = {{0.001, true, 0.001},
               {std::numeric_limits<double>::denorm_min(), true, std::numeric_limits<double>::denorm_min()},
               {0.0, false, 1.0},
               {-1.0, false, 1.0},
               {std::numeric_limits<double>::infinity(), false, 1.0},
               {std::numeric_limits<double>::quiet_NaN(), false, 1.0}};
  for (const auto& c : cases) {
    GeometryRouter router;
    EXPECT_EQ(router.set_unit_scale(c.scale), c.accepted) << c.scale;
    EXPECT_EQ(router.unit_scale(), c.stored) << c.scale;
    EXPECT_EQ(router.length_unit_refused(), !c.accepted) << c.scale;
  }
  // The factory sets the scale and nothing else of what is checked here: the offset is zero, the
  // quality level is 2 and the local-frame mode is unset.
  GeometryRouter scaled = GeometryRouter::with_scale(0.001);
  EXPECT_EQ(scaled.unit_scale(), 0.001);
  EXPECT_EQ(scaled.rtc_offset(), (Vec3d{0, 0, 0}));
  EXPECT_EQ(scaled.quality().level(), 2);
  EXPECT_EQ(scaled.local_frame_mode(), GeometryRouter::kLocalFrameUnset);
}

// Cached source meshes were tessellated at one quality, so they must go when the quality changes.
// An entry is planted under key 7 and the same key is noted as counted, to see both forgotten.
TEST(RouterSettings, QualityChangesEmptyTheMappedSources) {
  GeometryRouter router;
  router.state().local_mapped_cache.emplace(7, std::make_shared<const Mesh>());
  router.note_counted_mapped_source(7);
  const std::uint64_t epoch = router.execution_owner().generation();
  // Level 2 is what the router starts with, so this call changes nothing: the generation stays and
  // the planted mesh survives.
  router.set_tessellation_quality(2);
  EXPECT_EQ(router.execution_owner().generation(), epoch);
  EXPECT_EQ(router.state().local_mapped_cache.size(), 1u);
  router.set_tessellation_quality(3);
  EXPECT_EQ(router.execution_owner().generation(), epoch + 1);
  EXPECT_TRUE(router.state().local_mapped_cache.empty());
  // Key 7 was noted before the change, and true here means it counts as new again. The record of
  // counted sources is emptied along with the meshes.
  EXPECT_TRUE(router.note_counted_mapped_source(7));
}

// The refusal is raised directly rather than through a bad scale. An alignment asked for
// afterwards must give no value, since its lengths could not be turned into metres.
TEST(RouterSettings, RefusedLengthUnitMeshesNoAlignment) {
  GeometryRouter router;
  router.refuse_length_unit();
  ShapeStep f("#1=IFCALIGNMENT('g',$,$,$,$,$,$,$);");
  EXPECT_FALSE(router.alignment_mesh(f.entity(1), f.decoder).has_value());
}

TEST(RouterProcessing, FinishAndObjectFrameBounds) {
  Mesh m;
  m.positions = {0.1f, 0, 0};
  // The x bound is 0.1 + 10000000.3 = 10000000.4. Floats of this size are 1 apart, so the minimum
  // goes down to 10000000 and the maximum up to 10000001; rounding both to nearest would leave the
  // point outside the box.
  router::processing::publish_object_frame_bounds(m, {1e7 + 0.3, 0, 0});
  ASSERT_TRUE(m.local_bounds.has_value());
  EXPECT_EQ((*m.local_bounds)[0], 10000000.0f);
  EXPECT_EQ((*m.local_bounds)[3], 10000001.0f);
  // Outward rounding: the stored box contains the double one.
  Mesh tiny;
  // The second vertex has NaN for x. The x range must still come from the first vertex, which the
  // two checks below compare in double precision.
  tiny.positions = {0.1f, 0.2f, 0.3f, std::numeric_limits<float>::quiet_NaN(), 0.2f, 0.3f};
  router::processing::publish_object_frame_bounds(tiny, {0.1, 0, 0});
  EXPECT_LE(double((*tiny.local_bounds)[0]), double(0.1f) + 0.1);
  EXPECT_GE(double((*tiny.local_bounds)[3]), double(0.1f) + 0.1);
  // Without vertices there is no box to give, so the bounds stay absent instead of holding a
  // made-up or inverted range.
  Mesh empty;
  router::processing::publish_object_frame_bounds(empty, {1, 2, 3});
  EXPECT_FALSE(empty.local_bounds.has_value());
  // Finishing drops triangles out of range and scales positions.
  Mesh item;
  item.positions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Three vertices make 0 to 2 the valid indices. The second triangle names 5 and goes as a whole,
  // while the first keeps its order. The scale of 0.5 then takes the last coordinate from 9 to
  // 4.5.
  item.indices = {0, 1, 2, 0, 1, 5};
  ASSERT_TRUE(router::processing::finish_item_mesh_checked(item, std::nullopt, 0.5));
  EXPECT_EQ(item.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(item.positions[8], 4.5f);
  // A position that is not finite, or that the scale carries beyond single precision, refuses it.
  struct Case {
    float value;
    double scale;
  } cases[] = {{std::numeric_limits<float>::infinity(), 1.0}, {std::numeric_limits<float>::quiet_NaN(), 0.5}, {3e38f, 10.0}};
  // The value is put in the y of the third vertex, so a check that looked at the first vertex
  // alone would miss it. In the last case 3e38 is a valid float, but ten times that is above the
  // float maximum of about 3.4e38.
  for (const auto& c : cases) {
    Mesh bad;
    bad.positions = {0, 0, 0, 1, 0, 0, 0, c.value, 0};
    bad.indices = {0, 1, 2};
    auto finished = router::processing::finish_item_mesh_checked(bad, std::nullopt, c.scale);
    ASSERT_FALSE(finished) << c.value << " x " << c.scale;
    EXPECT_EQ(finished.error().message(), "Geometry processing error: coordinates exceed mesh storage range");
  }
}

// ---- Placements ----

constexpr const char* kProducts =
    "#1=IFCCARTESIANPOINT((1000.,2000.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCDIRECTION((0.,1.,0.));\n"
    "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n#5=IFCLOCALPLACEMENT($,#4);\n"
    "#10=IFCWALL('0abcdefghijklmnopqrstu',$,$,$,$,#5,$,$,$);\n"
    "#11=IFCWALL('1abcdefghijklmnopqrstu',$,$,$,$,$,$,$,$);\n"
    "#12=IFCWALL('2abcdefghijklmnopqrstu',$,$,$,$,42.,$,$,$);\n";

// The file's point (1000, 2000, 0) becomes (1, 2, 0) at a scale of 0.001. The scale may touch the
// translation column only: a scaled rotation would shrink the product as well as move it.
TEST(Placement, ProductPlacementsInMetres) {
  ShapeStep f(kProducts);
  GeometryRouter router;
  router.set_unit_scale(0.001);
  auto placed = router.resolve_object_placement(f.entity(10), f.decoder);
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(placed->present);
  EXPECT_EQ(placed->matrix.column3(3), (Vector3{1, 2, 0}));
  EXPECT_EQ(placed->matrix.column3(0), (Vector3{0, 1, 0}));  // rotation unscaled
  // This query ignores the unit scale and answers in file units, so its result must not be mixed
  // with the scaled placements above.
  auto file_units = router.get_placement_transform_from_element(f.entity(10), f.decoder);
  EXPECT_EQ(file_units->column3(3), (Vector3{1000, 2000, 0}));
  // Without a placement: the identity, absent; the strict query checks what is given.
  auto none = router.resolve_object_placement(f.entity(11), f.decoder);
  // The identity is also a legitimate placement, so `present` is what tells a product without one
  // from a product placed at the origin.
  EXPECT_FALSE(none->present);
  EXPECT_EQ(none->matrix, Matrix4::identity());
  EXPECT_EQ(router.resolve_scaled_placement_strict(f.entity(11), f.decoder).value(), Matrix4::identity());
  // The plain query leaves the attribute to the placement reader, which refuses the record.
  auto loose = router.resolve_scaled_placement(f.entity(12), f.decoder);
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().message(), "Core parser error: Entity #12 is malformed geometry input; refused");
  // The strict query fails on the same record, but its message names the attribute and the product
  // that could not be resolved.
  auto strict = router.resolve_scaled_placement_strict(f.entity(12), f.decoder);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "Geometry processing error: ObjectPlacement for #12 cannot be resolved");
  // A refused length unit refuses the scaled queries only.
  router.refuse_length_unit();
  for (auto result : {router.resolve_scaled_placement(f.entity(10), f.decoder),
                      router.resolve_scaled_placement_strict(f.entity(10), f.decoder)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Geometry processing error: length unit refused (#7678): no scaled placement");
  }
  EXPECT_TRUE(router.resolve_object_placement(f.entity(10), f.decoder).has_value());
}

// Texture coordinates run parallel to the vertices, two floats each, so a weld that merges
// vertices has to shrink both arrays in step or the texture slides over the surface.
TEST(Placement, SubMeshesKeepTheirTextureCoordinates) {
  GeometryRouter router;
  SubMeshCollection collection;
  Mesh m;
  // Two triangles sharing an edge, written with six vertices: the weld leaves four.
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  m.indices = {0, 1, 2, 3, 4, 5};
  // The shared corners (1, 0, 0) and (0, 1, 0) carry equal texture coordinates in both triangles,
  // so nothing stands against merging them. Six vertices with 12 floats become four with 8.
  collection.add_textured(1, std::move(m), {0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1}, TextureAttachment{});
  router.place_sub_meshes(collection, PlacementStep{Matrix4::translation({1, 0, 0}), false});
  const SubMesh& sub = collection.sub_meshes.front();
  EXPECT_EQ(sub.mesh.vertex_count(), 4u);
  ASSERT_TRUE(sub.uvs.has_value());
  EXPECT_EQ(sub.uvs->size(), 8u);
  EXPECT_TRUE(sub.mesh.placed);
  EXPECT_EQ(sub.mesh.bounds().first[0], 1.0f);
}

// A representation placed by many products reaches the weld with the same arrays each time; a weld
// the process keeps is placed straight from its arrays. The placed mesh is the one that copying the
// weld into the mesh and placing that gives, in world and in local frames, with and without an
// offset, for every product after the first.
TEST(Placement, PlacingFromAKeptWeldGivesTheCopiedWeldPlaced) {
  // A grid of quads written four corners each, so that the weld merges, with large enough a vertex
  // count for the weld to be kept, and a texture-coordinate array that follows it.
  Mesh grid;
  std::vector<float> uvs;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      const auto base = static_cast<std::uint32_t>(grid.vertex_count());
      for (const auto& [di, dj] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
        // Neighbouring quads compute a shared corner's x and y from the same integer, so the bits
        // agree. The height depends on the quad, not the corner: quads (0, 0) and (0, 1) both lie
        // at 0 and merge, while (0, 1) and (1, 1) lie at 0 and 0.01 and do not.
        grid.positions.insert(grid.positions.end(), {0.1F * float(i + di), 0.1F * float(j + dj), 0.01F * float(i * j % 7)});
        grid.normals.insert(grid.normals.end(), {0.0F, 0.6F, 0.8F});
        uvs.insert(uvs.end(), {float(i + di), float(j + dj)});
      }
      grid.indices.insert(grid.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
  }
  // An origin other than zero makes the placement work on origin plus position. A path that forgot
  // the origin would otherwise agree with the expected mesh by chance.
  grid.origin = {3.0, -2.0, 0.5};
  struct Case {
    const char* name;
    Vec3d offset;
    Matrix4 placement;
  };
  const double c3 = std::cos(0.3), s3 = std::sin(0.3);
  // Carries the grid's origin to x = 2500 + 3 cos 0.3 + 2 sin 0.3, about 2503.5. That is over 1000
  // from a zero offset, which calls for a local frame, but only about 103.5 from an offset of
  // 2400, which does not.
  const Matrix4 turned = Matrix4::from_columns({c3, s3, 0}, {-s3, c3, 0}, {0, 0, 1}, {2500.0, 10.0, -3.0});
  const Case cases[] = {
      {"world, no offset", {0, 0, 0}, Matrix4::translation({1, 2, 3})},
      {"local: far from the offset", {0, 0, 0}, turned},
      {"world, with an offset", {2400.0, 0, 0}, turned},
  };
  for (const Case& c : cases) {
    GeometryRouter router;
    router.set_rtc_offset(c.offset);
    const PlacementStep step{c.placement, false};
    // The reference is built the long way: weld a copy, choose the frame from the welded mesh,
    // then transform it. The order matters, because the texture coordinates returned by the weld
    // fit only the welded vertices.
    Mesh expected = grid.clone();
    const auto expected_uvs = mesh_weld::weld(expected, uvs);
    const bool local = router.use_local_frame(expected, step.matrix);
    router.world_frame().transform_mesh_world_framed(expected, step.matrix, local);
    // Equal arrays are handed over in each round, so later rounds can draw on a weld kept from an
    // earlier one. All rounds are held to the same reference.
    for (int product = 0; product < 3; ++product) {
      SubMeshCollection collection;
      collection.add_textured(1, grid.clone(), uvs, TextureAttachment{});
      router.place_sub_meshes(collection, step);
      const SubMesh& sub = collection.sub_meshes.front();
      // Fewer vertices than the grid proves that the weld merged something; without that, the
      // comparisons below would say little about a kept weld.
      EXPECT_LT(sub.mesh.vertex_count(), grid.vertex_count()) << c.name;
      // The comparison is exact, with no tolerance: both ways must do the same arithmetic in the
      // same order, so that a product's mesh does not depend on whether the weld was kept.
      EXPECT_EQ(sub.mesh.positions, expected.positions) << c.name << " " << product;
      EXPECT_EQ(sub.mesh.normals, expected.normals) << c.name << " " << product;
      EXPECT_EQ(sub.mesh.indices, expected.indices) << c.name << " " << product;
      EXPECT_EQ(sub.mesh.origin, expected.origin) << c.name << " " << product;
      EXPECT_EQ(sub.mesh.local_bounds, expected.local_bounds) << c.name << " " << product;
      EXPECT_EQ(sub.mesh.world_transform, expected.world_transform) << c.name << " " << product;
      EXPECT_EQ(sub.mesh.rtc_rebased, expected.rtc_rebased) << c.name << " " << product;
      EXPECT_EQ(sub.uvs, expected_uvs) << c.name << " " << product;
      EXPECT_TRUE(sub.mesh.placed);
      // The placed arrays are exactly as long as their contents.
      EXPECT_EQ(sub.mesh.positions.capacity(), sub.mesh.positions.size());
      EXPECT_EQ(sub.mesh.indices.capacity(), sub.mesh.indices.size());
    }
  }
}

// A closed box whose faces are grids of triangles written three corners each: large enough for the
// weld to be kept, and outward unless `inward`; without its top when `open`.
Mesh faceted_box(bool inward, bool open) {
  Mesh box;
  // Each closed box has 6 faces of 25 cells with 6 vertices each, 900 in all, and the open one has
  // 750. The test below requires at least 512, so a smaller grid has to be checked against that.
  constexpr int kCells = 5;
  // Puts a face point together from its axis, its side and two coordinates on the next two axes in
  // cyclic order. For axis 2, u goes to x and v to y.
  const auto corner = [](int axis, int side, double u, double v) {
    std::array<double, 3> p{};
    p[static_cast<std::size_t>(axis)] = side;
    p[static_cast<std::size_t>((axis + 1) % 3)] = u;
    p[static_cast<std::size_t>((axis + 2) % 3)] = v;
    return p;
  };
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      if (open && axis == 2 && side == 1) continue;
      // (axis + 1, axis + 2) is right-handed around +axis: the +axis side keeps that order outward.
      const bool flip = (side == 0) != inward;
      float normal[3] = {0, 0, 0};
      // The normal follows the side of the box and takes no notice of `inward`, so an inward box
      // has normals that disagree with its winding. Only the index order says which way it is
      // wound.
      normal[axis] = side == 1 ? 1.0F : -1.0F;
      for (int i = 0; i < kCells; ++i) {
        for (int j = 0; j < kCells; ++j) {
          const double u0 = double(i) / kCells, u1 = double(i + 1) / kCells;
          const double v0 = double(j) / kCells, v1 = double(j + 1) / kCells;
          // Both triangles of a cell run the same way round in (u, v), so one flip decision holds
          // for the pair.
          const std::array<std::array<double, 3>, 6> tri{corner(axis, side, u0, v0), corner(axis, side, u1, v0),
                                                          corner(axis, side, u1, v1), corner(axis, side, u0, v0),
                                                          corner(axis, side, u1, v1), corner(axis, side, u0, v1)};
          for (int t = 0; t < 2; ++t) {
            const auto base = static_cast<std::uint32_t>(box.vertex_count());
            for (int k = 0; k < 3; ++k) {
              const auto& p = tri[static_cast<std::size_t>(3 * t + k)];
              box.positions.insert(box.positions.end(), {float(p[0]), float(p[1]), float(p[2])});
              box.normals.insert(box.normals.end(), normal, normal + 3);
            }
            // Turning a triangle swaps two indices and leaves the vertices where they are, so both
            // windings give the weld the same positions.
            if (flip) {
              box.indices.insert(box.indices.end(), {base, base + 2, base + 1});
            } else {
              box.indices.insert(box.indices.end(), {base, base + 1, base + 2});
            }
          }
        }
      }
    }
  }
  return box;
}

// A representation placed from a kept weld is oriented outward once, and the triangles the
// degenerate backstop drops from it are found once; the placed copies carry both only where the
// placement keeps orientation, and a copy that is marked is outward indeed and loses exactly the
// triangles the backstop would drop from it.
TEST(Placement, KeptWeldsFinishedOnceOnlyUnderPlacementsThatKeepOrientation) {
  const double c = std::cos(0.7), s = std::sin(0.7);
  struct Case {
    const char* name;
    bool inward;
    bool open;
    bool needle;
    Matrix4 placement;
    // The expected answer of known_outward(). A mirror turns the winding over, and the unequal
    // scale and the projective matrix are not marked either, so such copies have to be judged on
    // their own.
    bool marked;
  };
  const Matrix4 moved = Matrix4::from_columns({c, s, 0}, {-s, c, 0}, {0, 0, 1}, {40, -3, 2});
  const Case cases[] = {
      {"rotated and moved", false, false, false, moved, true},
      {"uniformly scaled", false, false, false,
       Matrix4::from_columns({2.5, 0, 0}, {0, 2.5, 0}, {0, 0, 2.5}, {1, 1, 1}), true},
      {"mirrored", false, false, false, Matrix4::from_columns({-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}), false},
      {"scaled along one axis", false, false, false,
       Matrix4::from_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 3}, {0, 0, 0}), false},
      {"projective", false, false, false, Matrix4{{1, 0, 0, 0.1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, false},
      // Wound inward: turned once for the representation, every copy outward.
      {"wound inward", true, false, false, moved, true},
      // Open parts are left as they are, wherever they lie.
      {"open", false, true, false, moved, true},
      // A needle beside the closed box: the mesh is not strictly closed, the needle goes.
      {"needle", true, false, true, moved, true},
  };
  for (const Case& k : cases) {
    GeometryRouter router;
    Mesh box = faceted_box(k.inward, k.open);
    if (k.needle) {
      // Adds a triangle of length 1 and height 1e-6, two units away from the box so that they
      // share no vertex. Its open edges keep the whole mesh from being closed, which is what lets
      // the backstop drop it.
      const auto base = static_cast<std::uint32_t>(box.vertex_count());
      box.positions.insert(box.positions.end(), {3, 0, 0, 4, 0, 0, 3, 1e-6F, 0});
      box.normals.insert(box.normals.end(), {0, 0, 1, 0, 0, 1, 0, 0, 1});
      box.indices.insert(box.indices.end(), {base, base + 1, base + 2});
    }
    ASSERT_GE(box.vertex_count(), 512u);
    for (int product = 0; product < 3; ++product) {
      SubMeshCollection collection;
      collection.add(1, box.clone());
      router.place_sub_meshes(collection, PlacementStep{k.placement, false});
      const SubMesh& sub = collection.sub_meshes.front();
      ASSERT_LT(sub.mesh.vertex_count(), box.vertex_count()) << k.name;
      // The mark is expected from the first product on, not just once the weld has been used
      // before.
      EXPECT_EQ(sub.known_outward(), k.marked) << k.name << " " << product;
      if (sub.known_outward()) {
        // Works on a clone, since both the orientation check and the drop may change the mesh, and
        // the submesh's triangle count is still needed below.
        Mesh check = sub.mesh.clone();
        EXPECT_FALSE(orient_mesh_outward_verdict(check).flipped) << k.name << " " << product;
        // The backstop's drops come with the copy: what auditing the copy itself would drop.
        const auto drops = sub.degenerate_if_known();
        ASSERT_NE(drops, nullptr) << k.name;
        EXPECT_EQ(drops->size(), k.needle ? 1u : 0u) << k.name;
        check.drop_degenerate_triangles_unless_closed();
        // With the needle, 300 of 301 triangles remain and one is listed as dropped. The listed
        // triangles are still in the placed mesh, so its own count covers both.
        EXPECT_EQ(check.triangle_count() + drops->size(), sub.mesh.triangle_count()) << k.name;
        // A copy holds other arrays: the mark does not pass to it.
        const SubMesh copy = sub;
        EXPECT_FALSE(copy.known_outward()) << k.name;
        EXPECT_EQ(copy.degenerate_if_known(), nullptr) << k.name;
      }
    }
  }
}

// ---- World and local frames ----

Mesh point_mesh(Vec3d origin, std::vector<float> positions) {
  // Vertices without triangles are enough here, as frame choice and placement work from the origin
  // and the positions.
  Mesh m;
  m.origin = origin;
  m.positions = std::move(positions);
  return m;
}

TEST(WorldFrame, LocalFrameDecision) {
  // The first rows measure the placed origin against the offset, with the limit included: 1 + 999
  // = 1000 asks for a local frame and 999.999 does not. With origin and offset both zero, even
  // positions at 5e6 do not ask for one.
  struct Case {
    const char* name;
    Vec3d offset;
    Mesh mesh;
    Matrix4 placement;
    // The last two rows measure the centre of the bounds, here the single point itself. With an
    // offset of 1, a point at 1000001 is exactly 1e6 away and goes local; one at 1000000 is 999999
    // away and stays.
    bool local;
  } cases[] = {
      {"zero origin and offset, far positions", {0, 0, 0}, point_mesh({0, 0, 0}, {5e6f, 0, 0}), Matrix4::identity(),
       false},
      {"origin placed at 1000", {0, 0, 0}, point_mesh({1, 0, 0}, {0, 0, 0}), Matrix4::translation({999, 0, 0}), true},
      {"origin placed at 999.999", {0, 0, 0}, point_mesh({1, 0, 0}, {0, 0, 0}), Matrix4::translation({998.999, 0, 0}),
       false},
      {"bounds centre 1e6 from the offset", {1, 0, 0}, point_mesh({0, 0, 0}, {1e6f + 1, 0, 0}), Matrix4::identity(),
       true},
      {"bounds centre just inside", {1, 0, 0}, point_mesh({0, 0, 0}, {1e6f, 0, 0}), Matrix4::identity(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router::WorldFrame{c.offset}.needs_local_frame(c.mesh, c.placement), c.local) << c.name;
  }
  // A mesh already relative to the offset is measured without it.
  Mesh rebased = point_mesh({0, 0, 0}, {10, 0, 0});
  rebased.rtc_rebased = true;
  // Measured against this offset, a point at 10 is 2000010 away and would go local. The flag says
  // the offset is already taken off, so counting it again would give a false distance.
  const router::WorldFrame far_offset{{-2e6, 0, 0}};
  EXPECT_FALSE(far_offset.needs_local_frame(rebased, Matrix4::identity()));
  EXPECT_TRUE(far_offset.needs_local_frame(point_mesh({0, 0, 0}, {10, 0, 0}), Matrix4::identity()));
}

TEST(WorldFrame, Placement) {
  // World mode: the offset is subtracted once and the flag set; a trailing float is left alone.
  Mesh m = point_mesh({0, 0, 0}, {1, 2, 3, 4, 5, 6, 7});
  // The first x becomes 1 + 10 - 1 = 10 and the second 4 + 10 - 1 = 13. The seventh float belongs
  // to no complete vertex and stays 7.
  router::WorldFrame{{1, 0, 0}}.transform_mesh_world_framed(m, Matrix4::translation({10, 0, 0}), false);
  EXPECT_EQ(m.positions, (std::vector<float>{10, 2, 3, 13, 5, 6, 7}));
  EXPECT_TRUE(m.rtc_rebased);
  ASSERT_TRUE(m.local_bounds.has_value());
  // The box describes the positions as they were before placement, in the object's own frame, and
  // leaves out the stray seventh float.
  EXPECT_EQ(*m.local_bounds, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(m.world_transform.has_value());
  // The stored transform keeps the full translation of 10, not the 9 left after the offset.
  // Whoever applies it has to deal with the offset separately.
  EXPECT_EQ((*m.world_transform)[3], 10.0);  // row-major: m03
  router::WorldFrame{{1, 0, 0}}.transform_mesh_world_framed(m, Matrix4::identity(), false);
  EXPECT_EQ(m.positions[0], 10.0f);  // not shifted again
  EXPECT_EQ(*m.local_bounds, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));  // kept
  // A fourth row giving w' = 0 leaves the point undivided.
  Matrix4 projective = Matrix4::identity();
  // The fourth row is now all zeros, so w' is 0 for any point. Dividing by it would give
  // infinities or NaN.
  projective(3, 3) = 0.0;
  Mesh p = point_mesh({0, 0, 0}, {2, 3, 4});
  router::WorldFrame{}.transform_mesh_world_framed(p, projective, false);
  EXPECT_EQ(p.positions, (std::vector<float>{2, 3, 4}));
  // Local mode snaps the origin to the 1/65536 grid, halves away from zero.
  for (const double sign : {1.0, -1.0}) {
    // 3/131072 is one and a half steps of the grid. It snaps to two steps, 2/65536 = 1/32768, and
    // the position keeps the remaining minus half step, so origin plus position is still the
    // original point. The negative case mirrors this.
    Mesh l = point_mesh({0, 0, 0}, {float(sign * 3.0 / 131072.0), 0, 0});
    router::WorldFrame{}.transform_mesh_world_framed(l, Matrix4::identity(), true);
    EXPECT_EQ(l.origin[0], sign / 32768.0);
    EXPECT_EQ(l.positions[0], float(sign * 3.0 / 131072.0 - sign / 32768.0));
  }
  // An empty mesh gets no bounds.
  Mesh empty;
  router::WorldFrame{}.transform_mesh_world_framed(empty, Matrix4::identity(), false);
  EXPECT_FALSE(empty.local_bounds.has_value());
}

TEST(WorldFrame, LocalTransformMovesLargeTranslationsIntoTheOrigin) {
  Mesh m = point_mesh({0, 0, 0}, {1, 0, 0});
  m.local_bounds = std::array<float, 6>{0, 0, 0, 1, 1, 1};
  // At 5000 the translation goes to the double-precision origin and the small float position stays
  // exact. Bounds that the mesh already has are carried along, from 0..1 to 5000..5001.
  router::transform_mesh_local(m, Matrix4::translation({5000, 0, 0}));
  EXPECT_EQ(m.origin, (Vec3d{5000, 0, 0}));
  EXPECT_EQ(m.positions[0], 1.0f);
  EXPECT_EQ(*m.local_bounds, (std::array<float, 6>{5000, 0, 0, 5001, 1, 1}));
  Mesh near = point_mesh({0, 0, 0}, {1, 0, 0});
  // A short move of 5 is written into the positions instead, 1 + 5 = 6, and the origin stays zero.
  router::transform_mesh_local(near, Matrix4::translation({5, 0, 0}));
  EXPECT_EQ(near.origin, (Vec3d{0, 0, 0}));
  EXPECT_EQ(near.positions[0], 6.0f);
}

TEST(WorldFrame, EnvironmentSwitch) {
  // In this style the child starts the test program afresh, so the variable is set in a process of
  // its own: nothing read earlier in the parent matters, and the change does not reach other
  // tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    ::setenv("KORVO_LOCAL_FRAME", "", 1);
    GeometryRouter unset;
    GeometryRouter off;
    off.write_local_frame_mode(GeometryRouter::kLocalFrameOff);
    const Mesh m = point_mesh({0, 0, 0}, {1, 0, 0});
    // By distance this mesh needs no local frame, so a true answer from `unset` comes from the
    // environment switch. The router's own off mode must win over it.
    const bool ok = router::local_frame_enabled() && unset.use_local_frame(m, Matrix4::identity()) &&
                    !off.use_local_frame(m, Matrix4::identity());
    // The parent sees only how the child ends, so the outcome is passed on as the exit code.
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---- Cut frames ----

// A site placed at (500000, 200000, 0) (#5) with a product under it (#20, relative (1, 2, 3)), a
// product placed on its own root (#21), a product under a singular relative placement (#22) and a
// product without placement (#23).
constexpr const char* kSite =
    "#1=IFCCARTESIANPOINT((500000.,200000.,0.));\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n#5=IFCLOCALPLACEMENT($,#2);\n"
    "#6=IFCSITE('3abcdefghijklmnopqrstu',$,$,$,$,#5,$,$,$,$,$,$,$,$);\n"
    "#7=IFCCARTESIANPOINT((1.,2.,3.));\n#8=IFCAXIS2PLACEMENT3D(#7,$,$);\n#9=IFCLOCALPLACEMENT(#5,#8);\n"
    "#20=IFCWALL('4abcdefghijklmnopqrstu',$,$,$,$,#9,$,$,$);\n"
    "#11=IFCLOCALPLACEMENT($,#8);\n#21=IFCWALL('5abcdefghijklmnopqrstu',$,$,$,$,#11,$,$,$);\n"
    "#12=IFCDIRECTION((0.,0.,0.));\n#13=IFCAXIS2PLACEMENT3D(#7,#12,#12);\n#14=IFCLOCALPLACEMENT(#5,#13);\n"
    "#22=IFCWALL('6abcdefghijklmnopqrstu',$,$,$,$,#14,$,$,$);\n"
    "#23=IFCWALL('7abcdefghijklmnopqrstu',$,$,$,$,$,$,$,$);\n";

TEST(CutFrame, Choice) {
  ShapeStep f(kSite);
  GeometryRouter router;
  router.set_unit_scale(0.001);
  router::CutFrame frame;
  frame.choose(f.entity(20), true, router, f.decoder);
  // The frame is the site's placement in metres: (500000, 200000, 0) becomes (500, 200, 0), with
  // the id of the root placement #5. The product's own offset of 1 file unit is left to its
  // placement, 500 + 0.001.
  const auto* framed = frame.framed();
  ASSERT_NE(framed, nullptr);
  EXPECT_EQ(framed->frame_to_world.column3(3), (Vector3{500, 200, 0}));
  EXPECT_EQ(framed->root_placement_id, 5u);
  ASSERT_TRUE(framed->object_frame_map.has_value());
  EXPECT_NEAR(framed->product_world_placement.column3(3).x, 500.001, 1e-9);
  // Decided once; not allowed; another root; the identity site.
  frame.choose(f.entity(21), true, router, f.decoder);
  EXPECT_NE(frame.framed(), nullptr);
  router::CutFrame refused;
  refused.choose(f.entity(20), false, router, f.decoder);
  EXPECT_TRUE(refused.none());
  router::CutFrame elsewhere;
  elsewhere.choose(f.entity(21), true, router, f.decoder);
  EXPECT_TRUE(elsewhere.none());
  // A singular relative placement still gives a frame, without the object-frame map.
  router::CutFrame singular;
  singular.choose(f.entity(22), true, router, f.decoder);
  ASSERT_NE(singular.framed(), nullptr);
  ShapeStep identity("#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n#5=IFCLOCALPLACEMENT($,#2);\n"
                     "#6=IFCSITE('3abcdefghijklmnopqrstu',$,$,$,$,#5,$,$,$,$,$,$,$,$);\n"
                     "#20=IFCWALL('4abcdefghijklmnopqrstu',$,$,$,$,#5,$,$,$);\n");
  router::CutFrame none;
  // The site lies at the origin without rotation, so its frame would equal the world and there is
  // nothing to gain from cutting in it.
  none.choose(identity.entity(20), true, router, identity.decoder);
  EXPECT_TRUE(none.none());
}

TEST(CutFrame, OutgrownAtMoreThan1000) {
  ShapeStep f(kSite);
  GeometryRouter router;
  // Exactly 1000 still fits and 1001 does not. outgrown_by() is more than a question: once it
  // answers true the frame is given up, and none() holds from then on.
  for (const auto& [x, outgrown] : {std::pair{1000.0f, false}, std::pair{1001.0f, true}}) {
    router::CutFrame frame;
    frame.choose(f.entity(20), true, router, f.decoder);
    const std::vector<Mesh> meshes{point_mesh({0, 0, 0}, {0, 0, 0}), point_mesh({0, 0, 0}, {x, 0, 0})};
    EXPECT_EQ(frame.outgrown_by(meshes), outgrown) << x;
    EXPECT_EQ(frame.none(), outgrown) << x;
  }
}

TEST(CutFrame, ScopesAndTheirPlacementCache) {
  ShapeStep f(kSite);
  GeometryRouter router;
  router::CutFrame frame;
  frame.choose(f.entity(20), true, router, f.decoder);
  const router::CutFrame::Framed& framed = *frame.framed();
  router::CutFrame::Framed other = framed;
  // Only the root id differs from `framed`, so what happens to the cache below depends on the id,
  // not on the matrices.
  other.root_placement_id = 11;
  {
    router::CutFrameScope outer(router, framed);
    EXPECT_EQ(router.current_cut_frame(), 5u);
    EXPECT_EQ(router.world_frame().offset, (Vec3d{0, 0, 0}));
    // Without a placement: the inverse of the root's world matrix, cached under 0.
    auto none = router.placement_in_frame(f.entity(23), f.decoder);
    ASSERT_TRUE(none.has_value() && none->has_value());
    EXPECT_EQ((*none)->column3(3), (Vector3{-500000, -200000, 0}));
    auto relative = router.placement_in_frame(f.entity(20), f.decoder);
    EXPECT_EQ((*relative)->column3(3), (Vector3{1, 2, 3}));
    // One entry is for the product without a placement and one for #20.
    EXPECT_EQ(router.state().frame_placement_cache.size(), 2u);
    {
      // Nesting a scope with the same root keeps the entries, on entry and on exit, because they
      // are relative to that root and remain valid.
      router::CutFrameScope same(router, framed);
      EXPECT_EQ(router.state().frame_placement_cache.size(), 2u);
    }
    EXPECT_EQ(router.state().frame_placement_cache.size(), 2u);
    {
      router::CutFrameScope another(router, other);
      // Entries relative to #5 would be wrong under root 11, so the scope starts with an empty
      // cache. What is added inside is dropped at its end, and the outer scope then computes its
      // entries again instead of getting the old ones back.
      EXPECT_TRUE(router.state().frame_placement_cache.empty());
      (void)router.placement_in_frame(f.entity(23), f.decoder);
    }
    EXPECT_TRUE(router.state().frame_placement_cache.empty());
  }
  EXPECT_FALSE(router.current_cut_frame().has_value());
}

TEST(CutFrame, BakedMeshesMatchDirectPlacement) {
  ShapeStep f(kSite);
  GeometryRouter router;
  router::CutFrame frame;
  frame.choose(f.entity(20), true, router, f.decoder);
  // A unit square at the product's frame position, cut in the frame then baked.
  Mesh cut = point_mesh({0, 0, 0}, {1, 2, 3, 2, 2, 3, 2, 3, 3});
  cut.indices = {0, 1, 2};
  // Baking adds the frame's (500000, 200000, 0) to the cut positions, so the corner (1, 2, 3)
  // lands on (500001, 200002, 3).
  router.bake_root_frame_cut(cut, frame);
  EXPECT_EQ(cut.bounds().first, (Vec3f{500001, 200002, 3}));
  ASSERT_TRUE(cut.local_bounds.has_value());
  // The bounds are in the product's own frame: taking off its relative placement (1, 2, 3) leaves
  // 0..1 in x and y and 0 in z. The transform below is likewise the product's, at 500001, and not
  // the site's.
  EXPECT_EQ(*cut.local_bounds, (std::array<float, 6>{0, 0, 0, 1, 1, 0}));
  ASSERT_TRUE(cut.world_transform.has_value());
  EXPECT_EQ((*cut.world_transform)[3], 500001.0);
}

// ---- Frame parts ----

Mesh at(double x) {
  Mesh m = point_mesh({x, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  m.indices = {0, 1, 2};
  return m;
}

TEST(FrameParts, Matching) {
  struct Case {
    std::vector<double> origins;
    std::size_t parts;
  } cases[] = {{{0, 999.9}, 1}, {{0, 1000}, 2}, {{0, 1500, 700}, 2}};
  // A mesh joins a part whose origin is less than 1000 away, so 999.9 joins and 1000 opens a new
  // part. In the last case 700 is in reach of both parts, 700 from the first and 800 from the
  // second, and goes to the first.
  for (const auto& c : cases) {
    FrameParts parts;
    for (const double x : c.origins) ASSERT_TRUE(parts.merge(at(x), {0, 0, 0, 1, 1, 0}).has_value());
    EXPECT_EQ(parts.parts.size(), c.parts);
    // Joining must not move the part: its origin stays that of the first mesh, and later ones are
    // expressed relative to it.
    EXPECT_EQ(parts.parts.front().mesh.origin[0], 0.0);
  }
  FrameParts three;
  for (const double x : {0.0, 1500.0, 700.0}) (void)three.merge(at(x), {0, 0, 0, 1, 1, 0});
  EXPECT_EQ(three.parts[0].mesh.triangle_count(), 2u);  // 700 joined the first part
}

TEST(FrameParts, BoundsOfSourceParts) {
  SourceParts parts;
  Mesh with = at(0);
  with.local_bounds = std::array<float, 6>{0, 0, 0, 1, 1, 0};
  ASSERT_TRUE(parts.merge(with).has_value());
  ASSERT_TRUE(parts.merge(at(1)).has_value());  // no bounds of its own
  ASSERT_TRUE(parts.merge(Mesh{}).has_value());  // ignored
  EXPECT_EQ(parts.parts.size(), 1u);
  // One member without bounds leaves the whole part without them. Keeping the first mesh's box
  // would claim a range that does not cover the second.
  EXPECT_FALSE(parts.parts[0].bounds.has_value());
  FrameParts kept;
  (void)kept.merge(with, {0, 0, 0, 1, 1, 0});
  (void)kept.merge(at(1), {5, 5, 5, 6, 6, 6});
  // When both come with bounds, the boxes are united as given, without shifting them by the
  // origins: 0..1 and 5..6 give 0..6.
  EXPECT_EQ(*kept.parts[0].bounds, (std::array<float, 6>{0, 0, 0, 6, 6, 6}));
  auto none = SourceParts{}.into_parts();
  ASSERT_TRUE(none.has_value());
  // Nothing merged still gives one mesh, an empty one, so a caller may take the first part without
  // asking.
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE(none->front().positions.empty());
}

TEST(FrameParts, SingleFrameRefusals) {
  // The meshes have no vertices, so the refusal rests on the origins alone. The distance reported
  // is the largest difference along one axis, 700, and not the straight line of about 762.
  std::vector<Mesh> two{point_mesh({0, 0, 0}, {}), point_mesh({700, 300, 0}, {})};
  auto one = router::frame_parts::single_frame(9, two);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(),
            "Geometry processing error: Element #9: body items lie in 2 frames up to 700.000 m apart; one f32 Mesh "
            "cannot keep all of them to 1e-5 m (#6349). Use the *_parts router API.");
  auto source = router::frame_parts::single_frame_source("IfcRepresentationMap", 4, two);
  EXPECT_EQ(source.error().message(),
            "Geometry processing error: IfcRepresentationMap #4: mapped source items lie in 2 frames up to 700.000 m "
            "apart; one f32 Mesh cannot keep all of them to 1e-5 m (#6446). Use the *_parts router API.");
  // An empty list is no refusal: it gives an empty mesh.
  EXPECT_TRUE(router::frame_parts::single_frame(9, {}).value().positions.empty());
}

TEST(FrameParts, PlacingTheLastPart) {
  for (const auto& [x, meshes] : {std::pair{10.0, 1u}, std::pair{5000.0, 2u}}) {
    GeometryRouter router;
    SourcePart last{at(x), std::array<float, 6>{0, 0, 0, 9, 9, 9}};
    // The last part at 10 is close enough to join the body at 0 and one mesh comes back. At 5000
    // it needs a frame of its own, and then its bounds must arrive unchanged.
    auto placed = router.place_frame_parts(PlacementStep{}, 0, at(0), FrameParts{}, std::move(last));
    ASSERT_TRUE(placed.has_value());
    ASSERT_EQ(placed->size(), meshes) << x;
    if (meshes == 2) {
      EXPECT_EQ(*placed->back().local_bounds, (std::array<float, 6>{0, 0, 0, 9, 9, 9}));
    }
  }
}

TEST(FrameParts, MappedParts) {
  GeometryRouter router;
  std::vector<Mesh> two{at(0), at(1)};
  // Two parts with a move of 1: the move goes into the positions, the origin stays at 0 and
  // neither part is offered for instancing.
  router.place_mapped_parts(3, two, Matrix4::translation({1, 0, 0}));
  EXPECT_EQ(two[0].origin[0], 0.0);
  EXPECT_EQ(two[0].positions[0], 1.0f);
  EXPECT_FALSE(two[0].instance_source.has_value());
  std::vector<Mesh> one{at(0)};
  // A single part without a further transform is marked as an instance of source 3, the id passed
  // in. No transform was given, so there is no first factor to record.
  router.place_mapped_parts(3, one, std::nullopt);
  ASSERT_TRUE(one[0].instance_source.has_value());
  EXPECT_EQ(one[0].instance_source->representation_hash, 3u);
  EXPECT_FALSE(one[0].instance_source->first_factor.has_value());
  EXPECT_TRUE(one[0].instance_source->instanceable);
}

}  // namespace
}  // namespace korvo::geometry
