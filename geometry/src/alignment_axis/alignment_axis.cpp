/*
 * Finds an alignment's axis curve in two passes: direct attributes first, then the items of its
 * shape representations. The first pass takes the first candidate that decodes to an accepted
 * kind. The second returns an Axis item as soon as it meets one, and otherwise ranks what it has
 * remembered once the scan ends. Decoding failures are absorbed along the way, so the caller sees
 * only an entity or nothing.
 */
#include "alignment_axis/alignment_axis.hpp"

#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::alignment_axis {

using Kind = core::IfcType::Kind;

namespace {

// IfcAlignment.Axis exists in IFC4X1 and IFC4X2 only (attribute 7).
std::optional<std::uint8_t> axis_index(core::EntityDecoder& decoder) {
  static const core::SchemaSlot<core::kind::Ref> kAxisSlot{core::IfcType::IfcAlignment.type_id(),
                                                           {0xFF, 0xFF, 7, 7, 0xFF}};
  const core::SchemaVersion version = decoder.schema_version().value_or(core::SchemaVersion::Ifc4x3);
  // When the schema lacks the entity, index 7 is still tried; the kind check in locate_axis_curve
  // discards an unrelated entity found there.
  if (!kAxisSlot.entity_declared_in(version)) return 7;
  return kAxisSlot.position_in(version);
}

std::optional<core::DecodedEntity> decoded(const core::AttributeValue* value, core::EntityDecoder& decoder) {
  const auto id = value ? value->as_entity_ref() : std::nullopt;
  if (!id) return std::nullopt;
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return std::nullopt;
  return std::move(*entity);
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::optional<core::DecodedEntity> locate_axis_curve(const core::DecodedEntity& alignment,
                                                     core::EntityDecoder& decoder) {
  std::vector<std::size_t> candidates;
  if (const auto index = axis_index(decoder)) candidates.push_back(*index);
  // These two are tried in every schema after the declared slot; order matters, as the first
  // accepted kind wins.
  candidates.push_back(8);
  candidates.push_back(6);
  for (const std::size_t index : candidates) {
    auto entity = decoded(alignment.get(index), decoder);
    if (!entity) continue;
    const Kind kind = entity->ifc_type.kind();
    if (kind == Kind::IfcAlignmentCurve || kind == Kind::IfcPolyline) return entity;
  }

  // Attribute 6 is read again, now as a product shape rather than as the curve itself.
  auto shape = decoded(alignment.get(6), decoder);
  if (!shape || shape->ifc_type.kind() != Kind::IfcProductDefinitionShape) return std::nullopt;
  const auto representations = shape->get_refs(2);
  if (!representations) return std::nullopt;
  std::optional<core::DecodedEntity> footprint;
  // Some exporters name the alignment's curves after their contexts ('2D', '3D') instead of 'Axis'
  // and 'FootPrint'; their representation types still say which is which. Used only when no
  // representation is named for its role.
  std::optional<core::DecodedEntity> curve_3d;
  std::optional<core::DecodedEntity> curve_2d;
  for (const std::uint32_t rep_id : *representations) {
    auto rep = decoder.decode_by_id(rep_id);
    if (!rep) continue;
    const std::string identifier = upper_ascii(rep->get_string(1).value_or(""));
    const std::string type = upper_ascii(rep->get_string(2).value_or(""));
    const auto items = rep->get_refs(3).value_or(std::vector<std::uint32_t>{});
    for (const std::uint32_t item_id : items) {
      auto item = decoder.decode_by_id(item_id);
      if (!item) continue;
      core::DecodedEntity curve = std::move(*item);
      // A segmented reference curve is replaced by its base curve, so the kind check below judges
      // the base and the wrapper is not returned.
      if (curve.ifc_type.kind() == Kind::IfcSegmentedReferenceCurve) {
        auto base = decoded(curve.get(2), decoder);
        if (!base) continue;
        curve = std::move(*base);
      }
      const Kind kind = curve.ifc_type.kind();
      if (kind != Kind::IfcCompositeCurve && kind != Kind::IfcGradientCurve && kind != Kind::IfcPolyline) continue;
      if (identifier == "AXIS") return curve;
      // The first usable curve per role is kept, and the scan goes on because a later Axis still
      // wins. A 'Curve3D' representation named '3D' followed by a 'FootPrint' one yields the
      // footprint.
      if (identifier == "FOOTPRINT") {
        if (!footprint) footprint = std::move(curve);
      } else if (type == "CURVE3D") {
        if (!curve_3d) curve_3d = std::move(curve);
      } else if (type == "CURVE2D") {
        if (!curve_2d) curve_2d = std::move(curve);
      }
    }
  }
  if (footprint) return footprint;
  if (curve_3d) return curve_3d;
  return curve_2d;
}

}  // namespace korvo::geometry::alignment_axis
