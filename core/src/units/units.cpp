/*
 * Finds a project's length and plane-angle units and returns the factors to metres and radians.
 * assigned_units() follows the project to its unit assignment and collects the unit ids; the
 * readers then walk these in order until one settles the answer. The try_ readers return empty
 * when they cannot decide, so a caller can turn to the extract_ readers, which pass over units
 * they cannot decode and fall back to 1.0. A length conversion factor that cannot be used is an
 * error instead.
 */
#include "korvo/core/units.hpp"

#include <cmath>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "korvo/core/unit_labels.hpp"

namespace korvo::core::units {
namespace {

constexpr std::string_view kLengthUnit = "LENGTHUNIT";
constexpr std::string_view kPlaneAngleUnit = "PLANEANGLEUNIT";

bool type_is(const DecodedEntity& e, std::string_view name) noexcept { return e.ifc_type.as_str() == name; }

bool unit_kind_is(const DecodedEntity& unit, std::string_view kind) noexcept {
  // A missing kind, or one that is not an enum, counts as no match, so the unit is passed over.
  const AttributeValue* value = unit.get(1);
  if (value == nullptr) return false;
  const auto text = value->as_enum();
  return text && *text == kind;
}

std::optional<std::uint32_t> ref_at(const DecodedEntity& e, std::size_t i) noexcept {
  const AttributeValue* value = e.get(i);
  return value ? value->as_entity_ref() : std::nullopt;
}

// Carries the id of the measure entity, not its value. UnitScales::resolve() uses the flag to
// choose between an infinite scale and 1.0.
Error unusable(std::uint32_t factor, bool overflowed) { return Error::UnusableUnitFactor{factor, overflowed}; }

// Meshes are stored in single precision, and the scale multiplies every coordinate and divides
// frame origins: a scale outside the normal single-precision range overflows or vanishes in those
// products (1e308 or 1e-320 metres per unit), so it is as unusable as a zero or infinite one.
bool scale_fits_meshes(double scale) noexcept {
  // For floating-point types min() is the smallest positive normal value, not the most negative
  // one. NaN fails both comparisons and is refused too.
  return scale >= double(std::numeric_limits<float>::min()) && scale <= double(std::numeric_limits<float>::max());
}

}  // namespace

// Refuses zero, negative numbers, infinities and NaN.
bool is_usable_factor(double value) noexcept { return std::isfinite(value) && value > 0.0; }

// A missing, non-enum or unknown prefix counts as no prefix and gives 1.0; MILLI gives 0.001.
double si_prefix_scale(const DecodedEntity& si_unit) noexcept {
  const AttributeValue* prefix = si_unit.get(2);
  if (prefix == nullptr) return 1.0;
  const auto name = prefix->as_enum();
  if (!name) return 1.0;
  const unit_labels::SiPrefix* row = unit_labels::si_prefix(*name);
  return row ? row->factor : 1.0;
}

// Has three outcomes: an error when the project or its assignment cannot be decoded, an empty
// optional when a link is absent or of another type, and otherwise the list of ids. The readers
// take the empty optional as "use 1.0", so it must stay distinct from the error.
std::expected<std::optional<std::vector<std::uint32_t>>, Error> assigned_units(EntityDecoder& decoder,
                                                                               std::uint32_t project_id) {
  auto project = decoder.decode_by_id(project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  // The assignment is attribute 8, so a project needs at least nine attributes.
  if (!type_is(*project, "IFCPROJECT") || project->size() < 9) return std::optional<std::vector<std::uint32_t>>{};
  const auto assignment_id = ref_at(*project, 8);
  if (!assignment_id) return std::optional<std::vector<std::uint32_t>>{};
  auto assignment = decoder.decode_by_id(*assignment_id);
  if (!assignment) return std::unexpected(std::move(assignment.error()));
  if (!type_is(*assignment, "IFCUNITASSIGNMENT") || assignment->size() == 0) {
    return std::optional<std::vector<std::uint32_t>>{};
  }
  const auto* items = assignment->get(0)->as_list();
  if (items == nullptr) return std::optional<std::vector<std::uint32_t>>{};
  std::vector<std::uint32_t> ids;
  ids.reserve(items->size());
  for (const auto& item : *items) {
    // Items that are not references are dropped, so the list can be shorter than the attribute, or
    // empty.
    if (const auto id = item.as_entity_ref()) ids.push_back(*id);
  }
  return std::optional<std::vector<std::uint32_t>>{std::move(ids)};
}

// Multiplies the measure's number by the prefix of its SI unit: 25.4 in MILLI metres gives 25.4 *
// 0.001 = 0.0254. A unit that is missing, unreadable or not SI leaves the number as it is.
std::expected<double, Error> conversion_factor_length_scale(EntityDecoder& decoder, std::uint32_t measure_id) {
  const auto measure = decoder.decode_by_id(measure_id);
  if (!measure) return std::unexpected(unusable(measure_id, false));
  const auto value = measure->get_float(0);
  if (!value) return std::unexpected(unusable(measure_id, false));
  double v = *value;
  if (!is_usable_factor(v)) {
    // Only positive infinity is flagged as overflow; zero, negative numbers and NaN are merely
    // unusable.
    return std::unexpected(unusable(measure_id, v == std::numeric_limits<double>::infinity()));
  }
  if (const auto unit_id = ref_at(*measure, 1)) {
    if (const auto unit = decoder.decode_by_id(*unit_id); unit && type_is(*unit, "IFCSIUNIT")) {
      const AttributeValue* prefix = unit->get(2);
      if (const auto name = prefix ? prefix->as_enum() : std::nullopt) {
        if (const unit_labels::SiPrefix* row = unit_labels::si_prefix(*name)) v *= row->factor;
      }
    }
  }
  // Checked after the prefix is applied, since a number that fits alone can leave the range once
  // scaled.
  if (!scale_fits_meshes(v)) return std::unexpected(unusable(measure_id, false));
  return v;
}

std::expected<double, Error> extract_length_unit_scale(EntityDecoder& decoder, std::uint32_t project_id) {
  const auto units = assigned_units(decoder, project_id);
  if (!units) return std::unexpected(units.error());
  if (!*units) return 1.0;
  for (const std::uint32_t id : **units) {
    const auto unit = decoder.decode_by_id(id);
    // A unit that cannot be decoded is passed over here, while try_extract_length_unit_scale()
    // remembers it as a failure.
    if (!unit || !unit_kind_is(*unit, kLengthUnit)) continue;
    if (type_is(*unit, "IFCSIUNIT")) return si_prefix_scale(*unit);
    if (!type_is(*unit, "IFCCONVERSIONBASEDUNIT")) continue;
    if (const auto name = unit->get_string(2)) {
      // A known name wins over the written factor, so FOOT gives 0.3048 without the measure being
      // read.
      if (const auto known = unit_labels::get_conversion_based_unit_factor(*name)) return *known;
    }
    if (unit->size() >= 4) {
      // The first factor reference found decides: an unusable one ends the search with its error
      // and later units are not tried.
      if (const auto factor = ref_at(*unit, 3)) return conversion_factor_length_scale(decoder, *factor);
    }
  }
  return 1.0;
}

// Settles only the simple cases: an SI length unit, or no length unit among units that could all
// be read.
std::optional<double> try_extract_length_unit_scale(EntityDecoder& decoder, std::uint32_t project_id) {
  const auto units = assigned_units(decoder, project_id);
  if (!units) return std::nullopt;
  if (!*units || (*units)->empty()) return 1.0;
  bool failed = false;
  for (const std::uint32_t id : **units) {
    const auto unit = decoder.decode_by_id(id);
    if (!unit) {
      // The unreadable unit might be the length unit, so 1.0 can no longer be assumed. A later SI
      // length unit still gives an answer.
      failed = true;
      continue;
    }
    if (!unit_kind_is(*unit, kLengthUnit)) continue;
    if (type_is(*unit, "IFCSIUNIT")) return si_prefix_scale(*unit);
    // Names and factors are left to extract_length_unit_scale().
    if (type_is(*unit, "IFCCONVERSIONBASEDUNIT")) return std::nullopt;
  }
  if (failed) return std::nullopt;
  return 1.0;
}

std::expected<double, Error> extract_plane_angle_to_radians(EntityDecoder& decoder, std::uint32_t project_id) {
  const auto units = assigned_units(decoder, project_id);
  if (!units) return std::unexpected(units.error());
  if (!*units) return 1.0;
  for (const std::uint32_t id : **units) {
    const auto unit = decoder.decode_by_id(id);
    if (!unit || !unit_kind_is(*unit, kPlaneAngleUnit)) continue;
    if (type_is(*unit, "IFCSIUNIT")) return si_prefix_scale(*unit);
    if (!type_is(*unit, "IFCCONVERSIONBASEDUNIT") || unit->size() < 4) continue;
    const auto factor_id = ref_at(*unit, 3);
    if (!factor_id) continue;
    const auto factor = decoder.decode_by_id(*factor_id);
    if (!factor) continue;
    // An unreadable number becomes 0.0, which is_usable_factor() refuses, so one test covers both
    // cases. The number is taken as radians directly; the measure's own unit is not looked at.
    const double v = factor->get_float(0).value_or(0.0);
    // An unusable factor lets the search go on to the next unit, unlike in the length reader.
    if (is_usable_factor(v)) return v;
  }
  return 1.0;
}

std::optional<double> try_extract_plane_angle_to_radians(EntityDecoder& decoder, std::uint32_t project_id) {
  const auto units = assigned_units(decoder, project_id);
  if (!units) return std::nullopt;
  if (!*units || (*units)->empty()) return 1.0;
  bool failed = false;
  for (const std::uint32_t id : **units) {
    const auto unit = decoder.decode_by_id(id);
    if (!unit) {
      failed = true;
      continue;
    }
    if (!unit_kind_is(*unit, kPlaneAngleUnit)) continue;
    if (type_is(*unit, "IFCSIUNIT")) return si_prefix_scale(*unit);
    if (!type_is(*unit, "IFCCONVERSIONBASEDUNIT")) continue;
    // From here the first conversion-based angle unit must settle the answer. Any missing link or
    // unusable factor returns empty, where extract_plane_angle_to_radians() would try the next
    // unit.
    if (unit->size() < 4) return std::nullopt;
    const auto factor_id = ref_at(*unit, 3);
    if (!factor_id) return std::nullopt;
    const auto factor = decoder.decode_by_id(*factor_id);
    if (!factor) return std::nullopt;
    const double v = factor->get_float(0).value_or(0.0);
    if (is_usable_factor(v)) return v;
    return std::nullopt;
  }
  // No angle unit was found, but one of the unreadable entities may have been it, so the default
  // is withheld.
  if (failed) return std::nullopt;
  return 1.0;
}

}  // namespace korvo::core::units
