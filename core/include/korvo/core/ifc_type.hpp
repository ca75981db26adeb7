#pragma once

// IfcType: the entity types of IFC2X3, IFC4, IFC4X1, IFC4X2 and IFC4X3 as one small value.
//
// A value is either one of the 1021 known types (payload-free, named after the schema name:
// IfcType::IfcWall) or Unknown, which owns an UnknownIfcType record: any other name, upper-cased,
// with its CRC-32 as type id. Known types copy, compare and hash in constant time without
// allocating; only Unknown allocates (once when made, once per copy).
//
// Two names per known type: the schema name ("IfcWall") for everything that leaves the engine
// (payloads, messages, display text), the canonical name ("IFCWALL", as_str) for comparing with
// record keywords. The type id (CRC-32 of the canonical name) is the stable numeric identity; the
// type index behind kind() is private to the engine and never stored or sent.
//
// Known types work in switch statements and comparisons as constants:
//   switch (t) { case IfcType::IfcWall: ...; default: ...; }
//   if (t == IfcType::IfcSlab || t.is_subtype_of(IfcType::IfcBuiltElement)) ...

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "korvo/core/crc32.hpp"
#include "korvo/core/generated/ifc_type_enum.hpp"
#include "korvo/core/schema_version.hpp"

namespace korvo::core {

// The record of an entity name that no table knows.
struct UnknownIfcType {
  std::string name;      // never holds a lower-case ASCII letter (IfcType::from_str upper-cases)
  std::uint32_t id = 0;  // CRC-32 of name

  friend bool operator==(const UnknownIfcType& a, const UnknownIfcType& b) noexcept {
    return a.id == b.id && a.name == b.name;
  }
};

class IfcType {
 public:
  using Kind = IfcTypeKind;
  static constexpr std::size_t kKnownCount = kKnownIfcTypeCount;
  static constexpr std::size_t kIfc4x3Count = kIfc4x3TypeCount;
  // The position taken by Unknown in per-type tables and switches, one past the last known type.
  static constexpr std::size_t kUnknownIndex = kKnownIfcTypeCount;

  // IfcType::IfcWall, IfcType::IfcBuildingStorey, ... one constant per known type.
#define KORVO_IFC_TYPE_DECLARE(name) static const IfcType name;
  KORVO_IFC_TYPE_LIST(KORVO_IFC_TYPE_DECLARE)
#undef KORVO_IFC_TYPE_DECLARE

  // Each IFC4X3 type once (876), no legacy-only type, in byte order of the schema names.
  static const std::array<IfcType, kIfc4x3TypeCount> ALL;

  // Unknown with the empty name and type id 0; allocates nothing.
  constexpr IfcType() noexcept = default;
  // A known type; `kind` must not be Kind::Unknown (that gives the empty Unknown).
  explicit constexpr IfcType(Kind kind) noexcept : index_(static_cast<std::uint16_t>(kind)) {}
  // Unknown holding `record` as it is (no case folding; from_str is the normal way to make one).
  explicit IfcType(UnknownIfcType record);

  IfcType(const IfcType& other)
      : index_(other.index_), unknown_(other.unknown_ ? new UnknownIfcType(*other.unknown_) : nullptr) {}
  // A moved-from value is the empty Unknown.
  constexpr IfcType(IfcType&& other) noexcept
      : index_(other.index_), unknown_(std::exchange(other.unknown_, nullptr)) {
    other.index_ = static_cast<std::uint16_t>(Kind::Unknown);
  }
  IfcType& operator=(const IfcType& other) {
    if (this != &other) {
      IfcType copy(other);
      swap(copy);
    }
    return *this;
  }
  constexpr IfcType& operator=(IfcType&& other) noexcept {
    if (this != &other) {
      delete unknown_;
      index_ = other.index_;
      unknown_ = std::exchange(other.unknown_, nullptr);
      other.index_ = static_cast<std::uint16_t>(Kind::Unknown);
    }
    return *this;
  }
  constexpr ~IfcType() { delete unknown_; }

  constexpr void swap(IfcType& other) noexcept {
    std::swap(index_, other.index_);
    std::swap(unknown_, other.unknown_);
  }

  // ---- lookups (never fail)

  // The known type whose canonical name equals `name` byte for byte: one hash, a displacement and
  // a slot read, one compare. No case folding, no allocation. Never Unknown.
  static std::optional<IfcType> from_canonical_name(std::string_view name) noexcept;
  // Exact canonical name first; otherwise, when `name` holds a lower-case ASCII letter or a byte of
  // 0x80 or above, its full Unicode upper-case form (ß -> SS, ı -> I); otherwise Unknown with the
  // name as last looked up and its CRC-32. Allocates only for Unknown or the upper-cased copy.
  static IfcType from_str(std::string_view name);
  // The known type with this type id (CRC-32 of its canonical name), else none.
  static std::optional<IfcType> from_id(std::uint32_t id) noexcept;

  // ---- the value

  constexpr Kind kind() const noexcept { return static_cast<Kind>(index_); }
  constexpr operator Kind() const noexcept { return kind(); }  // NOLINT: for switch
  // Type index, 0..1020 for known types, kUnknownIndex for Unknown. Private to the engine.
  constexpr std::size_t index() const noexcept { return index_; }
  constexpr bool is_unknown() const noexcept { return index_ == kUnknownIndex; }
  constexpr bool is_known() const noexcept { return index_ != kUnknownIndex; }
  // The Unknown record, or nullptr for a known type.
  const UnknownIfcType* unknown() const noexcept;

  // Schema name ("IfcWall"); an Unknown's name.
  std::string_view name() const noexcept;
  std::string_view schema_name() const noexcept { return name(); }
  // Canonical name ("IFCWALL"); an Unknown's name.
  std::string_view as_str() const noexcept;
  // Canonical name of a known type; none for Unknown.
  std::optional<std::string_view> known_as_str() const noexcept;
  // CRC-32 of the canonical name; an Unknown's id.
  std::uint32_t type_id() const noexcept;
  // Schema name for a known type; for Unknown: Unknown(UnknownIfcType { name: "...", id: N }).
  std::string debug_string() const;

  // ---- hierarchy and attributes (IFC4X3 tables; legacy-only types have empty attribute lists)

  std::optional<IfcType> parent() const noexcept;
  // Walks the parent chain (at most nine types) comparing with `ancestor`; a type is a subtype of
  // itself, and an Unknown only of an equal Unknown.
  bool is_subtype_of(const IfcType& ancestor) const noexcept;
  bool is_abstract() const noexcept;
  // True for the 876 types of IFC4X3 (the members of ALL).
  constexpr bool is_ifc4x3() const noexcept { return index_ < kIfc4x3TypeCount; }
  std::span<const std::string_view> attribute_names() const noexcept;
  std::span<const std::uint8_t> attribute_flags() const noexcept;

  friend bool operator==(const IfcType& a, const IfcType& b) noexcept {
    if (a.index_ != b.index_) return false;
    if (a.index_ != kUnknownIndex) return true;
    return a.unknown_record() == b.unknown_record();
  }

  std::size_t hash() const noexcept;

 private:
  const UnknownIfcType& unknown_record() const noexcept;

  std::uint16_t index_ = static_cast<std::uint16_t>(Kind::Unknown);
  UnknownIfcType* unknown_ = nullptr;  // owned; nullptr for known types and the empty Unknown
};

#define KORVO_IFC_TYPE_DEFINE(name) inline constexpr IfcType IfcType::name{IfcType::Kind::name};
KORVO_IFC_TYPE_LIST(KORVO_IFC_TYPE_DEFINE)
#undef KORVO_IFC_TYPE_DEFINE

inline void swap(IfcType& a, IfcType& b) noexcept { a.swap(b); }

}  // namespace korvo::core

template <>
struct std::hash<korvo::core::IfcType> {
  std::size_t operator()(const korvo::core::IfcType& t) const noexcept { return t.hash(); }
};

// Display text: exactly IfcType::name(); width, fill and precision are not applied.
template <>
struct fmt::formatter<korvo::core::IfcType> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename FormatContext>
  auto format(const korvo::core::IfcType& t, FormatContext& ctx) const {
    const std::string_view n = t.name();
    return std::copy(n.begin(), n.end(), ctx.out());
  }
};
