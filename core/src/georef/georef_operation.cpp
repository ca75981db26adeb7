// Readers of coordinate reference systems, rigid operations and plane-angle units.
#include <cmath>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/georef_readers.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/core/unit_labels.hpp"

namespace korvo::core::georef {

namespace {

// How far a prefix factor must lie from 1 before resolve_map_unit treats it as a real prefix.
constexpr double kEpsilon = 2.220446049250313e-16;

// NaN, both infinities, zero and negative numbers all fail, so a factor that passes can be
// multiplied in without wiping out or flipping a coordinate.
bool is_finite_positive(double v) noexcept { return std::isfinite(v) && v > 0.0; }

// Keeps a CRS name made only of white space from replacing a name already stored.
bool is_non_blank(std::string_view text) noexcept { return !unicode::trim(text).empty(); }

// Copies the text, so the result does not depend on how long the entity lives.
std::optional<std::string> text_at(const DecodedEntity& entity, std::size_t position) {
  if (const auto text = entity.get_string(position)) return std::string(*text);
  return std::nullopt;
}

// The enumeration text at a position (through typed values).
std::optional<std::string_view> enum_text(const DecodedEntity& entity, std::size_t position) noexcept {
  const AttributeValue* value = entity.get(position);
  return value != nullptr ? value->as_enum() : std::nullopt;
}

// A missing position and a value that is no reference look the same to the caller: both give
// nothing.
std::optional<std::uint32_t> ref_at(const DecodedEntity& entity, std::size_t position) noexcept {
  const AttributeValue* value = entity.get(position);
  return value != nullptr ? value->as_entity_ref() : std::nullopt;
}

// A typed value (type name and numeric inner value): (name, number).
std::optional<std::pair<std::string_view, double>> typed_measure(const DecodedEntity& entity, std::size_t position) {
  const AttributeValue* value = entity.get(position);
  if (value == nullptr) return std::nullopt;
  // A bare number is refused here, because parse_rigid_operation needs the type name to tell
  // lengths from angles.
  const auto* typed = value->get_if<attr::TypedValue>();
  if (typed == nullptr) return std::nullopt;
  const auto number = typed->inner->as_float();
  if (!number) return std::nullopt;
  // The name is a view, not a copy, so use the pair only while the entity is alive.
  return std::pair<std::string_view, double>(typed->name, *number);
}

// A map unit's name: apostrophes stripped from both ends, then white space, then ASCII upper case.
std::optional<std::string> map_unit_name(const DecodedEntity& unit) {
  const auto name = unit.get_string(2);
  if (!name) return std::nullopt;
  // Apostrophes go before white space, so a name stored as ' foot ' with its quotes ends up as
  // FOOT.
  std::string_view t = *name;
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  return unicode::to_ascii_upper(unicode::trim(t));
}

}  // namespace

// Context-dependent units and units with an offset are recognised although plane_angle_unit_depth
// has no factor for them. That lets such a unit end the project's unit search with no result,
// where otherwise radians would be assumed.
bool is_plane_angle_unit(const DecodedEntity& unit) {
  const IfcType& t = unit.ifc_type;
  if (t != IfcType::IfcSIUnit && t != IfcType::IfcConversionBasedUnit &&
      t != IfcType::IfcConversionBasedUnitWithOffset && t != IfcType::IfcContextDependentUnit) {
    return false;
  }
  if (unit.size() < 2) return false;
  const auto kind = enum_text(unit, 1);
  return kind && unicode::equals_ascii_ignore_case(*kind, "PLANEANGLEUNIT");
}

// The result is the number of degrees in one unit. Callers start at depth 0, and each
// conversion-based unit adds one; the limit ends the recursion when units refer to each other in a
// circle.
std::optional<double> plane_angle_unit_depth(EntityDecoder& decoder, std::uint32_t unit_id, unsigned depth) {
  if (depth > kMaxPlaneAngleUnitDepth) return std::nullopt;
  const auto unit = decoder.decode_by_id(unit_id);
  if (!unit || !is_plane_angle_unit(*unit)) return std::nullopt;

  if (unit->ifc_type == IfcType::IfcSIUnit) {
    if (unit->size() < 4) return std::nullopt;
    const auto name = enum_text(*unit, 3);
    if (!name || !unicode::equals_ascii_ignore_case(*name, "RADIAN")) return std::nullopt;
    const auto prefix = enum_text(*unit, 2);
    // Without a prefix enumeration the unit is the plain radian, about 57.29578 degrees.
    if (!prefix) return kDegreesPerRadian;
    const unit_labels::SiPrefix* row = unit_labels::si_prefix(*prefix);
    // An unknown prefix is refused here, whereas resolve_map_unit treats it as a factor of 1.
    if (row == nullptr) return std::nullopt;
    return row->factor * kDegreesPerRadian;
  }

  if (unit->ifc_type == IfcType::IfcConversionBasedUnit) {
    if (unit->size() < 4) return std::nullopt;
    const auto factor_id = ref_at(*unit, 3);
    if (!factor_id) return std::nullopt;
    const auto factor = decoder.decode_by_id(*factor_id);
    if (!factor || factor->size() < 2) return std::nullopt;
    const auto v = factor->get_float(0);
    const auto component = ref_at(*factor, 1);
    if (!v || !component) return std::nullopt;
    // The component may itself be conversion based, so factors multiply along the chain. A degree
    // defined as 0.0174532925 radian gives about 1, and a unit defined as 0.9 of that degree gives
    // about 0.9.
    const auto f = plane_angle_unit_depth(decoder, *component, depth + 1);
    if (!f) return std::nullopt;
    if (!is_finite_positive(*v)) return std::nullopt;
    return *f * *v;
  }

  // Units with an offset and context-dependent units give no factor.
  return std::nullopt;
}

// Radians are assumed whenever the project, its unit assignment or a plane-angle unit cannot be
// found. An empty result has one meaning only: a plane-angle unit is there but cannot be
// converted, and parse_rigid_operation then refuses angle coordinates.
std::optional<double> project_plane_angle_unit_to_degrees(EntityDecoder& decoder,
                                                          std::optional<std::uint32_t> project_id) {
  if (!project_id) return kDegreesPerRadian;
  const auto project = decoder.decode_by_id(*project_id);
  if (!project || project->size() < 9) return kDegreesPerRadian;
  const auto assignment_id = ref_at(*project, 8);
  if (!assignment_id) return kDegreesPerRadian;
  const auto assignment = decoder.decode_by_id(*assignment_id);
  if (!assignment) return kDegreesPerRadian;
  const auto units = assignment->get_refs(0);
  if (!units || units->empty()) return kDegreesPerRadian;
  for (const std::uint32_t id : *units) {
    const auto unit = decoder.decode_by_id(id);
    // An entry that cannot be decoded is passed over, so it does not hide a usable angle unit
    // later in the list.
    if (!unit) continue;
    // The first plane-angle unit decides, even when it cannot be turned into degrees.
    if (is_plane_angle_unit(*unit)) return plane_angle_unit_depth(decoder, id, 0);
  }
  return kDegreesPerRadian;
}

// Texts that are absent leave the fields of out as they were; the map unit is set in every case.
void parse_geographic_crs(const DecodedEntity& crs, GeoReference& out) {
  if (const auto name = crs.get_string(0); name && is_non_blank(*name)) out.crs_name = std::string(*name);
  if (auto description = text_at(crs, 1)) out.crs_description = std::move(description);
  if (auto datum = text_at(crs, 2)) out.geodetic_datum = std::move(datum);
  out.map_unit = "DEGREE";
}

// Reads a pure shift between coordinate systems. Both offsets must carry the same measure type,
// and that type must suit the target: lengths for a projected one, plane angles for a geographic
// one. Nothing is written to out until every check has passed, so on false the caller's object is
// unchanged.
bool parse_rigid_operation(const DecodedEntity& operation, const RigidOperationContext& context, GeoReference& out) {
  if (operation.size() < 4) return false;
  const auto first = typed_measure(operation, 2);
  const auto second = typed_measure(operation, 3);
  // Height is optional: absent, or any finite number.
  double height = 0.0;
  if (operation.size() >= 5) {
    if (const auto h = operation.get_float(4)) {
      if (!std::isfinite(*h)) return false;
      height = *h;
    }
  }
  if (!first || !second || !std::isfinite(first->second) || !std::isfinite(second->second)) return false;
  // One length and one angle cannot form a coordinate pair.
  if (first->first != second->first) return false;

  double eastings = first->second;
  double northings = second->second;
  // The type name is compared exactly, so only the upper-case spelling matches.
  if (first->first == "IFCLENGTHMEASURE" && !context.target_is_geographic) {
    // Projected target: the coordinates are map lengths as they stand.
  } else if (first->first == "IFCPLANEANGLEMEASURE" && context.target_is_geographic &&
             context.degrees_per_angle_unit && is_finite_positive(*context.degrees_per_angle_unit)) {
    // With 0.9 degrees per unit, an offset of 10 becomes 9 degrees.
    eastings *= *context.degrees_per_angle_unit;
    northings *= *context.degrees_per_angle_unit;
  } else {
    return false;
  }

  out.eastings = eastings;
  out.northings = northings;
  out.orthogonal_height = height;
  // A shift neither turns nor stretches, so axis and scale are set to identity and values from an
  // earlier reader do not linger.
  out.x_axis_abscissa = 1.0;
  out.x_axis_ordinate = 0.0;
  out.scale = 1.0;
  // This source alone makes GeoReference::is_empty report false, even for a shift of 0, 0, 0.
  out.source = GeoRefSource::MapConversion;
  return true;
}

// Gives a label and the factor that goes with it. A unit that cannot be decoded or is not usable
// yields a default MapUnit, so callers get no separate failure signal. An SI unit with prefix KILO
// and factor 1000 gives KILOMETRE and 1000.
MapUnit resolve_map_unit(EntityDecoder& decoder, std::uint32_t unit_id) {
  const auto unit = decoder.decode_by_id(unit_id);
  if (!unit) return {};

  if (unit->ifc_type == IfcType::IfcSIUnit) {
    if (unit->size() < 3) return {};
    const auto prefix = enum_text(*unit, 2);
    if (!prefix) return {};
    const unit_labels::SiPrefix* row = unit_labels::si_prefix(*prefix);
    // An unknown prefix counts as 1 and therefore ends in the default result below.
    const double f = row != nullptr ? row->factor : 1.0;
    // The unit's Name is not read: a prefixed unit is taken as a multiple of the metre.
    if (std::fabs(f - 1.0) > kEpsilon) return {unicode::to_ascii_upper(*prefix) + "METRE", f};
    return {};
  }

  const bool plain = unit->ifc_type == IfcType::IfcConversionBasedUnit;
  if (plain || unit->ifc_type == IfcType::IfcConversionBasedUnitWithOffset) {
    bool offset_free = plain;
    if (!plain) {
      // A unit with an offset is usable only if the offset reads as exactly 0, since a single
      // factor cannot express a shift. An offset that cannot be read disqualifies the unit too.
      const auto offset = unit->get_float(4);
      offset_free = offset && *offset == 0.0;
    }
    const std::optional<std::string> name = map_unit_name(*unit);
    std::optional<double> measured;
    if (unit->size() >= 4) {
      // The helper accepts SI length units only, so a factor based on an angle or an area never
      // becomes a map scale.
      if (const auto factor_id = ref_at(*unit, 3)) measured = resolve_measure_with_unit(decoder, *factor_id);
    }
    const std::optional<double> known =
        name ? unit_labels::get_conversion_based_unit_factor(*name) : std::optional<double>{};
    if (known) {
      // A known name decides, whatever the measured factor says.
      if (offset_free && is_finite_positive(*known)) return {*name, *known};
      return {};
    }
    // Reached only for names the table does not know: the factor in the file is then the sole
    // source of the scale.
    if (measured && offset_free && is_finite_positive(*measured)) return {name.value_or("METRE"), *measured};
    return {};
  }

  return {};
}

// Like the geographic reader, it overwrites only the texts that are present, so out may already
// hold values from elsewhere.
void parse_projected_crs(EntityDecoder& decoder, const DecodedEntity& crs, GeoReference& out) {
  if (const auto name = crs.get_string(0); name && is_non_blank(*name)) out.crs_name = std::string(*name);
  if (auto text = text_at(crs, 1)) out.crs_description = std::move(text);
  if (auto text = text_at(crs, 2)) out.geodetic_datum = std::move(text);
  if (auto text = text_at(crs, 3)) out.vertical_datum = std::move(text);
  if (auto text = text_at(crs, 4)) out.map_projection = std::move(text);
  if (auto text = text_at(crs, 5)) out.map_zone = std::move(text);
  // Without a unit reference the earlier unit and scale stay. With one, both are replaced
  // together, by the defaults if the unit cannot be resolved, so label and scale keep matching.
  if (const auto unit_id = ref_at(crs, 6)) {
    MapUnit unit = resolve_map_unit(decoder, *unit_id);
    out.map_unit = std::move(unit.label);
    out.map_unit_scale = unit.scale;
  }
}

}  // namespace korvo::core::georef
