// Representation selection: which of a product's representations the engine meshes, the product's
// resolved shape, a representation's items, and related questions about body types, drawing
// cameras and reference-only openings. Tests on decoded entities only; no geometry, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/error.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/error.hpp"

namespace korvo::geometry::representation {

using core::DecodedEntity;
using core::EntityDecoder;

// A product's resolved shape: its representations in list order and the shape entity's id.
struct ProductShape {
  std::vector<DecodedEntity> representations;
  std::uint32_t id = 0;
};

// The ways a shape or a representation's items cannot be resolved.
class ShapeError {
 public:
  struct Decode {
    core::Error error;
  };
  struct NoRepresentationAttribute {
    std::uint32_t product = 0;
  };
  struct UnresolvedRepresentation {};
  struct NotProductDefinitionShape {
    core::IfcType found;
  };
  struct MissingRepresentations {};
  struct MissingItems {};
  using Variant = std::variant<Decode, NoRepresentationAttribute, UnresolvedRepresentation, NotProductDefinitionShape,
                               MissingRepresentations, MissingItems>;

  ShapeError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  ShapeError(core::Error e) : v_(Decode{std::move(e)}) {}  // NOLINT

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  // The text of the geometry error it becomes (a Decode error prints as the core error).
  [[nodiscard]] std::string message() const;
  // Decode becomes the Core variant with the same core error, every other variant Geometry.
  [[nodiscard]] Error into_error() &&;

 private:
  Variant v_;
};

[[nodiscard]] inline Error to_error(ShapeError e) { return std::move(e).into_error(); }

// The representation filter of a walk or a query.
enum class Select : std::uint8_t { Meshed = 0, Body = 1, BodyOrMemberFace = 2, All = 3 };

// Resolves the product's Representation (attribute 6). None when it is null or derived. With
// `strict`, the shape must be an IfcProductDefinitionShape (or an IfcProductRepresentation for a
// structural member).
[[nodiscard]] std::expected<std::optional<ProductShape>, ShapeError> product_shape_with_type_check(
    const DecodedEntity& product, EntityDecoder& decoder, bool strict);

// The representation's Items (attribute 3) as decoded entities.
[[nodiscard]] std::expected<std::vector<DecodedEntity>, ShapeError> rep_items(const DecodedEntity& representation,
                                                                             EntityDecoder& decoder);

// RepresentationType, else RepresentationIdentifier, when not blank; borrowed from the entity.
[[nodiscard]] std::optional<std::string_view> effective_rep_type(const DecodedEntity& representation);
// "Reference" for an opening whose identifier is "reference" in any case; else the effective type.
[[nodiscard]] std::optional<std::string_view> effective_element_rep_type(const DecodedEntity& product,
                                                                        const DecodedEntity& representation);

[[nodiscard]] bool is_body_representation(std::string_view text) noexcept;
[[nodiscard]] bool is_drawing_camera_annotation(const DecodedEntity& product);

// A direct body: a shape representation whose effective element type is a body type other than
// "MappedRepresentation". Callers of Meshed pass it as `skip_mapped`.
[[nodiscard]] bool has_direct_body(const DecodedEntity& product, std::span<const DecodedEntity> representations);

[[nodiscard]] bool meshed_admits(const DecodedEntity& product, const DecodedEntity& representation, bool skip_mapped);
[[nodiscard]] bool admits(Select select, const DecodedEntity& product, const DecodedEntity& representation,
                          bool skip_mapped);

// The representations Meshed admits, in order, with skip_mapped from the direct-body rule.
[[nodiscard]] std::vector<DecodedEntity> meshed_representations(const DecodedEntity& product,
                                                                std::span<const DecodedEntity> representations);

namespace structural {
// True when every representation of the opening is "Reference" or "BoundingBox" and one is
// "Reference", false when all are "BoundingBox", none when undecided (decoder failures included).
[[nodiscard]] std::optional<bool> reference_only_opening(std::uint32_t opening_id, EntityDecoder& decoder);
}  // namespace structural

}  // namespace korvo::geometry::representation
