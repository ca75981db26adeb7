// korvo-probe georef FILE: the model's georeference, extracted from the records that the processing
// pipeline would collect while scanning the file.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/georef.hpp"
#include "korvo/core/unicode.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

using korvo::core::GeoRefCandidate;
using korvo::core::IfcType;

// The keywords the pipeline's scan keeps (ASCII case ignored); a scaled map conversion is recorded
// as a plain one.
std::optional<IfcType> candidate_type(std::string_view keyword) {
  // Built once, on the first call, because the lookup runs for every record the scan returns.
  // Names are compared whole, so IFCMAPCONVERSIONSCALED needs its own entry and is not caught by
  // the shorter IFCMAPCONVERSION.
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
  for (const auto& [name, type] : kKeywords) {
    if (korvo::core::unicode::equals_ascii_ignore_case(keyword, name)) return type;
  }
  // No match means the scan loop drops the record.
  return std::nullopt;
}

// Keeps an unset text distinct from an empty one: the first prints as null, the second as "".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// JSON has no infinities or NaN: those are written as strings.
nlohmann::json number(double v) {
  // The library would dump a non-finite number as null, which in this reply means "not set". NaN
  // is tested before the sign because v > 0 is false for NaN, which would otherwise be reported as
  // "-inf".
  if (std::isfinite(v)) return v;
  return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
}

// The switch names each source; "?" is reached only by a value outside the cases listed.
const char* source_name(korvo::core::GeoRefSource s) {
  switch (s) {
    case korvo::core::GeoRefSource::MapConversion:
      return "MapConversion";
    case korvo::core::GeoRefSource::PropertySet:
      return "PropertySet";
    case korvo::core::GeoRefSource::SiteLocation:
      return "SiteLocation";
  }
  return "?";
}

}  // namespace

// Prints null with exit code 0 when the model has no georeference, and null with exit code 1 when
// the extraction fails, so the exit code and stderr tell the two apart.
int cmd_georef(std::span<const std::string_view> args) {
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe georef FILE\n", stderr);
    return 2;
  }
  const auto file = open_input("georef", args[0]);
  if (!file) return 1;
  // The scanner and the decoder both work on this view, so `file` has to stay alive until the
  // extraction is done.
  const std::string_view content = file->bytes();

  std::vector<GeoRefCandidate> candidates;
  korvo::core::EntityScanner scanner(content);
  // This pass keeps only the id and type of matching records, in file order; a record #12 with the
  // keyword IFCSITE becomes the pair 12 and IfcSite. Their attributes are left to the decoder that
  // is handed to the extractor.
  while (const auto record = scanner.next_entity()) {
    if (auto type = candidate_type(record->keyword)) candidates.push_back({record->id, std::move(*type)});
  }
  // As in the pipeline: without a candidate the extractor does not run.
  if (candidates.empty()) {
    std::puts("null");
    return 0;
  }

  korvo::core::EntityDecoder decoder(content);
  const auto result = korvo::core::GeoRefExtractor::extract_with_details(decoder, candidates);
  // The result has two layers: the outer one carries a failure, the inner optional is empty when
  // the extraction ran but found no georeference. The outer one must be tested first, since
  // *result may be read only on success.
  if (!result) {
    std::fprintf(stderr, "korvo-probe: georeferencing extraction failed: %s\n", result.error().message().c_str());
    std::puts("null");
    return 1;
  }
  if (!*result) {
    std::puts("null");
    return 0;
  }
  const korvo::core::GeoReference& g = (*result)->georeference;
  // Every key is written on each run, so two replies can be compared key by key. The scale of the
  // map unit is optional and can be null; the other numbers always have a value.
  nlohmann::json out{
      {"crs_name", text_or_null(g.crs_name)},
      {"crs_description", text_or_null(g.crs_description)},
      {"geodetic_datum", text_or_null(g.geodetic_datum)},
      {"vertical_datum", text_or_null(g.vertical_datum)},
      {"map_projection", text_or_null(g.map_projection)},
      {"map_zone", text_or_null(g.map_zone)},
      {"map_unit", text_or_null(g.map_unit)},
      {"map_unit_scale", g.map_unit_scale ? number(*g.map_unit_scale) : nlohmann::json(nullptr)},
      {"eastings", number(g.eastings)},
      {"northings", number(g.northings)},
      {"orthogonal_height", number(g.orthogonal_height)},
      {"x_axis_abscissa", number(g.x_axis_abscissa)},
      {"x_axis_ordinate", number(g.x_axis_ordinate)},
      {"scale", number(g.scale)},
      {"factor_x", number(g.factor_x)},
      {"factor_y", number(g.factor_y)},
      {"factor_z", number(g.factor_z)},
      {"has_map_conversion", g.has_map_conversion},
      {"source", g.source ? nlohmann::json(source_name(*g.source)) : nlohmann::json(nullptr)},
  };
  // The operation is stored beside the georeference, not inside it. Anything other than a rigid
  // operation is printed as a map conversion, and null means none was recorded.
  if (const auto op = (*result)->operation) {
    out["operation"] = *op == korvo::core::GeoRefOperation::RigidOperation ? "RigidOperation" : "MapConversion";
  } else {
    out["operation"] = nullptr;
  }
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
