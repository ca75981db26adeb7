/*
 * Checks how a model's length and plane angle units become scale factors, and how unit names
 * become factors and symbols. Small STEP models are put together from text pieces and read twice:
 * by full readers, which follow conversion factors, and by quick readers, which may give no
 * answer. UnitScales::resolve is tested on top of both, including how it reports a length factor
 * that cannot be used. The label tests need no model and call the name lookups directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/project_units.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/core/unit_labels.hpp"
#include "korvo/core/units.hpp"

namespace units = korvo::core::units;
namespace labels = korvo::core::unit_labels;
using korvo::core::EntityDecoder;
using korvo::core::Error;
using korvo::core::UnitScales;

namespace {

// A model whose project (#1) assigns the units listed in `units` (the Units attribute text) and
// holds the extra records given.
std::string model(const std::string& units_list, const std::string& records) {
  // The units text goes in as it stands, so "(#10,#12)" makes a list and "#10" a bare reference.
  // Ids 1, 2 and 20 are taken, and each extra record must bring its own semicolon.
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
         "#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'P',$,$,$,$,(#20),#2);\n"
         "#2=IFCUNITASSIGNMENT(" +
         units_list + ");\n#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,$,$);\n" + records +
         "ENDSEC;\nEND-ISO-10303-21;\n";
}

// These pieces use separate ids, 10 to 16, so they can be joined in one model. The order of the
// references in the units list, not of the records, decides which unit is looked at first.
const std::string kMilli = "#10=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n";
const std::string kCenti = "#11=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n";
const std::string kRadian = "#12=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n";
// The factor record says 0.3 while the tests expect 0.3048: the known name FOOT decides and the
// record's number is not used.
const std::string kFoot =
    "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'FOOT',#15);\n#14=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
    "#15=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3),#16);\n#16=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n";

struct Scales {
  std::optional<double> length;  // none: the full reader failed
  std::optional<double> quick_length;
  double angle;
  std::optional<double> quick_angle;
};

// All readers share one decoder and start from project #1, the id that model() gives it.
Scales read(const std::string& text) {
  EntityDecoder decoder(text);
  Scales s{};
  const auto length = units::extract_length_unit_scale(decoder, 1);
  if (length) s.length = *length;
  s.quick_length = units::try_extract_length_unit_scale(decoder, 1);
  const auto angle = units::extract_plane_angle_to_radians(decoder, 1);
  // A failed angle read becomes -1.0, which no test expects, so it cannot pass for a scale.
  s.angle = angle ? *angle : -1.0;
  s.quick_angle = units::try_extract_plane_angle_to_radians(decoder, 1);
  return s;
}

}  // namespace

TEST(ProjectUnits, LengthScales) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> full;
    // None when the quick reader cannot settle the unit, for example when a conversion-based unit
    // comes first; 1.0 is a real answer, the default.
    std::optional<double> quick;
  };
  // The first length unit that can be settled wins: foot before centi gives 0.3048, centi before
  // foot 0.01. Prefix and kind are matched in exact case, so .milli. counts as no prefix, whereas
  // the name 'foot' is found in any case. An unknown name falls back to its factor times the scale
  // of the factor's own unit: 304.8 in millimetres is 304.8 * 0.001. Without a usable unit the
  // full reader returns 1.0. The "UnitsInContext $" row replaces the ten characters that end the
  // project record.
  const std::vector<Case> cases = {
      {"millimetre", model("(#10,#12)", kMilli + kRadian), 0.001, 0.001},
      {"no prefix", model("(#10)", "#10=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"), 1.0, 1.0},
      {"lower-case prefix", model("(#10)", "#10=IFCSIUNIT(*,.LENGTHUNIT.,.milli.,.METRE.);\n"), 1.0, 1.0},
      {"name not read", model("(#10)", "#10=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.SQUARE_METRE.);\n"), 0.001, 0.001},
      {"kind in lower case", model("(#10)", "#10=IFCSIUNIT(*,.lengthunit.,.MILLI.,.METRE.);\n"), 1.0, 1.0},
      {"foot before centi", model("(#13,#11)", kFoot + kCenti), 0.3048, std::nullopt},
      {"centi before foot", model("(#11,#13)", kFoot + kCenti), 0.01, 0.01},
      {"foot in lower case",
       model("(#13)", "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'foot',#15);\n#15=IFCMEASUREWITHUNIT(0.3,$);\n"),
       0.3048, std::nullopt},
      {"survey foot by factor",
       model("(#13)", "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'SURVEY FOOT',#15);\n"
                      "#15=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048006),#16);\n"
                      "#16=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"),
       0.3048006, std::nullopt},
      {"factor in millimetres",
       model("(#13)", "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'SURVEY FOOT',#15);\n"
                      "#15=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(304.8),#16);\n"
                      "#16=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"),
       304.8 * 0.001, std::nullopt},
      {"unknown name, factor $ skipped",
       model("(#13,#10)", "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'CUBIT',$);\n" + kMilli), 0.001,
       std::nullopt},
      {"UnitsInContext $", model("(#10)", kMilli).replace(model("(#10)", kMilli).find("(#20),#2);"), 10,
                                                          "(#20),$);"),
       1.0, 1.0},
      {"Units not a list", model("#10", kMilli), 1.0, 1.0},
      {"missing unit skipped", model("(#99,#10)", kMilli), 0.001, 0.001},
      {"missing unit, none settles", model("(#99,#12)", kRadian), 1.0, std::nullopt},
      {"no length unit", model("(#12)", kRadian), 1.0, 1.0},
  };
  for (const auto& c : cases) {
    const auto s = read(c.text);
    // The doubles are compared exactly, which is why the millimetre row expects the product and
    // not a rounded 0.3048.
    EXPECT_EQ(s.length, c.full) << c.name;
    EXPECT_EQ(s.quick_length, c.quick) << c.name;
  }
}

TEST(ProjectUnits, UnusableLengthFactors) {
  struct Case {
    const char* value;
    // True when the number is too large for a double as written, like 1.0E400; 1.0E308 still fits
    // and is refused for another reason.
    bool overflowed;
  };
  // 1e308 and 1e-320 are finite and positive, but as metres per unit they overflow or vanish in
  // single-precision meshes.
  const Case cases[] = {{"0.", false},     {"-0.3", false},    {"$", false},
                        {"'x'", false},    {"1.0E400", true},  {"1.0E308", false},
                        {"1.0E-320", false}, {"1.0E39", false}, {"1.0E-39", false}};
  // The usable millimetre unit #10 comes second, yet the read must fail: a bad factor record ends
  // the search, unlike a factor of $, which is skipped.
  for (const auto& c : cases) {
    const std::string text = model("(#13,#10)", "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'CUBIT',#15);\n"
                                                "#15=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(" +
                                                    std::string(c.value) + "),$);\n" + kMilli);
    EntityDecoder decoder(text);
    const auto full = units::extract_length_unit_scale(decoder, 1);
    ASSERT_FALSE(full) << c.value;
    // The error carries the id of the factor record, 15, not that of the unit, 13.
    EXPECT_EQ(full.error(), (Error::UnusableUnitFactor{15, c.overflowed})) << c.value;
    EXPECT_EQ(full.error().message(), "Length unit factor #15 is not a positive finite number; geometry refused");

    EntityDecoder caller(text);
    // No project id is passed in, so resolve has to find #1 by itself.
    const UnitScales scales = UnitScales::resolve(text, std::nullopt, caller);
    EXPECT_EQ(scales.project_id, 1U);
    EXPECT_EQ(scales.unusable_length_factor, 15U) << c.value;
    // Unless the literal overflowed, the scale stays at 1.0 and looks like metres;
    // unusable_length_factor is what tells the two apart.
    EXPECT_EQ(scales.length_unit_scale, c.overflowed ? std::numeric_limits<double>::infinity() : 1.0) << c.value;
    EXPECT_EQ(scales.plane_angle_to_radians, 1.0);
  }
  // A factor record that is missing altogether is unusable too.
  const std::string decoder_text = model("(#13)", "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'CUBIT',#77);\n");
  EntityDecoder decoder(decoder_text);
  EXPECT_EQ(units::extract_length_unit_scale(decoder, 1).error(), (Error::UnusableUnitFactor{77, false}));
  // This general test accepts the smallest positive double, although the length reader refuses
  // 1.0E-320: the single-precision range is a further condition on lengths.
  EXPECT_TRUE(units::is_usable_factor(std::numeric_limits<double>::denorm_min()));
  EXPECT_FALSE(units::is_usable_factor(std::nan("")));
}

TEST(ProjectUnits, PlaneAngleScales) {
  const std::string degree_factor = "0.0174532925199433";
  // The factor is given in unit #12, so kRadian has to be among the records as well. #14 is left
  // undefined, and the readers manage without it.
  const auto degree = [](const std::string& value) {
    return "#30=IFCCONVERSIONBASEDUNIT(#14,.PLANEANGLEUNIT.,'DEGREE',#31);\n"
           "#31=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(" +
           value + "),#12);\n";
  };
  auto s = read(model("(#10,#30)", kMilli + kRadian + degree(degree_factor)));
  EXPECT_EQ(s.angle, 0.0174532925199433);
  EXPECT_EQ(s.quick_angle, 0.0174532925199433);

  // Unlike a length, an angle with an unusable factor is no error: the full reader moves on and
  // ends at the default 1.0, while the quick reader gives no answer.
  s = read(model("(#10,#30)", kMilli + kRadian + degree("0.")));
  EXPECT_EQ(s.angle, 1.0);
  EXPECT_FALSE(s.quick_angle);

  s = read(model("(#30,#40)", kRadian + degree("0.") + "#40=IFCSIUNIT(*,.PLANEANGLEUNIT.,.MILLI.,.RADIAN.);\n"));
  EXPECT_EQ(s.angle, 0.001);  // the unusable degree is skipped, the later unit decides

  s = read(model("(#30)", "#30=IFCCONVERSIONBASEDUNIT(#14,.PLANEANGLEUNIT.,'DEGREE',$);\n"));
  EXPECT_EQ(s.angle, 1.0);
  EXPECT_FALSE(s.quick_angle);
}

TEST(ProjectUnits, ResolveUsesQuickAnswersAndFallsBack) {
  const std::string no_project = "DATA;\n#1=IFCWALL('x',$,$,$,$,$,$,$);\nENDSEC;\n";
  EntityDecoder empty(no_project);
  // With no project in the text the result equals a default-constructed UnitScales.
  EXPECT_EQ(UnitScales::resolve(no_project, std::nullopt, empty), UnitScales{});

  const std::string milli = model("(#10,#12)", kMilli + kRadian);
  EntityDecoder decoder(milli);
  const auto scales = UnitScales::resolve(milli, std::nullopt, decoder);
  // The members are the project id, the unusable length factor, the length scale and the angle
  // scale.
  EXPECT_EQ(scales, (UnitScales{1U, std::nullopt, 0.001, 1.0}));

  // A conversion-based length unit sends the length to the full reader on a decoder of its own.
  const std::string foot = model("(#13,#12)", kFoot + kRadian);
  EntityDecoder caller(foot);
  EXPECT_EQ(UnitScales::resolve(foot, 1U, caller), (UnitScales{1U, std::nullopt, 0.3048, 1.0}));
}

TEST(UnitLabels, SiPrefixes) {
  ASSERT_NE(labels::si_prefix("MILLI"), nullptr);
  EXPECT_EQ(labels::si_prefix("MILLI")->factor, 0.001);
  EXPECT_EQ(labels::si_prefix("MICRO")->symbol, "\xC2\xB5");
  // The lookup returns a null pointer unless the text matches exactly; it neither changes case nor
  // trims.
  EXPECT_EQ(labels::si_prefix("milli"), nullptr);
  EXPECT_EQ(labels::si_prefix(" MILLI"), nullptr);
  EXPECT_EQ(labels::si_prefixes().size(), 16U);
}

TEST(UnitLabels, ConversionNamesAndMapUnits) {
  EXPECT_EQ(labels::get_conversion_based_unit_factor("Feet"), 0.3048);
  // Quotes around the name are dropped but spaces are not, so " FOOT" below finds nothing.
  EXPECT_EQ(labels::get_conversion_based_unit_factor("'inch'"), 0.0254);
  EXPECT_EQ(labels::get_conversion_based_unit_factor("m\xC4\xB1le"), 1609.344);  // dotless i upper-cases to I
  EXPECT_FALSE(labels::get_conversion_based_unit_factor(" FOOT"));

  struct Case {
    const char* label;
    // None when the label is not recognised, which differs from a scale of 1.0.
    std::optional<double> scale;
  };
  const double survey = labels::kUsSurveyFoot;
  // Case, plurals, quotes and separators do not matter, nor does the place of US. The bare short
  // forms m, mm and ft give nothing, while USFT is accepted. A plain foot is 0.3048, and a
  // repeated unit word as in "US FT FT" is refused.
  const Case cases[] = {
      {"metre", 1.0},           {"Meters", 1.0},         {"METRES", 1.0},      {"Millimetres", 0.001},
      {"kilometre", 1000.0},    {"DECAMETRE", 10.0},     {"US survey foot", survey},
      {"us_survey_ft", survey}, {"FOOT (US)", survey},   {"USFT", survey},     {"feet", 0.3048},
      {"Foot", 0.3048},         {"'FOOT'", 0.3048},      {"inches", 0.0254},   {"INCHES", 0.0254},
      {"Miles", 1609.344},      {"m", std::nullopt},     {"mm", std::nullopt}, {"ft", std::nullopt},
      {"International foot", std::nullopt},              {"degree", std::nullopt},
      {"", std::nullopt},       {"--", std::nullopt},    {"US FT FT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(labels::infer_map_unit_scale(c.label), c.scale) << c.label;
  // The US survey foot is 1200/3937 metre, about 0.6 micrometres longer than the 0.3048 foot.
  EXPECT_EQ(survey, 0.3048006096012192);
  const std::vector<std::string> ft{"FT"};
  EXPECT_FALSE(labels::is_us_survey_foot_tokens(ft));
  const std::vector<std::string> survey_us_ft{"SURVEY", "US", "FEET"};
  EXPECT_TRUE(labels::is_us_survey_foot_tokens(survey_us_ft));
}

TEST(UnitLabels, ConversionUnitSymbol) {
  using korvo::core::conversion_unit_symbol;
  EXPECT_EQ(conversion_unit_symbol(" 'foot' "), "ft");
  EXPECT_EQ(conversion_unit_symbol("Degree"), "\xC2\xB0");
  EXPECT_EQ(conversion_unit_symbol("minute"), "\xE2\x80\xB2");
  EXPECT_EQ(conversion_unit_symbol("Cubit"), "Cubit");
  // Outer white space goes, the no-break space included, and so do quotes, even one inside the
  // name. An unknown name is otherwise returned in its own case.
  EXPECT_EQ(conversion_unit_symbol("\xC2\xA0'Cu'bit "), "Cubit");
  EXPECT_EQ(conversion_unit_symbol(""), "");
}
