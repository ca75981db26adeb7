// JSON values of the edit log as STEP attribute tokens: "$", "*", references, enumerations,
// booleans, strings, INTEGER and REAL numbers, lists and typed values.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"
#include "step_log/names.hpp"

namespace korvo::exports::step_log::values {
namespace {

// Real and Number are written alike by typed_marker, but qualified_select counts them as separate
// groups, so merging them would change which members it finds unambiguous.
enum class Base : std::uint8_t { Real, Number, Integer, String, Binary, Boolean, Logical };

// One row of the table typed_marker consults to choose how a value is written. The base decides
// the token's form, whatever kind of JSON value comes in.
struct DefinedType {
  std::string_view name;
  Base base;
};

// The IFC defined types a typed value may name, with the EXPRESS base they are written as.
constexpr DefinedType kDefinedTypes[] = {
    {"IfcAbsorbedDoseMeasure", Base::Real}, {"IfcAccelerationMeasure", Base::Real},
    {"IfcAmountOfSubstanceMeasure", Base::Real}, {"IfcAngularVelocityMeasure", Base::Real},
    {"IfcAreaDensityMeasure", Base::Real}, {"IfcAreaMeasure", Base::Real}, {"IfcBinary", Base::Binary},
    {"IfcBoolean", Base::Boolean}, {"IfcBoxAlignment", Base::String}, {"IfcCardinalPointReference", Base::Integer},
    {"IfcContextDependentMeasure", Base::Real}, {"IfcCountMeasure", Base::Number},
    {"IfcCurvatureMeasure", Base::Real}, {"IfcDate", Base::String}, {"IfcDateTime", Base::String},
    {"IfcDayInMonthNumber", Base::Integer}, {"IfcDayInWeekNumber", Base::Integer},
    {"IfcDescriptiveMeasure", Base::String}, {"IfcDimensionCount", Base::Integer},
    {"IfcDoseEquivalentMeasure", Base::Real}, {"IfcDuration", Base::String},
    {"IfcDynamicViscosityMeasure", Base::Real}, {"IfcElectricCapacitanceMeasure", Base::Real},
    {"IfcElectricChargeMeasure", Base::Real}, {"IfcElectricConductanceMeasure", Base::Real},
    {"IfcElectricCurrentMeasure", Base::Real}, {"IfcElectricResistanceMeasure", Base::Real},
    {"IfcElectricVoltageMeasure", Base::Real}, {"IfcEnergyMeasure", Base::Real}, {"IfcFontStyle", Base::String},
    {"IfcFontVariant", Base::String}, {"IfcFontWeight", Base::String}, {"IfcForceMeasure", Base::Real},
    {"IfcFrequencyMeasure", Base::Real}, {"IfcGloballyUniqueId", Base::String},
    {"IfcHeatFluxDensityMeasure", Base::Real}, {"IfcHeatingValueMeasure", Base::Real},
    {"IfcIdentifier", Base::String}, {"IfcIlluminanceMeasure", Base::Real}, {"IfcInductanceMeasure", Base::Real},
    {"IfcInteger", Base::Integer}, {"IfcIntegerCountRateMeasure", Base::Integer},
    {"IfcIonConcentrationMeasure", Base::Real}, {"IfcIsothermalMoistureCapacityMeasure", Base::Real},
    {"IfcKinematicViscosityMeasure", Base::Real}, {"IfcLabel", Base::String}, {"IfcLanguageId", Base::String},
    {"IfcLengthMeasure", Base::Real}, {"IfcLinearForceMeasure", Base::Real},
    {"IfcLinearMomentMeasure", Base::Real}, {"IfcLinearStiffnessMeasure", Base::Real},
    {"IfcLinearVelocityMeasure", Base::Real}, {"IfcLogical", Base::Logical}, {"IfcLuminousFluxMeasure", Base::Real},
    {"IfcLuminousIntensityDistributionMeasure", Base::Real}, {"IfcLuminousIntensityMeasure", Base::Real},
    {"IfcMagneticFluxDensityMeasure", Base::Real}, {"IfcMagneticFluxMeasure", Base::Real},
    {"IfcMassDensityMeasure", Base::Real}, {"IfcMassFlowRateMeasure", Base::Real}, {"IfcMassMeasure", Base::Real},
    {"IfcMassPerLengthMeasure", Base::Real}, {"IfcModulusOfElasticityMeasure", Base::Real},
    {"IfcModulusOfLinearSubgradeReactionMeasure", Base::Real},
    {"IfcModulusOfRotationalSubgradeReactionMeasure", Base::Real},
    {"IfcModulusOfSubgradeReactionMeasure", Base::Real}, {"IfcMoistureDiffusivityMeasure", Base::Real},
    {"IfcMolecularWeightMeasure", Base::Real}, {"IfcMomentOfInertiaMeasure", Base::Real},
    {"IfcMonetaryMeasure", Base::Real}, {"IfcMonthInYearNumber", Base::Integer},
    {"IfcNonNegativeLengthMeasure", Base::Real}, {"IfcNormalisedRatioMeasure", Base::Real},
    {"IfcNumericMeasure", Base::Number}, {"IfcParameterValue", Base::Real}, {"IfcPHMeasure", Base::Real},
    {"IfcPlanarForceMeasure", Base::Real}, {"IfcPlaneAngleMeasure", Base::Real},
    {"IfcPositiveInteger", Base::Integer}, {"IfcPositiveLengthMeasure", Base::Real},
    {"IfcPositivePlaneAngleMeasure", Base::Real}, {"IfcPositiveRatioMeasure", Base::Real},
    {"IfcPowerMeasure", Base::Real}, {"IfcPresentableText", Base::String}, {"IfcPressureMeasure", Base::Real},
    {"IfcRadioActivityMeasure", Base::Real}, {"IfcRatioMeasure", Base::Real}, {"IfcReal", Base::Real},
    {"IfcRotationalFrequencyMeasure", Base::Real}, {"IfcRotationalMassMeasure", Base::Real},
    {"IfcRotationalStiffnessMeasure", Base::Real}, {"IfcSectionalAreaIntegralMeasure", Base::Real},
    {"IfcSectionModulusMeasure", Base::Real}, {"IfcShearModulusMeasure", Base::Real},
    {"IfcSolidAngleMeasure", Base::Real}, {"IfcSoundPowerLevelMeasure", Base::Real},
    {"IfcSoundPowerMeasure", Base::Real}, {"IfcSoundPressureLevelMeasure", Base::Real},
    {"IfcSoundPressureMeasure", Base::Real}, {"IfcSpecificHeatCapacityMeasure", Base::Real},
    {"IfcSpecularExponent", Base::Real}, {"IfcSpecularRoughness", Base::Real},
    {"IfcTemperatureGradientMeasure", Base::Real}, {"IfcTemperatureRateOfChangeMeasure", Base::Real},
    {"IfcText", Base::String}, {"IfcTextAlignment", Base::String}, {"IfcTextDecoration", Base::String},
    {"IfcTextFontName", Base::String}, {"IfcTextTransformation", Base::String},
    {"IfcThermalAdmittanceMeasure", Base::Real}, {"IfcThermalConductivityMeasure", Base::Real},
    {"IfcThermalExpansionCoefficientMeasure", Base::Real}, {"IfcThermalResistanceMeasure", Base::Real},
    {"IfcThermalTransmittanceMeasure", Base::Real}, {"IfcThermodynamicTemperatureMeasure", Base::Real},
    {"IfcTime", Base::String}, {"IfcTimeMeasure", Base::Real}, {"IfcTimeStamp", Base::Integer},
    {"IfcTorqueMeasure", Base::Real}, {"IfcURIReference", Base::String}, {"IfcVaporPermeabilityMeasure", Base::Real},
    {"IfcVolumeMeasure", Base::Real}, {"IfcVolumetricFlowRateMeasure", Base::Real},
    {"IfcWarpingConstantMeasure", Base::Real}, {"IfcWarpingMomentMeasure", Base::Real},
};
// Catches a row lost or added by accident; a deliberate change to the table must change this
// number too.
static_assert(std::size(kDefinedTypes) == 125);

// Case is ignored because typed_marker asks with an upper-cased name while the table has mixed
// case. Null means the type isn't listed, and the JSON kind then decides the token.
const DefinedType* defined_type(std::string_view name) {
  for (const DefinedType& t : kDefinedTypes) {
    if (core::unicode::equals_ascii_ignore_case(t.name, name)) return &t;
  }
  return nullptr;
}

// Defined types that are no member of the general value selects.
constexpr std::string_view kNotValues[] = {
    "IfcBoxAlignment", "IfcCardinalPointReference", "IfcDayInMonthNumber", "IfcDayInWeekNumber",
    "IfcDimensionCount", "IfcFontStyle", "IfcFontVariant", "IfcFontWeight", "IfcGloballyUniqueId", "IfcLanguageId",
    "IfcMonthInYearNumber", "IfcPresentableText", "IfcSpecularExponent", "IfcSpecularRoughness", "IfcTextAlignment",
    "IfcTextDecoration", "IfcTextFontName", "IfcTextTransformation", "IfcURIReference"};

// Names a set of candidate types that members_of spells out. Slots whose selects offer the same
// defined types share one value.
enum class Select : std::uint8_t {
  Value,  // IfcValue, IfcAppliedValueSelect, IfcMetricValueSelect
  Size,
  ColourOrFactor,
  SpecularHighlight,
  HatchLineDistance,
  TimeOrRatio,
  TranslationalStiffness,
  RotationalStiffness,
  WarpingStiffness,
  TranslationalSubgrade,
  RotationalSubgrade,
  Subgrade,
};

// Ties one attribute of one entity to its select. The keyword is upper case and compared exactly;
// the position counts from 0, so position 2 of IFCPROPERTYSINGLEVALUE is its third argument.
struct SelectSlot {
  std::string_view keyword;
  std::uint8_t position;
  Select select;
};

// The attributes declared as a SELECT with defined-type members (entity-only selects never qualify).
constexpr SelectSlot kSelectSlots[] = {
    {"IFCMEASUREWITHUNIT", 0, Select::Value}, {"IFCPROPERTYBOUNDEDVALUE", 2, Select::Value},
    {"IFCPROPERTYBOUNDEDVALUE", 3, Select::Value}, {"IFCPROPERTYBOUNDEDVALUE", 5, Select::Value},
    {"IFCPROPERTYSINGLEVALUE", 2, Select::Value}, {"IFCAPPLIEDVALUE", 2, Select::Value},
    {"IFCCOSTVALUE", 2, Select::Value}, {"IFCMETRIC", 9, Select::Value}, {"IFCCURVESTYLE", 2, Select::Size},
    {"IFCTEXTSTYLEFONTMODEL", 5, Select::Size}, {"IFCTEXTSTYLETEXTMODEL", 0, Select::Size},
    {"IFCTEXTSTYLETEXTMODEL", 3, Select::Size}, {"IFCTEXTSTYLETEXTMODEL", 4, Select::Size},
    {"IFCTEXTSTYLETEXTMODEL", 6, Select::Size}, {"IFCSURFACESTYLERENDERING", 2, Select::ColourOrFactor},
    {"IFCSURFACESTYLERENDERING", 3, Select::ColourOrFactor}, {"IFCSURFACESTYLERENDERING", 4, Select::ColourOrFactor},
    {"IFCSURFACESTYLERENDERING", 5, Select::ColourOrFactor}, {"IFCSURFACESTYLERENDERING", 6, Select::ColourOrFactor},
    {"IFCSURFACESTYLERENDERING", 7, Select::SpecularHighlight},
    {"IFCFILLAREASTYLEHATCHING", 1, Select::HatchLineDistance}, {"IFCLAGTIME", 3, Select::TimeOrRatio},
    {"IFCBOUNDARYNODECONDITION", 1, Select::TranslationalStiffness},
    {"IFCBOUNDARYNODECONDITION", 2, Select::TranslationalStiffness},
    {"IFCBOUNDARYNODECONDITION", 3, Select::TranslationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 1, Select::TranslationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 2, Select::TranslationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 3, Select::TranslationalStiffness},
    {"IFCBOUNDARYNODECONDITION", 4, Select::RotationalStiffness},
    {"IFCBOUNDARYNODECONDITION", 5, Select::RotationalStiffness},
    {"IFCBOUNDARYNODECONDITION", 6, Select::RotationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 4, Select::RotationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 5, Select::RotationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 6, Select::RotationalStiffness},
    {"IFCBOUNDARYNODECONDITIONWARPING", 7, Select::WarpingStiffness},
    {"IFCBOUNDARYEDGECONDITION", 1, Select::TranslationalSubgrade},
    {"IFCBOUNDARYEDGECONDITION", 2, Select::TranslationalSubgrade},
    {"IFCBOUNDARYEDGECONDITION", 3, Select::TranslationalSubgrade},
    {"IFCBOUNDARYEDGECONDITION", 4, Select::RotationalSubgrade},
    {"IFCBOUNDARYEDGECONDITION", 5, Select::RotationalSubgrade},
    {"IFCBOUNDARYEDGECONDITION", 6, Select::RotationalSubgrade}, {"IFCBOUNDARYFACECONDITION", 1, Select::Subgrade},
    {"IFCBOUNDARYFACECONDITION", 2, Select::Subgrade}, {"IFCBOUNDARYFACECONDITION", 3, Select::Subgrade},
};

// A candidate type with its base. qualified_select uses the base to match the JSON value and the
// name to write the marker.
struct Member {
  std::string_view name;
  Base base;
};

// The defined-type members of a select.
std::vector<Member> members_of(Select select) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // missing one.
  switch (select) {
    case Select::Value: {
      std::vector<Member> out;
      for (const DefinedType& t : kDefinedTypes) {
        // The comparison is exact, so a name in kNotValues must be spelled as in kDefinedTypes or
        // the type stays in. The 19 exclusions leave 106 of the 125 types.
        if (std::find(std::begin(kNotValues), std::end(kNotValues), t.name) == std::end(kNotValues)) {
          out.push_back({t.name, t.base});
        }
      }
      return out;
    }
    case Select::Size:
      // One string member and five real ones: a string can be qualified as IfcDescriptiveMeasure,
      // but a number stays ambiguous.
      return {{"IfcDescriptiveMeasure", Base::String}, {"IfcLengthMeasure", Base::Real},
              {"IfcNormalisedRatioMeasure", Base::Real}, {"IfcPositiveLengthMeasure", Base::Real},
              {"IfcPositiveRatioMeasure", Base::Real}, {"IfcRatioMeasure", Base::Real}};
    case Select::ColourOrFactor: return {{"IfcNormalisedRatioMeasure", Base::Real}};
    // Both members are real, so a plain number is ambiguous here and is left unqualified; the
    // author of the edit has to name the type.
    case Select::SpecularHighlight: return {{"IfcSpecularExponent", Base::Real}, {"IfcSpecularRoughness", Base::Real}};
    case Select::HatchLineDistance: return {{"IfcPositiveLengthMeasure", Base::Real}};
    // The two members differ in base, so a string selects the duration and a number the ratio.
    case Select::TimeOrRatio: return {{"IfcDuration", Base::String}, {"IfcRatioMeasure", Base::Real}};
    case Select::TranslationalStiffness:
      // This and the remaining cases pair a boolean with one real measure, so true and 1500 each
      // lead to a single type.
      return {{"IfcBoolean", Base::Boolean}, {"IfcLinearStiffnessMeasure", Base::Real}};
    case Select::RotationalStiffness:
      return {{"IfcBoolean", Base::Boolean}, {"IfcRotationalStiffnessMeasure", Base::Real}};
    case Select::WarpingStiffness: return {{"IfcBoolean", Base::Boolean}, {"IfcWarpingMomentMeasure", Base::Real}};
    case Select::TranslationalSubgrade:
      return {{"IfcBoolean", Base::Boolean}, {"IfcModulusOfLinearSubgradeReactionMeasure", Base::Real}};
    case Select::RotationalSubgrade:
      return {{"IfcBoolean", Base::Boolean}, {"IfcModulusOfRotationalSubgradeReactionMeasure", Base::Real}};
    case Select::Subgrade:
      return {{"IfcBoolean", Base::Boolean}, {"IfcModulusOfSubgradeReactionMeasure", Base::Real}};
  }
  return {};
}

using names::is_word;
constexpr auto is_ascii_digit = names::is_digit;

// The name in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20; the
    // cast keeps UTF-8 text intact.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20) {
      out.append(fmt::format("\\u{:04x}", b));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The value is first turned into text as a script would do it, then escaped, so a quote inside it
// can't end the STEP string early.
std::string quoted_text(const Json& value) { return "'" + step_text::escape(json_to_js_string(value)) + "'"; }

// JSON has no literal for NaN or the infinities, so they arrive as an object with this single key.
// An object with further keys, or one json_number can't read, is not taken for a number.
bool is_nonfinite_wrapper(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("__nonFiniteNumber") && json_number(value).has_value();
}

}  // namespace

// Returns 0 for false, 1 for true and 2 for unknown. Text is trimmed and matched without regard to
// case, so " .t. " gives 1 and "maybe" gives 2.
int coerce_logical(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Only real JSON numbers and the wrapper are tested against zero. A string goes to the word list
  // below, where "1" is true but "1.0" is unknown.
  if (const auto x = json_number(value); x && (value.is_number() || is_nonfinite_wrapper(value))) {
    return *x == 0 ? 0 : 1;
  }
  const std::string text = core::unicode::to_upper(js_trim(json_to_js_string(value)));
  if (text == "0" || text == "F" || text == ".F." || text == "FALSE") return 0;
  if (text == "1" || text == "T" || text == ".T." || text == "TRUE") return 1;
  return 2;
}

// Builds NAME(token), with the token's form taken from the table's base or, for an unlisted type,
// from the JSON kind. Errors are returned rather than replaced by a default.
std::expected<std::string, Unwritable> typed_marker(std::string_view type_name, const Json& value) {
  std::string t = core::unicode::to_upper(type_name);
  // The prefix may be left out: "label" and "IfcLabel" both become IFCLABEL.
  if (!t.starts_with("IFC")) t = "IFC" + t;
  // The name is written into the record without quotes, so anything that isn't an identifier has
  // to be refused before it is used.
  if (!names::is_entity_name(t)) {
    return std::unexpected(
        Unwritable{fmt::format("Cannot write {} as a STEP type name: it is not an IFC identifier", quoted_name(type_name))});
  }
  std::string written;
  if (const DefinedType* row = defined_type(t)) {
    switch (row->base) {
      case Base::Real:
      case Base::Number: {
        // The conversion follows script rules, so a numeric string is accepted for a real type as
        // well.
        auto real = to_step_real(js_to_number(value));
        if (!real) return std::unexpected(real.error());
        written = std::move(*real);
        break;
      }
      case Base::String:
      case Base::Binary: written = quoted_text(value); break;
      case Base::Integer: {
        // Cuts toward zero: 3.9 becomes 3 and -3.9 becomes -3.
        const double x = std::trunc(js_to_number(value));
        // Written as a negated "less than" so that NaN is refused too, since its comparisons are
        // false. From 1e21 on, script number text switches to exponent form, which is no STEP
        // INTEGER.
        if (!(std::fabs(x) < 1e21)) {
          return std::unexpected(Unwritable{fmt::format(
              "Cannot write {} as a STEP INTEGER: it is not a finite value below 1e21", js_number_to_string(x))});
        }
        written = js_number_to_string(x);
        break;
      }
      // BOOLEAN has no unknown state, so a value coerce_logical can't read becomes .F. here, while
      // LOGICAL below writes .U. for it.
      case Base::Boolean: written = coerce_logical(value) == 1 ? ".T." : ".F."; break;
      case Base::Logical: {
        const int l = coerce_logical(value);
        written = l == 1 ? ".T." : l == 0 ? ".F." : ".U.";
        break;
      }
    }
  } else if (value.is_boolean()) {
    written = value.get<bool>() ? ".T." : ".F.";
  } else if (const auto x = json_number(value); x && (value.is_number() || is_nonfinite_wrapper(value))) {
    // For an unlisted type the value itself decides: 2.5 is written as a REAL and 3 as an integer
    // token. NaN and infinities are sent to to_step_real too, because integral_token is kept for
    // whole, finite numbers.
    if (!std::isfinite(*x) || std::trunc(*x) != *x) {
      auto real = to_step_real(*x);
      if (!real) return std::unexpected(real.error());
      written = std::move(*real);
    } else {
      written = integral_token(*x);
    }
  } else {
    // Strings, and also null, lists and ordinary objects, end up as quoted text under an unlisted
    // type.
    written = quoted_text(value);
  }
  return t + "(" + written + ")";
}

namespace {

// step_value_at's token appended to `out` (a list's members one after another, with no string of
// their own); the error when a value has no token, `out` then holding a part of it.
std::optional<Unwritable> append_step_value(std::string& out, const Json& value, bool real, bool member,
                                            bool wrappers) {
  if (value.is_null()) {
    out.push_back('$');
    return std::nullopt;
  }
  if (value.is_boolean()) {
    out += value.get<bool>() ? ".T." : ".F.";
    return std::nullopt;
  }
  // With wrappers false, the non-finite object isn't recognised as a number and is handled as an
  // ordinary object by step_value_at.
  if (value.is_number() || (wrappers && is_nonfinite_wrapper(value))) {
    const double x = *json_number(value);
    if (!std::isfinite(x)) {
      // A lone attribute may be left out with "$", but a list element can't, so the same NaN that
      // is "$" as an attribute is an error inside a list.
      if (member) {
        return Unwritable{fmt::format(
            "Cannot write {} as a STEP list member: '$' omits a whole attribute and is not a legal list element",
            js_number_to_string(x))};
      }
      out.push_back('$');
      return std::nullopt;
    }
    // `real` comes from the attribute's declaration: a JSON 3 meant for a REAL attribute must not
    // be written as an INTEGER. A fraction forces the REAL form regardless.
    if (real || std::trunc(x) != x) {
      append_step_real(out, x);
    } else {
      out += integral_token(x);
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    out.push_back('(');
    bool first = true;
    for (const Json& item : value) {
      if (!first) out.push_back(',');
      first = false;
      // The REAL flag is passed down, so numbers in nested lists follow the attribute's
      // declaration. The member flag is set from here on, which makes non-finite numbers errors.
      if (auto failed = append_step_value(out, item, real, true, true)) return failed;
    }
    out.push_back(')');
    return std::nullopt;
  }
  // What remains is strings, objects and rarer kinds. step_value_at calls back for exactly the
  // kinds handled above, so the two functions don't call each other endlessly; a kind added to one
  // list must be added to the other.
  auto token = step_value_at(value, real, member, wrappers);
  if (!token) return std::move(token.error());
  out += *token;
  return std::nullopt;
}

}  // namespace

// The general writer for a value without select handling. `real` asks for REAL form, `member`
// marks a list element, and `wrappers` allows the non-finite object. Strings may already be STEP
// tokens and are recognised by their shape.
std::expected<std::string, Unwritable> step_value_at(const Json& value, bool real, bool member, bool wrappers) {
  if (value.is_null() || value.is_boolean() || value.is_array() || value.is_number() ||
      (wrappers && is_nonfinite_wrapper(value))) {
    std::string out;
    if (auto failed = append_step_value(out, value, real, member, wrappers)) return std::unexpected(std::move(*failed));
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // The trimmed view serves to recognise tokens; plain text is written from the untrimmed
    // string, keeping its outer blanks.
    const std::string_view t = js_trim(s);
    if (t == "*" || t == "$") return std::string(t);
    // "#12" passes as a reference, while "#" alone or "#12a" is written as quoted text.
    if (t.size() >= 2 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), is_ascii_digit)) return std::string(t);
    // Three characters at least, so ".." is text. A match is upper-cased: ".solidwall." becomes
    // .SOLIDWALL., and ".a b." stays a string because of its blank.
    if (t.size() >= 3 && t.front() == '.' && t.back() == '.' &&
        std::all_of(t.begin() + 1, t.end() - 1, is_word)) {
      return core::unicode::to_ascii_upper(t);
    }
    return "'" + step_text::escape(s) + "'";
  }
  if (value.is_object()) {
    // Checked before "typed", so an object with both keys is written as a plain REAL.
    if (const auto it = value.find("real"); it != value.end()) return to_step_real(js_to_number(*it));
    if (const auto it = value.find("typed"); it != value.end()) {
      std::string type;
      // Starts as JSON null, which is what typed_marker receives when the marker has no value.
      Json inner;
      if (it->is_object()) {
        if (const auto t = it->find("type"); t != it->end()) type = json_to_js_string(*t);
        if (const auto v = it->find("value"); v != it->end()) inner = *v;
      }
      return typed_marker(type, inner);
    }
    // An object without a known key gets the text a script gives for a plain object.
    return std::string("'[object Object]'");
  }
  // Binary and discarded JSON values read as their script text.
  return quoted_text(value);
}

// Adds the type name a select needs when the value alone settles it. An empty result means the
// slot is no listed select or the choice isn't clear, and the caller writes the plain token. An
// error inside a filled result means the type was found but the value couldn't be written.
std::optional<std::expected<std::string, Unwritable>> qualified_select(std::string_view keyword, std::size_t position,
                                                                       const Json& value) {
  const SelectSlot* slot = nullptr;
  for (const SelectSlot& s : kSelectSlots) {
    if (s.keyword == keyword && s.position == position) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return std::nullopt;
  // Stays empty for null, lists, objects and ready-made tokens, which then get no type name.
  std::vector<Base> candidates;
  if (value.is_boolean()) {
    candidates = {Base::Boolean, Base::Logical};
  } else if (value.is_number() && std::isfinite(value.get<double>())) {
    // A JSON number doesn't tell 3 from 3.0, so the three numeric bases are tried in this order
    // whether or not it has a fraction.
    candidates = {Base::Real, Base::Number, Base::Integer};
  } else if (value.is_string()) {
    const std::string_view t = js_trim(value.get_ref<const std::string&>());
    const bool reference = t.size() >= 2 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), is_ascii_digit);
    const bool enumeration = t.size() >= 3 && t.front() == '.' && t.back() == '.' &&
                             std::all_of(t.begin() + 1, t.end() - 1, is_word);
    // A reference, an enumeration, "$" or "*" must stay bare; wrapped as a string type it would
    // lose its meaning.
    if (!reference && !enumeration && t != "$" && t != "*") candidates = {Base::String, Base::Binary};
  }
  const std::vector<Member> members = members_of(slot->select);
  // The first base that has members decides. For `true` in IFCPROPERTYSINGLEVALUE, IfcBoolean is
  // the single Boolean member, so the result is IFCBOOLEAN(.T.) and Logical isn't tried.
  for (const Base base : candidates) {
    const Member* found = nullptr;
    std::size_t count = 0;
    for (const Member& m : members) {
      if (m.base == base) {
        found = &m;
        ++count;
      }
    }
    if (count == 1) return typed_marker(found->name, value);
    // Several types fit and picking one would be a guess. A number in IFCPROPERTYSINGLEVALUE ends
    // here, since many measures are real; a base with no member moves on to the next instead.
    if (count > 1) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Such an object states its own form, so the callers test for it before they look at selects or
// the declared type.
bool has_wrapper_key(const Json& value) {
  return value.is_object() && (value.contains("real") || value.contains("typed"));
}

bool real_bit(std::string_view keyword, std::size_t position, std::string_view label) {
  // The mask has one bit per position, from 0 to 63. Shifting a 64-bit value by 64 or more is
  // undefined, so later positions count as not REAL.
  if (position >= 64) return false;
  const auto row = attrs::row(keyword);
  return row && ((attrs::real_mask(*row, label) >> position) & 1) != 0;
}

// Whether a token is written as a REAL: digits, then a point or an exponent.
bool looks_real(std::string_view token) {
  // Accepts "2.", "-1.5" and "1E3"; rejects "12", ".5" and "1E". Sign, mantissa and exponent are
  // cut apart first and then checked for digits.
  std::string_view c = core::unicode::trim(token);
  if (!c.empty() && (c[0] == '+' || c[0] == '-')) c.remove_prefix(1);
  std::string_view mantissa = c;
  std::optional<std::string_view> exponent;
  if (const auto e = c.find_first_of("Ee"); e != std::string_view::npos) {
    mantissa = c.substr(0, e);
    exponent = c.substr(e + 1);
  }
  std::string_view integer = mantissa;
  std::optional<std::string_view> fraction;
  if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer = mantissa.substr(0, dot);
    fraction = mantissa.substr(dot + 1);
  }
  const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); };
  // Digits are required before the point. The empty test is needed because all_of is true for an
  // empty range.
  if (integer.empty() || !digits(integer)) return false;
  // Here an empty range is welcome: "2." has an empty fraction, and that is a valid STEP REAL.
  if (fraction && !digits(*fraction)) return false;
  bool exponent_ok = false;
  if (exponent) {
    std::string_view e = *exponent;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    exponent_ok = !e.empty() && digits(e);
    if (!exponent_ok) return false;
  }
  // Digits alone are an integer; a point or a sound exponent makes it a REAL.
  return fraction.has_value() || exponent_ok;
}

}  // namespace

// Gathers what depends on the keyword and schema label but not on the position, so a caller
// writing many attributes of one entity can do the lookups once. The keyword must be upper case to
// match the select table.
SlotFacts slot_facts(std::string_view keyword, std::string_view label) {
  SlotFacts facts;
  if (const auto r = attrs::row(keyword)) facts.real_mask = attrs::real_mask(*r, label);
  facts.has_select_slots = std::any_of(std::begin(kSelectSlots), std::end(kSelectSlots),
                                       [&](const SelectSlot& s) { return s.keyword == keyword; });
  return facts;
}

// Three steps in order: an explicit wrapper wins, then a select that can be resolved, then the
// plain token in the form the schema declares. Errors of the last step gain the keyword and
// position; those of the first two are passed on as they are.
std::expected<std::string, Unwritable> attribute_slot(std::string_view keyword, const SlotFacts& facts,
                                                      std::size_t position, const Json& value) {
  if (has_wrapper_key(value)) return step_value_at(value, false, false, true);
  if (facts.has_select_slots) {
    // An error from the select also returns here and doesn't fall back to the plain token.
    if (auto qualified = qualified_select(keyword, position, value)) return std::move(*qualified);
  }
  // The bound comes first and guards the shift, as in real_bit.
  const bool real = position < 64 && ((facts.real_mask >> position) & 1) != 0;
  auto token = step_value_at(value, real, false, true);
  if (!token) {
    return std::unexpected(Unwritable{fmt::format("{} attribute {}: {}", keyword, position, token.error().message)});
  }
  return token;
}

// Looks the facts up again on each call; to write several attributes of one entity, get slot_facts
// once and use the overload above.
std::expected<std::string, Unwritable> attribute_slot(std::string_view keyword, std::size_t position, const Json& value,
                                                      std::string_view label) {
  return attribute_slot(keyword, slot_facts(keyword, label), position, value);
}

// Follows the order of attribute_slot but also looks at the token being replaced, and adds no
// keyword or position to an error.
std::expected<std::string, Unwritable> positional_override(std::string_view keyword, std::size_t position,
                                                           const Json& value, std::string_view current,
                                                           std::string_view label) {
  if (has_wrapper_key(value)) return step_value_at(value, false, false, true);
  if (auto qualified = qualified_select(keyword, position, value)) return std::move(*qualified);
  // The old token helps where the table has no REAL bit: if the slot held "2.5", a new value of 3
  // is still written as a REAL and not as an INTEGER.
  const bool real = real_bit(keyword, position, label) || looks_real(current);
  return step_value_at(value, real, false, true);
}

}  // namespace korvo::exports::step_log::values
