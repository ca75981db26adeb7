#pragma once

// The value readers behind the georeferencing extraction. Each reads fixed attributes of one IFC
// entity, or of a short chain of entities, and reports what the records say. They decide nothing
// about which source wins. Only site_ref_location can fail (when the site itself cannot be
// decoded); every other reader answers none or false for a record it cannot use.
//
// Readers that take the decoder use it exclusively for the call (decoding may build its index and
// fill its entity cache). Entities passed in are borrowed and left unchanged; returned texts are
// copies owned by the caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvo/core/error.hpp"
#include "korvo/core/georef.hpp"

namespace korvo::core {

struct DecodedEntity;

namespace georef {

// The 64-bit float nearest to 180/pi: degrees per radian, and the default plane-angle unit.
inline constexpr double kDegreesPerRadian = 57.29577951308232;
// Depths 0 to 8 of a chain of plane-angle units are followed (at most nine unit entities).
inline constexpr unsigned kMaxPlaneAngleUnitDepth = 8;

// RefLatitude / RefLongitude in signed decimal degrees; RefElevation as written (file length unit),
// 0.0 when absent.
struct SiteRefLocation {
  double latitude = 0.0;
  double longitude = 0.0;
  double elevation = 0.0;
  friend bool operator==(const SiteRefLocation&, const SiteRefLocation&) = default;
};

// What parse_rigid_operation needs to know of the operation's target system.
struct RigidOperationContext {
  std::optional<double> degrees_per_angle_unit;  // degrees per plane-angle unit of the target
  bool target_is_geographic = false;             // the target is an IfcGeographicCRS
};

// ---- georef_site

// The reference location of an IfcSite (attributes 9, 10, 11). None, without error, when either
// angle is missing or malformed. Fails with the decoder's error when the site cannot be decoded.
// A component written "-0" in the record's bytes makes an otherwise non-negative angle negative.
[[nodiscard]] std::expected<std::optional<SiteRefLocation>, Error> site_ref_location(EntityDecoder& decoder,
                                                                                     std::uint32_t site_id);

// ---- georef_parse

// An IfcCompoundPlaneAngleMeasure (d, m, s[, u]) at the attribute position, in decimal degrees:
// (|d| + |m|/60) + (|s| + |u|/1e6)/3600, negative when any component is below zero. None unless the
// attribute is a list of at least three numbers (a fourth item, when present, must be numeric too).
[[nodiscard]] std::optional<double> compound_plane_angle_to_degrees(const DecodedEntity& entity,
                                                                    std::size_t position);

// Whether the list at attribute `position` of one record's bytes holds an item written exactly "-0",
// the sign that decoding loses ("-0.", "-00", "+0" do not count).
[[nodiscard]] bool compound_angle_has_literal_negative_zero(std::string_view record, std::size_t position);

// ---- georef_operation

// An IfcSIUnit, IfcConversionBasedUnit(WithOffset) or IfcContextDependentUnit whose UnitType is
// PLANEANGLEUNIT (ASCII case ignored).
[[nodiscard]] bool is_plane_angle_unit(const DecodedEntity& unit);

// Degrees per plane-angle unit: an SI radian (with its prefix), or a conversion-based unit through
// its ConversionFactor, recursively to depth kMaxPlaneAngleUnitDepth. None for anything else.
[[nodiscard]] std::optional<double> plane_angle_unit_depth(EntityDecoder& decoder, std::uint32_t unit_id,
                                                           unsigned depth);

// Degrees per plane-angle unit of the project: the first plane-angle unit of its unit assignment
// decides (and may give none); kDegreesPerRadian when there is no project, no assignment or no
// plane-angle unit.
[[nodiscard]] std::optional<double> project_plane_angle_unit_to_degrees(EntityDecoder& decoder,
                                                                        std::optional<std::uint32_t> project_id);

// Reads an IfcGeographicCRS: crs_name (when non-blank), crs_description and geodetic_datum when
// they are text; map_unit becomes "DEGREE" in every case.
void parse_geographic_crs(const DecodedEntity& crs, GeoReference& out);

// Reads an IfcRigidOperation (FirstCoordinate and SecondCoordinate as typed measures, Height). Length
// measures are taken as they stand for a projected target, plane-angle measures are converted to
// degrees for a geographic one; anything else is refused and leaves `out` unchanged.
[[nodiscard]] bool parse_rigid_operation(const DecodedEntity& operation, const RigidOperationContext& context,
                                         GeoReference& out);

// Reads an IfcProjectedCRS: Name (when non-blank), Description, GeodeticDatum, VerticalDatum,
// MapProjection and MapZone when they are text; MapUnit, when it is a reference, through
// resolve_map_unit.
void parse_projected_crs(EntityDecoder& decoder, const DecodedEntity& crs, GeoReference& out);

// A map unit's label and metres per unit.
struct MapUnit {
  std::string label = "METRE";
  double scale = 1.0;
  friend bool operator==(const MapUnit&, const MapUnit&) = default;
};

// The map unit of an IfcProjectedCRS: a prefixed SI unit as a multiple of the metre, a conversion-
// based unit by its known name or its measured factor; "METRE", 1.0 otherwise.
[[nodiscard]] MapUnit resolve_map_unit(EntityDecoder& decoder, std::uint32_t unit_id);

// ---- georef_pset

// The text of an IfcPropertySingleValue's NominalValue, as written.
[[nodiscard]] std::optional<std::string> pset_value_string(const DecodedEntity& property);

// ---- georef

// Metres per unit of an IfcMeasureWithUnit whose UnitComponent is an SI length unit (its prefix
// applied); none for a value that is not finite and positive or any other unit.
[[nodiscard]] std::optional<double> resolve_measure_with_unit(EntityDecoder& decoder, std::uint32_t measure_id);

}  // namespace georef
}  // namespace korvo::core
