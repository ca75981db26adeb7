// Texture maps of triangulated face sets: textures read once and shared, images decoded to RGBA,
// unusable maps left out, and the face set meshed with one texture coordinate pair per vertex.
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_writers.hpp"
#include "korvo/geometry/texture_index.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "router/textured.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using processors::TriangulatedFaceSetProcessor;
using texture::build_texture_index;
using texture::TextureIndex;
using testing::ShapeStep;
namespace img = testing;

// A square face set #2 of two triangles over points #1, its texture vertex list #3, and the map #5
// with the texture #4 (given) and the TexCoordIndex (given).
std::string mapped_square(const std::string& texture, const std::string& tex_coord_index = "$",
                          const std::string& uv_list = "((0.,0.),(1.,0.),(1.,1.),(0.,1.))") {
  // The ids are fixed so that tests can append records from #6 upward: the map is #5, but the
  // index is asked for the face set #2. By default each UV pair equals the x and y of its point,
  // and the set is not closed, so no triangle is flipped.
  return "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"
         "#2=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3),(1,3,4)),$);\n"
         "#3=IFCTEXTUREVERTEXLIST(" + uv_list + ");\n"
         "#4=" + texture + ";\n"
         "#5=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3," + tex_coord_index + ");\n";
}

// The format label stays 'PNG' whatever bytes are passed, including the JPEG among the unusable
// maps.
std::string blob(const std::vector<std::uint8_t>& bytes, std::string_view repeat_s = ".T.") {
  return fmt::format("IFCBLOBTEXTURE({},.T.,$,$,$,'PNG',{})", repeat_s, img::step_binary(bytes));
}

// The url goes in as written, so callers supply the STEP quotes themselves and can pass empty or
// blank strings.
std::string image(std::string_view url, std::string_view repeat_s = ".T.") {
  return fmt::format("IFCIMAGETEXTURE({},.T.,$,$,$,{})", repeat_s, url);
}

// RepeatS and RepeatT are fixed to different values, so a reader that mixed them up would be
// caught. Items is the bare list, and its length need not match width times height, which lets
// cases leave pixels out.
std::string pixels(int width, int height, int components, const std::string& items) {
  return fmt::format("IFCPIXELTEXTURE(.T.,.F.,$,$,$,{},{},{},({}))", width, height, components, items);
}

TextureIndex index_of(ShapeStep& f) { return build_texture_index(f.text, f.decoder); }

// Width and height keep the defaults of PngImage, which the 1 x 1 expectations depend on. A larger
// image has to be filled in field by field, as the budget test does.
std::vector<std::uint8_t> png(int colour, int depth, std::vector<std::uint8_t> samples,
                              std::vector<png_color> palette = {}) {
  img::PngImage p;
  p.colour = colour;
  p.depth = depth;
  p.samples = std::move(samples);
  p.palette = std::move(palette);
  return img::write_png(p);
}

TEST(TextureIndex, DecodesEmbeddedImages) {
  struct Case {
    std::string name;
    std::string texture;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgba;
  };
  // In a STEP binary the first hex digit counts unused bits, so "0FF0000" holds the bytes FF 00
  // 00, a red pixel. Grey is copied to three channels and a missing alpha becomes 255. With one
  // component "0406080" uses only its first byte, 40 hex or 64.
  const std::vector<Case> cases = {
      {"pixel texture, three components", pixels(2, 2, 3, "\"0FF0000\",\"000FF00\",\"00000FF\",\"0FFFFFF\""), 2, 2,
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}},
      {"pixel texture, grey and alpha", pixels(1, 1, 2, "\"0807F\""), 1, 1, {128, 128, 128, 127}},
      {"pixel texture, more bytes than components", pixels(1, 1, 1, "\"0406080\""), 1, 1, {64, 64, 64, 255}},
      {"palette png", blob(png(PNG_COLOR_TYPE_PALETTE, 8, {0}, {{10, 20, 30}})), 1, 1, {10, 20, 30, 255}},
      {"16-bit grey png", blob(png(PNG_COLOR_TYPE_GRAY, 16, {0x80, 0x80})), 1, 1, {128, 128, 128, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeStep f(mapped_square(c.texture));
    const TextureIndex index = index_of(f);
    // Lookup goes by the id of the face set and not by the map's id 5, and it gives null when the
    // set has no usable map.
    const auto* map = index.find(2);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->texture_id, 4u);
    // Kept in a named variable because the texture pointer taken from it is used in the checks
    // that follow.
    const TextureAttachment attachment = map->attachment();
    const MeshTexture* texture = attachment.image();
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width, c.width);
    EXPECT_EQ(texture->height, c.height);
    EXPECT_EQ(std::vector<std::uint8_t>(texture->bytes().begin(), texture->bytes().end()), c.rgba);
    // The attachment shares the index's pixels.
    EXPECT_EQ(texture, std::get<std::shared_ptr<const MeshTexture>>(map->source).get());
  }
}

TEST(TextureIndex, ReadsImageReferencesAndRepeatFlags) {
  ShapeStep trimmed(mapped_square(image("'  tex.png '")));
  const TextureIndex index = index_of(trimmed);
  ASSERT_NE(index.find(2), nullptr);
  const TextureAttachment attachment = index.find(2)->attachment();
  const ImageReference* reference = attachment.reference();
  ASSERT_NE(reference, nullptr);
  // Blanks around the written name are cut off, which is also why a name made only of blanks
  // counts as empty among the unusable maps.
  EXPECT_EQ(reference->url, "tex.png");

  struct Case {
    std::string repeat_s;
    bool expected;
  };
  // Only a definite false turns repeating off. Unknown and unset both repeat, and a value wrapped
  // in a type name reads like the bare one.
  for (const Case& c : std::vector<Case>{{".F.", false}, {".FALSE.", false}, {".T.", true}, {".U.", true},
                                         {"$", true}, {"IFCBOOLEAN(.F.)", false}}) {
    SCOPED_TRACE(c.repeat_s);
    ShapeStep f(mapped_square(image("'tex.png'", c.repeat_s)));
    const TextureIndex flags = index_of(f);
    ASSERT_NE(flags.find(2), nullptr);
    // The attachment is a temporary that lives until the end of this expression, so its reference
    // must be read here and not stored.
    EXPECT_EQ(flags.find(2)->attachment().reference()->repeat_s, c.expected);
  }
  // Pixel textures read their flags as booleans: RepeatT .F. is false.
  ShapeStep p(mapped_square(pixels(1, 1, 1, "\"080\"")));
  EXPECT_FALSE(index_of(p).find(2)->attachment().image()->repeat_t);
}

TEST(TextureIndex, LeavesOutUnusableMaps) {
  // Each entry spoils one thing in an otherwise complete map. Some sit just past a limit: three
  // pixels where 2 x 2 needs four, two bytes for three components, and a width of 16385 against
  // 16384.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pixel list one short", mapped_square(pixels(2, 2, 3, "\"0FF0000\",\"000FF00\",\"00000FF\""))},
      {"pixel shorter than its components", mapped_square(pixels(1, 1, 3, "\"0FF00\""))},
      {"pixel width past 16384", mapped_square(pixels(16385, 1, 1, "\"080\""))},
      {"pixel components 5", mapped_square(pixels(1, 1, 5, "\"0FFFFFFFFFF\""))},
      {"empty image reference", mapped_square(image("''"))},
      {"blank image reference", mapped_square(image("'   '"))},
      {"cmyk jpeg", mapped_square(blob(img::write_jpeg(8, 8, JCS_CMYK)))},
      {"blob without raster code", mapped_square("IFCBLOBTEXTURE(.T.,.T.,$,$,$,'PNG',$)")},
      {"blob of a few bytes", mapped_square("IFCBLOBTEXTURE(.T.,.T.,$,$,$,'PNG',\"0FFD8FF\")")},
      {"blob that is no image", mapped_square(blob({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}))},
      {"texture of another type", mapped_square("IFCCARTESIANPOINT((0.,0.,0.))")},
      {"empty TexCoordIndex", mapped_square(image("'a.png'"), "()")},
      {"TexCoordIndex of pairs", mapped_square(image("'a.png'"), "((1,2),(1,3))")},
      {"uv item of one number", mapped_square(image("'a.png'"), "$", "((0.,0.),(0.5),(1.,1.))")},
      {"empty uv list", mapped_square(image("'a.png'"), "$", "()")},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    ShapeStep f(data);
    // An unusable map is no error for the caller: the build still returns an index, only without
    // an entry for that face set.
    EXPECT_TRUE(index_of(f).empty());
  }
}

TEST(TextureIndex, SharesTexturesAndKeepsTheFirstMapOfAFaceSet) {
  const std::string square = mapped_square(pixels(1, 1, 1, "\"080\""));
  // A second map of #2 (lower-case keyword, another texture) and a map of #7 with the same texture.
  ShapeStep f(square +
              "#6=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'b.png');\n"
              "#8=ifcIndexedTriangleTextureMap((#6),#2,#3,$);\n"
              "#7=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n"
              "#9=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#7,#3,((1,2,3)));\n"
              "#10=ifcindexedtriangletexturemap((#6),#11,#3,$);\n"
              "#11=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n");
  const TextureIndex index = index_of(f);
  // Four maps give three entries, for the face sets #2, #7 and #11, because an index holds one map
  // per face set.
  ASSERT_EQ(index.size(), 3u);
  // Map #5 comes before #8 in the text, so its texture #4 stays and #6 does not replace it.
  EXPECT_EQ(index.find(2)->texture_id, 4u);
  // An unset TexCoordIndex leaves the triples empty, which makes meshing fall back on the face
  // set's own coordinate indices. Explicit triples, as on #7 below, are stored still counted from
  // 1.
  EXPECT_FALSE(index.find(2)->triples.has_value());
  ASSERT_TRUE(index.find(7)->triples.has_value());
  EXPECT_EQ(*index.find(7)->triples, (std::vector<std::array<std::uint32_t, 3>>{{1, 2, 3}}));
  // One decode for both maps of #4.
  EXPECT_EQ(index.find(2)->attachment().image(), index.find(7)->attachment().image());
  // Map #10 stands before its face set #11 and has a lower-case keyword, so neither the order of
  // the records nor the letter case may matter.
  EXPECT_EQ(index.find(11)->attachment().reference()->url, "b.png");

  // A refused texture drops every map that uses it.
  ShapeStep refused(mapped_square(pixels(2, 1, 1, "\"080\"")) +
                    "#7=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n"
                    "#9=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#7,#3,$);\n");
  // The texture claims 2 x 1 pixels but lists one. Both #5 and #9 depend on it, so neither face
  // set gets an entry.
  EXPECT_TRUE(index_of(refused).empty());
}

TEST(TextureIndex, DecodedPixelsOfOneBuildAreBounded) {
  // Three textures of 2 x 2 pixels (16 bytes each) against a budget of 40 bytes: the third is
  // refused like an unusable one, and a texture shared with a resolved map costs nothing more.
  const std::string two_by_two = "\"0FF\",\"0FF\",\"0FF\",\"0FF\"";
  // The samples take one byte per grey pixel, but the budget is charged for the decoded RGBA
  // image: 2 * 2 * 4 = 16 bytes, as for the pixel textures.
  img::PngImage p;
  p.width = 2;
  p.height = 2;
  p.colour = PNG_COLOR_TYPE_GRAY;
  p.samples = {1, 2, 3, 4};
  ShapeStep f(mapped_square(pixels(2, 2, 1, two_by_two)) +
              "#6=" + blob(img::write_png(p)) + ";\n"
              "#7=" + pixels(2, 2, 1, two_by_two) + ";\n"
              "#20=IFCINDEXEDTRIANGLETEXTUREMAP((#6),#21,#3,$);\n"
              "#21=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n"
              "#22=IFCINDEXEDTRIANGLETEXTUREMAP((#7),#23,#3,$);\n"
              "#23=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n"
              "#24=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#25,#3,$);\n"
              "#25=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n");
  // One cache serves all the calls below, so their order matters: what is left of the budget and
  // the textures already decoded carry over from each call to the next.
  texture::TextureSourceCache cache;
  cache.pixel_budget = 40;
  // The id is that of a map record here, not of a face set as in the index lookups.
  const auto resolve = [&](std::uint32_t id) {
    return texture::resolve_triangle_texture_map(f.entity(id), f.decoder, cache).has_value();
  };
  EXPECT_TRUE(resolve(5));
  EXPECT_TRUE(resolve(20));
  // After two textures 40 - 32 = 8 bytes remain, which is less than the 16 needed. Map 24 still
  // resolves afterwards because its texture #4 was already decoded for map 5.
  EXPECT_FALSE(resolve(22));
  EXPECT_TRUE(resolve(24));
  // Neither the refused texture nor the reused one took anything from the remaining 8 bytes.
  EXPECT_EQ(cache.pixel_budget, 8u);
  // The default budget equals one RGBA image of the greatest accepted size, 16384 by 16384 pixels.
  EXPECT_EQ(texture::kIndexPixelBudget, std::size_t{16384} * 16384 * 4);
}

TEST(TextureIndex, FileWithoutMapsHasAnEmptyIndex) {
  ShapeStep f("#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)));\n#4=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'a.png');\n");
  // A texture that no map refers to gets no entry, since entries belong to face sets.
  EXPECT_TRUE(index_of(f).empty());
}

// ---- textured face sets

std::vector<float> uvs_of(ShapeStep& f, std::uint32_t face_set = 2) {
  // A missing map and a failed meshing both come back as an empty list, so callers must check the
  // size before comparing values. The size check inside holds for each set that does mesh: one
  // pair per vertex.
  const TextureIndex index = index_of(f);
  const auto* map = index.find(face_set);
  if (map == nullptr) return {};
  auto meshed = TriangulatedFaceSetProcessor::process_with_texture_rebased(f.entity(face_set), f.decoder, *map,
                                                                           std::nullopt);
  if (!meshed) return {};
  EXPECT_EQ(meshed->uvs.size() / 2, meshed->mesh.vertex_count());
  return meshed->uvs;
}

TEST(TexturedFaceSet, CoordinatesPerCorner) {
  struct Case {
    std::string name;
    std::string face_set;
    std::string tex_coord_index;
    std::vector<float> uvs;
    // Counts the corners without a usable pair. They are given (0, 0), which appears as (0, 1) in
    // the mesh after v is turned over.
    std::size_t fabricated;
  };
  // UV pairs 1..4 are (0.1,0.2), (0.3,0.4), (0.5,0.6), (0.7,0.8); meshed as (u, 1 - v).
  const std::vector<Case> cases = {
      {"own coordinate indices; index 5 names no pair", "((1,2,3),(1,3,5))", "$",
       {0.1F, 0.8F, 0.3F, 0.6F, 0.5F, 0.4F, 0.1F, 0.8F, 0.5F, 0.4F, 0.F, 1.F}, 1},
      {"fewer triples than triangles", "((1,2,3),(1,3,4))", "((4,3,2))",
       {0.7F, 0.2F, 0.5F, 0.4F, 0.3F, 0.6F, 0.F, 1.F, 0.F, 1.F, 0.F, 1.F}, 3},
      {"index 0 and past the pairs", "((1,2,3))", "((0,2,9))", {0.F, 1.F, 0.3F, 0.6F, 0.F, 1.F}, 2},
      {"triangle of a missing point left out", "((1,2,6),(1,3,4))", "((1,2,3),(4,3,2))",
       {0.7F, 0.2F, 0.5F, 0.4F, 0.3F, 0.6F}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeStep f(
        "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.),(2.,2.,0.)));\n"
        "#2=IFCTRIANGULATEDFACESET(#1,$,.F.," + c.face_set + ",$);\n"
        "#3=IFCTEXTUREVERTEXLIST(((0.1,0.2),(0.3,0.4),(0.5,0.6),(0.7,0.8)));\n"
        "#4=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'a.png');\n"
        "#5=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3," + c.tex_coord_index + ");\n");
    const std::vector<float> uvs = uvs_of(f);
    ASSERT_EQ(uvs.size(), c.uvs.size());
    // The tolerance is needed because values such as 1 - 0.2 are rounded in single precision.
    for (std::size_t i = 0; i < uvs.size(); ++i) EXPECT_NEAR(uvs[i], c.uvs[i], 1e-6) << i;
    const TextureIndex index = index_of(f);
    EXPECT_EQ(TriangulatedFaceSetProcessor::fabricated_uv_corners(f.entity(2), f.decoder, *index.find(2)),
              c.fabricated);
  }
}

TEST(TexturedFaceSet, FlippedClosedSetKeepsEachCornersCoordinate) {
  // A tetrahedron written inward: the flip turns triple (a, b, c) into (a, c, b), and the texture
  // triples turn with it. Each point's UV pair is (x, y), so every vertex must carry (x, 1 - y).
  const std::string triangles = "((1,2,3),(1,4,2),(1,3,4),(2,4,3))";
  ShapeStep f("#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.),(0.,0.,1.)));\n"
              "#2=IFCTRIANGULATEDFACESET(#1,$,.T.," + triangles + ",$);\n"
              "#3=IFCTEXTUREVERTEXLIST(((0.,0.),(1.,0.),(0.,1.),(0.,0.)));\n"
              "#4=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'a.png');\n"
              "#5=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3," + triangles + ");\n");
  const TextureIndex index = index_of(f);
  auto meshed = TriangulatedFaceSetProcessor::process_with_texture_rebased(f.entity(2), f.decoder, *index.find(2),
                                                                           std::nullopt);
  ASSERT_TRUE(meshed);
  const Mesh& mesh = meshed->mesh;
  ASSERT_EQ(mesh.vertex_count(), 12u);
  ASSERT_EQ(meshed->uvs.size(), 24u);
  // Turned outward: the first triangle's second corner is now point 3 (0, 1, 0).
  EXPECT_EQ(mesh.positions[4], 1.0F);
  // If only the triangles were flipped, the second vertex would sit at point 3 (0, 1, 0) but carry
  // the pair of point 2, so u would be 1 against an x of 0. All values are 0 or 1, so exact
  // comparison is sound.
  for (std::size_t v = 0; v < 12; ++v) {
    EXPECT_EQ(meshed->uvs[2 * v], mesh.positions[3 * v]) << v;
    EXPECT_EQ(meshed->uvs[2 * v + 1], 1.0F - mesh.positions[3 * v + 1]) << v;
  }
}

TEST(TexturedFaceSet, RouterRebasesFarSetsNearTheirFrame) {
  // One triangle at (2000, 0, 0) m and a polygonal face set, both mapped.
  ShapeStep f("#1=IFCCARTESIANPOINTLIST3D(((2000.,0.,0.),(2001.,0.,0.),(2000.,1.,0.)));\n"
              "#2=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n"
              "#3=IFCTEXTUREVERTEXLIST(((0.,0.),(1.,0.),(0.,1.)));\n"
              "#4=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'a.png');\n"
              "#5=IFCINDEXEDTRIANGLETEXTUREMAP((#4),#2,#3,$);\n"
              "#6=IFCPOLYGONALFACESET(#1,$,(#7),$);\n#7=IFCINDEXEDPOLYGONALFACE((1,2,3));\n");
  const TextureIndex index = index_of(f);
  const auto* map = index.find(2);
  ASSERT_NE(map, nullptr);
  // The hint stands at the first point of the triangle. The same value goes to both routers, so
  // the calls below differ in the router's offset, and the last one only in lacking the hint.
  const std::optional<Vec3d> hint = Vec3d{2000.0, 0.0, 0.0};
  namespace textured = router::textured;

  GeometryRouter plain;
  // Only triangulated sets are meshed with texture coordinates, so a polygonal set gives no result
  // even when a valid map is passed along.
  EXPECT_FALSE(textured::textured_face_set(plain, f.entity(6), f.decoder, *map, hint).has_value());
  // No offset on the router: meshed where it is.
  auto in_place = textured::textured_face_set(plain, f.entity(2), f.decoder, *map, hint);
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(in_place->mesh.positions[0], 2000.0F);
  EXPECT_FALSE(in_place->mesh.local_bounds.has_value());
  EXPECT_EQ(in_place->uvs.size(), 6u);

  GeometryRouter far;
  far.set_rtc_offset({2000.0, 100.0, 0.0});
  auto rebased = textured::textured_face_set(far, f.entity(2), f.decoder, *map, hint);
  ASSERT_TRUE(rebased.has_value());
  // The offset's x is subtracted before the corners are stored: 2000 - 2000 = 0 here and 2001 -
  // 2000 = 1 for the next vertex.
  EXPECT_EQ(rebased->mesh.positions[0], 0.0F);
  EXPECT_EQ(rebased->mesh.positions[3], 1.0F);
  EXPECT_TRUE(rebased->mesh.rtc_rebased);
  ASSERT_TRUE(rebased->mesh.local_bounds.has_value());
  // The local bounds keep the unshifted coordinates, with the minimum in the first three values
  // and the maximum in the last three, so x still runs from 2000 to 2001 while the positions start
  // at 0.
  EXPECT_EQ((*rebased->mesh.local_bounds)[0], 2000.0F);
  EXPECT_EQ((*rebased->mesh.local_bounds)[3], 2001.0F);
  // Without a hint nothing is rebased.
  auto no_hint = textured::textured_face_set(far, f.entity(2), f.decoder, *map, std::nullopt);
  // The router's offset alone is not enough: without a hint the set is still meshed, but at its
  // written coordinates.
  ASSERT_TRUE(no_hint.has_value());
  EXPECT_EQ(no_hint->mesh.positions[0], 2000.0F);
}

}  // namespace
}  // namespace korvo::geometry
