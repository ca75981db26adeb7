// Length unit names and the export ledger.
#include <gtest/gtest.h>

#include <string>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// A known spelling comes back as its singular British form and an unknown one as its own words,
// upper-cased with single spaces, so "inches" stays "INCHES". "ft" alone is left as "FT", but next
// to US it counts as the survey foot, in either word order.
TEST(LengthUnits, Normalise) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"metre", "METRE"},
      {" Metres ", "METRE"},
      {"meter", "METRE"},
      {"METERS", "METRE"},
      {"millimeter", "MILLIMETRE"},
      {"Millimetres", "MILLIMETRE"},
      {"kilo metre", "KILOMETRE"},
      {"feet", "FOOT"},
      {"Foot", "FOOT"},
      {"ft", "FT"},
      {"ft.", "FT."},
      {"US survey foot", "US SURVEY FOOT"},
      {"US Survey Feet", "US SURVEY FOOT"},
      {"survey US ft", "US SURVEY FOOT"},
      {"usft", "US SURVEY FOOT"},
      {"US-ft", "US SURVEY FOOT"},
      {"USSurvey foot", "US SURVEY FOOT"},
      {"inches", "INCHES"},
      {"  degree   of arc ", "DEGREE OF ARC"},
      {"", ""},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(units::normalize_map_unit_name(c.in), c.out) << c.in;
  EXPECT_EQ(units::tokens("US-FT 2"), (std::vector<std::string>{"US", "FT", "2"}));
  EXPECT_EQ(units::canonical("CENTIMETER"), "CENTIMETRE");
  // An unknown word gives no value here, whereas normalize_map_unit_name falls back to the
  // cleaned-up input.
  EXPECT_FALSE(units::canonical("METREE").has_value());
}

// The closing ENDSEC is appended directly, so the data passed in must end with its own newline.
std::string file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + std::string(data) + "ENDSEC;\n";
}

TEST(LengthUnits, ProjectUnitReference) {
  // The lookup has a chain to follow: the last argument of project #1 names assignment #2, whose
  // list offers an area unit and three length units.
  const std::string text = file(
      "#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'P',$,$,$,$,(#20),#2);\n"
      "#2=IFCUNITASSIGNMENT((#3,#4,#5,#6));\n"
      "#3=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n"
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#5=IFCCONVERSIONBASEDUNIT(#7,.LENGTHUNIT.,'US survey foot',#8);\n"
      "#6=IfcSIUnit(*,.LENGTHUNIT.,$,.METRE.);\n");
  const Source s = Source::index(text);
  const auto none = [](std::uint32_t) { return false; };
  EXPECT_EQ(units::find_length_unit_reference("MILLIMETRE", s, none), 4u);
  EXPECT_FALSE(units::find_length_unit_reference("METRE", s, none).has_value());  // lower-case keyword
  EXPECT_EQ(units::find_length_unit_reference("US SURVEY FOOT", s, none), 5u);
  EXPECT_FALSE(units::find_length_unit_reference("US SURVEY FOOT", s, [](std::uint32_t id) { return id == 5; }));
  // Excluding the assignment #2 hides its units too, although #4 itself is not excluded.
  EXPECT_FALSE(units::find_length_unit_reference("MILLIMETRE", s, [](std::uint32_t id) { return id == 2; }));
  EXPECT_FALSE(units::find_length_unit_reference("", s, none).has_value());
  EXPECT_FALSE(units::find_length_unit_reference("METRE", Source::index(file("")), none).has_value());
}

TEST(ExportLedger, CountsEditsThatWereDueAndCarriedOut) {
  Ledger ledger;
  EXPECT_EQ(ledger.modified_count(), 0u);
  ledger.nominate(1, Kind::PropertySets);  // due, never carried out
  EXPECT_EQ(ledger.modified_count(), 0u);
  ledger.record_emitted(2, Kind::PropertySets);  // carried out, never due
  EXPECT_EQ(ledger.modified_count(), 0u);
  // Entity 3 counts without a record call, unlike the property set nomination of entity 1.
  ledger.nominate(3, Kind::Retype);
  ledger.nominate(3, Kind::PositionalAttributes);  // the same entity counts once
  EXPECT_EQ(ledger.modified_count(), 1u);
  // Withholding settles a nomination just as emitting would: entity 1 was due from the start, so
  // the count goes from 1 to 2.
  ledger.record_withheld(1, Kind::PropertySets);
  EXPECT_EQ(ledger.modified_count(), 2u);

  // A delivery adds to the count here only when the id is among the first nominees and the first
  // Delivery flag is set. Entity 8 fails the first condition, and the first try for entity 7 fails
  // the second.
  Nominees nominees;
  nominees.first_nominees.insert(7);
  nominees.nominate_delivered(ledger, 8, Delivery{true, false, false});  // not a first nominee
  nominees.nominate_delivered(ledger, 7, Delivery{false, true, false});  // attributes unchanged
  EXPECT_EQ(ledger.modified_count(), 2u);
  nominees.nominate_delivered(ledger, 7, Delivery{true, false, false});
  EXPECT_EQ(ledger.modified_count(), 3u);
}

}  // namespace
}  // namespace korvo::exports::step_log
