/*
 * Converts the georeferencing that the core extractor finds into a flat Georeferencing value, and
 * that value into JSON. One function maps a record keyword to the candidate type the extractor
 * works with. The candidates then go to the extractor with a decoder, and from_details copies its
 * result and derives the source label, rotation and matrix. A failed extraction and a model
 * without georeferencing both give nullopt, but only the failure leaves a trace event.
 */
#include "korvo/processing/georeferencing.hpp"

#include <cmath>

#include "korvo/core/unicode.hpp"
#include "trace.hpp"

namespace korvo::processing {

nlohmann::json to_json(const Georeferencing& g) {
  nlohmann::json out = nlohmann::json::object();
  // An unset text leaves its key out of the object instead of writing null, so readers must test
  // for the key. The plain numbers below are written in any case.
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  text("crs_name", g.crs_name);
  text("geodetic_datum", g.geodetic_datum);
  text("vertical_datum", g.vertical_datum);
  text("map_projection", g.map_projection);
  out["eastings"] = g.eastings;
  out["northings"] = g.northings;
  out["orthogonal_height"] = g.orthogonal_height;
  out["x_axis_abscissa"] = g.x_axis_abscissa;
  out["x_axis_ordinate"] = g.x_axis_ordinate;
  out["scale"] = g.scale;
  out["factor_x"] = g.factor_x;
  out["factor_y"] = g.factor_y;
  out["factor_z"] = g.factor_z;
  out["rotation_degrees"] = g.rotation_degrees;
  out["transform_matrix"] = g.transform_matrix;
  text("crs_description", g.crs_description);
  text("map_zone", g.map_zone);
  text("map_unit", g.map_unit);
  if (g.map_unit_scale) out["map_unit_scale"] = *g.map_unit_scale;
  text("source", g.source);
  return out;
}

namespace georeferencing {

std::optional<core::IfcType> georeferencing_candidate_type(std::string_view keyword) {
  using core::IfcType;
  struct Entry {
    std::string_view keyword;
    const IfcType* type;
  };
  // The entries hold addresses, so the type values are read at the call and not when the table is
  // built. The scaled map conversion shares the type of the plain one.
  static const Entry kTable[] = {
      {"IFCSITE", &IfcType::IfcSite},
      {"IFCPROJECT", &IfcType::IfcProject},
      {"IFCPROPERTYSET", &IfcType::IfcPropertySet},
      {"IFCPROJECTEDCRS", &IfcType::IfcProjectedCRS},
      {"IFCMAPCONVERSION", &IfcType::IfcMapConversion},
      {"IFCGEOGRAPHICCRS", &IfcType::IfcGeographicCRS},
      {"IFCWELLKNOWNTEXT", &IfcType::IfcWellKnownText},
      {"IFCRIGIDOPERATION", &IfcType::IfcRigidOperation},
      {"IFCMAPCONVERSIONSCALED", &IfcType::IfcMapConversion},
  };
  // Lengths first: almost every record is rejected without comparing a byte.
  if (keyword.size() < 7 || keyword.size() > 22) return std::nullopt;
  // The bounds 7 and 22 are the lengths of IFCSITE and IFCMAPCONVERSIONSCALED, so a shorter or
  // longer new entry must move them too.
  for (const Entry& e : kTable) {
    if (e.keyword.size() == keyword.size() && core::unicode::equals_ascii_ignore_case(e.keyword, keyword)) {
      return *e.type;
    }
  }
  return std::nullopt;
}

Georeferencing from_details(const core::GeoRefDetails& details) {
  const core::GeoReference& r = details.georeference;
  Georeferencing g;
  g.crs_name = r.crs_name;
  g.crs_description = r.crs_description;
  g.geodetic_datum = r.geodetic_datum;
  g.vertical_datum = r.vertical_datum;
  g.map_projection = r.map_projection;
  g.map_zone = r.map_zone;
  g.map_unit = r.map_unit;
  g.map_unit_scale = r.map_unit_scale;
  g.eastings = r.eastings;
  g.northings = r.northings;
  g.orthogonal_height = r.orthogonal_height;
  g.x_axis_abscissa = r.x_axis_abscissa;
  g.x_axis_ordinate = r.x_axis_ordinate;
  g.scale = r.scale;
  g.factor_x = r.factor_x;
  g.factor_y = r.factor_y;
  g.factor_z = r.factor_z;
  // A rigid operation takes precedence over the recorded source. With neither, the source stays
  // unset and to_json omits it.
  if (details.operation == core::GeoRefOperation::RigidOperation) {
    g.source = "rigidOperation";
  } else if (r.source) {
    switch (*r.source) {
      case core::GeoRefSource::MapConversion: g.source = "mapConversion"; break;
      case core::GeoRefSource::PropertySet: g.source = "ePSetMapConversion"; break;
      case core::GeoRefSource::SiteLocation: g.source = "siteLocation"; break;
    }
  }
  const double a = g.x_axis_abscissa;
  const double o = g.x_axis_ordinate;
  const double s = g.scale;
  // The factor turns radians into degrees: abscissa 0 and ordinate 1 give 90.
  g.rotation_degrees = std::atan2(o, a) * 57.29577951308232;
  // Stored column by column, with the translation in the last four entries. With abscissa 0,
  // ordinate 1 and unit scales, the x column is (0, 1, 0), so the local point (1, 0, 0) lands one
  // unit north of the origin.
  g.transform_matrix = {s * g.factor_x * a,  s * g.factor_x * o, 0.0, 0.0,  //
                        -s * g.factor_y * o, s * g.factor_y * a, 0.0, 0.0,  //
                        0.0, 0.0, s * g.factor_z, 0.0,                      //
                        g.eastings, g.northings, g.orthogonal_height, 1.0};
  return g;
}

std::optional<Georeferencing> extract_georeferencing_from_candidates(
    core::EntityDecoder& decoder, std::span<const core::GeoRefCandidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  auto details = core::GeoRefExtractor::extract_with_details(decoder, candidates);
  if (!details) {
    trace::event(trace::Level::Warn, trace::kGeoreferencing, "Georeferencing extraction failed",
                 {{"error", details.error().message()}});
    return std::nullopt;
  }
  // The extraction succeeded but found nothing, which is no error and is not traced.
  if (!*details) return std::nullopt;
  return from_details(**details);
}

}  // namespace georeferencing
}  // namespace korvo::processing
