// Decoded STEP values and entities.
//
// AttributeValue is one STEP value, fully owned (nothing points into the record text), so a value
// outlives the text and the decoder it came from. DecodedEntity is one decoded record whose
// attribute list is immutable and shared by reference count: copies are cheap (one atomic
// increment and a copy of the type) and stay valid after the decoder is gone. No accessor or getter
// fails: a value of another kind, a position past the end or an unknown name gives none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_version.hpp"

namespace korvo::core {

struct Token;
class AttributeValue;

// A deep-copying owner of one heap value.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

namespace attr {
struct EntityRef {
  std::uint32_t id;
  friend bool operator==(const EntityRef&, const EntityRef&) = default;
};
// Decoded text (doubled apostrophes and directives resolved).
struct String {
  std::string text;
  friend bool operator==(const String&, const String&) = default;
};
struct Integer {
  std::int64_t value;
  friend bool operator==(const Integer&, const Integer&) = default;
};
// Out-of-range REALs are held as infinities.
struct Float {
  double value;
  friend bool operator==(const Float&, const Float&) = default;
};
// The characters between the binary literal's double quotes, not decoded into bytes.
struct Binary {
  std::string text;
  friend bool operator==(const Binary&, const Binary&) = default;
};
// The name between the dots, case kept.
struct Enum {
  std::string name;
  friend bool operator==(const Enum&, const Enum&) = default;
};
struct List {
  std::vector<AttributeValue> items;
  friend bool operator==(const List&, const List&) = default;
};
// Type name upper-cased (ASCII), exactly one inner value.
struct TypedValue {
  std::string name;
  Box<AttributeValue> inner;
  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct Derived {
  friend bool operator==(const Derived&, const Derived&) = default;
};
}  // namespace attr

enum class Logical : std::uint8_t { True, False, Unknown };

class AttributeValue {
 public:
  // Alternatives in this order.
  using Variant = std::variant<attr::EntityRef, attr::String, attr::Integer, attr::Float, attr::Binary, attr::Enum,
                               attr::List, attr::TypedValue, attr::Null, attr::Derived>;
  enum class Kind : std::uint8_t { EntityRef, String, Integer, Float, Binary, Enum, List, TypedValue, Null, Derived };

  AttributeValue() : v_(attr::Null{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, AttributeValue>)
  AttributeValue(T&& value) : v_(std::forward<T>(value)) {}  // NOLINT: implicit from an alternative

  // Converts a token (strings decoded, names of typed values upper-cased, invalid UTF-8 replaced by
  // U+FFFD). Sets `overflow` when the token or any token nested in it is a REAL beyond the double
  // range (held as an infinity of the literal's sign); never clears it.
  [[nodiscard]] static AttributeValue from_token_noting(const Token& token, bool& overflow);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_derived() const noexcept { return kind() == Kind::Derived; }

  // The id of an EntityRef (not looking through typed values).
  [[nodiscard]] std::optional<std::uint32_t> as_entity_ref() const noexcept;
  // The items of a List (not looking through typed values), or nullptr.
  [[nodiscard]] const std::vector<AttributeValue>* as_list() const noexcept;

  // Float, Integer (nearest double) or either through typed values at any depth.
  [[nodiscard]] std::optional<double> as_float() const noexcept;
  // Integer, an integral Float within [-2^63, 2^63), or either through typed values.
  [[nodiscard]] std::optional<std::int64_t> as_int() const noexcept;
  // The decoded text of a String, through typed values; never Binary or Enum.
  [[nodiscard]] std::optional<std::string_view> as_string() const noexcept;
  // The name of an Enum, through typed values.
  [[nodiscard]] std::optional<std::string_view> as_enum() const noexcept;
  // T/TRUE, F/FALSE, U/X (case-sensitive) of the innermost Enum.
  [[nodiscard]] std::optional<Logical> as_logical() const noexcept;
  // The inner value of an IFCPARAMETERVALUE typed value (one level only).
  [[nodiscard]] const AttributeValue* typed_value() const noexcept;
  // For a List: one (x, y, z) per item that is itself a List (missing components 0.0).
  [[nodiscard]] std::vector<std::array<double, 3>> parse_coordinate_list_3d_f64() const;

  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;

 private:
  Variant v_;
};

// Typed attribute positions.
namespace kind {
struct Ref {};
struct Enum {};
struct Text {};
}  // namespace kind

// The position of an attribute (0 is the first argument).
template <class K>
struct Slot {
  std::uint8_t position;
};

// An attribute whose position depends on the schema version.
template <class K>
struct SchemaSlot {
  static constexpr std::uint8_t kAbsent = 0xFF;
  std::uint32_t entity_type_id;            // CRC-32 of the declaring entity's upper-case name
  std::array<std::uint8_t, 5> positions;  // by SchemaVersion code; kAbsent where missing

  [[nodiscard]] std::optional<std::uint8_t> position_in(SchemaVersion version) const noexcept {
    const std::uint8_t p = positions[version.code()];
    if (p == kAbsent) return std::nullopt;
    return p;
  }
  // Whether the declaring entity type exists in that schema version.
  [[nodiscard]] bool entity_declared_in(SchemaVersion version) const
    requires std::is_same_v<K, kind::Ref>
  {
    const auto type = IfcType::from_id(entity_type_id);
    if (!type) return false;
    return version.attribute_names(type->as_str()).has_value();
  }
};

struct DecodedEntity {
  std::uint32_t id = 0;
  IfcType ifc_type;
  std::shared_ptr<const std::vector<AttributeValue>> attributes;

  DecodedEntity() = default;
  // Takes the values into a new shared list.
  DecodedEntity(std::uint32_t entity_id, IfcType type, std::vector<AttributeValue> values)
      : id(entity_id),
        ifc_type(std::move(type)),
        attributes(std::make_shared<const std::vector<AttributeValue>>(std::move(values))) {}

  [[nodiscard]] std::size_t size() const noexcept { return attributes ? attributes->size() : 0; }
  // Attribute i, or nullptr past the end.
  [[nodiscard]] const AttributeValue* get(std::size_t i) const noexcept {
    return i < size() ? &(*attributes)[i] : nullptr;
  }

  [[nodiscard]] std::optional<double> get_float(std::size_t i) const noexcept;
  [[nodiscard]] std::optional<std::string_view> get_string(std::size_t i) const noexcept;
  // The ids referenced by attribute i: a single reference, the references among the items of a
  // list, the same through a typed value holding a reference, or the items of an
  // IFCPROPERTYSETDEFINITIONSET; none when there is none.
  [[nodiscard]] std::optional<std::vector<std::uint32_t>> get_refs(std::size_t i) const;
  // T/TRUE true, F/FALSE false of the innermost Enum; anything else none.
  [[nodiscard]] std::optional<bool> get_bool(std::size_t i) const noexcept;
  [[nodiscard]] std::optional<std::string_view> enum_at(Slot<kind::Enum> slot) const noexcept;
};

enum class GeometryCategory : std::uint8_t { SweptSolid, Boolean, ExplicitMesh, MappedItem, Surface };
enum class ProfileCategory : std::uint8_t { Parametric, Arbitrary, Composite };

// Fixed classification of geometry item and profile definition types.
struct IfcSchema {
  std::unordered_map<IfcType, GeometryCategory> geometry_categories;
  std::unordered_map<IfcType, ProfileCategory> profile_categories;

  IfcSchema();
  [[nodiscard]] std::optional<ProfileCategory> profile_category(const IfcType& type) const;
};

}  // namespace korvo::core
