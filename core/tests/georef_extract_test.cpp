/*
 * Runs GeoRefExtractor::extract_with_details on small STEP texts built in memory and checks the
 * values, the operation that gave them, and the failures. In most tests record lines are wrapped
 * into a whole file and scanned for candidates, then a fresh decoder over the same text is handed
 * to the extractor with them. The tests fix the order in which sources are tried: map conversion,
 * rigid operation, property sets, site. The error cases write their candidate lists by hand,
 * because a scan cannot yield the id of a record that is absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/georef.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {
namespace {

// Puts the records of a test between a fixed IFC4X3_ADD2 header and the closing lines. ENDSEC
// follows the data directly, so the caller's text must bring the final semicolon and line break of
// its last record.
std::string step_file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n" + std::string(data) +
         "ENDSEC;\nEND-ISO-10303-21;\n";
}

// The candidates the processing pipeline collects while scanning: nine keywords, a scaled map
// conversion recorded as a map conversion.
std::vector<GeoRefCandidate> candidates_of(std::string_view content) {
  // Whole keywords are compared, so IFCMAPCONVERSIONSCALED does not also match the
  // IFCMAPCONVERSION row. The keywords differ from each other, so a record adds at most one
  // candidate and the inner loop needs no break.
  static const std::pair<std::string_view, IfcType> kKeywords[] = {
      {"IFCSITE", IfcType::IfcSite},
      {"IFCPROJECT", IfcType::IfcProject},
      {"IFCPROPERTYSET", IfcType::IfcPropertySet},
      {"IFCPROJECTEDCRS", IfcType::IfcProjectedCRS},
      {"IFCMAPCONVERSION", IfcType::IfcMapConversion},
      {"IFCGEOGRAPHICCRS", IfcType::IfcGeographicCRS},
      {"IFCWELLKNOWNTEXT", IfcType::IfcWellKnownText},
      {"IFCRIGIDOPERATION", IfcType::IfcRigidOperation},
      {"IFCMAPCONVERSIONSCALED", IfcType::IfcMapConversion},
  };
  std::vector<GeoRefCandidate> out;
  EntityScanner scanner(content);
  // Candidates keep the order of the records in the file. The tests about the first set of a name
  // or the first usable site rest on that order.
  while (const auto record = scanner.next_entity()) {
    for (const auto& [keyword, type] : kKeywords) {
      if (unicode::equals_ascii_ignore_case(record->keyword, keyword)) out.push_back({record->id, type});
    }
  }
  return out;
}

// Holds three outcomes: an error, a success with an empty optional when no georeference was found,
// and a success with details.
struct Extracted {
  std::expected<std::optional<GeoRefDetails>, Error> result;
};

// The text and the decoder end with this call while the result lives on, so the callers read the
// result's strings after both are gone.
Extracted extract(std::string_view data) {
  const std::string content = step_file(data);
  EntityDecoder decoder(content);
  const auto candidates = candidates_of(content);
  return {GeoRefExtractor::extract_with_details(decoder, candidates)};
}

// A successful, non-empty extraction.
GeoRefDetails details_of(std::string_view data) {
  Extracted e = extract(data);
  // The message is streamed only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(e.result) << e.result.error().message();
  // EXPECT_TRUE records a failure and goes on, so this check must stop the dereference below.
  // ASSERT macros cannot be used in a function that returns a value; default details are returned
  // instead and the test runs on.
  if (!e.result || !*e.result) {
    ADD_FAILURE() << "no georeference for\n" << data;
    return {};
  }
  // The first star opens the expected, the second the optional inside it.
  return **e.result;
}

// Requires success with an empty optional, so an error does not pass as "nothing found". The
// ASSERT leaves only this helper, and the calling test continues.
void expect_nothing(std::string_view data) {
  Extracted e = extract(data);
  ASSERT_TRUE(e.result) << e.result.error().message();
  EXPECT_FALSE(*e.result) << data;
}

// A projected CRS #20 and its metre unit #21. Tests that append this text must keep ids 20 and 21
// free and point their operation at #20 to reach the CRS directly.
const char* const kProjected =
    "#20=IFCPROJECTEDCRS('EPSG:25832','ETRS89 / UTM zone 32N','ETRS89',$,'UTM','32N',#21);\n"
    "#21=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n";

TEST(GeorefExtract, NothingToFind) {
  // Two ways to find nothing: no candidates at all, and a site candidate whose latitude and
  // longitude are both $.
  const std::string content = step_file("#1=IFCWALL('x',$,$,$,$,$,$,$,$);\n");
  EntityDecoder decoder(content);
  const auto none = GeoRefExtractor::extract_with_details(decoder, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  expect_nothing("#1=IFCSITE('0G',$,'Site',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n");
}

TEST(GeorefExtract, MapConversionWithDefaults) {
  // A conversion with every attribute unset still counts as one. Missing offsets become 0 and a
  // missing scale 1, while the CRS name and the unit stay empty rather than getting a default.
  const GeoRefDetails d = details_of("#1=IFCMAPCONVERSION($,$,$,$,$,$,$,$);\n");
  EXPECT_EQ(d.operation, GeoRefOperation::MapConversion);
  const GeoReference& g = d.georeference;
  EXPECT_TRUE(g.has_map_conversion);
  EXPECT_EQ(g.source, GeoRefSource::MapConversion);
  EXPECT_EQ(g.eastings, 0.0);
  EXPECT_EQ(g.scale, 1.0);
  EXPECT_EQ(g.crs_name, std::nullopt);
  EXPECT_EQ(g.map_unit, std::nullopt);
}

TEST(GeorefExtract, MapConversionNumbersAndCleanUp) {
  struct Case {
    const char* name;
    const char* numbers;  // attributes 2 onwards
    bool scaled;
    double abscissa, ordinate, scale, fx, fy, fz;
  };
  // The axis is scaled to length 1: (3,4) has length 5 and gives (0.6,0.8), while (0,0) has no
  // direction and falls back to (1,0). A scale or factor of 0 becomes 1, but the negative scale -2
  // is kept. The typed row shows that measure wrappers are opened and that the integer 2 is read
  // as a number.
  const Case cases[] = {
      {"axis 3,4", "1.,2.,3.,3.,4.,$", false, 0.6, 0.8, 1.0, 1, 1, 1},
      {"axis 0,0", "1.,2.,3.,0.,0.,$", false, 1.0, 0.0, 1.0, 1, 1, 1},
      {"scale 0", "1.,2.,3.,$,$,0.", false, 1.0, 0.0, 1.0, 1, 1, 1},
      {"scale -2", "1.,2.,3.,$,$,-2.", false, 1.0, 0.0, -2.0, 1, 1, 1},
      {"typed values", "IFCLENGTHMEASURE(1.),2,3.,IFCREAL(0.),IFCREAL(-1.),0.5", false, 0.0, -1.0, 0.5, 1, 1, 1},
      {"scaled", "1.,2.,3.,$,$,$,2.,3.,0.", true, 1.0, 0.0, 1.0, 2, 3, 1},
  };
  for (const auto& c : cases) {
    // The first two attributes are the source context #2 and the target CRS #20, so each row's
    // numbers start at attribute 2. The scaled keyword takes three more numbers, the factors for
    // x, y and z.
    const std::string data = std::string("#1=") + (c.scaled ? "IFCMAPCONVERSIONSCALED" : "IFCMAPCONVERSION") +
                             "(#2,#20," + c.numbers + ");\n#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,$,3,$,$,$);\n" +
                             kProjected;
    const GeoRefDetails d = details_of(data);
    const GeoReference& g = d.georeference;
    EXPECT_EQ(g.eastings, 1.0) << c.name;
    EXPECT_EQ(g.northings, 2.0) << c.name;
    EXPECT_EQ(g.orthogonal_height, 3.0) << c.name;
    // The axis values come out of a division by the length, so they are compared with a tolerance
    // of a few units in the last place; the copied numbers must match exactly.
    EXPECT_DOUBLE_EQ(g.x_axis_abscissa, c.abscissa) << c.name;
    EXPECT_DOUBLE_EQ(g.x_axis_ordinate, c.ordinate) << c.name;
    EXPECT_EQ(g.scale, c.scale) << c.name;
    EXPECT_EQ(g.factor_x, c.fx) << c.name;
    EXPECT_EQ(g.factor_y, c.fy) << c.name;
    EXPECT_EQ(g.factor_z, c.fz) << c.name;
    EXPECT_EQ(g.crs_name, "EPSG:25832") << c.name;
    EXPECT_EQ(g.map_projection, "UTM") << c.name;
    EXPECT_EQ(g.vertical_datum, std::nullopt) << c.name;
    EXPECT_EQ(g.map_unit, "METRE") << c.name;
    EXPECT_EQ(g.map_unit_scale, 1.0) << c.name;
  }
}

TEST(GeorefExtract, RejectedMapConversionIsNotRetriedAndNotCached) {
  // 1.0E400 is beyond the largest double, about 1.8E308, so the first conversion is refused. The
  // second is well formed and carries its own offsets, so falling through to it would show as
  // eastings of 7.
  const std::string content = step_file(
      "#1=IFCMAPCONVERSION($,#20,1.,2.,3.,$,$,1.0E400);\n"
      "#2=IFCMAPCONVERSION($,#20,7.,8.,9.,$,$,1.);\n" +
      std::string(kProjected));
  EntityDecoder decoder(content);
  // Strict mode has to be on before the extraction, because the checks at the end look at whether
  // it is still on and at what the cache holds.
  decoder.enable_strict_reals();
  const auto candidates = candidates_of(content);
  const auto result = GeoRefExtractor::extract_with_details(decoder, candidates);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result);
  // The CRS candidate still names the system, but nothing supplies numbers.
  const GeoReference& g = (*result)->georeference;
  EXPECT_EQ((*result)->operation, std::nullopt);
  EXPECT_FALSE(g.has_map_conversion);
  EXPECT_EQ(g.source, std::nullopt);
  EXPECT_EQ(g.crs_name, "EPSG:25832");
  EXPECT_EQ(g.eastings, 0.0);
  EXPECT_TRUE(decoder.strict_reals());  // restored after the relaxed decode
  EXPECT_FALSE(decoder.is_cached(1));   // a record with an out-of-range REAL is never cached
  EXPECT_FALSE(decoder.is_cached(2));   // the second conversion is never looked at
}

TEST(GeorefExtract, TargetCrsChoice) {
  // TargetCRS of another type: the first projected CRS of the list, else the first geographic one.
  {
    // The geographic CRS #6 stands before the projected #20 in the file, so this shows that the
    // type decides and not the position.
    const GeoRefDetails d = details_of(
        "#1=IFCMAPCONVERSION($,#5,1.,2.,3.,$,$,$);\n#5=IFCWALL('x',$,$,$,$,$,$,$,$);\n"
        "#6=IFCGEOGRAPHICCRS('EPSG:4326',$,$,$,$,$,$);\n" +
        std::string(kProjected));
    EXPECT_EQ(d.georeference.crs_name, "EPSG:25832");
  }
  {
    // No projected CRS exists here, so the geographic one is taken. Its unit is reported as DEGREE
    // although the record names none.
    const GeoRefDetails d = details_of(
        "#1=IFCMAPCONVERSION($,#5,1.,2.,3.,$,$,$);\n#5=IFCWALL('x',$,$,$,$,$,$,$,$);\n"
        "#6=IFCGEOGRAPHICCRS('EPSG:4326',$,'WGS84',$,$,$,$);\n");
    EXPECT_EQ(d.georeference.crs_name, "EPSG:4326");
    EXPECT_EQ(d.georeference.map_unit, "DEGREE");
  }
  // A TargetCRS that is a CRS wins over the candidates.
  {
    // The geographic #6 is named by the conversion itself, so it beats the projected #20, which
    // would win if the candidate list were searched.
    const GeoRefDetails d = details_of(
        "#1=IFCMAPCONVERSION($,#6,1.,2.,3.,$,$,$);\n#6=IFCGEOGRAPHICCRS('Own',$,$,$,$,$,$);\n" +
        std::string(kProjected));
    EXPECT_EQ(d.georeference.crs_name, "Own");
  }
  // A TargetCRS that is not in the file is ignored.
  {
    // A dangling TargetCRS falls back to the candidate list without an error, unlike a candidate
    // id that is itself missing, which the Errors test covers.
    const GeoRefDetails d = details_of("#1=IFCMAPCONVERSION($,#77,1.,2.,3.,$,$,$);\n" + std::string(kProjected));
    EXPECT_EQ(d.georeference.crs_name, "EPSG:25832");
  }
}

TEST(GeorefExtract, MapUnits) {
  struct Case {
    const char* unit;
    std::string label;
    double scale;
  };
  // The foot gets 0.3048 from its name, not from #22, whose measure is deliberately 0.5; the
  // doubled quotes around FOOT are dropped from the label. An SI unit named FOOT, a conversion
  // unit with offset and an undecodable record all fall back to METRE with scale 1.
  const Case cases[] = {
      {"IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)", "MILLIMETRE", 0.001},
      {"IFCSIUNIT(*,.LENGTHUNIT.,$,.FOOT.)", "METRE", 1.0},
      {"IFCCONVERSIONBASEDUNIT($,.LENGTHUNIT.,'''FOOT''',#22)", "FOOT", 0.3048},
      {"IFCCONVERSIONBASEDUNITWITHOFFSET($,.LENGTHUNIT.,'FOOT',#22,2.)", "METRE", 1.0},
      {"IFCSIUNIT(", "METRE", 1.0},  // a record that cannot be decoded
  };
  // Each unit text becomes record #21. For the broken row this gives "#21=IFCSIUNIT(;", so the
  // record ends with its parenthesis open.
  for (const auto& c : cases) {
    const GeoRefDetails d = details_of(std::string("#1=IFCMAPCONVERSION($,#20,1.,2.,3.,$,$,$);\n") +
                                       "#20=IFCPROJECTEDCRS('EPSG:2263',$,$,$,$,$,#21);\n#21=" + c.unit +
                                       ";\n#22=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.5),#23);\n"
                                       "#23=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n");
    EXPECT_EQ(d.georeference.map_unit, c.label) << c.unit;
    // The optional is dereferenced on the next line, so a missing scale must end the test here.
    ASSERT_TRUE(d.georeference.map_unit_scale) << c.unit;
    EXPECT_DOUBLE_EQ(*d.georeference.map_unit_scale, c.scale) << c.unit;
  }
}

TEST(GeorefExtract, RigidOperation) {
  // Length measures towards a projected CRS.
  {
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#20,IFCLENGTHMEASURE(500.),IFCLENGTHMEASURE(600.),7.);\n" + std::string(kProjected));
    EXPECT_EQ(d.operation, GeoRefOperation::RigidOperation);
    // Rigid operations report the same source value as map conversions; the operation and
    // has_map_conversion are what tell the two apart.
    EXPECT_EQ(d.georeference.source, GeoRefSource::MapConversion);
    EXPECT_FALSE(d.georeference.has_map_conversion);
    EXPECT_EQ(d.georeference.eastings, 500.0);
    EXPECT_EQ(d.georeference.orthogonal_height, 7.0);
    EXPECT_EQ(d.georeference.crs_name, "EPSG:25832");
  }
  // Plane angles towards a geographic CRS, with the CRS's own angle unit (a degree).
  const std::string degree =
      "#30=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
      "#31=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.017453292519943295),#30);\n"
      "#32=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'DEGREE',#31);\n";
  {
    // Angles are returned in degrees. With a unit of 0.017453292519943295 radians, 8.5 is about
    // 0.14835 radians, which is 8.5 degrees again; the 1e-12 tolerance leaves room for rounding on
    // the way.
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#6,IFCPLANEANGLEMEASURE(8.5),IFCPLANEANGLEMEASURE(47.25),$);\n"
        "#6=IFCGEOGRAPHICCRS('EPSG:4326',$,'WGS84',$,#32,$);\n" +
        degree);
    EXPECT_EQ(d.operation, GeoRefOperation::RigidOperation);
    EXPECT_NEAR(d.georeference.eastings, 8.5, 1e-12);
    EXPECT_NEAR(d.georeference.northings, 47.25, 1e-12);
    EXPECT_EQ(d.georeference.map_unit, "DEGREE");
  }
  // Without an AngleUnit, the project's plane-angle unit.
  {
    // The unit is reached from the project: #40 names the assignment #41, which lists #32, the
    // degree defined in the shared text. Reading 8.5 as radians instead would give about 487.
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#6,IFCPLANEANGLEMEASURE(8.5),IFCPLANEANGLEMEASURE(47.25),$);\n"
        "#6=IFCGEOGRAPHICCRS('EPSG:4326',$,'WGS84',$,$,$,$);\n"
        "#40=IFCPROJECT('0P',$,'P',$,$,$,$,$,#41);\n#41=IFCUNITASSIGNMENT((#32));\n" +
        degree);
    EXPECT_NEAR(d.georeference.eastings, 8.5, 1e-12);
  }
  // Without a project either: radians.
  {
    // With no unit anywhere the number counts as radians, so 0.5 becomes about 28.648 degrees.
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#6,IFCPLANEANGLEMEASURE(0.5),IFCPLANEANGLEMEASURE(0.25),$);\n"
        "#6=IFCGEOGRAPHICCRS('EPSG:4326',$,'WGS84',$,$,$,$);\n");
    EXPECT_DOUBLE_EQ(d.georeference.eastings, 0.5 * 57.29577951308232);
  }
  // A refused operation keeps the CRS it named.
  {
    // One offset is a length and the other an angle, so the pair has no common meaning and is
    // refused whole; eastings stays 0 instead of taking the valid 1.
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#20,IFCLENGTHMEASURE(1.),IFCPLANEANGLEMEASURE(2.),$);\n" + std::string(kProjected));
    EXPECT_EQ(d.operation, std::nullopt);
    EXPECT_EQ(d.georeference.source, std::nullopt);
    EXPECT_EQ(d.georeference.crs_name, "EPSG:25832");
    EXPECT_EQ(d.georeference.eastings, 0.0);
  }
  // A refused operation and a CRS without a name: the later stages decide.
  {
    // A name of blanks counts as no name. With neither numbers nor a CRS name left from the
    // operation, the search goes on and reaches the site.
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#20,IFCLENGTHMEASURE(1.),IFCPLANEANGLEMEASURE(2.),$);\n"
        "#20=IFCPROJECTEDCRS('  ',$,$,$,$,$,$);\n"
        "#50=IFCSITE('0G',$,'Site',$,$,$,$,$,.ELEMENT.,(47,30,0),(8,15,0),400.,$,$);\n");
    EXPECT_EQ(d.georeference.source, GeoRefSource::SiteLocation);
    EXPECT_EQ(d.georeference.crs_name, "EPSG:4326");
  }
  // A rigid operation that cannot be decoded is ignored.
  expect_nothing("#1=IFCRIGIDOPERATION($,#20,IFCLENGTHMEASURE(1.),IFCLENGTHMEASURE(;\n");
  // A map conversion wins over a rigid operation.
  {
    // The rigid operation comes first in the file, so the map conversion wins by its type and not
    // by its position.
    const GeoRefDetails d = details_of(
        "#1=IFCRIGIDOPERATION($,#20,IFCLENGTHMEASURE(500.),IFCLENGTHMEASURE(600.),7.);\n"
        "#2=IFCMAPCONVERSION($,#20,1.,2.,3.,$,$,$);\n" +
        std::string(kProjected));
    EXPECT_EQ(d.operation, GeoRefOperation::MapConversion);
    EXPECT_EQ(d.georeference.eastings, 1.0);
  }
}

// Builds a property set record whose GlobalId is made from the id. The props text is a ready list
// of references such as "#2,#3", and the name is not escaped, so it must hold no quote.
std::string pset(std::uint32_t id, std::string_view name, std::string_view props) {
  return "#" + std::to_string(id) + "=IFCPROPERTYSET('0S" + std::to_string(id) + "',$,'" + std::string(name) +
         "',$,(" + std::string(props) + "));\n";
}

// The value goes in as raw STEP text, so the caller writes the type wrapper or a plain $ for no
// value.
std::string prop(std::uint32_t id, std::string_view name, std::string_view value) {
  return "#" + std::to_string(id) + "=IFCPROPERTYSINGLEVALUE('" + std::string(name) + "',$," + std::string(value) +
         ",$);\n";
}

TEST(GeorefExtract, PropertySets) {
  // The full form, names matched ignoring case for the set and exactly for its properties.
  {
    // The set lists also hold entries to be passed over: a $ among the references, and #99, which
    // is not in the file, in the projected-CRS set. The property "eastings" carries 1, so a match
    // that ignored case would replace the 333000.
    const GeoRefDetails d = details_of(
        pset(1, "EPSET_MAPCONVERSION", "#2,#3,#4,#5,#6,#7,#8,#9,$") +
        prop(2, "Eastings", "IFCLENGTHMEASURE(333000.)") + prop(3, "Northings", "IFCLENGTHMEASURE(5800000.)") +
        prop(4, "OrthogonalHeight", "IFCLENGTHMEASURE(40.)") + prop(5, "XAxisAbscissa", "IFCREAL(0.)") +
        prop(6, "XAxisOrdinate", "IFCREAL(2.)") + prop(7, "TargetCRS", "IFCLABEL('EPSG:25833')") +
        prop(8, "eastings", "IFCLENGTHMEASURE(1.)") + prop(9, "Scale", "IFCREAL(0.)") +
        pset(10, "ePSet_ProjectedCRS", "#11,#12,#13,#99") + prop(11, "GeodeticDatum", "IFCLABEL('ETRS89')") +
        prop(12, "MapUnit", "IFCLABEL('Millimetres')") + prop(13, "MapZone", "IFCLABEL('33')"));
    const GeoReference& g = d.georeference;
    EXPECT_EQ(d.operation, std::nullopt);
    EXPECT_EQ(g.source, GeoRefSource::PropertySet);
    EXPECT_FALSE(g.has_map_conversion);
    EXPECT_EQ(g.eastings, 333000.0);
    EXPECT_EQ(g.northings, 5800000.0);
    EXPECT_EQ(g.orthogonal_height, 40.0);
    EXPECT_EQ(g.x_axis_abscissa, 0.0);
    // The axis (0,2) is scaled to length 1, as it is for a map conversion entity.
    EXPECT_EQ(g.x_axis_ordinate, 1.0);
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_EQ(g.crs_name, "EPSG:25833");  // from TargetCRS
    EXPECT_EQ(g.geodetic_datum, "ETRS89");
    EXPECT_EQ(g.map_zone, "33");
    // The label stays as written in the property, while the scale is worked out from it.
    EXPECT_EQ(g.map_unit, "Millimetres");
    EXPECT_EQ(g.map_unit_scale, 0.001);
  }
  // A projected-CRS set alone is ignored; the site decides.
  {
    const GeoRefDetails d =
        details_of(pset(10, "ePSet_ProjectedCRS", "#11") + prop(11, "Name", "IFCLABEL('EPSG:25832')") +
                   "#50=IFCSITE('0G',$,'Site',$,$,$,$,$,.ELEMENT.,(47,30,0),(8,15,0),$,$,$);\n");
    EXPECT_EQ(d.georeference.source, GeoRefSource::SiteLocation);
  }
  // An overflowing number discards the set's numbers but keeps the CRS name.
  {
    // Northings is a valid 5 but is dropped together with the overflowing Eastings, so half a
    // coordinate pair never gets out. Source stays empty because no numbers were accepted.
    const GeoRefDetails d = details_of(pset(1, "ePSet_MapConversion", "#2,#3,#4") +
                                       prop(2, "Eastings", "IFCLENGTHMEASURE(1.0E400)") +
                                       prop(3, "Northings", "IFCLENGTHMEASURE(5.)") +
                                       prop(4, "TargetCRS", "IFCLABEL('EPSG:31467')"));
    EXPECT_EQ(d.georeference.crs_name, "EPSG:31467");
    EXPECT_EQ(d.georeference.eastings, 0.0);
    EXPECT_EQ(d.georeference.northings, 0.0);
    EXPECT_EQ(d.georeference.source, std::nullopt);
  }
  // All zero and no CRS name: empty, so the site decides.
  {
    const GeoRefDetails d = details_of(pset(1, "ePSet_MapConversion", "#2") +
                                       prop(2, "Eastings", "IFCLENGTHMEASURE(0.)") +
                                       "#50=IFCSITE('0G',$,'Site',$,$,$,$,$,.ELEMENT.,(1,0,0),(2,0,0),$,$,$);\n");
    EXPECT_EQ(d.georeference.source, GeoRefSource::SiteLocation);
  }
  // With no site to fall back on, the same set must give an empty result and not a georeference
  // full of zeros.
  expect_nothing(pset(1, "ePSet_MapConversion", "#2") + prop(2, "Eastings", "IFCLENGTHMEASURE(0.)"));
  // A blank Name of the projected-CRS set gives way to TargetCRS; a later property of a name wins.
  {
    // Eastings appears twice, as 1 and then 2, and the second is kept. The same rule lets the
    // later MapUnit without a value clear "US survey foot" instead of leaving it in place.
    const GeoRefDetails d = details_of(
        pset(1, "ePSet_MapConversion", "#2,#3,#4") + prop(2, "Eastings", "IFCLENGTHMEASURE(1.)") +
        prop(3, "TargetCRS", "IFCLABEL('EPSG:3857')") + prop(4, "Eastings", "IFCLENGTHMEASURE(2.)") +
        pset(10, "ePSet_ProjectedCRS", "#11,#12,#13") + prop(11, "Name", "IFCLABEL('   ')") +
        prop(12, "MapUnit", "IFCLABEL('US survey foot')") + prop(13, "MapUnit", "$"));
    EXPECT_EQ(d.georeference.crs_name, "EPSG:3857");
    EXPECT_EQ(d.georeference.eastings, 2.0);
    EXPECT_EQ(d.georeference.map_unit, std::nullopt);  // the last MapUnit has no value
    EXPECT_EQ(d.georeference.map_unit_scale, std::nullopt);
  }
  // Only the first set of each name is used.
  {
    // The rule between sets is the reverse of the one inside a set: the first set is kept, so 1 is
    // expected and the 9 is not read over it.
    const GeoRefDetails d = details_of(pset(1, "ePSet_MapConversion", "#2") +
                                       prop(2, "Eastings", "IFCLENGTHMEASURE(1.)") +
                                       pset(3, "ePSet_MapConversion", "#4") +
                                       prop(4, "Eastings", "IFCLENGTHMEASURE(9.)"));
    EXPECT_EQ(d.georeference.eastings, 1.0);
  }
}

TEST(GeorefExtract, SiteStage) {
  // The first site has no coordinates and is passed over. In the second, 47 degrees 30 minutes is
  // 47 + 30/60 = 47.5, and (-8,-15,0) is -8 - 15/60 = -8.25, with the sign carried by each part.
  const GeoRefDetails d = details_of(
      "#50=IFCSITE('0G',$,'A',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n"
      "#51=IFCSITE('0H',$,'B',$,$,$,$,$,.ELEMENT.,(47,30,0),(-8,-15,0),$,$,$);\n");
  const GeoReference& g = d.georeference;
  EXPECT_EQ(d.operation, std::nullopt);
  EXPECT_EQ(g.source, GeoRefSource::SiteLocation);
  EXPECT_EQ(g.northings, 47.5);
  EXPECT_EQ(g.eastings, -8.25);
  // The site's elevation is $, which becomes a height of 0.
  EXPECT_EQ(g.orthogonal_height, 0.0);
  EXPECT_EQ(g.crs_name, "EPSG:4326");
  EXPECT_EQ(g.crs_description, "Legacy IfcSite geolocation");
  EXPECT_EQ(g.geodetic_datum, "WGS84");
  EXPECT_EQ(g.map_projection, "Geographic");
  EXPECT_EQ(g.map_unit, "DEGREE");
  EXPECT_EQ(g.map_unit_scale, std::nullopt);
  EXPECT_EQ(g.vertical_datum, std::nullopt);
  EXPECT_FALSE(g.has_map_conversion);
}

TEST(GeorefExtract, Errors) {
  // The properties #4 and #7 are left out on purpose, so #3 and #6 are sets with a dangling
  // reference. #9 is a complete set, with Eastings in #8.
  const std::string content = step_file(
      "#1=IFCMAPCONVERSION($,$,1.,2.,3.,$,$,$);\n"
      "#3=IFCPROPERTYSET('0S',$,'ePSet_MapConversion',$,(#4));\n"
      "#5=IFCSITE('0G',$,'Site',$,$,$,$,$,.ELEMENT.,(47,30,0),(8,15,0),$,$,$);\n"
      "#6=IFCPROPERTYSET('0T',$,'ePSet_ProjectedCRS',$,(#7));\n"
      "#8=IFCPROPERTYSINGLEVALUE('Eastings',$,IFCLENGTHMEASURE(5.),$);\n"
      "#9=IFCPROPERTYSET('0U',$,'ePSet_MapConversion',$,(#8));\n"
      "#10=IFCPROJECTEDCRS('EPSG:1',$,$,$,$,$,$);\n");
  struct Case {
    const char* name;
    std::vector<GeoRefCandidate> candidates;
    bool fails;
  };
  const IfcType mc = IfcType::IfcMapConversion;
  const IfcType crs = IfcType::IfcProjectedCRS;
  const IfcType ps = IfcType::IfcPropertySet;
  const IfcType site = IfcType::IfcSite;
  // A missing record fails the extraction where it is needed for a stage, but not for a rigid
  // operation, a projected-CRS property or a CRS without an accepted map conversion. The missing
  // site fails even though the usable #5 follows it. Types outside the known stages are ignored
  // without reading their record, so id 99 does no harm there.
  const Case cases[] = {
      {"map conversion missing", {{99, mc}}, true},
      {"CRS missing after an accepted map conversion", {{1, mc}, {99, crs}}, true},
      {"CRS missing, no map conversion", {{99, crs}, {5, site}}, false},
      {"property set missing", {{99, ps}}, true},
      {"map-conversion property missing", {{3, ps}}, true},
      {"projected-CRS property missing is skipped", {{6, ps}, {9, ps}}, false},
      {"site missing", {{99, site}, {5, site}}, true},
      {"rigid operation missing", {{99, IfcType::IfcRigidOperation}, {10, crs}}, false},
      {"other types ignored", {{99, IfcType::IfcWall}, {99, IfcType::IfcWellKnownText}}, false},
  };
  for (const auto& c : cases) {
    // A new decoder for each case keeps records cached by one case from changing the next.
    EntityDecoder decoder(content);
    const auto result = GeoRefExtractor::extract_with_details(decoder, c.candidates);
    // Only success or failure is compared, so a case that must not fail passes with an empty
    // result as well as with a value.
    EXPECT_EQ(!result, c.fails) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::ParseError) << c.name;
      // The kind alone would also fit a malformed record; the text shows that the failure is about
      // an absent one.
      EXPECT_NE(result.error().message().find(" not found"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvo::core

namespace korvo::core {
namespace {

TEST(GeorefExtract, PropertySetNamesAreReadWithoutCaching) {
  // None of the three sets has a name the extractor looks for: one is unrelated, one is wrapped in
  // IFCLABEL, one is $. Record #3 also carries an overflowing REAL in its description.
  const std::string content = step_file(
      "#1=IFCPROPERTYSET('0S',$,'Pset_WallCommon',$,(#2));\n"
      "#2=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);\n"
      "#3=IFCPROPERTYSET('0T',$,IFCLABEL('North'),1.0E400,(#2));\n"
      "#4=IFCPROPERTYSET('0U',$,$,$,(#2));\n");
  EntityDecoder decoder(content);
  decoder.enable_strict_reals();
  const auto result = GeoRefExtractor::extract_with_details(decoder, candidates_of(content));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(*result);
  // Rejecting a set by its name must leave nothing behind in the cache, so a file with many
  // unrelated sets does not fill it.
  EXPECT_EQ(decoder.cached_entity_count(), 0u);

  // The transient read answers also for a record that strict admission would refuse.
  const auto text = [&decoder](std::uint32_t id, std::size_t index) {
    // A failed read turns into the text "<error>", so the comparisons below can tell it from a
    // successful read that found no string.
    auto got = decoder.decode_string_by_id_transient(id, index);
    EXPECT_TRUE(got) << "#" << id;
    return got ? *got : std::optional<std::string>("<error>");
  };
  // Indices count from 0, so 2 is the set's name, read here through its IFCLABEL wrapper. A REAL,
  // a $ and an index past the last attribute each give a success without a value; only the absent
  // record 99 is an error.
  EXPECT_EQ(text(3, 2), "North");
  EXPECT_EQ(text(3, 3), std::nullopt);
  EXPECT_EQ(text(4, 2), std::nullopt);
  EXPECT_EQ(text(4, 9), std::nullopt);
  EXPECT_FALSE(decoder.decode_string_by_id_transient(99, 2));
  // Reading attributes of #3 by the transient path must not have put the record in the cache.
  EXPECT_FALSE(decoder.is_cached(3));
  // From the cache when the record is there.
  ASSERT_TRUE(decoder.decode_by_id(1));
  EXPECT_EQ(text(1, 2), "Pset_WallCommon");
}

}  // namespace
}  // namespace korvo::core
