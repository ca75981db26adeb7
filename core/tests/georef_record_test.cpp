/*
 * Checks two operations of the GeoReference record: is_empty, which tells whether it carries any
 * georeferencing, and normalize, which replaces unusable axis and scale values. Both work on the
 * fields alone, so each case sets a few fields on a default record and looks at the outcome.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvo/core/georef.hpp"

namespace korvo::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GeoReferenceRecord, Emptiness) {
  EXPECT_TRUE(GeoReference{}.is_empty());

  GeoReference pset;
  pset.source = GeoRefSource::PropertySet;
  EXPECT_TRUE(pset.is_empty());
  // Minus zero compares equal to zero, so it still counts as unset.
  pset.eastings = -0.0;
  EXPECT_TRUE(pset.is_empty());
  pset.crs_name = "EPSG:25832";
  EXPECT_FALSE(pset.is_empty());

  GeoReference site;
  site.source = GeoRefSource::SiteLocation;
  EXPECT_TRUE(site.is_empty());

  GeoReference mc;
  mc.has_map_conversion = true;
  EXPECT_FALSE(mc.is_empty());

  GeoReference src;
  // This source alone makes a record non-empty, unlike PropertySet and SiteLocation above.
  src.source = GeoRefSource::MapConversion;
  EXPECT_FALSE(src.is_empty());

  GeoReference nan;
  // NaN compares unequal to zero, so it counts as content.
  nan.eastings = kNaN;
  EXPECT_FALSE(nan.is_empty());

  GeoReference height;
  height.orthogonal_height = 1e-300;
  EXPECT_FALSE(height.is_empty());

  GeoReference blank_name;
  blank_name.crs_name = "";
  EXPECT_FALSE(blank_name.is_empty());  // an empty text is still a name
}

TEST(GeoReferenceRecord, NormalizeAxis) {
  struct Case {
    double a, o, want_a, want_o;
  };
  // The axis is divided by its length: (3,4) has length 5 and becomes (0.6,0.8). A zero, vanishing
  // or non-finite axis falls back to (1,0).
  const Case cases[] = {
      {3.0, 4.0, 0.6, 0.8},
      {0.0, 0.0, 1.0, 0.0},
      {1e-300, 0.0, 1.0, 0.0},
      {kNaN, 1.0, 1.0, 0.0},
      {kInf, 1.0, 1.0, 0.0},
      {1.0, 0.0, 1.0, 0.0},
      {0.0, -2.0, 0.0, -1.0},
      {-1.0, 0.0, -1.0, 0.0},
  };
  for (const auto& c : cases) {
    GeoReference g;
    g.x_axis_abscissa = c.a;
    g.x_axis_ordinate = c.o;
    g.normalize();
    EXPECT_DOUBLE_EQ(g.x_axis_abscissa, c.want_a) << c.a << "," << c.o;
    EXPECT_DOUBLE_EQ(g.x_axis_ordinate, c.want_o) << c.a << "," << c.o;
  }
  // Within one epsilon of unit length the components are left exactly as they are.
  GeoReference near;
  near.x_axis_abscissa = 0.6;
  near.x_axis_ordinate = 0.8;
  near.normalize();
  // Exact equality is intended, since a needless division could alter the last bit.
  EXPECT_EQ(near.x_axis_abscissa, 0.6);
  EXPECT_EQ(near.x_axis_ordinate, 0.8);
}

TEST(GeoReferenceRecord, NormalizeScaleAndFactors) {
  struct Case {
    double in, out;
  };
  // Zero, infinite and NaN factors become 1; negative finite ones are kept.
  const Case cases[] = {{0.0, 1.0}, {-0.0, 1.0}, {kInf, 1.0}, {-kInf, 1.0}, {kNaN, 1.0}, {-2.0, -2.0}, {1.0, 1.0},
                        {0.5, 0.5}};
  for (const auto& c : cases) {
    GeoReference g;
    g.scale = c.in;
    g.factor_x = c.in;
    g.factor_y = c.in;
    g.factor_z = c.in;
    g.eastings = kNaN;  // other fields are not touched
    g.normalize();
    EXPECT_EQ(g.scale, c.out) << c.in;
    EXPECT_EQ(g.factor_x, c.out) << c.in;
    EXPECT_EQ(g.factor_y, c.out) << c.in;
    EXPECT_EQ(g.factor_z, c.out) << c.in;
    EXPECT_TRUE(std::isnan(g.eastings));
  }
}

}  // namespace
}  // namespace korvo::core
