#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvo::core {

// What one schema version says about one declared entity type. Texts are static data.
struct EntityInfo {
  std::string_view name;                  // canonical upper-case STEP name
  std::optional<std::string_view> parent;  // canonical name of the direct supertype; none for a root
  bool is_abstract = false;
};

// The explicit attributes of a declared type in STEP order, inherited ones first, with one
// attribute flag byte per name: kind in bits 0-3, aggregate bit 0x10, optional bit 0x20.
// Both spans always have the same length and point to static data.
struct AttributeLayout {
  std::span<const std::string_view> names;
  std::span<const std::uint8_t> flags;
};

// Attribute kinds (low four bits of an attribute flag byte).
enum class AttributeKind : std::uint8_t {
  Reference = 0,      // an entity, or a select of entities only
  ReferenceList = 1,  // an aggregate of references
  ValueList = 2,      // any other aggregate
  Real = 3,
  Integer = 4,
  String = 5,
  Enumeration = 6,
  Logical = 7,
  Binary = 8,
  Select = 9,  // a select with a member that is not an entity
};

inline constexpr std::uint8_t kAttributeAggregateBit = 0x10;
inline constexpr std::uint8_t kAttributeOptionalBit = 0x20;

// One attribute of a declared type, found by name.
struct AttrSlot {
  std::size_t index = 0;  // position in the attribute list, which is also the record argument position
  std::uint8_t kind = 0;  // AttributeKind value, 0 to 9
  bool aggregate = false;
  bool optional = false;
};

// An EXPRESS enumeration type of one schema version and its literals (upper case, without dots).
struct EnumerationType {
  std::string_view name;  // as the schema spells it, e.g. "IfcWallTypeEnum"
  std::span<const std::string_view> literals;
};

// A file's IFC schema version. The numeric codes are fixed (0 to 4) so that other parts of the
// engine can keep per-version tables indexed by code(). Where an optional version is stored in
// one byte, kNoneByte stands for none.
//
// Entity and attribute names come in as text; every question is answered from constant tables:
// IFC2X3 to IFC4X2 by their own generated enumerations, IFC4X3 by the union `IfcType` restricted
// to the types IFC4X3 defines. Nothing here allocates except from_file_schema (one upper-cased
// copy of the label) and the case-folding fallback of the name lookups.
class SchemaVersion {
 public:
  enum class Code : std::uint8_t { Ifc2x3 = 0, Ifc4 = 1, Ifc4x1 = 2, Ifc4x2 = 3, Ifc4x3 = 4 };
  using enum Code;

  static constexpr std::uint8_t kNoneByte = 255;
  static constexpr std::size_t kCount = 5;

  constexpr SchemaVersion(Code code) noexcept : code_(code) {}  // NOLINT: implicit on purpose
  constexpr operator Code() const noexcept { return code_; }    // NOLINT: for switch and ==

  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(code_); }
  static constexpr std::optional<SchemaVersion> from_code(std::uint8_t code) noexcept {
    if (code >= kCount) return std::nullopt;
    return SchemaVersion(static_cast<Code>(code));
  }
  static constexpr std::uint8_t to_byte(std::optional<SchemaVersion> v) noexcept {
    return v ? v->code() : kNoneByte;
  }

  // "IFC2X3", "IFC4", "IFC4X1", "IFC4X2" or "IFC4X3".
  std::string_view base_label() const noexcept;

  // The version a FILE_SCHEMA label names: Unicode white space trimmed, ASCII letters upper-cased,
  // then the bases IFC4X3, IFC4X2, IFC4X1, IFC4 and IFC2X3 tried in that order with
  // is_schema_family. "IFC4X3_ADD2", " ifc4x3_add2 ", "IFC2X3_TC1", "IFC4_ADD2_TC1" are accepted;
  // "IFC4X3_ADD", "IFC4X3-ADD2", "IFC5", "" are not.
  static std::optional<SchemaVersion> from_file_schema(std::string_view label);

  // Number of entity types the version declares (653, 776, 801, 816, 876).
  std::size_t declared_type_count() const noexcept;

  // Whether the version declares the entity (exact canonical name, else its upper-cased form).
  bool declares(std::string_view entity) const;
  std::optional<EntityInfo> entity_info(std::string_view entity) const;
  // Walks the version's supertypes by name; the ancestor is compared ASCII case-insensitively and
  // never resolved. A type is a subtype of itself.
  bool is_subtype_of(std::string_view entity, std::string_view ancestor) const;
  // None for undeclared names and for names holding a byte of 0x80 or above.
  std::optional<AttributeLayout> attribute_layout(std::string_view entity) const;
  std::optional<std::span<const std::string_view>> attribute_names(std::string_view entity) const;
  // The first attribute whose name equals `attribute` ASCII case-insensitively.
  std::optional<AttrSlot> attribute(std::string_view entity, std::string_view attribute) const;

  // Enumeration types of the version, in byte order of their upper-cased names.
  std::span<const EnumerationType> enumerations() const noexcept;
  // An enumeration type by name, ASCII case-insensitively; nullptr when the version has none.
  const EnumerationType* enumeration(std::string_view name) const noexcept;
  // The enumeration type of an attribute (kind 6), or nullptr when the attribute is not one.
  const EnumerationType* attribute_enumeration(std::string_view entity, std::string_view attribute) const;

 private:
  Code code_;
};

// The suffix grammar of schema labels: `upper_label` (already upper case) equals `base`, or is
// `base` followed by "_"-separated tokens each of the form ADD<digits>, TC<digits> or RC<digits>.
bool is_schema_family(std::string_view upper_label, std::string_view base) noexcept;

// Label forms: the label is parsed with SchemaVersion::from_file_schema on every call.
bool is_subtype_of_for_schema(std::string_view label, std::string_view entity, std::string_view ancestor);
std::optional<std::span<const std::string_view>> attribute_names_for_schema(std::string_view label,
                                                                              std::string_view entity);

}  // namespace korvo::core
