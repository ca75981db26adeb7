// A model's place on the earth: the georeferencing record of a processing run and its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/core/georef.hpp"
#include "korvo/core/ifc_type.hpp"

namespace korvo::processing {

struct Georeferencing {
  std::optional<std::string> crs_name;
  std::optional<std::string> geodetic_datum;
  std::optional<std::string> vertical_datum;
  std::optional<std::string> map_projection;
  double eastings = 0.0;
  double northings = 0.0;
  double orthogonal_height = 0.0;
  double x_axis_abscissa = 1.0;
  double x_axis_ordinate = 0.0;
  double scale = 1.0;
  double factor_x = 1.0;
  double factor_y = 1.0;
  double factor_z = 1.0;
  double rotation_degrees = 0.0;                // of the local X axis in the map
  std::array<double, 16> transform_matrix{};    // local to map, column by column
  std::optional<std::string> crs_description;
  std::optional<std::string> map_zone;
  std::optional<std::string> map_unit;
  std::optional<double> map_unit_scale;
  // "mapConversion", "ePSetMapConversion", "siteLocation" or "rigidOperation".
  std::optional<std::string> source;

  friend bool operator==(const Georeferencing&, const Georeferencing&) = default;
};

// The JSON object of the record: absent optional fields left out, keys in byte order.
[[nodiscard]] nlohmann::json to_json(const Georeferencing& georeferencing);

namespace georeferencing {

// The entity type to record as a georeferencing candidate for a record keyword (any letter case),
// or none.
[[nodiscard]] std::optional<core::IfcType> georeferencing_candidate_type(std::string_view keyword);

// The record built from the extractor's answer over the candidates (in file order); none without
// candidates, when the extractor finds nothing, or when it fails (after a warning trace event).
[[nodiscard]] std::optional<Georeferencing> extract_georeferencing_from_candidates(
    core::EntityDecoder& decoder, std::span<const core::GeoRefCandidate> candidates);

// The record of one extracted georeference (rotation and transform computed from its numbers).
[[nodiscard]] Georeferencing from_details(const core::GeoRefDetails& details);

}  // namespace georeferencing
}  // namespace korvo::processing
