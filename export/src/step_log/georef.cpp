// Georeferencing edits: the first IfcProjectedCRS and map conversion of the file edited through
// queued attribute edits, or new records (with the unit records a map unit needs) when it has none.
#include <cmath>
#include <limits>

#include "step_log/pass.hpp"

namespace korvo::exports::step_log {
namespace {

// Applies the two optional halves of a georeferencing request, the projected CRS and the map
// conversion, to the records of the file being exported. Records already in the file receive
// queued attribute edits on the first of each kind; when there is no CRS or conversion to edit,
// new STEP lines go into pass.georef_lines. A conversion needs the id of its CRS, so a new CRS is
// written before the conversion that targets it. Problems that leave the rest of the export usable
// become warnings, while an Unwritable result stops the work at once.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kNotExported = "Georeferencing was not exported:";

using Row = std::pair<std::string_view, std::string_view>;
// Each pair maps a request key to a STEP attribute name. The order matters as well: a new
// IFCPROJECTEDCRS record takes its arguments in this order, with the map unit after them.
constexpr Row kCrsRows[] = {{"name", "Name"},
                            {"description", "Description"},
                            {"geodeticDatum", "GeodeticDatum"},
                            {"verticalDatum", "VerticalDatum"},
                            {"mapProjection", "MapProjection"},
                            {"mapZone", "MapZone"}};
// The first three rows are the required position and the last three are optional.
// create_map_conversion relies on that split by index and on this being the argument order of the
// record.
constexpr Row kConversionRows[] = {{"eastings", "Eastings"},         {"northings", "Northings"},
                                   {"orthogonalHeight", "OrthogonalHeight"}, {"xAxisAbscissa", "XAxisAbscissa"},
                                   {"xAxisOrdinate", "XAxisOrdinate"}, {"scale", "Scale"}};
constexpr Row kFactorRows[] = {{"factorX", "FactorX"}, {"factorY", "FactorY"}, {"factorZ", "FactorZ"}};
constexpr std::string_view kPrefixes[] = {"ATTO", "FEMTO", "PICO", "NANO",  "MICRO", "MILLI", "CENTI", "DECI",
                                          "DECA", "HECTO", "KILO", "MEGA", "GIGA", "TERA",  "PETA",  "EXA"};

// The pointer refers into the given object, so it lives no longer than that object. A key holding
// JSON null still yields a pointer; only a missing key or a non-object gives nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::vector<attrs::NamedEdit> named_edits(const Json& object, std::span<const Row> rows) {
  std::vector<attrs::NamedEdit> out;
  for (const auto& [key, attribute] : rows) {
    if (const Json* v = member(object, key)) out.push_back({std::string(attribute), json_to_js_string(*v)});
  }
  return out;
}

// All three factors or none: a missing key and an explicit null both count as not given. With none
// present the result is empty and silent; with one or two, or with a value such as "abc" that
// reads as NaN, it is empty with a warning.
std::optional<std::array<double, 3>> requested_factors(const Json& object, std::vector<std::string>& warnings) {
  std::array<const Json*, 3> given{};
  int present = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    given[i] = member(object, kFactorRows[i].first);
    if (given[i] != nullptr && given[i]->is_null()) given[i] = nullptr;
    if (given[i] != nullptr) ++present;
  }
  if (present == 0) return std::nullopt;
  if (present == 3) {
    std::array<double, 3> values{};
    bool finite = true;
    for (std::size_t i = 0; i < 3; ++i) {
      values[i] = js_to_number(*given[i]);
      finite = finite && std::isfinite(values[i]);
    }
    if (finite) return values;
  }
  warnings.push_back(
      "Cannot write IfcMapConversionScaled: FactorX, FactorY and FactorZ are all mandatory and must be finite "
      "numbers, and the triple given was not. The factors were not written.");
  return std::nullopt;
}

// Returns the token to place in MapUnit, a reference such as #12 or $ when the unit is
// unsupported. The records behind a reference are appended to pass.georef_lines here, so the
// caller only has to use the token.
std::expected<std::string, Unwritable> map_unit_token(Pass& pass, const Json& value) {
  const std::string name = units::normalize_map_unit_name(json_to_js_string(value));
  std::optional<std::string_view> prefix;
  bool metre = name == "METRE";
  for (const std::string_view p : kPrefixes) {
    // The size test makes the prefix fill everything before METRE: MILLIMETRE has 10 letters, 5
    // for MILLI and 5 for METRE. Without it, a name with extra text in the middle would pass.
    if (!metre && name.size() == p.size() + 5 && name.starts_with(p) && name.ends_with("METRE")) {
      prefix = p;
      metre = true;
    }
  }
  if (metre) {
    auto u = pass.allocate();
    if (!u) return std::unexpected(u.error());
    pass.georef_lines.emplace_back(*u, fmt::format("#{}=IFCSIUNIT(*,.LENGTHUNIT.,{},.METRE.);", *u,
                                                   prefix ? fmt::format(".{}.", *prefix) : std::string("$")));
    return "#" + std::to_string(*u);
  }
  if (name == "US SURVEY FOOT" || name == "FOOT") {
    std::uint32_t ids[4];
    // All four ids are taken before any line is added, so a failed allocation leaves no
    // half-written group of unit records behind.
    for (std::uint32_t& id : ids) {
      auto next = pass.allocate();
      if (!next) return std::unexpected(next.error());
      id = *next;
    }
    // The two feet differ slightly, 0.3048 m against 1200/3937 or about 0.3048006 m, which adds up
    // over coordinates of millions of feet.
    const double factor = name == "FOOT" ? 0.3048 : 1200.0 / 3937.0;
    pass.georef_lines.emplace_back(ids[0], fmt::format("#{}=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);", ids[0]));
    pass.georef_lines.emplace_back(ids[1], fmt::format("#{}=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);", ids[1]));
    pass.georef_lines.emplace_back(ids[2], fmt::format("#{}=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE({}),#{});", ids[2],
                                                       format_step_real(factor), ids[1]));
    pass.georef_lines.emplace_back(
        ids[3], fmt::format("#{}=IFCCONVERSIONBASEDUNIT(#{},.LENGTHUNIT.,'{}',#{});", ids[3], ids[0], name, ids[2]));
    return "#" + std::to_string(ids[3]);
  }
  pass.warnings.push_back(fmt::format(
      "Cannot express map unit {} as an IfcNamedUnit: only metres (with any SI prefix), FOOT and US SURVEY FOOT are "
      "supported. IfcProjectedCRS.MapUnit was left unset rather than declared as metres.",
      Json(json_to_js_string(value)).dump()));
  return std::string("$");
}

std::expected<std::string, Unwritable> real_or_unset(const Json* value) {
  if (value == nullptr) return std::string("$");
  return to_step_real(js_to_number(*value));
}

std::expected<void, Unwritable> create_map_conversion(Pass& pass, std::uint32_t target, const Json& object,
                                                      const std::vector<std::uint32_t>& candidates,
                                                      std::string_view declared) {
  double position[3];
  bool partial = false;
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* v = member(object, kConversionRows[i].first);
    position[i] = v != nullptr ? js_to_number(*v) : kNaN;
    // NaN covers both a missing key and text that is not a number, such as "12 m". An infinite
    // value passes here and is refused later by to_step_real.
    partial = partial || std::isnan(position[i]);
  }
  constexpr std::string_view kPartial =
      "Cannot create IfcMapConversion from a partial edit: Eastings, Northings and OrthogonalHeight are all required.";
  if (partial) {
    // Without candidate contexts this ends the export of georeferencing with an error; with them
    // it is only a warning, and the function succeeds without adding a conversion.
    if (candidates.empty()) return std::unexpected(Unwritable{fmt::format("{} {}", kNotExported, kPartial)});
    pass.warnings.emplace_back(kPartial);
    return {};
  }
  const std::vector<std::uint32_t> contexts = pass.of_type("IFCGEOMETRICREPRESENTATIONCONTEXT");
  std::optional<std::uint32_t> chosen;
  if (!candidates.empty()) {
    // The candidates' own order decides, and the first that is a context of the file wins. If none
    // is, there is no fallback to other contexts, and the warning below follows.
    for (const std::uint32_t c : candidates) {
      if (std::find(contexts.begin(), contexts.end(), c) != contexts.end()) {
        chosen = c;
        break;
      }
    }
  } else {
    // Preference without candidates: a three-dimensional context whose type is Model, then the
    // first three-dimensional one, then the first that still has a line. Only the best match ends
    // the loop early, since a later context may still beat the two fallbacks.
    std::optional<std::uint32_t> first_kept, first_3d;
    for (const std::uint32_t c : contexts) {
      const auto line = pass.source().line(c);
      if (!line) continue;
      if (!first_kept) first_kept = c;
      const auto record = extract_entity(*line);
      if (!record || record->args.size() < 2) continue;
      // The third argument must be the number 3; an unset or two-dimensional context can only
      // serve as first_kept.
      const bool three_d = record->args.size() >= 3 && record->args[2].kind == JsVal::Kind::Number &&
                           record->args[2].number == 3;
      if (three_d && !first_3d) first_3d = c;
      if (three_d && record->args[1].kind == JsVal::Kind::String &&
          core::unicode::to_upper(core::unicode::trim(record->args[1].text)) == "MODEL") {
        chosen = c;
        break;
      }
    }
    if (!chosen) chosen = first_3d ? first_3d : first_kept;
  }
  if (!chosen) {
    pass.warnings.emplace_back(
        "Cannot create IfcMapConversion: no IfcGeometricRepresentationContext is available to reference as SourceCRS. "
        "The IfcProjectedCRS is unaffected.");
    return {};
  }
  auto m = pass.allocate();
  if (!m) return std::unexpected(m.error());
  auto factors = requested_factors(object, pass.warnings);
  if (factors) {
    // Trimming and upper-casing let " ifc4x3 " match. Other labels, such as IFC4, lose the factors
    // but keep the plain conversion.
    const std::string label = core::unicode::to_ascii_upper(core::unicode::trim(declared));
    if (label != "IFC4X3" && label != "IFC4X3_ADD2") {
      pass.warnings.push_back(fmt::format(
          "Cannot write IfcMapConversionScaled into a file declaring FILE_SCHEMA {}: that schema does not declare it "
          "(only IFC4X3 / IFC4X3_ADD2 do). FactorX/FactorY/FactorZ were not written, and the IfcMapConversion was "
          "written without them.",
          declared));
      // Clearing the factors drops both the SCALED suffix and the three extra arguments below, so
      // the class and its argument count stay in step.
      factors.reset();
    }
  }
  std::vector<std::string> tokens;
  for (const double p : position) {
    auto t = to_step_real(p);
    if (!t) return std::unexpected(t.error());
    tokens.push_back(std::move(*t));
  }
  // Rows 3 to 5 may be absent, and each then holds its place with $ so that later arguments do not
  // shift.
  for (std::size_t i = 3; i < 6; ++i) {
    auto t = real_or_unset(member(object, kConversionRows[i].first));
    if (!t) return std::unexpected(t.error());
    tokens.push_back(std::move(*t));
  }
  // With target 40 and context 7 a plain record begins #41=IFCMAPCONVERSION(#7,#40, when its own
  // id is 41: source first, target second, then the six values.
  std::string line = fmt::format("#{}=IFCMAPCONVERSION{}(#{},#{},{}", *m, factors ? "SCALED" : "", *chosen, target,
                                 fmt::join(tokens, ","));
  if (factors) {
    for (const double f : *factors) {
      auto t = to_step_real(f);
      if (!t) return std::unexpected(t.error());
      line += "," + *t;
    }
  }
  line += ");";
  // The line is stored only once every number has been formatted, so an infinite value returns an
  // error without leaving a broken record.
  pass.georef_lines.emplace_back(*m, std::move(line));
  ++pass.additions;
  return {};
}

}  // namespace

std::expected<void, Unwritable> apply_georef(Pass& pass, const GeorefMutations& edits, std::string_view declared) {
  const std::vector<std::uint32_t> crs = pass.of_type("IFCPROJECTEDCRS");
  std::vector<std::uint32_t> conversions = pass.of_type("IFCMAPCONVERSION");
  const bool any_plain_conversion = !conversions.empty();
  // Scaled conversions go after the plain ones, so front() is a plain record whenever any exists.
  // The any_plain_conversion test below depends on this order.
  for (const std::uint32_t id : pass.of_type("IFCMAPCONVERSIONSCALED")) conversions.push_back(id);
  const Json* projected = edits.projected_crs ? &*edits.projected_crs : nullptr;
  const Json* conversion = edits.map_conversion ? &*edits.map_conversion : nullptr;

  if (!crs.empty() && projected != nullptr) {
    const std::uint32_t c = crs.front();
    std::vector<attrs::NamedEdit> queued;
    for (attrs::NamedEdit& edit : named_edits(*projected, kCrsRows)) {
      if (edit.value.empty()) {
        // The Name is required: an empty one keeps what the file has.
        if (edit.name == "Name") continue;
        edit.value = "$";
      } else {
        // Only real text is recorded as a string attribute; the $ of a cleared value and the
        // MapUnit reference are left out. This must come before the move below, which empties
        // edit.name.
        pass.string_attributes.insert(set_key(c, edit.name));
      }
      queued.push_back(std::move(edit));
    }
    if (const Json* unit = member(*projected, "mapUnit")) {
      auto token = map_unit_token(pass, *unit);
      if (!token) return std::unexpected(token.error());
      queued.push_back({"MapUnit", std::move(*token)});
    }
    pass.queue_attributes(c, queued);
  }
  if (!conversions.empty() && conversion != nullptr) {
    std::vector<attrs::NamedEdit> queued = named_edits(*conversion, kConversionRows);
    // Called here only to check the triple and warn; the values queued are the request's own texts
    // from named_edits.
    if (requested_factors(*conversion, pass.warnings)) {
      if (any_plain_conversion) {
        pass.warnings.emplace_back(
            "Cannot write FactorX/FactorY/FactorZ onto an existing IfcMapConversion: they exist only on "
            "IfcMapConversionScaled, and this edit does not change the class. The factors were not written.");
      } else {
        for (auto& edit : named_edits(*conversion, kFactorRows)) queued.push_back(std::move(edit));
      }
    }
    pass.queue_attributes(conversions.front(), queued);
  }
  if (crs.empty() && projected != nullptr) {
    // A projected CRS without a Name would not be a valid record.
    const Json* name = member(*projected, "name");
    // Follows script truthiness: null, false, 0, NaN and the empty string are blank, while the
    // string "0" is not. It guards the required Name and turns other blank attributes into $.
    const auto blank = [](const Json* v) {
      if (v == nullptr || v->is_null() || (v->is_boolean() && !v->get<bool>())) return true;
      if (v->is_string()) return v->get_ref<const std::string&>().empty();
      const auto x = json_number(*v);
      return x && (*x == 0 || std::isnan(*x));
    };
    if (blank(name)) return std::unexpected(Unwritable{fmt::format("{} the IfcProjectedCRS needs a Name.", kNotExported)});
    auto n = pass.allocate();
    if (!n) return std::unexpected(n.error());
    std::vector<std::string> args;
    for (const auto& [key, attribute] : kCrsRows) {
      const Json* v = member(*projected, key);
      args.push_back(blank(v) ? std::string("$") : "'" + step_text::escape(json_to_js_string(*v)) + "'");
    }
    std::string unit = "$";
    if (const Json* u = member(*projected, "mapUnit")) {
      auto token = map_unit_token(pass, *u);
      if (!token) return std::unexpected(token.error());
      unit = std::move(*token);
    }
    pass.georef_lines.emplace_back(*n, fmt::format("#{}=IFCPROJECTEDCRS({},{});", *n, fmt::join(args, ","), unit));
    // Counts the CRS record itself; unit records added by map_unit_token do not raise the count.
    ++pass.additions;
    if (conversion != nullptr) return create_map_conversion(pass, *n, *conversion, edits.source_crs, declared);
    // A new CRS may stand alone if the file already has a conversion or source contexts were
    // supplied. Otherwise nothing would place it, and the request fails.
    if (!conversions.empty() || !edits.source_crs.empty()) return {};
    return std::unexpected(Unwritable{fmt::format("{} no position was given for the new IfcProjectedCRS.", kNotExported)});
  }
  // The file has a CRS but no conversion, so the new one targets the same first CRS that the edits
  // above used.
  if (!crs.empty() && conversions.empty() && conversion != nullptr) {
    return create_map_conversion(pass, crs.front(), *conversion, edits.source_crs, declared);
  }
  if (conversion != nullptr && crs.empty() && conversions.empty()) {
    pass.warnings.emplace_back(
        "Cannot create IfcMapConversion: no IfcProjectedCRS was requested and none exists in the file to reference "
        "as TargetCRS. Nothing was written.");
  }
  return {};
}

}  // namespace korvo::exports::step_log
