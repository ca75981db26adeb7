// GCC 12 with sanitizers reports moves of std::variant alternatives as maybe-uninitialized, a known
// false positive of its middle end; every value here is initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/router/structural.hpp"
#include "representation/decoder_refs.hpp"

namespace korvo::geometry::representation {
namespace {

using core::IfcType;

// Matched exactly, including case. Mapped representations are in the list, so code that needs
// geometry held directly must exclude them, as is_direct_body_type does.
constexpr std::string_view kBodyTypes[] = {
    "CSG",        "Body",         "Brep",         "Clipping",     "Surface3D",          "SweptSolid",
    "SolidModel", "Tessellation", "SurfaceModel", "AdvancedBrep", "AdvancedSweptSolid", "MappedRepresentation",
};

std::optional<std::string_view> text_at(const DecodedEntity& e, std::size_t i) {
  const core::AttributeValue* v = e.get(i);
  return v ? v->as_string() : std::nullopt;
}

// Only the blank test uses the trimmed text; the text is returned with its surrounding blanks.
std::optional<std::string_view> non_blank_text_at(const DecodedEntity& e, std::size_t i) {
  auto text = text_at(e, i);
  if (text && !core::unicode::trim(*text).empty()) return text;
  return std::nullopt;
}

bool is_direct_body_type(std::string_view t) { return t != "MappedRepresentation" && is_body_representation(t); }

}  // namespace

std::string ShapeError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Decode>) {
          return v.error.message();
        } else if constexpr (std::is_same_v<T, NoRepresentationAttribute>) {
          return fmt::format("Element #{} has no representation attribute", v.product);
        } else if constexpr (std::is_same_v<T, UnresolvedRepresentation>) {
          return "Failed to resolve representation";
        } else if constexpr (std::is_same_v<T, NotProductDefinitionShape>) {
          return fmt::format("Expected IfcProductDefinitionShape, got {}", v.found.name());
        } else if constexpr (std::is_same_v<T, MissingRepresentations>) {
          return "IfcProductDefinitionShape missing Representations";
        } else {
          // The last branch catches whatever is left, so an alternative added to the variant
          // without its own branch would get this text.
          return "IfcShapeRepresentation missing Items";
        }
      },
      v_);
}

// A wrapped decode error is moved out unchanged, keeping its own kind; the other alternatives
// become geometry errors built from message(). The object should not be used afterwards.
Error ShapeError::into_error() && {
  if (auto* d = std::get_if<Decode>(&v_)) return Error(std::move(d->error));
  return Error::geometry(message());
}

// Has three outcomes: an error, no value for a product whose representation is null or derived,
// and otherwise the resolved representations with the id of the shape entity that holds them.
std::expected<std::optional<ProductShape>, ShapeError> product_shape_with_type_check(const DecodedEntity& product,
                                                                                     EntityDecoder& decoder,
                                                                                     bool strict) {
  // The representation is attribute 6, so a product needs at least seven attributes before it can
  // be read.
  if (product.size() < 7) return std::unexpected(ShapeError(ShapeError::NoRepresentationAttribute{product.id}));
  const core::AttributeValue& attr = *product.get(6);
  if (attr.is_null() || attr.is_derived()) return std::optional<ProductShape>{};
  const auto ref = attr.as_entity_ref();
  if (!ref) return std::unexpected(ShapeError(ShapeError::UnresolvedRepresentation{}));
  auto shape = decoder.decode_by_id(*ref);
  if (!shape) return std::unexpected(ShapeError(std::move(shape.error())));
  if (strict) {
    // Strict mode accepts a plain IfcProductRepresentation only on structural members. Without
    // strict the type is not looked at, and an entity with three or more attributes goes on to
    // have attribute 2 read as the list.
    const bool ok = shape->ifc_type == IfcType::IfcProductDefinitionShape ||
                    (shape->ifc_type == IfcType::IfcProductRepresentation &&
                     product.ifc_type.is_subtype_of(IfcType::IfcStructuralMember));
    if (!ok) return std::unexpected(ShapeError(ShapeError::NotProductDefinitionShape{shape->ifc_type}));
  }
  if (shape->size() < 3) return std::unexpected(ShapeError(ShapeError::MissingRepresentations{}));
  auto reps = refs::resolve_ref_list(decoder, *shape->get(2));
  if (!reps) return std::unexpected(ShapeError(std::move(reps.error())));
  return std::optional<ProductShape>(ProductShape{std::move(*reps), shape->id});
}

std::expected<std::vector<DecodedEntity>, ShapeError> rep_items(const DecodedEntity& representation,
                                                                EntityDecoder& decoder) {
  if (representation.size() < 4) return std::unexpected(ShapeError(ShapeError::MissingItems{}));
  auto items = refs::resolve_ref_list(decoder, *representation.get(3));
  if (!items) return std::unexpected(ShapeError(std::move(items.error())));
  return std::move(*items);
}

// The representation type, attribute 2, wins unless it is missing or blank; then the identifier,
// attribute 1, stands in. A blank type with the identifier Body therefore counts as Body.
std::optional<std::string_view> effective_rep_type(const DecodedEntity& representation) {
  if (representation.size() >= 3) {
    if (auto t = non_blank_text_at(representation, 2)) return t;
  }
  if (representation.size() >= 2) return non_blank_text_at(representation, 1);
  return std::nullopt;
}

// For openings, a Reference identifier overrides the type. An opening marked Reference with type
// SweptSolid yields Reference, which is not a body type, so its solid is not taken for a body.
std::optional<std::string_view> effective_element_rep_type(const DecodedEntity& product,
                                                           const DecodedEntity& representation) {
  if (product.ifc_type.is_subtype_of(IfcType::IfcOpeningElement)) {
    const auto id = text_at(representation, 1);
    if (id && id->size() == 9 && core::unicode::equals_ascii_ignore_case(*id, "reference")) return "Reference";
  }
  return effective_rep_type(representation);
}

bool is_body_representation(std::string_view text) noexcept {
  for (auto t : kBodyTypes) {
    if (t == text) return true;
  }
  return false;
}

// Applies to IfcAnnotation itself, not to subtypes. The object type is attribute 4, compared
// without regard to case or surrounding blanks.
bool is_drawing_camera_annotation(const DecodedEntity& product) {
  if (product.ifc_type != IfcType::IfcAnnotation) return false;
  const auto object_type = text_at(product, 4);
  return object_type && core::unicode::equals_ascii_ignore_case(core::unicode::trim(*object_type), "drawing");
}

// A single shape representation with a non-mapped body type is enough. The answer becomes
// skip_mapped, which makes meshed_admits leave out the product's mapped representations.
bool has_direct_body(const DecodedEntity& product, std::span<const DecodedEntity> representations) {
  for (const auto& rep : representations) {
    if (rep.ifc_type != IfcType::IfcShapeRepresentation) continue;
    const auto t = effective_element_rep_type(product, rep);
    if (t && is_direct_body_type(*t)) return true;
  }
  return false;
}

bool meshed_admits(const DecodedEntity& product, const DecodedEntity& representation, bool skip_mapped) {
  if (is_drawing_camera_annotation(product)) return false;
  // Topology needs a type that the structural rules accept for this product, so an untyped one is
  // rejected here, while an untyped shape representation is admitted further down.
  if (representation.ifc_type == IfcType::IfcTopologyRepresentation) {
    const auto t = effective_rep_type(representation);
    if (!t || !router::structural::accepts(product.ifc_type, *t)) return false;
  } else if (representation.ifc_type != IfcType::IfcShapeRepresentation) {
    return false;
  }
  const auto t = effective_element_rep_type(product, representation);
  if (!t) return true;
  // Must come before the body test: the body list also contains MappedRepresentation and would
  // admit it regardless of skip_mapped.
  if (*t == "MappedRepresentation") return !skip_mapped;
  if (is_body_representation(*t)) return true;
  if (product.ifc_type == IfcType::IfcAnnotation && (*t == "Surface2D" || *t == "Annotation2D")) return true;
  return router::structural::accepts(product.ifc_type, *t);
}

// Only Meshed looks at skip_mapped. Body and BodyOrMemberFace admit a mapped representation even
// when the product also has a direct body.
bool admits(Select select, const DecodedEntity& product, const DecodedEntity& representation, bool skip_mapped) {
  switch (select) {
    case Select::Meshed:
      return meshed_admits(product, representation, skip_mapped);
    case Select::Body: {
      if (is_drawing_camera_annotation(product) || representation.ifc_type != IfcType::IfcShapeRepresentation) {
        return false;
      }
      const auto t = effective_element_rep_type(product, representation);
      return t && is_body_representation(*t);
    }
    case Select::BodyOrMemberFace: {
      if (is_drawing_camera_annotation(product)) return false;
      const auto t = effective_element_rep_type(product, representation);
      if (!t) return false;
      if (representation.ifc_type == IfcType::IfcTopologyRepresentation) {
        // Topology counts only for structural surface members, and only with the type Face or
        // Undefined.
        return product.ifc_type.is_subtype_of(IfcType::IfcStructuralSurfaceMember) && (*t == "Face" || *t == "Undefined");
      }
      if (representation.ifc_type == IfcType::IfcShapeRepresentation) {
        // Surface3D is in the body list, so it has to be excluded explicitly in this mode.
        return *t != "Surface3D" && is_body_representation(*t);
      }
      return false;
    }
    case Select::All:
      return true;
  }
  return false;
}

std::vector<DecodedEntity> meshed_representations(const DecodedEntity& product,
                                                  std::span<const DecodedEntity> representations) {
  // Computed over the whole list before filtering, so a mapped representation placed ahead of the
  // direct body is skipped just like one placed after it.
  const bool skip_mapped = has_direct_body(product, representations);
  std::vector<DecodedEntity> out;
  for (const auto& rep : representations) {
    if (meshed_admits(product, rep, skip_mapped)) out.push_back(rep);
  }
  return out;
}

namespace structural {

// True means at least one Reference and otherwise only bounding boxes; false means bounding boxes
// alone. No value means the question could not be settled, so callers must not read it as false.
// Reference with BoundingBox gives true, while Reference with Body gives no value.
std::optional<bool> reference_only_opening(std::uint32_t opening_id, EntityDecoder& decoder) {
  auto opening = decoder.decode_by_id(opening_id);
  // A failed decode is folded into the undecided answer here and below, and its error is not
  // passed on.
  if (!opening || !opening->ifc_type.is_subtype_of(IfcType::IfcOpeningElement) || opening->size() < 7) {
    return std::nullopt;
  }
  const auto shape_ref = opening->get(6)->as_entity_ref();
  if (!shape_ref) return std::nullopt;
  auto shape = decoder.decode_by_id(*shape_ref);
  if (!shape || shape->ifc_type != IfcType::IfcProductDefinitionShape || shape->size() < 3) return std::nullopt;
  const auto* list = shape->get(2)->as_list();
  // An empty list would otherwise fall through the loop and answer false; more than 64 entries are
  // left undecided without decoding them.
  if (!list || list->empty() || list->size() > 64) return std::nullopt;
  bool any_reference = false;
  for (const auto& item : *list) {
    const auto ref = item.as_entity_ref();
    if (!ref) return std::nullopt;
    auto rep = decoder.decode_by_id(*ref);
    if (!rep || rep->ifc_type != IfcType::IfcShapeRepresentation) return std::nullopt;
    const auto t = effective_element_rep_type(*opening, *rep);
    // One representation without a type, or of a type other than these two, settles the matter at
    // once, even if a Reference was found before it.
    if (!t) return std::nullopt;
    if (*t == "Reference") {
      any_reference = true;
    } else if (*t != "BoundingBox") {
      return std::nullopt;
    }
  }
  return any_reference;
}

}  // namespace structural
}  // namespace korvo::geometry::representation
