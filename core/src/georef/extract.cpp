// The georeferencing extraction: entity stage, property-set stage, site stage.
#include <cmath>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/georef.hpp"
#include "korvo/core/georef_readers.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/core/unit_labels.hpp"

namespace korvo::core {

namespace {

using georef::RigidOperationContext;

using Outcome = std::expected<std::optional<GeoRefDetails>, Error>;

// The candidates of interest, the first of each kind, found in one pass.
struct Candidates {
  std::optional<std::uint32_t> map_conversion;
  std::optional<std::uint32_t> rigid_operation;
  std::optional<std::uint32_t> projected_crs;
  std::optional<std::uint32_t> geographic_crs;
  std::optional<std::uint32_t> project;

  // A projected CRS is preferred even when a geographic one comes earlier among the candidates.
  std::optional<std::uint32_t> crs() const noexcept { return projected_crs ? projected_crs : geographic_crs; }
};

Candidates classify(std::span<const GeoRefCandidate> candidates) {
  Candidates c;
  const auto keep_first = [](std::optional<std::uint32_t>& slot, std::uint32_t id) {
    if (!slot) slot = id;
  };
  for (const GeoRefCandidate& candidate : candidates) {
    const IfcType& t = candidate.type;
    // Both types share one slot, so whichever comes first is the only one tried.
    if (t == IfcType::IfcMapConversion || t == IfcType::IfcMapConversionScaled) {
      keep_first(c.map_conversion, candidate.id);
    } else if (t == IfcType::IfcRigidOperation) {
      keep_first(c.rigid_operation, candidate.id);
    } else if (t == IfcType::IfcProjectedCRS) {
      keep_first(c.projected_crs, candidate.id);
    } else if (t == IfcType::IfcGeographicCRS) {
      keep_first(c.geographic_crs, candidate.id);
    } else if (t == IfcType::IfcProject) {
      keep_first(c.project, candidate.id);
    }
  }
  return c;
}

// Blank text counts as missing, so that it cannot hold back a fallback name.
bool is_non_blank(const std::optional<std::string>& text) noexcept {
  return text && !unicode::trim(*text).empty();
}

std::optional<std::uint32_t> ref_at(const DecodedEntity& entity, std::size_t position) noexcept {
  const AttributeValue* value = entity.get(position);
  return value != nullptr ? value->as_entity_ref() : std::nullopt;
}

// The entity references among the items of a list attribute, in order.
std::vector<std::uint32_t> list_refs(const DecodedEntity& entity, std::size_t position) {
  std::vector<std::uint32_t> ids;
  const AttributeValue* value = entity.get(position);
  const std::vector<AttributeValue>* items = value != nullptr ? value->as_list() : nullptr;
  // A missing attribute or one that is not a list gives no ids, and items that are not references
  // are skipped.
  if (items == nullptr) return ids;
  for (const AttributeValue& item : *items) {
    if (const auto id = item.as_entity_ref()) ids.push_back(*id);
  }
  return ids;
}

// Reads the map conversion's nine numbers into `out`; false (and nothing written) when one of them
// is numeric but not finite.
bool accept_map_conversion(const DecodedEntity& conversion, GeoReference& out) {
  // The order matches attribute positions 2 to 10, so field i is read from position 2 + i.
  // Reordering the array would put values in the wrong fields.
  double* const fields[] = {&out.eastings,        &out.northings, &out.orthogonal_height,
                            &out.x_axis_abscissa, &out.x_axis_ordinate, &out.scale,
                            &out.factor_x,        &out.factor_y,  &out.factor_z};
  constexpr std::size_t kFirst = 2;
  // Tests all nine before any is written; otherwise an infinite last value would leave the first
  // eight behind in a rejected result.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (const auto v = conversion.get_float(kFirst + i); v && !std::isfinite(*v)) return false;
  }
  out.has_map_conversion = true;
  out.source = GeoRefSource::MapConversion;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // An absent or non-numeric attribute leaves the field at its default.
    if (const auto v = conversion.get_float(kFirst + i)) *fields[i] = *v;
  }
  return true;
}

// 1. Entity stage: a map conversion, else a rigid operation, with the target CRS. A value with an
// empty georeference means "go on with the next stage".
std::expected<GeoRefDetails, Error> entity_stage(EntityDecoder& decoder, const Candidates& c) {
  GeoRefDetails details;
  GeoReference& geo = details.georeference;

  // Map conversion: only the first candidate, decoded with out-of-range REALs as infinities so that
  // the finiteness test rejects it rather than the decoder.
  std::optional<DecodedEntity> operation;
  bool map_conversion_accepted = false;
  if (c.map_conversion) {
    auto conversion = decoder.decode_by_id_lossless(*c.map_conversion);
    // A map conversion that cannot be decoded ends the extraction with an error, whereas one with
    // a non-finite number merely gives way to the rigid operation.
    if (!conversion) return std::unexpected(std::move(conversion.error()));
    if (accept_map_conversion(*conversion, geo)) {
      map_conversion_accepted = true;
      details.operation = GeoRefOperation::MapConversion;
      operation = std::move(*conversion);
    }
  }

  // Rigid operation, only without an accepted map conversion; one that cannot be decoded is absent.
  std::optional<DecodedEntity> rigid;
  if (!map_conversion_accepted && c.rigid_operation) {
    if (auto decoded = decoder.decode_by_id_lossless(*c.rigid_operation)) {
      rigid = std::move(*decoded);
      // Copied, not moved: operation serves to find the TargetCRS, and rigid is still needed for
      // the parse further down.
      operation = rigid;
    }
  }

  // The CRS: the operation's TargetCRS when it is a CRS, else the first CRS candidate.
  std::optional<DecodedEntity> crs;
  if (operation && operation->size() >= 2) {
    if (const auto target = ref_at(*operation, 1)) {
      // A target that cannot be decoded or is no CRS is passed over, which leaves crs empty for
      // the candidate below.
      if (auto decoded = decoder.decode_by_id(*target)) {
        if (decoded->ifc_type == IfcType::IfcProjectedCRS || decoded->ifc_type == IfcType::IfcGeographicCRS) {
          crs = std::move(*decoded);
        }
      }
    }
  }
  if (!crs && c.crs()) {
    // A failure here matters only once a map conversion has been accepted. Without one, the stage
    // goes on with no CRS.
    auto decoded = decoder.decode_by_id(*c.crs());
    if (decoded) {
      crs = std::move(*decoded);
    } else if (map_conversion_accepted) {
      return std::unexpected(std::move(decoded.error()));
    }
  }

  const bool geographic = crs && crs->ifc_type == IfcType::IfcGeographicCRS;
  if (crs) {
    if (geographic) {
      georef::parse_geographic_crs(*crs, geo);
    } else if (crs->ifc_type == IfcType::IfcProjectedCRS) {
      georef::parse_projected_crs(decoder, *crs, geo);
    }
  }

  // Has to follow the CRS step, because the meaning of the operation's values depends on whether
  // the target is geographic and on its angle unit.
  if (rigid) {
    RigidOperationContext context;
    if (geographic) {
      context.target_is_geographic = true;
      // The CRS's own angle unit at position 4 comes first; the project's plane angle unit is used
      // only when that reference is absent.
      if (const auto angle_unit = ref_at(*crs, 4)) {
        context.degrees_per_angle_unit = georef::plane_angle_unit_depth(decoder, *angle_unit, 0);
      } else {
        context.degrees_per_angle_unit = georef::project_plane_angle_unit_to_degrees(decoder, c.project);
      }
    }
    // A refused operation changes nothing, but the CRS read from its TargetCRS stays.
    if (georef::parse_rigid_operation(*rigid, context, geo)) details.operation = GeoRefOperation::RigidOperation;
  }
  return details;
}

// 2. Property-set stage: "ePSet_MapConversion", with "ePSet_ProjectedCRS" for the CRS texts.
// None when the stage yields nothing usable and the site stage is next.
Outcome property_set_stage(EntityDecoder& decoder, std::span<const GeoRefCandidate> candidates) {
  std::optional<std::uint32_t> conversion_set;
  std::optional<std::uint32_t> crs_set;
  for (const GeoRefCandidate& candidate : candidates) {
    if (candidate.type != IfcType::IfcPropertySet) continue;
    // Names are read for each property set, even after both sets are found, so a name that fails
    // to decode ends the extraction.
    auto name = decoder.decode_string_by_id_transient(candidate.id, 2);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) continue;
    // The first set of each name wins, and letter case is ignored here, unlike in the property
    // names compared below.
    if (!conversion_set && unicode::equals_ascii_ignore_case(**name, "ePSet_MapConversion")) {
      conversion_set = candidate.id;
    } else if (!crs_set && unicode::equals_ascii_ignore_case(**name, "ePSet_ProjectedCRS")) {
      crs_set = candidate.id;
    }
  }
  // A projected-CRS set alone says nothing about where the model sits.
  if (!conversion_set) return std::optional<GeoRefDetails>{};

  GeoReference geo;
  geo.source = GeoRefSource::PropertySet;
  std::optional<std::string> target_crs;
  bool invalid = false;

  auto conversion = decoder.decode_by_id(*conversion_set);
  if (!conversion) return std::unexpected(std::move(conversion.error()));
  // The property list is at position 4, so a shorter entity has none and the defaults stand.
  if (conversion->size() >= 5) {
    struct NumericProperty {
      std::string_view name;
      double* field;
    };
    // The pointers refer to the local geo, which therefore must not be moved until the loop is
    // done.
    const NumericProperty numeric[] = {
        {"Eastings", &geo.eastings},           {"Northings", &geo.northings},
        {"OrthogonalHeight", &geo.orthogonal_height}, {"XAxisAbscissa", &geo.x_axis_abscissa},
        {"XAxisOrdinate", &geo.x_axis_ordinate}, {"Scale", &geo.scale},
    };
    for (const std::uint32_t id : list_refs(*conversion, 4)) {
      // Decoded losslessly so that an out-of-range number arrives as an infinity and sets invalid,
      // instead of failing the decode.
      auto property = decoder.decode_by_id_lossless(id);
      if (!property) return std::unexpected(std::move(property.error()));
      const auto name = property->get_string(0);
      if (!name) continue;
      if (*name == "TargetCRS") {
        if (auto text = georef::pset_value_string(*property)) target_crs = std::move(text);
        continue;
      }
      for (const NumericProperty& p : numeric) {
        if (*name != p.name) continue;
        if (const auto v = property->get_float(2)) {
          // One non-finite number condemns all the numbers of the set, but the loop goes on
          // because TargetCRS may still follow.
          if (std::isfinite(*v)) {
            *p.field = *v;
          } else {
            invalid = true;
          }
        }
        break;
      }
    }
  }

  if (crs_set) {
    auto crs = decoder.decode_by_id(*crs_set);
    if (!crs) return std::unexpected(std::move(crs.error()));
    if (crs->size() >= 5) {
      for (const std::uint32_t id : list_refs(*crs, 4)) {
        auto property = decoder.decode_by_id(id);
        // More lenient than the loop above: an unreadable property costs only its own text.
        if (!property) continue;
        const auto name = property->get_string(0);
        if (!name) continue;
        std::optional<std::string> value = georef::pset_value_string(*property);
        if (*name == "Name") {
          // Assigned even when there is no value, so a later property with the same name replaces
          // or clears an earlier one.
          geo.crs_name = std::move(value);
        } else if (*name == "Description") {
          geo.crs_description = std::move(value);
        } else if (*name == "GeodeticDatum") {
          geo.geodetic_datum = std::move(value);
        } else if (*name == "VerticalDatum") {
          geo.vertical_datum = std::move(value);
        } else if (*name == "MapProjection") {
          geo.map_projection = std::move(value);
        } else if (*name == "MapZone") {
          geo.map_zone = std::move(value);
        } else if (*name == "MapUnit") {
          // The scale has to be derived before the next line moves the text away.
          geo.map_unit_scale = value ? unit_labels::infer_map_unit_scale(*value) : std::nullopt;
          geo.map_unit = std::move(value);
        }
      }
    }
  }

  // TargetCRS from the conversion set stands in for a missing or blank Name; if both are blank the
  // name is cleared.
  if (!is_non_blank(geo.crs_name)) geo.crs_name = is_non_blank(target_crs) ? target_crs : std::nullopt;

  if (invalid) {
    // A number beyond the double range discredits the set's numbers, not its CRS texts.
    geo.eastings = 0.0;
    geo.northings = 0.0;
    geo.orthogonal_height = 0.0;
    // Abscissa 1 with ordinate 0 is an unrotated x axis, and together with scale 1 and zero
    // offsets it leaves coordinates unchanged.
    geo.x_axis_abscissa = 1.0;
    geo.x_axis_ordinate = 0.0;
    geo.scale = 1.0;
    // The source is cleared too, since no number from the set survives.
    geo.source.reset();
  }
  geo.normalize();
  // Tested after normalize(), so the decision rests on the cleaned values. An empty result passes
  // control to the site stage.
  if (geo.is_empty()) return std::optional<GeoRefDetails>{};
  return std::optional<GeoRefDetails>(GeoRefDetails{std::move(geo), std::nullopt});
}

// 3. Site stage: the first IfcSite with a reference location.
Outcome site_stage(EntityDecoder& decoder, std::span<const GeoRefCandidate> candidates) {
  for (const GeoRefCandidate& candidate : candidates) {
    if (candidate.type != IfcType::IfcSite) continue;
    auto location = georef::site_ref_location(decoder, candidate.id);
    if (!location) return std::unexpected(std::move(location.error()));
    // A site without a reference location does not end the search; the next site is tried.
    if (!*location) continue;
    GeoReference geo;
    geo.crs_name = "EPSG:4326";
    geo.crs_description = "Legacy IfcSite geolocation";
    geo.geodetic_datum = "WGS84";
    geo.map_projection = "Geographic";
    geo.map_unit = "DEGREE";
    // Longitude is the x value and so goes into eastings, latitude into northings, both in degrees
    // to agree with map_unit.
    geo.eastings = (*location)->longitude;
    geo.northings = (*location)->latitude;
    geo.orthogonal_height = (*location)->elevation;
    geo.source = GeoRefSource::SiteLocation;
    // Returned as built: no clean-up.
    return std::optional<GeoRefDetails>(GeoRefDetails{std::move(geo), std::nullopt});
  }
  return std::optional<GeoRefDetails>{};
}

}  // namespace

// Runs the stages in order and stops at the first that yields a georeference or an error, so a
// later stage is never used to cover up a failure in an earlier one.
std::expected<std::optional<GeoRefDetails>, Error> GeoRefExtractor::extract_with_details(
    EntityDecoder& decoder, std::span<const GeoRefCandidate> candidates) {
  const Candidates c = classify(candidates);

  auto entity = entity_stage(decoder, c);
  if (!entity) return std::unexpected(std::move(entity.error()));
  // Here emptiness is tested before normalising, the reverse of the property-set stage. An empty
  // result also discards any operation recorded with it.
  if (!entity->georeference.is_empty()) {
    entity->georeference.normalize();
    return std::optional<GeoRefDetails>(std::move(*entity));
  }

  auto pset = property_set_stage(decoder, candidates);
  // Both an error and a found value are returned as they are; only a successful but empty result
  // goes on to the sites.
  if (!pset || pset->has_value()) return pset;

  return site_stage(decoder, candidates);
}

}  // namespace korvo::core
