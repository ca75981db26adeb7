// Property values both ways: a source property record read into a script-like value with its kind
// and value type, and an edited value written as a typed nominal value.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// Converts property values between STEP arguments and JSON. Reading goes through
// parse_property_value, which picks the layout by record keyword and yields a value, a numeric
// kind and, where one can be told, a value type. Writing goes through serialize_nominal_value,
// which looks the type up in a static table and falls back to serialize_property_value when type,
// schema, kind and value do not agree. Kinds 1 to 4 mean real, integer, boolean and logical on
// both sides, so a change to how one is assigned or accepted has to be matched on the other.
// Nothing here keeps state between calls.
Json to_json_value(const JsVal& v) {
  switch (v.kind) {
    case JsVal::Kind::Null: return nullptr;
    // JSON has no notation for NaN or infinity, so these become null.
    case JsVal::Kind::Number: return std::isfinite(v.number) ? Json(v.number) : Json(nullptr);
    case JsVal::Kind::String: return v.text;
    case JsVal::Kind::List: {
      Json out = Json::array();
      for (const JsVal& item : v.items) out.push_back(to_json_value(item));
      return out;
    }
  }
  return nullptr;
}

// A typed value such as IFCLABEL('A') arrives as a list of two items, the type name and then the
// wrapped value. The test looks at the shape alone and does not inspect the first item.
bool is_typed(const JsVal& v) { return v.kind == JsVal::Kind::List && v.items.size() == 2; }

// Expects a list with at least one item; callers check the length beforehand.
std::string upper_type(const JsVal& typed) { return core::unicode::to_ascii_upper(typed.items[0].js_string()); }

// Takes the number from a bare value as well as from a typed one, so 5 and IFCREAL(5.) both give
// 5.
std::optional<double> numeric(const JsVal& v) {
  if (v.kind == JsVal::Kind::Number) return v.number;
  if (is_typed(v) && v.items[1].kind == JsVal::Kind::Number) return v.items[1].number;
  return std::nullopt;
}

Json number_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace

Json to_json(const JsVal& value) { return to_json_value(value); }

// Typed members are unwrapped to their inner text. Members whose text comes out as null or
// undefined are left out, so the result can be shorter than the input and positions need not
// correspond.
std::vector<std::string> member_strings(const std::vector<JsVal>& members) {
  std::vector<std::string> out;
  for (const JsVal& m : members) {
    std::string text = is_typed(m) ? m.items[1].js_string() : m.js_string();
    if (text == "null" || text == "undefined") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// `args` holds all arguments of the record, starting with its name and description, so the value
// proper begins at the third. Records that are too short or hold an unexpected shape give a result
// whose fields are still at their defaults, not an error.
PropertyValue parse_property_value(std::string_view keyword, const std::vector<JsVal>& args) {
  PropertyValue out;
  if (args.size() < 3) return out;
  const JsVal& third = args[2];
  if (keyword == "IFCPROPERTYLISTVALUE" || keyword == "IFCPROPERTYENUMERATEDVALUE") {
    if (third.kind != JsVal::Kind::List) return out;
    std::string joined;
    // Members are joined for display: IFCLABEL('A') and IFCLABEL('B') give the value "A, B" with
    // the type IFCLABEL.
    for (const std::string& s : member_strings(third.items)) {
      if (!joined.empty()) joined.append(", ");
      joined.append(s);
    }
    if (!joined.empty()) out.value = joined;
    // A type is reported only if all members carry the same one. A single untyped member, or
    // IFCLABEL next to IFCTEXT, leaves it unset, since one type could not describe the whole list.
    std::optional<std::string> common;
    for (const JsVal& m : third.items) {
      if (!is_typed(m)) {
        common.reset();
        break;
      }
      const std::string t = upper_type(m);
      if (common && *common != t) {
        common.reset();
        break;
      }
      common = t;
    }
    out.value_type = common;
    return out;
  }
  if (keyword == "IFCPROPERTYTABLEVALUE") {
    // The third and fourth arguments are the two columns of the table. Both must be lists, but the
    // row count comes from the third alone: three entries there give "Table (3 rows)".
    if (third.kind == JsVal::Kind::List && !third.items.empty() && args.size() >= 4 &&
        args[3].kind == JsVal::Kind::List) {
      out.value = fmt::format("Table ({} rows)", third.items.size());
    }
    return out;
  }
  if (keyword == "IFCPROPERTYREFERENCEVALUE") {
    // The third argument of this record is a usage name, so the reference is looked for in the
    // fourth. It is read as a plain number and gets its # back here.
    if (args.size() >= 4 && args[3].kind == JsVal::Kind::Number) {
      out.value = "#" + js_number_to_string(args[3].number);
    }
    return out;
  }
  if (keyword == "IFCPROPERTYBOUNDEDVALUE") {
    // Argument order is upper bound, lower bound, unit, set point. The set point is missing from
    // shorter records, hence the size checks before each access.
    const JsVal& upper = args[2];
    const JsVal* lower = args.size() > 3 ? &args[3] : nullptr;
    const JsVal* set_point = args.size() > 5 ? &args[5] : nullptr;
    const auto up = numeric(upper);
    const auto lo = lower ? numeric(*lower) : std::nullopt;
    const auto sp = set_point ? numeric(*set_point) : std::nullopt;
    // The set point is the main value if present, then the upper bound, then the lower one.
    const std::optional<double> main = sp ? sp : up ? up : lo;
    if (main) {
      std::string text = js_number_to_string(*main);
      // The range is added only when both bounds are numbers. Upper 10, lower 2 and set point 5
      // give "5 [2 – 10]"; without the set point it is "10 [2 – 10]", and a lone lower bound of 2
      // gives "2".
      if (up && lo) text += fmt::format(" [{} \u2013 {}]", js_number_to_string(*lo), js_number_to_string(*up));
      out.value = text;
      // The kind is real although the value is text, because the text may carry the range.
      out.kind = 1;
    }
    // Follows the same preference as the main value, but asks whether the argument is typed and
    // not whether it holds a number.
    if (set_point && is_typed(*set_point)) {
      out.value_type = upper_type(*set_point);
    } else if (is_typed(upper)) {
      out.value_type = upper_type(upper);
    } else if (lower && is_typed(*lower)) {
      out.value_type = upper_type(*lower);
    }
    return out;
  }
  switch (third.kind) {
    case JsVal::Kind::Number:
      out.value = number_or_null(third.number);
      // A bare number has no type to go by, so a whole one counts as integer and others as real: 3
      // gives kind 2 and 3.5 gives kind 1. For an infinite number the difference is NaN, which is
      // not 0, so it gets kind 1.
      out.kind = third.number - std::trunc(third.number) == 0 ? 2 : 1;
      return out;
    case JsVal::Kind::String:
      // Without a type around them, logical constants are recognised by their spelling. True and
      // false are taken as boolean, which leaves only the unknown forms below to be logical.
      if (third.text == ".T." || third.text == ".F.") {
        out.value = third.text == ".T.";
        out.kind = 3;
      } else if (third.text == ".U." || third.text == ".X.") {
        out.kind = 4;
      } else {
        out.value = third.text;
      }
      return out;
    case JsVal::Kind::List: {
      // Anything but a pair cannot be a typed value and is passed on as a plain array, without
      // kind or type.
      if (third.items.size() != 2) {
        out.value = to_json_value(third);
        return out;
      }
      const std::string type = upper_type(third);
      const JsVal& inner = third.items[1];
      out.value_type = type;
      // Matched as part of the name, and before looking at the inner value, so the type decides
      // the kind even when the content is unexpected. Whatever is not .T. reads as false.
      if (type.find("BOOLEAN") != std::string::npos) {
        out.kind = 3;
        out.value = inner.kind == JsVal::Kind::String && inner.text == ".T.";
      } else if (type.find("LOGICAL") != std::string::npos) {
        out.kind = 4;
        // Unknown is a value of its own for a logical, so it is stored as null and not merged into
        // false.
        if (inner.kind == JsVal::Kind::String && (inner.text == ".U." || inner.text == ".X.")) {
          out.value = nullptr;
        } else {
          out.value = inner.kind == JsVal::Kind::String && inner.text == ".T.";
        }
      } else if (inner.kind == JsVal::Kind::Number) {
        const double x = inner.number;
        out.value = number_or_null(x);
        // The declared type outranks the look of the number: IFCREAL(3.) stays kind 1, although a
        // bare 3 would be kind 2.
        if (type == "IFCREAL") {
          // The exact names have to be tested before the suffix, as IFCCOUNTMEASURE ends in
          // MEASURE too and would otherwise become a real.
          out.kind = 1;
        } else if (type == "IFCINTEGER" || type == "IFCCOUNTMEASURE") {
          out.kind = 2;
        } else if ((type.size() >= 7 && type.ends_with("MEASURE")) || (type.size() >= 5 && type.ends_with("RATIO"))) {
          out.kind = 1;
        } else {
          // For types not covered above, such as IFCPARAMETERVALUE, the number itself decides.
          out.kind = std::trunc(x) == x ? 2 : 1;
        }
      } else {
        out.value = inner.js_string();
      }
      return out;
    }
    case JsVal::Kind::Null: return out;
  }
  return out;
}

namespace nominal {
namespace {

// One row per value type that can be written. The defaults of the last two fields mean that a type
// exists in both schemas, so rows spell them out only for exceptions.
struct NominalType {
  std::string_view upper;
  std::string_view name;
  // The less strict type to write when a value breaks the range rule of this one; empty if there
  // is none.
  std::string_view alternative;
  std::uint8_t base;  // 0 string, 1 real, 2 number, 3 integer, 4 boolean, 5 logical, 6 binary, 255 none
  bool in_ifc2x3 = true;
  bool in_ifc4 = true;
};

// Must stay sorted by the upper-case name, because find does a binary search and would miss a
// misplaced row.
constexpr NominalType kTypes[] = {
    {"IFCABSORBEDDOSEMEASURE", "IfcAbsorbedDoseMeasure", "", 1},
    {"IFCACCELERATIONMEASURE", "IfcAccelerationMeasure", "", 1},
    {"IFCAMOUNTOFSUBSTANCEMEASURE", "IfcAmountOfSubstanceMeasure", "", 1},
    {"IFCANGULARVELOCITYMEASURE", "IfcAngularVelocityMeasure", "", 1},
    {"IFCAREADENSITYMEASURE", "IfcAreaDensityMeasure", "", 1, false},
    {"IFCAREAMEASURE", "IfcAreaMeasure", "", 1},
    {"IFCBINARY", "IfcBinary", "", 6, false},
    {"IFCBOOLEAN", "IfcBoolean", "", 4},
    {"IFCCOMPLEXNUMBER", "IfcComplexNumber", "", 255},
    {"IFCCOMPOUNDPLANEANGLEMEASURE", "IfcCompoundPlaneAngleMeasure", "", 255},
    {"IFCCONTEXTDEPENDENTMEASURE", "IfcContextDependentMeasure", "", 1},
    {"IFCCOUNTMEASURE", "IfcCountMeasure", "", 2},
    {"IFCCURVATUREMEASURE", "IfcCurvatureMeasure", "", 1},
    {"IFCDATE", "IfcDate", "", 0, false},
    {"IFCDATETIME", "IfcDateTime", "", 0, false},
    {"IFCDESCRIPTIVEMEASURE", "IfcDescriptiveMeasure", "", 0},
    {"IFCDOSEEQUIVALENTMEASURE", "IfcDoseEquivalentMeasure", "", 1},
    {"IFCDURATION", "IfcDuration", "", 0, false},
    {"IFCDYNAMICVISCOSITYMEASURE", "IfcDynamicViscosityMeasure", "", 1},
    {"IFCELECTRICCAPACITANCEMEASURE", "IfcElectricCapacitanceMeasure", "", 1},
    {"IFCELECTRICCHARGEMEASURE", "IfcElectricChargeMeasure", "", 1},
    {"IFCELECTRICCONDUCTANCEMEASURE", "IfcElectricConductanceMeasure", "", 1},
    {"IFCELECTRICCURRENTMEASURE", "IfcElectricCurrentMeasure", "", 1},
    {"IFCELECTRICRESISTANCEMEASURE", "IfcElectricResistanceMeasure", "", 1},
    {"IFCELECTRICVOLTAGEMEASURE", "IfcElectricVoltageMeasure", "", 1},
    {"IFCENERGYMEASURE", "IfcEnergyMeasure", "", 1},
    {"IFCFORCEMEASURE", "IfcForceMeasure", "", 1},
    {"IFCFREQUENCYMEASURE", "IfcFrequencyMeasure", "", 1},
    {"IFCHEATFLUXDENSITYMEASURE", "IfcHeatFluxDensityMeasure", "", 1},
    {"IFCHEATINGVALUEMEASURE", "IfcHeatingValueMeasure", "", 1},
    {"IFCIDENTIFIER", "IfcIdentifier", "", 0},
    {"IFCILLUMINANCEMEASURE", "IfcIlluminanceMeasure", "", 1},
    {"IFCINDUCTANCEMEASURE", "IfcInductanceMeasure", "", 1},
    {"IFCINTEGER", "IfcInteger", "", 3},
    {"IFCINTEGERCOUNTRATEMEASURE", "IfcIntegerCountRateMeasure", "", 3},
    {"IFCIONCONCENTRATIONMEASURE", "IfcIonConcentrationMeasure", "", 1},
    {"IFCISOTHERMALMOISTURECAPACITYMEASURE", "IfcIsothermalMoistureCapacityMeasure", "", 1},
    {"IFCKINEMATICVISCOSITYMEASURE", "IfcKinematicViscosityMeasure", "", 1},
    {"IFCLABEL", "IfcLabel", "", 0},
    {"IFCLENGTHMEASURE", "IfcLengthMeasure", "", 1},
    {"IFCLINEARFORCEMEASURE", "IfcLinearForceMeasure", "", 1},
    {"IFCLINEARMOMENTMEASURE", "IfcLinearMomentMeasure", "", 1},
    {"IFCLINEARSTIFFNESSMEASURE", "IfcLinearStiffnessMeasure", "", 1},
    {"IFCLINEARVELOCITYMEASURE", "IfcLinearVelocityMeasure", "", 1},
    {"IFCLOGICAL", "IfcLogical", "", 5},
    {"IFCLUMINOUSFLUXMEASURE", "IfcLuminousFluxMeasure", "", 1},
    {"IFCLUMINOUSINTENSITYDISTRIBUTIONMEASURE", "IfcLuminousIntensityDistributionMeasure", "", 1},
    {"IFCLUMINOUSINTENSITYMEASURE", "IfcLuminousIntensityMeasure", "", 1},
    {"IFCMAGNETICFLUXDENSITYMEASURE", "IfcMagneticFluxDensityMeasure", "", 1},
    {"IFCMAGNETICFLUXMEASURE", "IfcMagneticFluxMeasure", "", 1},
    {"IFCMASSDENSITYMEASURE", "IfcMassDensityMeasure", "", 1},
    {"IFCMASSFLOWRATEMEASURE", "IfcMassFlowRateMeasure", "", 1},
    {"IFCMASSMEASURE", "IfcMassMeasure", "", 1},
    {"IFCMASSPERLENGTHMEASURE", "IfcMassPerLengthMeasure", "", 1},
    {"IFCMODULUSOFELASTICITYMEASURE", "IfcModulusOfElasticityMeasure", "", 1},
    {"IFCMODULUSOFLINEARSUBGRADEREACTIONMEASURE", "IfcModulusOfLinearSubgradeReactionMeasure", "", 1},
    {"IFCMODULUSOFROTATIONALSUBGRADEREACTIONMEASURE", "IfcModulusOfRotationalSubgradeReactionMeasure", "", 1},
    {"IFCMODULUSOFSUBGRADEREACTIONMEASURE", "IfcModulusOfSubgradeReactionMeasure", "", 1},
    {"IFCMOISTUREDIFFUSIVITYMEASURE", "IfcMoistureDiffusivityMeasure", "", 1},
    {"IFCMOLECULARWEIGHTMEASURE", "IfcMolecularWeightMeasure", "", 1},
    {"IFCMOMENTOFINERTIAMEASURE", "IfcMomentOfInertiaMeasure", "", 1},
    {"IFCMONETARYMEASURE", "IfcMonetaryMeasure", "", 1},
    {"IFCNONNEGATIVELENGTHMEASURE", "IfcNonNegativeLengthMeasure", "IfcLengthMeasure", 1, false},
    {"IFCNORMALISEDRATIOMEASURE", "IfcNormalisedRatioMeasure", "IfcRatioMeasure", 1},
    {"IFCNUMERICMEASURE", "IfcNumericMeasure", "", 2},
    {"IFCPARAMETERVALUE", "IfcParameterValue", "", 1},
    {"IFCPHMEASURE", "IfcPHMeasure", "", 1},
    {"IFCPLANARFORCEMEASURE", "IfcPlanarForceMeasure", "", 1},
    {"IFCPLANEANGLEMEASURE", "IfcPlaneAngleMeasure", "", 1},
    {"IFCPOSITIVEINTEGER", "IfcPositiveInteger", "IfcInteger", 3, false},
    {"IFCPOSITIVELENGTHMEASURE", "IfcPositiveLengthMeasure", "IfcLengthMeasure", 1},
    {"IFCPOSITIVEPLANEANGLEMEASURE", "IfcPositivePlaneAngleMeasure", "IfcPlaneAngleMeasure", 1},
    {"IFCPOSITIVERATIOMEASURE", "IfcPositiveRatioMeasure", "IfcRatioMeasure", 1},
    {"IFCPOWERMEASURE", "IfcPowerMeasure", "", 1},
    {"IFCPRESSUREMEASURE", "IfcPressureMeasure", "", 1},
    {"IFCRADIOACTIVITYMEASURE", "IfcRadioActivityMeasure", "", 1},
    {"IFCRATIOMEASURE", "IfcRatioMeasure", "", 1},
    {"IFCREAL", "IfcReal", "", 1},
    {"IFCROTATIONALFREQUENCYMEASURE", "IfcRotationalFrequencyMeasure", "", 1},
    {"IFCROTATIONALMASSMEASURE", "IfcRotationalMassMeasure", "", 1},
    {"IFCROTATIONALSTIFFNESSMEASURE", "IfcRotationalStiffnessMeasure", "", 1},
    {"IFCSECTIONALAREAINTEGRALMEASURE", "IfcSectionalAreaIntegralMeasure", "", 1},
    {"IFCSECTIONMODULUSMEASURE", "IfcSectionModulusMeasure", "", 1},
    {"IFCSHEARMODULUSMEASURE", "IfcShearModulusMeasure", "", 1},
    {"IFCSOLIDANGLEMEASURE", "IfcSolidAngleMeasure", "", 1},
    {"IFCSOUNDPOWERLEVELMEASURE", "IfcSoundPowerLevelMeasure", "", 1, false},
    {"IFCSOUNDPOWERMEASURE", "IfcSoundPowerMeasure", "", 1},
    {"IFCSOUNDPRESSURELEVELMEASURE", "IfcSoundPressureLevelMeasure", "", 1, false},
    {"IFCSOUNDPRESSUREMEASURE", "IfcSoundPressureMeasure", "", 1},
    {"IFCSPECIFICHEATCAPACITYMEASURE", "IfcSpecificHeatCapacityMeasure", "", 1},
    {"IFCTEMPERATUREGRADIENTMEASURE", "IfcTemperatureGradientMeasure", "", 1},
    {"IFCTEMPERATURERATEOFCHANGEMEASURE", "IfcTemperatureRateOfChangeMeasure", "", 1, false},
    {"IFCTEXT", "IfcText", "", 0},
    {"IFCTHERMALADMITTANCEMEASURE", "IfcThermalAdmittanceMeasure", "", 1},
    {"IFCTHERMALCONDUCTIVITYMEASURE", "IfcThermalConductivityMeasure", "", 1},
    {"IFCTHERMALEXPANSIONCOEFFICIENTMEASURE", "IfcThermalExpansionCoefficientMeasure", "", 1},
    {"IFCTHERMALRESISTANCEMEASURE", "IfcThermalResistanceMeasure", "", 1},
    {"IFCTHERMALTRANSMITTANCEMEASURE", "IfcThermalTransmittanceMeasure", "", 1},
    {"IFCTHERMODYNAMICTEMPERATUREMEASURE", "IfcThermodynamicTemperatureMeasure", "", 1},
    {"IFCTIME", "IfcTime", "", 0, false},
    {"IFCTIMEMEASURE", "IfcTimeMeasure", "", 1},
    {"IFCTIMESTAMP", "IfcTimeStamp", "", 3},
    {"IFCTORQUEMEASURE", "IfcTorqueMeasure", "", 1},
    {"IFCURIREFERENCE", "IfcURIReference", "", 0, false, false},
    {"IFCVAPORPERMEABILITYMEASURE", "IfcVaporPermeabilityMeasure", "", 1},
    {"IFCVOLUMEMEASURE", "IfcVolumeMeasure", "", 1},
    {"IFCVOLUMETRICFLOWRATEMEASURE", "IfcVolumetricFlowRateMeasure", "", 1},
    {"IFCWARPINGCONSTANTMEASURE", "IfcWarpingConstantMeasure", "", 1},
    {"IFCWARPINGMOMENTMEASURE", "IfcWarpingMomentMeasure", "", 1},
};
// Guards against a row lost or added by accident and has to be raised along with a new row. It
// does not check the sort order.
static_assert(std::size(kTypes) == 109);

const NominalType* find(std::string_view upper) {
  // lower_bound stops at the first name not less than the key, which may be a different type, so
  // equality is tested before the row is returned.
  const auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), upper,
                                   [](const NominalType& t, std::string_view key) { return t.upper < key; });
  return it != std::end(kTypes) && it->upper == upper ? &*it : nullptr;
}

// Tells whether a value of the given kind may be written as a type with the given base. Reals and
// integers both fit the general number base but not each other: kind 2 goes with IFCCOUNTMEASURE
// but not with IFCLENGTHMEASURE, which is real. Binary and the base 255 match no kind.
bool accepts(std::uint8_t kind, std::uint8_t base) {
  switch (kind) {
    case 0: return base == 0;
    case 1: return base == 1 || base == 2;
    case 2: return base == 3 || base == 2;
    case 3: return base == 4;
    case 4: return base == 5;
    default: return false;
  }
}

// The text is escaped first and quoted afterwards, so the enclosing apostrophes stay plain
// delimiters.
std::string quoted_text(const Json& v) { return "'" + step_text::escape(json_to_js_string(v)) + "'"; }

}  // namespace

// Checks the value range that some types prescribe; types without a rule accept everything. NaN
// fails each of the comparisons, so it is rejected by the restricted types but accepted by the
// rest.
bool satisfies(std::string_view name, double x) {
  const std::string upper = core::unicode::to_ascii_upper(name);
  if (upper == "IFCPHMEASURE") return x >= 0 && x <= 14;
  if (upper == "IFCNORMALISEDRATIOMEASURE") return x >= 0 && x <= 1;
  if (upper == "IFCNONNEGATIVELENGTHMEASURE") return x >= 0;
  if (upper == "IFCPOSITIVEINTEGER" || upper == "IFCHEATINGVALUEMEASURE" || upper == "IFCPOSITIVERATIOMEASURE" ||
      upper == "IFCPOSITIVELENGTHMEASURE" || upper == "IFCPOSITIVEPLANEANGLEMEASURE") {
    return x > 0;
  }
  return true;
}

// Tells whether the JSON value itself has the form the base needs, without converting it: the
// string "3" does not fit an integer.
bool fits_base(const Json& v, std::uint8_t base) {
  const auto number = [&]() -> std::optional<double> {
    if (!v.is_number() && !v.is_object()) return std::nullopt;
    const auto x = json_number(v);
    if (!x || !std::isfinite(*x)) return std::nullopt;
    return x;
  };
  switch (base) {
    case 0: return v.is_string();
    case 1:
    case 2: return number().has_value();
    case 3: {
      const auto x = number();
      // From 1e21 on, JavaScript number formatting switches to exponent notation, which is not a
      // valid STEP integer.
      return x && std::trunc(*x) == *x && std::fabs(*x) < 1e21;
    }
    case 4:
    case 5: return v.is_boolean();
    default: return false;
  }
}

// Writes a value by its kind alone, without a declared type. Values that cannot be expressed
// become $, the unset value, so that the argument list stays complete.
std::string serialize_property_value(const Json& v, std::uint8_t kind) {
  // A logical can state unknown explicitly; for the other kinds null means there is no value.
  if (v.is_null()) return kind == 4 ? "IFCLOGICAL(.U.)" : "$";
  switch (kind) {
    case 1: {
      const double x = js_to_number(v);
      return std::isfinite(x) ? "IFCREAL(" + format_step_real(x) + ")" : "$";
    }
    case 2: {
      const double x = js_to_number(v);
      if (!std::isfinite(x)) return "$";
      // Rounds halves upwards as JavaScript does: 2.5 becomes 3 and -2.5 becomes -2. Comparing the
      // remainder avoids adding 0.5 first, which would turn 0.49999999999999994 into 1.
      double r = std::floor(x);
      if (x - r >= 0.5) r += 1;
      // Beyond this limit the text would need an exponent, so the value is left unset.
      return std::fabs(r) < 1e21 ? "IFCINTEGER(" + js_number_to_string(r) + ")" : "$";
    }
    case 3:
      if (v.is_boolean()) return v.get<bool>() ? "IFCBOOLEAN(.T.)" : "IFCBOOLEAN(.F.)";
      // A boolean has no unknown state, so a value that is neither true nor false is written as a
      // logical.
      return "IFCLOGICAL(.U.)";
    case 4:
      if (v.is_boolean()) return v.get<bool>() ? "IFCLOGICAL(.T.)" : "IFCLOGICAL(.F.)";
      return "IFCLOGICAL(.U.)";
    case 6: return "IFCIDENTIFIER(" + quoted_text(v) + ")";
    case 7: return "IFCTEXT(" + quoted_text(v) + ")";
    case 10: {
      if (!v.is_array()) return "$";
      std::string out = "(";
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        // Items are written as labels whatever their JSON type, and null items as $. The array
        // ["a", null] gives (IFCLABEL('a'),$), and an empty one gives ().
        out.append(serialize_property_value(item, 0));
      }
      return out + ")";
    }
    // Every kind without a case of its own, including 0, ends up as a label.
    default: return "IFCLABEL(" + quoted_text(v) + ")";
  }
}

// Prefers the declared type and otherwise lets the kind choose one, so a type that does not suit
// the value never leads to an error. The result is always text that fills the slot, if need be $.
std::string serialize_nominal_value(const Json& v, std::uint8_t kind, const std::optional<std::string>& value_type,
                                    std::string_view label) {
  if (v.is_null()) return serialize_property_value(v, kind);
  // These three kinds name their type themselves, so `value_type` is ignored for them. Subtracting
  // 5 maps the kind to its entry in kFixed, which therefore has to stay in this order.
  if (kind == 5 || kind == 6 || kind == 7) {
    if (!v.is_string()) return serialize_property_value(v, kind);
    static constexpr std::string_view kFixed[] = {"IfcLabel", "IfcIdentifier", "IfcText"};
    auto typed = values::typed_marker(kFixed[kind - 5], v);
    return typed ? *typed : "$";
  }
  if (!value_type) return serialize_property_value(v, kind);
  // Trimmed and upper-cased to match the table's key, so " IfcLabel " finds its row as well.
  const NominalType* row = find(core::unicode::to_ascii_upper(core::unicode::trim(*value_type)));
  // A type the written schema lacks is no type at all there.
  const bool available = row != nullptr && (label == "IFC2X3" ? row->in_ifc2x3
                                            : label == "IFC4X3" || label == "IFC5"
                                                ? (row->in_ifc4 || row->upper == "IFCURIREFERENCE")
                                                : row->in_ifc4);
  // The null test on the row comes first through `available`, which makes the later accesses
  // valid. An integer 3 declared as IFCLENGTHMEASURE fails the kind test and is written as
  // IFCINTEGER(3).
  if (!available || row->base == 255 || kind >= 5 || !accepts(kind, row->base) || !fits_base(v, row->base)) {
    return serialize_property_value(v, kind);
  }
  std::string_view type = row->name;
  // Strings and booleans have no number and are passed as NaN. That does no harm, as the types
  // with a range rule are all numeric.
  if (!satisfies(row->name, json_number(v).value_or(std::numeric_limits<double>::quiet_NaN()))) {
    // With an alternative the value keeps its meaning under a wider type: 1.5 as
    // IfcNormalisedRatioMeasure is written as IfcRatioMeasure. IfcPHMeasure has none, so 15 falls
    // back to the type chosen by its kind.
    if (row->alternative.empty()) return serialize_property_value(v, kind);
    type = row->alternative;
  }
  auto typed = values::typed_marker(type, v);
  return typed ? *typed : "$";
}

}  // namespace nominal

}  // namespace korvo::exports::step_log
