/*
 * Exercises how a representation is classified and admitted for a product, and how a product's
 * shape and a representation's items are resolved from STEP records. A test writes its records
 * into a StepFixture, fetches entities by id and hands them, with the fixture's decoder where
 * records must be followed, to the functions under test. Effective types come first, since
 * admission builds on them; then come the choice between competing bodies, the errors of shape
 * lookup and the check for openings that hold only reference geometry. The records name one
 * another by id, so a changed id must be changed in its references too.
 */
#include <gtest/gtest.h>

#include "korvo/geometry/representation.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry::representation {
namespace {

using testing::StepFixture;

// Products #1.., shapes #100.., representations #200.., items #300...
TEST(RepresentationSelection, EffectiveTypes) {
  // The shape #100 that both products name is not among the records. The functions called here
  // look only at the product's class and the representation's own attributes, so that reference is
  // not followed.
  StepFixture f({
      "#1=IFCWALL('g',$,$,$,$,$,#100,$,$);",
      "#2=IFCOPENINGELEMENT('o',$,$,$,$,$,#100,$,$);",
      "#200=IFCSHAPEREPRESENTATION($,'Body','   ',());",
      "#201=IFCSHAPEREPRESENTATION($,'Body',' Body',());",
      "#202=IFCSHAPEREPRESENTATION($,'REFERENCE','Body',());",
      "#203=IFCSHAPEREPRESENTATION($,$,$,());",
      "#204=IFCSHAPEREPRESENTATION($,IFCLABEL('Axis'),$,());",
      "#205=IFCSHAPEREPRESENTATION($,' reference',$,());",
  });
  const auto wall = f.entity(1);
  const auto opening = f.entity(2);
  // The type of #200 is nothing but spaces, which counts as absent, so the identifier 'Body'
  // stands in for it.
  EXPECT_EQ(effective_rep_type(f.entity(200)), "Body");
  // A type with any visible text is returned as written, leading space included. The next check
  // shows the effect: " Body" is not recognised as a body type.
  EXPECT_EQ(effective_rep_type(f.entity(201)), " Body");
  EXPECT_FALSE(is_body_representation(" Body"));
  // For an opening, a reference identifier overrides the stated type, is matched without regard to
  // case and comes back in the spelling "Reference". The wall below gets the stated type "Body"
  // from the same representation.
  EXPECT_EQ(effective_element_rep_type(opening, f.entity(202)), "Reference");
  EXPECT_EQ(effective_element_rep_type(wall, f.entity(202)), "Body");
  EXPECT_FALSE(effective_rep_type(f.entity(203)).has_value());
  // The identifier is wrapped as IFCLABEL('Axis'); the wrapper is seen through and the plain text
  // returned.
  EXPECT_EQ(effective_rep_type(f.entity(204)), "Axis");
  EXPECT_EQ(effective_element_rep_type(opening, f.entity(205)), " reference");  // ten bytes: not trimmed

  // The override decides meshing: the same #202 is refused for the opening and admitted for the
  // wall, whose effective type stays "Body".
  EXPECT_FALSE(meshed_admits(opening, f.entity(202), false));
  EXPECT_TRUE(meshed_admits(wall, f.entity(202), false));
}

TEST(RepresentationSelection, SelectVariants) {
  StepFixture f({
      "#1=IFCWALL('g',$,$,$,$,$,$,$,$);",
      "#2=IFCANNOTATION('a',$,$,$,' DRAWING ',$,$);",
      "#3=IFCANNOTATION('a',$,$,$,'Note',$,$);",
      "#4=IFCSTRUCTURALSURFACEMEMBER('s',$,$,$,$,$,$,.SHELL.,0.2);",
      "#5=IFCSTRUCTURALCURVEMEMBER('c',$,$,$,$,$,$,.RIGID_JOINED_MEMBER.,$);",
      "#200=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',());",
      "#201=IFCSHAPEREPRESENTATION($,$,$,());",
      "#202=IFCSHAPEREPRESENTATION($,'Annotation','Surface2D',());",
      "#203=IFCTOPOLOGYREPRESENTATION($,'Reference','Face',());",
      "#204=IFCTOPOLOGYREPRESENTATION($,'Reference','Edge',());",
      "#205=IFCSHAPEREPRESENTATION($,'Body','Surface3D',());",
      "#206=IFCSHAPEREPRESENTATION($,'Axis','Curve2D',());",
      "#207=IFCSHAPEMODEL($,'Body','Brep',());",
  });
  // One product and representation pair with the answer expected from the four selections, in the
  // order in which the loop asks them.
  struct Case {
    std::uint32_t product, rep;
    bool meshed, body, member_face, all;
  };
  // Rows to compare: the drawing annotation #2 is refused a solid by all but All, while annotation
  // #3 may mesh a Surface2D that wall #1 may not. The surface member #4 takes its Face under
  // Meshed and BodyOrMemberFace, the curve member #5 takes its Edge under Meshed alone, and the
  // wall takes neither kind of topology. #201 has no type or identifier, so Meshed lets it through
  // but Body does not. #207 calls itself a Brep body, yet its entity class leaves it to All.
  const Case cases[] = {
      {1, 200, true, true, true, true},     {1, 201, true, false, false, true},
      {2, 200, false, false, false, true},  {3, 202, true, false, false, true},
      {1, 202, false, false, false, true},  {4, 203, true, false, true, true},
      {5, 204, true, false, false, true},   {1, 203, false, false, false, true},
      {1, 205, true, true, false, true},    {1, 206, false, false, false, true},
      {1, 207, false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto p = f.entity(c.product);
    const auto r = f.entity(c.rep);
    EXPECT_EQ(admits(Select::Meshed, p, r, false), c.meshed) << c.product << " " << c.rep;
    EXPECT_EQ(admits(Select::Body, p, r, false), c.body) << c.product << " " << c.rep;
    EXPECT_EQ(admits(Select::BodyOrMemberFace, p, r, false), c.member_face) << c.product << " " << c.rep;
    EXPECT_EQ(admits(Select::All, p, r, false), c.all) << c.product << " " << c.rep;
  }
  // The object type ' DRAWING ' matches in spite of its surrounding spaces; 'Note' below does not.
  EXPECT_TRUE(is_drawing_camera_annotation(f.entity(2)));
  EXPECT_FALSE(is_drawing_camera_annotation(f.entity(3)));
}

TEST(RepresentationSelection, DirectBodyWinsOverMappedBody) {
  StepFixture f({
      "#1=IFCWALL('g',$,$,$,$,$,#100,$,$);",
      "#2=IFCWALL('g',$,$,$,$,$,#101,$,$);",
      "#100=IFCPRODUCTDEFINITIONSHAPE($,$,(#200,#201));",
      "#101=IFCPRODUCTDEFINITIONSHAPE($,$,(#201));",
      "#200=IFCSHAPEREPRESENTATION($,'Body','Brep',());",
      "#201=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',());",
  });
  // Product 1 lists a direct and a mapped body and must yield #200 alone, or the same geometry
  // could be meshed twice. Product 2 has only the mapped one, so #201 is kept.
  for (std::uint32_t product : {1U, 2U}) {
    const auto p = f.entity(product);
    auto shape = product_shape_with_type_check(p, f.decoder(), true);
    // Two layers are tested: the outer one says that the lookup did not fail, the inner one that
    // the product has a shape at all.
    ASSERT_TRUE(shape.has_value() && shape->has_value());
    const auto chosen = meshed_representations(p, (*shape)->representations);
    ASSERT_EQ(chosen.size(), 1U);
    EXPECT_EQ(chosen[0].id, product == 1 ? 200U : 201U);
  }
}

TEST(RepresentationSelection, ShapeResolution) {
  StepFixture f({
      "#1=IFCWALL('g',$,$,$,$,$,#101,$,$);",
      "#2=IFCSTRUCTURALCURVEMEMBER('c',$,$,$,$,$,#101,.RIGID_JOINED_MEMBER.,$);",
      "#3=IFCWALL('g',$,$,$,$,$,$,$,$);",
      "#4=IFCWALL('g',$,$,$,$,$,'x',$,$);",
      "#5=IFCWALL('g',$,$,$,$,$,#999,$,$);",
      "#6=IFCWALL('g',$,$,$,$,$,#102,$,$);",
      "#7=IFCWALL('g',$,$,$,$,$,#103,$,$);",
      "#8=IFCWALL('g',$,$);",
      "#101=IFCPRODUCTREPRESENTATION($,$,(#200));",
      "#102=IFCPRODUCTDEFINITIONSHAPE($,$);",
      "#103=IFCPRODUCTDEFINITIONSHAPE($,$,(#200,'x',#201));",
      "#200=IFCSHAPEREPRESENTATION($,'Body','Brep',());",
      "#201=IFCSHAPEREPRESENTATION($,'Body','Brep',(#300,#301));",
      "#300=IFCCARTESIANPOINT((0.,0.,0.));",
      "#301=IFCCARTESIANPOINT((1.,0.,0.));",
  });
  auto& d = f.decoder();
  // A structural member may point to a plain IfcProductRepresentation even with the type check on.
  // The wall below shares the same #101 and is refused.
  const auto member = product_shape_with_type_check(f.entity(2), d, true);
  ASSERT_TRUE(member.has_value() && member->has_value());
  EXPECT_EQ((*member)->id, 101U);

  const auto wall = product_shape_with_type_check(f.entity(1), d, true);
  ASSERT_FALSE(wall.has_value());
  EXPECT_EQ(wall.error().message(), "Expected IfcProductDefinitionShape, got IfcProductRepresentation");
  EXPECT_TRUE(product_shape_with_type_check(f.entity(1), d, false).has_value());

  // A null representation attribute is no error: the call succeeds and holds no shape.
  EXPECT_FALSE(product_shape_with_type_check(f.entity(3), d, true)->has_value());
  // Three distinct failures follow: #4 has a string where a reference belongs, #5 refers to #999,
  // which has no record, and #6 reaches a shape with two attributes, so its list is missing.
  EXPECT_TRUE(product_shape_with_type_check(f.entity(4), d, true).error().is<ShapeError::UnresolvedRepresentation>());
  EXPECT_TRUE(product_shape_with_type_check(f.entity(5), d, true).error().is<ShapeError::Decode>());
  EXPECT_EQ(product_shape_with_type_check(f.entity(6), d, true).error().message(),
            "IfcProductDefinitionShape missing Representations");
  // The list of #103 is (#200,'x',#201). The entry that is not a reference is passed over without
  // an error, leaving two.
  const auto skipped = product_shape_with_type_check(f.entity(7), d, true);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ((*skipped)->representations.size(), 2U);
  // Record #8 ends after three attributes, which is an error, unlike the explicit null of #3. The
  // result is not const because into_error consumes the error it converts.
  auto no_attr = product_shape_with_type_check(f.entity(8), d, true);
  ASSERT_FALSE(no_attr.has_value());
  EXPECT_EQ(std::move(no_attr.error()).into_error().message(),
            "Geometry processing error: Element #8 has no representation attribute");

  const auto items = rep_items(f.entity(201), d);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2U);
  // A cartesian point has no Items list, so asking for its items gives MissingItems.
  EXPECT_TRUE(rep_items(f.entity(300), d).error().is<ShapeError::MissingItems>());
}

TEST(RepresentationSelection, ReferenceOnlyOpenings) {
  std::vector<std::string> lines{
      "#1=IFCOPENINGELEMENT('o',$,$,$,$,$,#101,$,$);",
      "#2=IFCOPENINGELEMENT('o',$,$,$,$,$,#102,$,$);",
      "#3=IFCOPENINGELEMENT('o',$,$,$,$,$,#103,$,$);",
      "#4=IFCOPENINGELEMENT('o',$,$,$,$,$,#104,$,$);",
      "#5=IFCWALL('w',$,$,$,$,$,#101,$,$);",
      "#101=IFCPRODUCTDEFINITIONSHAPE($,$,(#200,#201));",
      "#102=IFCPRODUCTDEFINITIONSHAPE($,$,(#201,#201));",
      "#103=IFCPRODUCTDEFINITIONSHAPE($,$,(#200,#202));",
      "#200=IFCSHAPEREPRESENTATION($,'Reference','Body',());",
      "#201=IFCSHAPEREPRESENTATION($,'Box','BoundingBox',());",
      "#202=IFCSHAPEREPRESENTATION($,'Body','Brep',());",
  };
  // Shape #104 lists the bounding box 65 times. Shape #102 lists it twice and gets a definite
  // false, so the different answer for #104 comes from the length of the list.
  std::string many = "#104=IFCPRODUCTDEFINITIONSHAPE($,$,(";
  for (int i = 0; i < 65; ++i) many += i ? ",#201" : "#201";
  lines.push_back(many + "));");
  StepFixture f(lines);
  // There are three outcomes. True: a Reference beside a box, which does not count as geometry of
  // its own. False: boxes only, with no Reference. No answer: a real body is present (#3), the
  // list is too long (#4), the product is a wall (#5) or the id has no record (#77).
  EXPECT_EQ(structural::reference_only_opening(1, f.decoder()), true);
  EXPECT_EQ(structural::reference_only_opening(2, f.decoder()), false);
  EXPECT_EQ(structural::reference_only_opening(3, f.decoder()), std::nullopt);
  EXPECT_EQ(structural::reference_only_opening(4, f.decoder()), std::nullopt);
  EXPECT_EQ(structural::reference_only_opening(5, f.decoder()), std::nullopt);
  EXPECT_EQ(structural::reference_only_opening(77, f.decoder()), std::nullopt);
}

}  // namespace
}  // namespace korvo::geometry::representation
