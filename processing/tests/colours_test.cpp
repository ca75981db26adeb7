/*
 * Checks how colours are read from small STEP models written inline, from single colour entities
 * up to the colours an element gets through its materials. A test usually builds a StepFixture
 * from entity lines, passes its decoder and an entity id to a reader, and compares the result with
 * exact floats or a small tolerance. Unusable input, such as an absent id or an entity of the
 * wrong type, is expected to give an empty result. The last tests need no model: they check the
 * colour summary kept per element and the default colour per type.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "step_fixture.hpp"
#include "style/colours.hpp"

namespace korvo::processing::style {
namespace {

using core::IfcType;
using testing::StepFixture;

TEST(ColourRgb, MissingComponentsReadAsEightTenths) {
  // The first attribute is the name, so #1 sets only red; green and blue are `$` and come back as
  // 0.8. Id 3 is an entity of another type and id 99 is not in the model, and both give no colour.
  StepFixture f({
      "#1=IFCCOLOURRGB($,0.25,$,$);",
      "#2=IFCCOLOURRGB('x',1.5,-0.5,2);",
      "#3=IFCSURFACESTYLE('s',.BOTH.,());",
  });
  EXPECT_EQ(read_colour_rgb(f.decoder(), 1), (Rgba{0.25F, 0.8F, 0.8F, 1.0F}));
  EXPECT_EQ(read_colour_rgb(f.decoder(), 2), (Rgba{1.5F, -0.5F, 2.0F, 1.0F}));  // not clamped
  EXPECT_FALSE(read_colour_rgb(f.decoder(), 3));
  EXPECT_FALSE(read_colour_rgb(f.decoder(), 99));
}

// A surface style with one rendering whose attributes 1 and 2 vary.
struct SurfaceCase {
  // Both strings are raw STEP text spliced into the rendering line, so `$` means an unset
  // attribute and `#11` a reference to a colour entity.
  const char* transparency;
  const char* diffuse;
  Rgba colour;
  std::optional<Rgba> diffuse_colour;
};

TEST(SurfaceStyle, TransparencyAndDiffuse) {
  const SurfaceCase cases[] = {
      {"0.25", "$", {0.2F, 0.4F, 0.6F, 0.75F}, std::nullopt},
      {"1.5", "$", {0.2F, 0.4F, 0.6F, 0.0F}, std::nullopt},
      {"-0.5", "$", {0.2F, 0.4F, 0.6F, 1.0F}, std::nullopt},
      {"$", "IFCNORMALISEDRATIOMEASURE(0.5)", {0.1F, 0.2F, 0.3F, 1.0F}, std::nullopt},
      {"$", "#10", {0.2F, 0.4F, 0.6F, 1.0F}, std::nullopt},  // equal to the surface colour
      {"0.5", "#11", {0.2F, 0.4F, 0.6F, 0.5F}, Rgba{0.9F, 0.4F, 0.6F, 0.5F}},
  };
  for (const auto& c : cases) {
    StepFixture f({
        "#10=IFCCOLOURRGB($,0.2,0.4,0.6);",
        "#11=IFCCOLOURRGB($,0.9,0.4,0.6);",
        std::string("#20=IFCSURFACESTYLERENDERING(#10,") + c.transparency + "," + c.diffuse +
            ",$,$,$,$,$,.NOTDEFINED.);",
        "#30=IFCSURFACESTYLE('s',.BOTH.,(#20));",
    });
    const auto got = extract_surface_style_colors(f.decoder(), 30);
    ASSERT_TRUE(got) << c.transparency << " " << c.diffuse;
    EXPECT_FLOAT_EQ(got->color.r, c.colour.r);
    EXPECT_FLOAT_EQ(got->color.g, c.colour.g);
    EXPECT_FLOAT_EQ(got->color.b, c.colour.b);
    EXPECT_FLOAT_EQ(got->color.a, c.colour.a);
    EXPECT_EQ(got->diffuse, c.diffuse_colour) << c.transparency << " " << c.diffuse;
  }
}

// The lighting element comes first and refers to colours, yet it is passed over; #21 then supplies
// the colour before #22 is considered. A style holding only the lighting element, #31, therefore
// has no colour at all.
TEST(SurfaceStyle, FirstElementWithAColourWins) {
  StepFixture f({
      "#10=IFCCOLOURRGB($,0.1,0.2,0.3);",
      "#11=IFCCOLOURRGB($,0.7,0.7,0.7);",
      "#20=IFCSURFACESTYLELIGHTING(#11,#11,#11,#11);",
      "#21=IFCSURFACESTYLESHADING(#10,0.);",
      "#22=IFCSURFACESTYLESHADING(#11,0.);",
      "#30=IFCSURFACESTYLE('s',.BOTH.,(#20,#21,#22));",
      "#31=IFCSURFACESTYLE('s',.BOTH.,(#20));",
  });
  const auto got = extract_surface_style_colors(f.decoder(), 30);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->color, (Rgba{0.1F, 0.2F, 0.3F, 1.0F}));
  EXPECT_FALSE(extract_surface_style_colors(f.decoder(), 31));
  EXPECT_FALSE(extract_surface_style_colors(f.decoder(), 10));  // not a surface style
}

struct SpecularCase {
  const char* name;
  const char* specular_colour;
  const char* highlight;
  const char* method;
  // An empty outer optional means no specular data at all, while an empty field inside it means
  // that only this one value is unknown.
  std::optional<SpecularMaterial> expected;
};

// An exponent n becomes roughness sqrt(2 / (n + 2)): 0 gives 1, 2 gives sqrt(0.5) and 198 gives
// sqrt(2 / 200) = 0.1. A bare number counts as an exponent, a negative one gives 1, and a
// roughness of 1.4 is cut to 1. Without a highlight, roughness is one minus the specular level:
// the factor 0.3 gives 0.7, and colour #12 gives 1 - (0.2126 * 1.0 + 0.7152 * 0.8 + 0.0722 * 0.5)
// = 0.17914. The near-grey #13 is not taken as metal, and there the highlight decides the
// roughness.
TEST(SurfaceStyle, Specular) {
  const auto half = static_cast<float>(std::sqrt(0.5));
  const SpecularCase cases[] = {
      {"metal method", "$", "$", ".METAL.", SpecularMaterial{1.0F, std::nullopt}},
      {"mirror method", "$", "$", ".MIRROR.", SpecularMaterial{1.0F, std::nullopt}},
      {"lower-case method", "$", "$", ".metal.", std::nullopt},
      {"nothing specular", "$", "$", ".NOTDEFINED.", std::nullopt},
      {"exponent 0", "$", "IFCSPECULAREXPONENT(0.)", ".NOTDEFINED.", SpecularMaterial{std::nullopt, 1.0F}},
      {"exponent 2", "$", "IFCSPECULAREXPONENT(2.)", ".NOTDEFINED.", SpecularMaterial{std::nullopt, half}},
      {"exponent 198", "$", "198", ".NOTDEFINED.", SpecularMaterial{std::nullopt, 0.1F}},
      {"negative exponent", "$", "-5.", ".NOTDEFINED.", SpecularMaterial{std::nullopt, 1.0F}},
      {"roughness", "$", "IFCSPECULARROUGHNESS(1.4)", ".NOTDEFINED.", SpecularMaterial{std::nullopt, 1.0F}},
      {"level factor", "IFCNORMALISEDRATIOMEASURE(0.3)", "$", ".NOTDEFINED.",
       SpecularMaterial{std::nullopt, 0.7F}},
      {"spread colour is metal", "#12", "$", ".NOTDEFINED.", SpecularMaterial{1.0F, 1.0F - 0.82086F}},
      {"grey colour", "#13", "IFCSPECULAREXPONENT(2.)", ".NOTDEFINED.", SpecularMaterial{std::nullopt, half}},
  };
  for (const auto& c : cases) {
    StepFixture f({
        "#10=IFCCOLOURRGB($,0.2,0.4,0.6);",
        "#12=IFCCOLOURRGB($,1.0,0.8,0.5);",
        "#13=IFCCOLOURRGB($,0.5,0.5,0.55);",
        std::string("#20=IFCSURFACESTYLERENDERING(#10,$,$,$,$,$,") + c.specular_colour + "," + c.highlight + "," +
            c.method + ");",
        "#30=IFCSURFACESTYLE('s',.BOTH.,(#20));",
    });
    const auto got = extract_surface_style_specular(f.decoder(), 30);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    // The assertion above has matched both optionals, so an empty result here was expected and
    // there is nothing to dereference on either side.
    if (!got) continue;
    EXPECT_EQ(got->metallic, c.expected->metallic) << c.name;
    ASSERT_EQ(got->roughness.has_value(), c.expected->roughness.has_value()) << c.name;
    if (got->roughness) {
      EXPECT_NEAR(*got->roughness, *c.expected->roughness, 1e-5) << c.name;
    }
  }
}

// The style is found both directly (#20) and through a style assignment (#21). Its hatching entry
// is skipped, and the colour listed after it is used. Item #22 has the same style but sits on an
// extruded solid, so it gives no fill.
TEST(FillStyle, AnnotationFillAreasTakeTheirFillColour) {
  StepFixture f({
      "#1=IFCANNOTATIONFILLAREA(#2,$);",
      "#2=IFCPOLYLINE(());",
      "#3=IFCEXTRUDEDAREASOLID($,$,$,1.);",
      "#10=IFCFILLAREASTYLEHATCHING(#99,$,$,$,0.);",
      "#11=IFCCOLOURRGB($,0.1,0.2,0.3);",
      "#12=IFCFILLAREASTYLE('Hatch',(#10,#11),$);",
      "#13=IFCPRESENTATIONSTYLEASSIGNMENT((#12));",
      "#20=IFCSTYLEDITEM(#1,(#12),$);",
      "#21=IFCSTYLEDITEM(#1,(#13),$);",
      "#22=IFCSTYLEDITEM(#3,(#12),$);",
  });
  for (const std::uint32_t id : {20U, 21U}) {
    const auto got = fill_style_from_styled_item(f.entity(id), f.decoder());
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->name, "Hatch");
    EXPECT_EQ(got->color, (Rgba{0.1F, 0.2F, 0.3F, 1.0F}));
    EXPECT_FALSE(got->diffuse);
  }
  EXPECT_FALSE(fill_style_from_styled_item(f.entity(22), f.decoder()));
}

TEST(FillStyle, MoreThanSixtyFourStylesGiveNothing) {
  std::vector<std::string> lines{
      "#1=IFCANNOTATIONFILLAREA(#2,$);",
      "#2=IFCPOLYLINE(());",
      "#11=IFCCOLOURRGB($,0.1,0.2,0.3);",
      "#12=IFCFILLAREASTYLE('Fill',(#11),$);",
  };
  // One reference plus the 64 added below makes 65, one past the limit. They all name the same
  // style, so repeats count towards it; #21 shows that this style works when listed once.
  std::string list = "(#12";
  for (int i = 0; i < 64; ++i) list += ",#12";
  lines.push_back("#20=IFCSTYLEDITEM(#1," + list + "),$);");
  lines.push_back("#21=IFCSTYLEDITEM(#1,(#12),$);");
  StepFixture f(lines);
  EXPECT_FALSE(fill_style_from_styled_item(f.entity(20), f.decoder()));
  EXPECT_TRUE(fill_style_from_styled_item(f.entity(21), f.decoder()));
}

TEST(Materials, SelectionsResolveToMaterialsInOrder) {
  StepFixture f({
      "#1=IFCMATERIAL('a',$,$);",
      "#2=IFCMATERIAL('b',$,$);",
      "#3=IFCMATERIAL('c',$,$);",
      "#10=IFCMATERIALLAYER(#1,0.1,$,$,$,$,$);",
      "#11=IFCMATERIALLAYER(#2,0.1,$,$,$,$,$);",
      "#12=IFCMATERIALLAYER(#3,0.1,$,$,$,$,$);",
      "#20=IFCMATERIALLAYERSET((#10,#11,#12),'set',$);",
      "#21=IFCMATERIALLAYERSETUSAGE(#20,.AXIS2.,.POSITIVE.,0.,$);",
      "#22=IFCMATERIALLIST((#3,#1));",
      "#30=IFCMATERIALPROFILE($,$,#2,$,$,$);",
      "#31=IFCMATERIALPROFILESET($,$,(#30),$);",
      "#32=IFCMATERIALPROFILESETUSAGE(#31,$,$);",
      "#40=IFCMATERIALCONSTITUENT($,$,#3,$,$);",
      "#41=IFCMATERIALCONSTITUENTSET($,$,(#40));",
  });
  // Ids come back in list order, not sorted: #22 lists 3 before 1. A usage gives the same ids as
  // the set it points to, while a lone layer (#10) or an absent id (#99) selects nothing.
  const std::pair<std::uint32_t, IdList> cases[] = {
      {1, {1}}, {20, {1, 2, 3}}, {21, {1, 2, 3}}, {22, {3, 1}}, {31, {2}}, {32, {2}}, {41, {3}}, {10, {}}, {99, {}},
  };
  for (const auto& [selection, expected] : cases) {
    EXPECT_EQ(resolve_material_ids_inner(f.decoder(), selection, 0), expected) << selection;
  }
  EXPECT_TRUE(resolve_material_ids_inner(f.decoder(), 21, 3).empty());  // the nested set is past the depth
  // Starting at the same depth, the set itself still resolves, because it needs one nesting step
  // less than the usage above.
  EXPECT_EQ(resolve_material_ids_inner(f.decoder(), 20, 3), (IdList{1, 2, 3}));
}

TEST(Materials, ElementColoursFollowTheLayerOrder) {
  StepFixture f({
      "#1=IFCMATERIAL('a',$,$);",
      "#2=IFCMATERIAL('b',$,$);",
      "#3=IFCMATERIAL('c',$,$);",
      "#10=IFCMATERIALLAYER(#1,0.1,$,$,$,$,$);",
      "#11=IFCMATERIALLAYER(#2,0.1,$,$,$,$,$);",
      "#12=IFCMATERIALLAYER(#3,0.1,$,$,$,$,$);",
      "#20=IFCMATERIALLAYERSET((#10,#11,#12),'set',$);",
      "#21=IFCMATERIALLAYERSETUSAGE(#20,.AXIS2.,.POSITIVE.,0.,$);",
      "#50=IFCSTYLEDREPRESENTATION($,$,$,(#60));",
      "#51=IFCSTYLEDREPRESENTATION($,$,$,(#61));",
      "#52=IFCSTYLEDREPRESENTATION($,$,$,(#62,#63));",
  });
  // Material 3 also names representation 99, which is not in the model; the element must still get
  // its colours.
  const MaterialRepresentations reps{{1, {50}}, {2, {51}}, {3, {52, 99}}};
  const StyledItemColours styled{
      {60, {0.1F, 0.1F, 0.1F, 0.5F}},
      {61, {0.2F, 0.2F, 0.2F, 1.0F}},
      {62, {0.3F, 0.3F, 0.3F, 0.2F}},
      {63, {0.4F, 0.4F, 0.4F, 0.97F}},
  };
  const ElementMaterials elements{{100, 21}, {101, 21}, {102, 2}, {103, 99}};
  // Elements 100 and 101 reach materials 1, 2, 3 through the layer set usage, so their colours
  // arrive in the order 60, 61, 62, 63. The first is translucent (alpha 0.5), which makes the
  // first opaque colour the one from 61. Element 102 names a material directly. Element 103 names
  // an absent selection and gets no entry, hence three results.
  const auto colours = build_element_material_colors(reps, styled, elements, f.decoder());
  ASSERT_EQ(colours.size(), 3U);
  const MaterialColours& wall = colours.at(100);
  EXPECT_EQ(wall.first, styled.at(60));
  EXPECT_EQ(wall.first_opaque, styled.at(61));
  EXPECT_EQ(wall.first_translucent, styled.at(60));
  EXPECT_TRUE(wall.any_below_one);
  EXPECT_EQ(colours.at(101), wall);
  const MaterialColours& single = colours.at(102);
  EXPECT_EQ(single.first, styled.at(61));
  EXPECT_EQ(single.preferred(), styled.at(61));
  EXPECT_FALSE(single.first_translucent);
  EXPECT_FALSE(single.any_below_one);
  EXPECT_FALSE(colours.contains(103));

  EXPECT_TRUE(build_element_material_colors(reps, {}, elements, f.decoder()).empty());
  EXPECT_TRUE(build_element_material_colors(reps, styled, {}, f.decoder()).empty());
}

// Appending a whole summary must equal appending its colours one by one, in order. Here `a` has
// seen c3 and c2 and has no opaque colour, so it takes c1 from `b`, but it keeps its own earlier
// translucent c2.
TEST(MaterialColours, SummaryOfAConcatenationIsTheConcatenationOfSummaries) {
  const Rgba c1{0.1F, 0, 0, 1.0F}, c2{0.2F, 0, 0, 0.3F}, c3{0.3F, 0, 0, std::nanf("")}, c4{0.4F, 0, 0, 0.96F};
  MaterialColours whole, a, b;
  for (const Rgba& c : {c3, c2}) {
    whole.append(c);
    a.append(c);
  }
  for (const Rgba& c : {c1, c4}) {
    whole.append(c);
    b.append(c);
  }
  a.append(b);
  EXPECT_EQ(a.first_opaque, whole.first_opaque);
  EXPECT_EQ(a.first_translucent, whole.first_translucent);
  EXPECT_EQ(a.any_below_one, whole.any_below_one);
  EXPECT_EQ(whole.first_opaque, c1);       // the NaN alpha is neither opaque nor translucent
  EXPECT_EQ(whole.first_translucent, c2);
  // Comparisons with NaN are false, so such an alpha does not count as below one, yet the colour
  // is still recorded and the summary is not empty.
  MaterialColours nan_only;
  nan_only.append(c3);
  EXPECT_FALSE(nan_only.any_below_one);
  EXPECT_FALSE(nan_only.empty());
}

// A subtype does not inherit its parent's colour: the window standard case gets the grey fallback,
// not the window blue. The wall standard case differs from that grey because it has a colour of
// its own. A default-constructed type also falls back to grey.
TEST(DefaultColours, ExactTypesOnly) {
  EXPECT_EQ(default_color_for_type(IfcType::IfcWindow), (Rgba{0.6F, 0.8F, 1.0F, 0.4F}));
  EXPECT_EQ(default_color_for_type(IfcType::IfcWallStandardCase), (Rgba{0.85F, 0.85F, 0.85F, 1.0F}));
  EXPECT_EQ(default_color_for_type(IfcType::IfcSpace), (Rgba{0.2F, 0.85F, 1.0F, 0.3F}));
  for (const IfcType& t : {IfcType::IfcWindowStandardCase, IfcType::IfcSlabStandardCase, IfcType::IfcPlate,
                           IfcType::IfcWallElementedCase, IfcType()}) {
    EXPECT_EQ(default_color_for_type(t), (Rgba{0.8F, 0.8F, 0.8F, 1.0F})) << t.name();
  }
}

}  // namespace
}  // namespace korvo::processing::style
