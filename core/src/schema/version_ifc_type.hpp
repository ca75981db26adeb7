#pragma once

// The per-version enumerations of IFC2X3, IFC4, IFC4X1 and IFC4X2: each has the shape of the union
// IfcType (known types, or Unknown owning a name and its CRC-32) over its own generated tables. They
// live only inside schema registry calls; nothing converts between them and the union.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "generated/schema.hpp"
#include "korvo/core/crc32.hpp"
#include "korvo/core/unicode.hpp"
#include "schema/type_tables.hpp"

namespace korvo::core::generated {

template <const TypeTables* Tables>
class VersionIfcType {
 public:
  static VersionIfcType from_str(std::string_view name) {
    if (auto t = from_canonical_name(name)) return *t;
    if (!needs_upper_case(name)) return VersionIfcType(std::string(name));
    std::string upper = unicode::to_upper(name);
    if (auto t = from_canonical_name(upper)) return *t;
    return VersionIfcType(std::move(upper));
  }

  static std::optional<VersionIfcType> from_canonical_name(std::string_view name) noexcept {
    if (const auto index = find_canonical(*Tables, name)) return VersionIfcType(*index);
    return std::nullopt;
  }

  bool is_unknown() const noexcept { return index_ == Tables->count; }
  std::optional<std::string_view> known_as_str() const noexcept {
    if (is_unknown()) return std::nullopt;
    return Tables->canonical_names[index_];
  }
  std::optional<VersionIfcType> parent() const noexcept {
    if (is_unknown() || Tables->parents[index_] == kNoParent) return std::nullopt;
    return VersionIfcType(Tables->parents[index_]);
  }
  bool is_abstract() const noexcept { return !is_unknown() && Tables->abstract_flags[index_] != 0; }
  std::span<const std::string_view> attribute_names() const noexcept {
    return is_unknown() ? std::span<const std::string_view>() : Tables->names_of(index_);
  }
  std::span<const std::uint8_t> attribute_flags() const noexcept {
    return is_unknown() ? std::span<const std::uint8_t>() : Tables->flags_of(index_);
  }
  std::span<const std::uint16_t> attribute_enumerations() const noexcept {
    return is_unknown() ? std::span<const std::uint16_t>() : Tables->enumerations_of(index_);
  }
  // The Unknown's name (as last looked up) and its CRC-32.
  std::string_view unknown_name() const noexcept { return unknown_name_; }
  std::uint32_t unknown_id() const noexcept { return unknown_id_; }

 private:
  explicit VersionIfcType(std::uint16_t index) noexcept : index_(index) {}
  explicit VersionIfcType(std::string name)
      : index_(Tables->count), unknown_name_(std::move(name)), unknown_id_(crc32(unknown_name_)) {}

  std::uint16_t index_;
  std::string unknown_name_;
  std::uint32_t unknown_id_ = 0;
};

namespace ifc2x3::schema {
using IfcType = VersionIfcType<&kTables>;
}
namespace ifc4::schema {
using IfcType = VersionIfcType<&kTables>;
}
namespace ifc4x1::schema {
using IfcType = VersionIfcType<&kTables>;
}
namespace ifc4x2::schema {
using IfcType = VersionIfcType<&kTables>;
}

}  // namespace korvo::core::generated
