/*
 * Feeds small hand-written STEP texts to the readers that pull georeferencing out of IFC records
 * and checks the numbers, labels and empty results they give. A typical test wraps its records
 * with step_file, builds an EntityDecoder on that string, then calls a reader either with an
 * entity number or with a record already fetched through decode. Each decoder is built on a named
 * string declared before it, so the text outlives the decoder. Many tests are tables in which
 * std::nullopt means the reader must give no value, which is distinct from reporting an error. The
 * unit tests draw on one common set of records, kUnits, and refer to its entries by number.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvo/core/decoder.hpp"
#include "korvo/core/georef_readers.hpp"

namespace korvo::core::georef {
namespace {

// The data must bring its own record terminators, because ENDSEC is appended straight after it.
// ProjectPlaneAngleUnit later cuts the data section out again by searching for "DATA;\n" and
// "ENDSEC;", so those markers must keep this spelling.
std::string step_file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n" + std::string(data) +
         "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A fatal ASSERT_ macro cannot be used in a function that returns a value, so a failed decode is
// recorded with EXPECT_TRUE and a default entity is handed back. The streamed operands, error()
// included, are evaluated only when the check fails.
DecodedEntity decode(EntityDecoder& decoder, std::uint32_t id) {
  auto entity = decoder.decode_by_id(id);
  EXPECT_TRUE(entity) << "#" << id << ": " << entity.error().message();
  return entity ? *entity : DecodedEntity{};
}

// Latitude, longitude and elevation land at attributes 9, 10 and 11, counting from 0. The
// arguments are pasted in as raw STEP text, so a caller can pass a list, a `$` or something
// malformed.
std::string site(std::string_view latitude, std::string_view longitude, std::string_view elevation = "$") {
  return "#1=IFCSITE('0G',$,'Site',$,$,$,$,$,.ELEMENT.," + std::string(latitude) + "," + std::string(longitude) +
         "," + std::string(elevation) + ",$,$);\n";
}

// An angle is degrees + minutes/60 + seconds/3600, with an optional fourth item in millionths of a
// second. For example (52,30,36) gives 52 + 0.5 + 0.01 = 52.51, and 500000 millionths add
// 0.5/3600.
TEST(GeorefSite, CompoundAngles) {
  struct Case {
    const char* latitude;
    // Empty means the latitude is unusable, and then the whole location has to be absent.
    std::optional<double> degrees;
  };
  // A minus on a zero item is lost once it is parsed as an integer, yet it must still negate the
  // whole angle: (-0,30,0) and (0,30,-0) both give -0.5. Only the exact integer spelling counts,
  // so -00 and -0. leave the angle positive.
  const Case cases[] = {
      {"(52,21,0)", 52.35},
      {"(52,30,36)", 52.51},
      {"(-52,-30,-36)", -52.51},
      {"(52,21,0,500000)", 52.35 + 0.5 / 3600.0},
      {"(52,21,0,0,'junk')", 52.35},  // a fifth item is never read
      {"(52.5,0,0)", 52.5},
      {"(-0,30,0)", -0.5},  // the sign survives only in the record's bytes
      {"(-0,-30,0)", -0.5},
      {"(0,30,-0)", -0.5},
      {"( /* south */ -0 ,30,0)", -0.5},
      {"(-0.,30.,0.)", 0.5},  // a real minus zero is neither negative nor "-0"
      {"(-00,30,0)", 0.5},
      {"(+0,30,0)", 0.5},
      {"(0,0,0)", 0.0},
      {"(52,21)", std::nullopt},
      {"(52,21,'x')", std::nullopt},
      {"(52,21,0,'x')", std::nullopt},
      {"IFCCOMPOUNDPLANEANGLEMEASURE((52,21,0))", std::nullopt},
      {"$", std::nullopt},
      {"52.35", std::nullopt},
  };
  for (const auto& c : cases) {
    // The longitude is the same valid value in every row, 13 + 24/60 = 13.4, so a missing location
    // can only come from the latitude under test.
    const std::string content = step_file(site(c.latitude, "(13,24,0)"));
    EntityDecoder decoder(content);
    auto location = site_ref_location(decoder, 1);
    // Two layers are checked in turn: the outer result tells whether the site could be read at
    // all, the inner optional whether it has a location. A malformed angle must empty the inner
    // layer without becoming an error in the outer one.
    ASSERT_TRUE(location) << c.latitude << ": " << location.error().message();
    if (!c.degrees) {
      EXPECT_FALSE(*location) << c.latitude;
      continue;
    }
    ASSERT_TRUE(*location) << c.latitude;
    // The near-equality check allows for the last-bit differences that summing the fractions in
    // another order can bring.
    EXPECT_DOUBLE_EQ((*location)->latitude, *c.degrees) << c.latitude;
    EXPECT_DOUBLE_EQ((*location)->longitude, 13.4) << c.latitude;
  }
}

TEST(GeorefSite, LongitudeElevationAndErrors) {
  {
    // Degrees and minutes are both zero here, so the sign comes from the literal -0 alone: 36/3600
    // = 0.01, negated to -0.01. This shows that the byte-level sign check also covers the
    // longitude.
    const std::string content = step_file(site("(52,21,0)", "(-0,0,36)", "34.5"));
    EntityDecoder decoder(content);
    const auto location = site_ref_location(decoder, 1);
    ASSERT_TRUE(location && *location);
    EXPECT_DOUBLE_EQ((*location)->longitude, -0.01);
    EXPECT_EQ((*location)->elevation, 34.5);
  }
  {
    // One missing angle is enough to drop the location, even though the latitude is valid.
    const std::string content = step_file(site("(52,21,0)", "$"));
    EntityDecoder decoder(content);
    const auto location = site_ref_location(decoder, 1);
    ASSERT_TRUE(location);  // no location, but no error
    EXPECT_FALSE(*location);
  }
  {
    // A site written without its trailing attributes has elevation 0.
    const std::string content = step_file("#1=IFCSITE('0G',$,$,$,$,$,$,$,$,(1,0,0),(2,0,0));\n");
    EntityDecoder decoder(content);
    const auto location = site_ref_location(decoder, 1);
    ASSERT_TRUE(location && *location);
    // The double dereference goes through the result and then the optional. Whole degrees are
    // exact in a double, so the records can be compared with plain equality.
    EXPECT_EQ(**location, (SiteRefLocation{1.0, 2.0, 0.0}));
  }
  {
    const std::string content = step_file(site("(52,21,0)", "(13,24,0)"));
    EntityDecoder decoder(content);
    // Entity 99 does not exist. The reader has to pass on the decoder's own message, which is
    // compared with what a second decoder reports for the same number.
    const auto missing = site_ref_location(decoder, 99);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), EntityDecoder(content).decode_by_id(99).error().message());
  }
}

// This check works on the bytes of a record and needs no decoder. It has to find the attribute
// itself, stepping over comments and quoted strings so that parentheses inside them are not
// counted, and it answers false for text it cannot follow.
TEST(GeorefParse, LiteralNegativeZero) {
  struct Case {
    const char* record;
    // Counts attributes of the record from 0, not items within the angle list.
    std::size_t position;
    bool expected;
  };
  const Case cases[] = {
      {"#1=X((-0,1,2),(3,4));", 0, true},
      {"#1=X((-0,1,2),(3,4));", 1, false},
      {"#1=X((0,1,2),(3,-0));", 1, true},
      {"#1=X((0,1,2),(3,-0));", 2, false},  // no such attribute
      {"#1= /* ( */ X((1,-0));", 0, true},  // a '(' in a comment does not open the list
      {"#1= /* ( X((1,-0));", 0, false},    // unterminated comment
      {"#1=X(,(-0));", 0, false},           // empty attribute
      {"#1=X($,(-0));", 1, true},
      {"#1=X('(-0)');", 0, false},  // a string, not a list
      {"#1=X(/* c */ (1,-0));", 0, true},
      {"#1=X(T((-0)));", 0, false},  // a typed value, not a list
      {"#1=X((-0.0,-00,+0));", 0, false},
      {"no parenthesis", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compound_angle_has_literal_negative_zero(c.record, c.position), c.expected)
        << c.record << " @" << c.position;
  }
}

// Units shared by the unit tests.
const std::string kUnits = step_file(
    "#10=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#11=IFCSIUNIT(*,.PLANEANGLEUNIT.,.MILLI.,.RADIAN.);\n"
    "#12=IFCSIUNIT(*,.PLANEANGLEUNIT.,.BOGUS.,.RADIAN.);\n"
    "#13=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#10);\n"
    "#14=IFCCONVERSIONBASEDUNIT(#15,.PLANEANGLEUNIT.,'DEGREE',#13);\n"
    "#15=IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0);\n"
    "#16=IFCCONTEXTDEPENDENTUNIT(#15,.PLANEANGLEUNIT.,'X');\n"
    "#17=IFCSIUNIT(*,.planeangleunit.,$,.radian.);\n"
    "#18=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#19=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.),#10);\n"
    "#20=IFCCONVERSIONBASEDUNIT(#15,.PLANEANGLEUNIT.,'ZERO',#19);\n"
    "#21=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.STERADIAN.);\n"
    "#22=IFCCONVERSIONBASEDUNITWITHOFFSET(#15,.PLANEANGLEUNIT.,'D',#13,0.);\n"
    "#23=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
    "#24=IFCCONVERSIONBASEDUNIT(#15,.PLANEANGLEUNIT.,'BROKEN',$);\n"
    "#30=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#18);\n"
    "#31=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#23);\n"
    "#32=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(-1.),#18);\n"
    "#33=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.),#18);\n"
    "#34=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#10);\n"
    "#35=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#14);\n"
    "#36=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),$);\n"
    "#37=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(1.0E400),#18);\n");

// The factor converts a value in the given unit to degrees. For a conversion-based unit it is the
// measured value times the factor of the unit it is measured in: #14 goes through #13 to the
// radian #10, which gives 0.0174532925199433 * kDegreesPerRadian, about 1. Row 17 shows that
// lower-case enumeration values are accepted here.
TEST(GeorefOperation, PlaneAngleUnitDepth) {
  struct Case {
    std::uint32_t unit;
    std::optional<double> degrees;
  };
  const Case cases[] = {
      {10, kDegreesPerRadian},
      {11, 0.001 * kDegreesPerRadian},
      {12, std::nullopt},  // prefix outside the table
      {14, kDegreesPerRadian * 0.0174532925199433},
      {16, std::nullopt},  // context-dependent
      {17, kDegreesPerRadian},
      {18, std::nullopt},  // a length unit
      {20, std::nullopt},  // zero factor
      {21, std::nullopt},  // not a radian
      {22, std::nullopt},  // with offset
      {24, std::nullopt},  // no factor
      {99, std::nullopt},  // not in the file
  };
  EntityDecoder decoder(kUnits);
  for (const auto& c : cases) {
    const auto got = plane_angle_unit_depth(decoder, c.unit, 0);
    // Fatal on purpose: once both sides agree on having a value, the dereference of c.degrees
    // below is valid.
    ASSERT_EQ(got.has_value(), c.degrees.has_value()) << "#" << c.unit;
    if (got) {
      // Equality is exact, with no rounding allowance, so the reader's product must match the
      // table's expression bit for bit.
      EXPECT_EQ(*got, *c.degrees) << "#" << c.unit;
    }
  }
  // The depth bound is inclusive. Unit #10 is a plain radian that needs no further lookup, so the
  // starting depth alone decides between a factor and nothing.
  EXPECT_EQ(plane_angle_unit_depth(decoder, 10, kMaxPlaneAngleUnitDepth), kDegreesPerRadian);
  EXPECT_EQ(plane_angle_unit_depth(decoder, 10, kMaxPlaneAngleUnitDepth + 1), std::nullopt);
}

// A chain of `links` conversion-based units, each worth 2 of the next, ending in the SI radian.
std::string unit_chain(int links) {
  std::string data;
  for (int i = 0; i < links; ++i) {
    // Units take the even numbers and their measures the odd ones. With two links the path is
    // #100, #101, #102, #103, #104, where #104 is the radian and the factor is 2 * 2 = 4.
    const int unit = 100 + 2 * i;
    data += "#" + std::to_string(unit) + "=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'U',#" +
            std::to_string(unit + 1) + ");\n";
    data += "#" + std::to_string(unit + 1) + "=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(2.),#" +
            std::to_string(unit + 2) + ");\n";
  }
  // With no links the loop adds nothing and the radian itself becomes #100, so callers can start
  // at #100 whatever the length.
  data += "#" + std::to_string(100 + 2 * links) + "=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n";
  return step_file(data);
}

TEST(GeorefOperation, PlaneAngleUnitChainDepth) {
  // The range runs past the depth bound, so both the last chain that resolves and the first that
  // does not are covered.
  for (int links = 0; links <= 10; ++links) {
    const std::string content = unit_chain(links);
    EntityDecoder decoder(content);
    const auto got = plane_angle_unit_depth(decoder, 100, 0);
    // Eight links and the closing radian make nine units, at depths 0 to 8; the measures between
    // them do not count. The limit is written out here, so a change to kMaxPlaneAngleUnitDepth
    // needs this line changed too.
    if (links <= 8) {  // at most nine unit entities
      ASSERT_TRUE(got) << links;
      // Multiplying by a power of two is exact in a double, so exact equality holds in whatever
      // order the links are multiplied. Three links, for instance, give 8 * kDegreesPerRadian.
      EXPECT_EQ(*got, kDegreesPerRadian * static_cast<double>(1 << links)) << links;
    } else {
      EXPECT_FALSE(got) << links;
    }
  }
  // A cycle (a unit measured in itself, or two units measured in each other) ends at the depth
  // bound with no factor.
  const std::string cyclic = step_file(
      "#1=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'SELF',#2);\n"
      "#2=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(1.),#1);\n"
      "#3=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'A',#4);\n"
      "#4=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(2.),#5);\n"
      "#5=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'B',#6);\n"
      "#6=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.5),#3);\n"
      "#7=IFCPROJECT('0P',$,$,$,$,$,$,$,#8);\n"
      "#8=IFCUNITASSIGNMENT((#5));\n");
  EntityDecoder decoder(cyclic);
  EXPECT_EQ(plane_angle_unit_depth(decoder, 1, 0), std::nullopt);
  // Units #3 and #5 carry the factors 2 and 0.5, whose product is 1, so the numbers themselves
  // never grow or shrink to give the cycle away. Only the depth bound stops the walk.
  EXPECT_EQ(plane_angle_unit_depth(decoder, 3, 0), std::nullopt);
  // The same cycle is reached from the project through #7, #8 and #5. The listed unit has no
  // factor, and the result must stay empty instead of falling back to the radian.
  EXPECT_EQ(project_plane_angle_unit_to_degrees(decoder, 7), std::nullopt);
}

// The lookup goes from the project to its unit assignment and on to the first plane-angle unit in
// the list. Finding none falls back to the radian, while finding one that cannot be converted
// gives no factor, and later units in the list are not tried.
TEST(GeorefOperation, ProjectPlaneAngleUnit) {
  struct Case {
    const char* name;
    const char* units;  // the IfcUnitAssignment's list, or "$" for a project without one
    std::optional<double> degrees;
  };
  const Case cases[] = {
      {"degree", "(#18,#14)", kDegreesPerRadian * 0.0174532925199433},
      {"context-dependent first", "(#16,#10)", std::nullopt},
      {"no plane-angle unit", "(#18)", kDegreesPerRadian},
      {"empty list", "()", kDegreesPerRadian},
      {"missing unit skipped", "(#98,#11)", 0.001 * kDegreesPerRadian},
      {"first decides even when unusable", "(#20,#10)", std::nullopt},
      {"no assignment", "$", kDegreesPerRadian},
  };
  for (const auto& c : cases) {
    // The data records are lifted out of kUnits so that a project can be added to them. The 6
    // skips the characters of "DATA;\n".
    std::string data = std::string(kUnits.substr(kUnits.find("DATA;\n") + 6));
    // The header's ENDSEC was cut off by the line above, so the first match here is the end of the
    // data section.
    data = data.substr(0, data.find("ENDSEC;"));
    const bool has_assignment = std::string_view(c.units) != "$";
    // The unit assignment is attribute 8 of the project, counting from 0. Numbers 1 and 2 are free
    // because the records in kUnits start at #10.
    data += std::string("#1=IFCPROJECT('0P',$,'P',$,$,$,$,$,") + (has_assignment ? "#2" : "$") + ");\n";
    if (has_assignment) data += std::string("#2=IFCUNITASSIGNMENT(") + c.units + ");\n";
    const std::string content = step_file(data);
    EntityDecoder decoder(content);
    EXPECT_EQ(project_plane_angle_unit_to_degrees(decoder, 1), c.degrees) << c.name;
  }
  EntityDecoder decoder(kUnits);
  // A file without a project and a project number that cannot be decoded both end in the default
  // radian.
  EXPECT_EQ(project_plane_angle_unit_to_degrees(decoder, std::nullopt), kDegreesPerRadian);
  EXPECT_EQ(project_plane_angle_unit_to_degrees(decoder, 77), kDegreesPerRadian);
}

TEST(GeorefOperation, GeographicCrs) {
  const std::string content = step_file(
      "#1=IFCGEOGRAPHICCRS('EPSG:4258','',  'ETRS89',$,$,$,$);\n"
      "#2=IFCGEOGRAPHICCRS('   ',$,$,$,$,$,$);\n"
      "#3=IFCGEOGRAPHICCRS();\n"
      R"(#4=IFCGEOGRAPHICCRS('\X2\3000\X0\ \X2\00A0\X0\',$,$,$,$,$,$);)" "\n");
  EntityDecoder decoder(content);
  // One record is parsed into three times, and the checks depend on that order: each blank-named
  // CRS must leave the earlier name in place before the real one replaces it.
  GeoReference g;
  g.crs_name = "earlier";
  g.crs_description = "kept";
  g.map_unit = "METRE";
  parse_geographic_crs(decode(decoder, 2), g);
  EXPECT_EQ(g.crs_name, "earlier");  // a blank name keeps the earlier one
  EXPECT_EQ(g.crs_description, "kept");
  // The unit becomes DEGREE even when the CRS gives no usable name, replacing the METRE set above.
  EXPECT_EQ(g.map_unit, "DEGREE");
  parse_geographic_crs(decode(decoder, 4), g);  // blank by the Unicode White_Space set too
  EXPECT_EQ(g.crs_name, "earlier");
  parse_geographic_crs(decode(decoder, 1), g);
  EXPECT_EQ(g.crs_name, "EPSG:4258");
  // Blank text counts as missing for the name only: the empty description in #1 replaces "kept".
  EXPECT_EQ(g.crs_description, "");
  EXPECT_EQ(g.geodetic_datum, "ETRS89");
  EXPECT_EQ(g.map_unit_scale, std::nullopt);
  GeoReference empty;
  // The record has no attributes at all, so each read goes past its end and has to act like an
  // unset value.
  parse_geographic_crs(decode(decoder, 3), empty);
  EXPECT_EQ(empty.map_unit, "DEGREE");
  EXPECT_EQ(empty.crs_name, std::nullopt);
}

// Both coordinates must be lengths under a projected CRS, or both plane angles under a geographic
// one with a usable degree factor. Mixed, untyped or differently typed pairs are refused, whereas
// the height may be a plain number, a typed one or absent, which gives 0.
TEST(GeorefOperation, RigidOperation) {
  struct Case {
    const char* name;
    const char* args;
    // Holds the factor from the project's angle unit to degrees, which may be absent, followed by
    // the flag for a geographic CRS.
    RigidOperationContext context;
    bool accepted;
    // These are compared for accepted rows only; refused rows just fill them with zeros.
    double eastings, northings, height;
  };
  const RigidOperationContext projected{};
  const RigidOperationContext geographic{kDegreesPerRadian, true};
  const Case cases[] = {
      {"lengths, projected", "IFCLENGTHMEASURE(100.5),IFCLENGTHMEASURE(200.),12.5", projected, true, 100.5, 200.0,
       12.5},
      {"lengths, no height", "IFCLENGTHMEASURE(1.),IFCLENGTHMEASURE(2.),$", projected, true, 1.0, 2.0, 0.0},
      {"lengths, geographic", "IFCLENGTHMEASURE(1.),IFCLENGTHMEASURE(2.),$", geographic, false, 0, 0, 0},
      {"angles, geographic", "IFCPLANEANGLEMEASURE(0.5),IFCPLANEANGLEMEASURE(0.25),12.5", geographic, true,
       0.5 * kDegreesPerRadian, 0.25 * kDegreesPerRadian, 12.5},
      {"angles, no factor", "IFCPLANEANGLEMEASURE(0.5),IFCPLANEANGLEMEASURE(0.25),$",
       RigidOperationContext{std::nullopt, true}, false, 0, 0, 0},
      {"angles, zero factor", "IFCPLANEANGLEMEASURE(0.5),IFCPLANEANGLEMEASURE(0.25),$",
       RigidOperationContext{0.0, true}, false, 0, 0, 0},
      {"angles, projected", "IFCPLANEANGLEMEASURE(0.5),IFCPLANEANGLEMEASURE(0.25),$", projected, false, 0, 0, 0},
      {"mixed measures", "IFCLENGTHMEASURE(1.),IFCPLANEANGLEMEASURE(2.),$", projected, false, 0, 0, 0},
      {"plain real", "1.,IFCLENGTHMEASURE(2.),$", projected, false, 0, 0, 0},
      {"other measure", "IFCREAL(1.),IFCREAL(2.),$", projected, false, 0, 0, 0},
      {"overflowing coordinate", "IFCLENGTHMEASURE(1.0E400),IFCLENGTHMEASURE(2.),$", projected, false, 0, 0, 0},
      {"overflowing height", "IFCLENGTHMEASURE(1.),IFCLENGTHMEASURE(2.),-1.0E400", projected, false, 0, 0, 0},
      {"typed height", "IFCLENGTHMEASURE(1.),IFCLENGTHMEASURE(2.),IFCLENGTHMEASURE(3.)", projected, true, 1, 2, 3},
  };
  for (const auto& c : cases) {
    const std::string content = step_file("#1=IFCRIGIDOPERATION($,$," + std::string(c.args) + ");\n");
    EntityDecoder decoder(content);
    GeoReference g;
    // These start away from the values an accepted operation writes, so the reset to 1 is visible
    // on success and an unwanted write is visible on refusal.
    g.x_axis_abscissa = 0.0;
    g.scale = 5.0;
    const GeoReference before = g;
    const bool accepted = parse_rigid_operation(decode(decoder, 1), c.context, g);
    EXPECT_EQ(accepted, c.accepted) << c.name;
    if (!accepted) {
      // A refusal must leave the record untouched, even when the fault comes last: in the
      // overflowing height row both coordinates are valid, but 1.0E400 is beyond the range of a
      // double.
      EXPECT_EQ(g, before) << c.name;
      continue;
    }
    EXPECT_EQ(g.eastings, c.eastings) << c.name;
    EXPECT_EQ(g.northings, c.northings) << c.name;
    EXPECT_EQ(g.orthogonal_height, c.height) << c.name;
    // A rigid operation only shifts, so the axis abscissa and the scale are set to 1 in place of
    // whatever was there.
    EXPECT_EQ(g.x_axis_abscissa, 1.0);
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_EQ(g.source, GeoRefSource::MapConversion);
  }
  // The second coordinate is missing from the record altogether, not written as `$`, and the
  // operation must be refused all the same.
  const std::string short_op = step_file("#1=IFCRIGIDOPERATION($,$,IFCLENGTHMEASURE(1.));\n");
  EntityDecoder decoder(short_op);
  GeoReference g;
  EXPECT_FALSE(parse_rigid_operation(decode(decoder, 1), projected, g));
}

// Only text comes back, whether bare or wrapped in a type such as IFCLABEL. Numbers and booleans
// give nothing and are not turned into text.
TEST(GeorefPset, ValueString) {
  const std::string content = step_file(
      "#1=IFCPROPERTYSINGLEVALUE('TargetCRS',$,IFCLABEL('  EPSG:25832 '),$);\n"
      "#2=IFCPROPERTYSINGLEVALUE('Scale',$,IFCREAL(1.0),$);\n"
      "#3=IFCPROPERTYSINGLEVALUE('B',$,IFCBOOLEAN(.T.),$);\n"
      "#4=IFCPROPERTYSINGLEVALUE('N',$,$,$);\n"
      "#5=IFCPROPERTYSINGLEVALUE('S',$);\n"
      "#6=IFCPROPERTYSINGLEVALUE('P',$,'plain',$);\n");
  EntityDecoder decoder(content);
  // Outer blanks are kept, so any trimming is left to the caller.
  EXPECT_EQ(pset_value_string(decode(decoder, 1)), "  EPSG:25832 ");
  EXPECT_EQ(pset_value_string(decode(decoder, 2)), std::nullopt);
  EXPECT_EQ(pset_value_string(decode(decoder, 3)), std::nullopt);
  EXPECT_EQ(pset_value_string(decode(decoder, 4)), std::nullopt);
  // Record #5 ends before the value at attribute 2, which has to read like an unset value.
  EXPECT_EQ(pset_value_string(decode(decoder, 5)), std::nullopt);
  EXPECT_EQ(pset_value_string(decode(decoder, 6)), "plain");
}

TEST(Georef, MeasureWithUnit) {
  struct Case {
    std::uint32_t measure;
    std::optional<double> metres;
  };
  const Case cases[] = {
      {30, 0.3048},
      {31, 0.3048 * 0.001},
      {32, std::nullopt},  // negative
      {33, std::nullopt},  // zero
      {34, std::nullopt},  // an angle unit
      {35, std::nullopt},  // not an SI unit
      {36, std::nullopt},  // no unit
      {37, std::nullopt},  // overflowing value
      {13, std::nullopt},  // radian
      {99, std::nullopt},
  };
  EntityDecoder decoder(kUnits);
  for (const auto& c : cases) EXPECT_EQ(resolve_measure_with_unit(decoder, c.measure), c.metres) << "#" << c.measure;
}

TEST(GeorefOperation, MapUnit) {
  struct Case {
    const char* name;
    const char* record;  // the unit as #1 (may refer to #30 and #31 of the fixture)
    MapUnit expected;
  };
  // For a conversion-based unit a known name decides first, then the measured factor, then the
  // METRE default. Rows naming FOOT or 'foot' point at #31, whose factor is 0.0003048, so a scale
  // of 0.3048 proves the name won. In STEP text a doubled apostrophe stands for one, so '''Foot'''
  // is a name that itself carries apostrophes.
  const Case cases[] = {
      {"SI milli", "IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)", {"MILLIMETRE", 0.001}},
      {"SI kilo", "IFCSIUNIT(*,.LENGTHUNIT.,.KILO.,.METRE.)", {"KILOMETRE", 1000.0}},
      {"SI plain", "IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)", {"METRE", 1.0}},
      {"SI unknown prefix", "IFCSIUNIT(*,.LENGTHUNIT.,.milli.,.METRE.)", {"METRE", 1.0}},
      {"SI name ignored", "IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.SQUARE_METRE.)", {"CENTIMETRE", 0.01}},
      {"known name beats factor", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,''' foot ''',#31)", {"FOOT", 0.3048}},
      {"known name quoted", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'''Foot''',#31)", {"FOOT", 0.3048}},
      // Apostrophes are stripped before blanks, so blanks outside them keep the apostrophes.
      {"blanks outside quotes", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,' ''foot'' ',#31)", {"'FOOT'", 0.3048}},
      {"known name, no factor", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'INCH',$)", {"INCH", 0.0254}},
      // The name is trimmed by the Unicode White_Space set (NO-BREAK SPACE, IDEOGRAPHIC SPACE and
      // EM SPACE here), not by ASCII blanks alone; ZERO WIDTH SPACE is no White_Space and stays.
      {"non-ASCII white space", R"(IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'\X2\00A0\X0\foot\X2\3000\X0\',#31))",
       {"FOOT", 0.3048}},
      {"white space inside quotes", R"(IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'''\X2\2003\X0\Foot\X2\00A0\X0\''',#31))",
       {"FOOT", 0.3048}},
      {"zero width space kept", R"(IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'\X2\200B\X0\foot',#31))",
       {"\xE2\x80\x8B" "FOOT", 0.0003048}},
      {"measured factor", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'Survey foot',#31)", {"SURVEY FOOT", 0.0003048}},
      {"measured, no name", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,$,#30)", {"METRE", 0.3048}},
      {"unknown name, bad factor", "IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'CUBIT',#32)", {"METRE", 1.0}},
      {"with offset", "IFCCONVERSIONBASEDUNITWITHOFFSET($,.LENGTHUNIT.,'FOOT',#30,1.5)", {"METRE", 1.0}},
      {"with zero offset", "IFCCONVERSIONBASEDUNITWITHOFFSET($,.LENGTHUNIT.,'FOOT',#30,0.)", {"FOOT", 0.3048}},
      {"offset absent", "IFCCONVERSIONBASEDUNITWITHOFFSET($,.LENGTHUNIT.,'FOOT',#30,$)", {"METRE", 1.0}},
      {"other unit", "IFCCONTEXTDEPENDENTUNIT($,.LENGTHUNIT.,'FOOT')", {"METRE", 1.0}},
  };
  for (const auto& c : cases) {
    // The unit under test becomes #1 and the rest supply its factors. Measure #32 has the value 0
    // here, unlike its namesake in kUnits, which is negative.
    const std::string content = step_file(std::string("#1=") + c.record +
                                          ";\n#18=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
                                          "#23=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
                                          "#30=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#18);\n"
                                          "#31=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#23);\n"
                                          "#32=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.),#18);\n");
    EntityDecoder decoder(content);
    const MapUnit got = resolve_map_unit(decoder, 1);
    EXPECT_EQ(got.label, c.expected.label) << c.name;
    // Scales are compared loosely because 0.3048 * 0.001 need not round to the same double as the
    // literal 0.0003048.
    EXPECT_DOUBLE_EQ(got.scale, c.expected.scale) << c.name;
  }
  EntityDecoder decoder(kUnits);
  EXPECT_EQ(resolve_map_unit(decoder, 99), MapUnit{});
}

TEST(GeorefOperation, ProjectedCrs) {
  const std::string content = step_file(
      "#1=IFCPROJECTEDCRS('EPSG:25832','ETRS89 / UTM 32N','ETRS89','DHHN2016','UTM','32N',#2);\n"
      "#2=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#3=IFCPROJECTEDCRS(' ','',$,$,$,$,$);\n"
      "#4=IFCPROJECTEDCRS('X',$,$,$,$,$,#99);\n");
  EntityDecoder decoder(content);
  GeoReference g;
  // The decoder is passed along with the entity because the map unit is a reference that has to be
  // followed to another record.
  parse_projected_crs(decoder, decode(decoder, 1), g);
  EXPECT_EQ(g.crs_name, "EPSG:25832");
  EXPECT_EQ(g.crs_description, "ETRS89 / UTM 32N");
  EXPECT_EQ(g.geodetic_datum, "ETRS89");
  EXPECT_EQ(g.vertical_datum, "DHHN2016");
  EXPECT_EQ(g.map_projection, "UTM");
  EXPECT_EQ(g.map_zone, "32N");
  EXPECT_EQ(g.map_unit, "METRE");
  EXPECT_EQ(g.map_unit_scale, 1.0);

  GeoReference blank;
  parse_projected_crs(decoder, decode(decoder, 3), blank);
  // A blank name stays unset, while an empty description is stored as empty text.
  EXPECT_EQ(blank.crs_name, std::nullopt);
  EXPECT_EQ(blank.crs_description, "");
  EXPECT_EQ(blank.map_unit, std::nullopt);  // no MapUnit reference
  EXPECT_EQ(blank.map_unit_scale, std::nullopt);

  GeoReference broken;
  // A unit reference that leads nowhere differs from no reference at all: the former gives the
  // default unit, the latter leaves both unit fields unset.
  parse_projected_crs(decoder, decode(decoder, 4), broken);
  EXPECT_EQ(broken.map_unit, "METRE");  // an undecodable unit still gives the default
  EXPECT_EQ(broken.map_unit_scale, 1.0);
}

}  // namespace
}  // namespace korvo::core::georef
