#pragma once

// Georeferencing of one model: how its local engineering coordinates sit in a map coordinate
// reference system (CRS).
//
// GeoRefExtractor::extract_with_details assembles a GeoReference from the records a caller collected
// while scanning the file, trying in turn
//   1. the entity stage: an IfcMapConversion (or IfcMapConversionScaled), else an IfcRigidOperation,
//      with its target CRS (IfcProjectedCRS or IfcGeographicCRS);
//   2. the property sets "ePSet_MapConversion" and "ePSet_ProjectedCRS";
//   3. the legacy RefLatitude / RefLongitude / RefElevation of an IfcSite.
// Nothing converts lengths: eastings, northings and height stay as written, and map_unit_scale says
// how many metres one map unit is.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "korvo/core/error.hpp"
#include "korvo/core/ifc_type.hpp"

namespace korvo::core {

class EntityDecoder;

// Where the numbers of a GeoReference came from.
enum class GeoRefSource : std::uint8_t {
  MapConversion,  // an IfcMapConversion / IfcMapConversionScaled, or an IfcRigidOperation
  PropertySet,    // the "ePSet_MapConversion" property set
  SiteLocation,   // the legacy reference location of an IfcSite
};

// The IFC coordinate operation that supplied the numbers.
enum class GeoRefOperation : std::uint8_t { MapConversion, RigidOperation };

struct GeoReference {
  std::optional<std::string> crs_name;
  std::optional<std::string> crs_description;
  std::optional<std::string> geodetic_datum;
  std::optional<std::string> vertical_datum;
  std::optional<std::string> map_projection;
  std::optional<std::string> map_zone;
  std::optional<std::string> map_unit;     // label of the map unit, "METRE", "DEGREE", ...
  std::optional<double> map_unit_scale;    // metres per map unit
  double eastings = 0.0;                   // as written, in map units
  double northings = 0.0;                  // as written, in map units
  double orthogonal_height = 0.0;          // as written
  double x_axis_abscissa = 1.0;            // local x axis in the map
  double x_axis_ordinate = 0.0;
  double scale = 1.0;
  double factor_x = 1.0;                   // FactorX..Z of an IfcMapConversionScaled
  double factor_y = 1.0;
  double factor_z = 1.0;
  bool has_map_conversion = false;         // an IfcMapConversion(Scaled) entity was accepted
  std::optional<GeoRefSource> source;

  // No map conversion accepted, source not MapConversion, no CRS name, and eastings, northings and
  // height all equal to 0.0 (-0.0 counts as zero, NaN does not).
  [[nodiscard]] bool is_empty() const noexcept;

  // Cleans up in place: the x axis is scaled to unit length (left alone when already within 2^-52
  // of it; (1, 0) when its length is zero, tiny, infinite or NaN); a scale or factor that is zero,
  // infinite or NaN becomes 1.0 (negative values stay).
  void normalize() noexcept;

  friend bool operator==(const GeoReference&, const GeoReference&) = default;
};

// The result of a successful extraction.
struct GeoRefDetails {
  GeoReference georeference;
  std::optional<GeoRefOperation> operation;  // set by the entity stage only
};

// One record that may carry georeferencing, in the order the caller met it in the file. Pairs of
// other types are ignored.
struct GeoRefCandidate {
  std::uint32_t id = 0;
  IfcType type;
};

class GeoRefExtractor {
 public:
  // The model's georeference from the candidate records (in file order), or none when no source
  // gives a usable one. Uses the decoder exclusively for the call: its cache grows, and some records
  // are decoded with strict REALs off (the switch is restored after each). Fails, with the
  // decoder's error unchanged, only when the map-conversion candidate, a needed CRS candidate, a
  // property set's name, the "ePSet_MapConversion" set or one of its properties, the
  // "ePSet_ProjectedCRS" set, or a site looked at cannot be decoded.
  [[nodiscard]] static std::expected<std::optional<GeoRefDetails>, Error> extract_with_details(
      EntityDecoder& decoder, std::span<const GeoRefCandidate> candidates);
};

}  // namespace korvo::core
