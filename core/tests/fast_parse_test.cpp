/*
 * Checks the fast readers that take coordinates, indices and points straight from record text.
 * Malformed input must give an empty result rather than a partial list, so most tables pair a text
 * with either its full values or a refusal. The same coordinate texts go through 32-bit and 64-bit
 * parsers, which agree except where a number overflows a float. Comments and blanks between tokens
 * are accepted throughout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "decoder/leaf_read.hpp"
#include "korvo/core/fast_parse.hpp"

namespace fp = korvo::core::fast_parse;
using korvo::core::leaf_read::fast_leaf;

TEST(FastCoordinates, AcceptedLists) {
  struct Case {
    const char* text;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"", {}},
      {"()", {}},
      {"((1.,2.,3.),(4.,5.,6.))", {1, 2, 3, 4, 5, 6}},
      {"( (1.,2.,3.) , (4.,5.,6.) )", {1, 2, 3, 4, 5, 6}},
      {"((0,-5,.5),(5.,1E2,1e-1))", {0, -5, 0.5, 5, 100, 0.1}},
      {"1.,2.,3.", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // The expected doubles are narrowed to float because the comparison is exact: 0.1 as a float
    // differs from 0.1 as a double.
    const std::vector<float> as_float(c.values.begin(), c.values.end());
    EXPECT_EQ(fp::try_parse_coordinates_direct(c.text), as_float) << c.text;
    EXPECT_EQ(fp::parse_coordinates(c.text), as_float) << c.text;
    EXPECT_EQ(fp::parse_coordinates_f64(c.text), c.values) << c.text;
  }
  // A comment between two points, read by either 32-bit parser.
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(fp::try_parse_coordinates_direct("((1.,2.,3.),/* p */(4.,5.,6.)/*x*/)"), six);
  EXPECT_EQ(fp::parse_coordinates("((1.,2.,3./*after a number*/),(4.,5.,6.))"), six);
}

TEST(FastCoordinates, RefusedLists) {
  // A single fault refuses the whole list: a missing or extra comma or bracket, an unclosed
  // comment, $ or * in place of a number, or a typed value.
  for (const char* text : {"((1.,2.,),(3.,4.))", "((1.,2.)", "((1.,2.)))", "((1. 2.))", "((1.,2.)(3.,4.))",
                           "(1.(2.))", "(1.,2.),", "(($,1.))", "((*,1.))", "((1.x,2.))", "((1./2.))",
                           "((1.,2.)/*open", "((1.,2./*x*/", "(IFCREAL(1.))"}) {
    EXPECT_FALSE(fp::try_parse_coordinates_direct(text)) << text;
    EXPECT_FALSE(fp::parse_coordinates_f64(text)) << text;
  }
  // Overflowing a float is none for the 32-bit readers only.
  EXPECT_FALSE(fp::parse_coordinates("((1E39,0.))"));
  // 1E39 is above the largest float, about 3.4E38, but well within a double.
  EXPECT_EQ(fp::parse_coordinates_f64("((1E39,0.))"), (std::vector<double>{1E39, 0.0}));
}

TEST(FastIndices, ReadCoordIndex) {
  const auto bad = fp::kInvalidIndex;
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint32_t>> expected;
  };
  // Indices in the text count from 1 and are returned from 0, so 4294967295 becomes 4294967294. An
  // index of 0 or one beyond 32 bits becomes kInvalidIndex in its place. A face without exactly
  // three indices yields three invalid ones, so the result stays a multiple of three. Signs,
  // fractions and numbers from 2^63 up refuse the whole text.
  const Case cases[] = {
      {"((1,2,3))", std::vector<std::uint32_t>{0, 1, 2}},
      {" ( (1 , 2 ,3) ,/*c*/(2,3,4) ) /*t*/ ", std::vector<std::uint32_t>{0, 1, 2, 1, 2, 3}},
      {"((1,2))", std::vector<std::uint32_t>{bad, bad, bad}},
      {"((1,2,3,4))", std::vector<std::uint32_t>{bad, bad, bad}},
      {"(())", std::vector<std::uint32_t>{bad, bad, bad}},
      {"((0,2,3))", std::vector<std::uint32_t>{bad, 1, 2}},
      {"((4294967295,4294967296,1))", std::vector<std::uint32_t>{4294967294U, bad, 0}},
      {"()", std::vector<std::uint32_t>{}},
      {"", std::nullopt},
      {"((1,-2,3))", std::nullopt},
      {"((1,2.5,3))", std::nullopt},
      {"((1,2,3)", std::nullopt},
      {"((1,2,3)) x", std::nullopt},
      {"() x", std::nullopt},
      {"(((1,2,3)))", std::nullopt},
      {"((1,2,9223372036854775808))", std::nullopt},
      {"((1,,3))", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::read_coord_index(c.text), c.expected) << c.text;
}

TEST(FastSpan, CoordinateListSpan) {
  EXPECT_EQ(fp::coordinate_list_span("#5=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,2.,3.)),$);"),
            "((0.,0.,0.),(1.,2.,3.))");
  // Brackets inside comments must not count towards nesting, before the list or within it. The
  // returned span keeps the comments it encloses.
  EXPECT_EQ(fp::coordinate_list_span("#5=/*(*/X( /*c*/ ((1.,2.)/* ( */,(3.,4.)));"), "((1.,2.)/* ( */,(3.,4.))");
  EXPECT_FALSE(fp::coordinate_list_span(""));
  // Only the first argument is considered: it is $ here, so the list after it is not used.
  EXPECT_FALSE(fp::coordinate_list_span("#5=X($,(1.,2.));"));
  EXPECT_FALSE(fp::coordinate_list_span("#5=X(((1.,2.)"));
  EXPECT_FALSE(fp::coordinate_list_span("#5=X"));
}

TEST(FastLeaf, Shapes) {
  using P = std::array<double, 3>;
  struct Case {
    const char* text;
    std::optional<P> expected;
  };
  // Two or three coordinates are accepted, and a missing third reads as 0. The type name matches
  // in either case but must match whole, so the longer list type is refused although it begins the
  // same. The closing semicolon may be absent, while other trailing text may not follow.
  const Case cases[] = {
      {"#12=IFCCARTESIANPOINT((0.,1.,2.));", P{0, 1, 2}},
      {"#12=ifccartesianpoint((0.,1.,2.));", P{0, 1, 2}},
      {"#12 = /*a*/ IFCCARTESIANPOINT /*b*/ ( ( 1 , 2 ) ) /*c*/ ;", P{1, 2, 0}},
      {"#12=IFCCARTESIANPOINT((1.,2.,3.))", P{1, 2, 3}},
      {"#12=IFCCARTESIANPOINT((1.,2.,3.,4.));", std::nullopt},
      {"#12=IFCCARTESIANPOINT((1.));", std::nullopt},
      {"#12=IFCCARTESIANPOINT((IFCLENGTHMEASURE(1.),2.,3.));", std::nullopt},
      {"#12=IFCCARTESIANPOINTLIST2D(((1.,2.)));", std::nullopt},
      {"#12=IFCCARTESIANPOINT((1.,2.,3.))x", std::nullopt},
      {"#12=IFCCARTESIANPOINT((1E400,2.,3.));", std::nullopt},
      {"#12=IFCCARTESIANPOINT", std::nullopt},
      {"#12 IFCCARTESIANPOINT((1.,2.,3.));", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fast_leaf(c.text, "IFCCARTESIANPOINT"), c.expected) << c.text;
  // The type name is an argument, so the same reader serves directions. The brackets around P{0,
  // 0, 1} keep the macro from splitting it at its commas.
  EXPECT_EQ(fast_leaf("#13=IFCDIRECTION((0.,0.,1.));", "IFCDIRECTION"), (P{0, 0, 1}));
}
