#pragma once

// Type classification by entity name: whether records of a type carry geometry of their own, and
// whether the type is a spatial container that normally has no representation (a storey, a
// facility part, a bridge...). Asked for the keyword of every scanned record, so the common path is
// one hash lookup in a table built once: no subtype walk, and no allocation for upper-case names.
//
// Names here are canonical upper-case STEP names ("IFCWALL"). compute_* and the stratum test use
// the name exactly as passed; has_geometry_by_name upper-cases it first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "korvo/core/ifc_type.hpp"

namespace korvo::core {

struct TypeClassification {
  bool has_geometry = false;
  bool is_representationless_spatial_container = false;

  friend bool operator==(const TypeClassification&, const TypeClassification&) = default;
};

// FxHash over the bytes of a name (eight bytes at a time, then the tail).
struct FxStringHash {
  std::size_t operator()(std::string_view text) const noexcept;
};

using ClassificationTable = std::unordered_map<std::string_view, TypeClassification, FxStringHash>;

// Number of entries in the classification table: the 876 IFC4X3 types and three stratum aliases.
inline constexpr std::size_t kClassificationCount = 879;

// "IFCVOIDSTRATUM", "IFCSOLIDSTRATUM" or "IFCWATERSTRATUM", byte for byte: names some exporters write
// for strata that no schema declares. They carry geometry and are no spatial containers.
[[nodiscard]] bool is_exporter_stratum_alias(std::string_view name) noexcept;

// The classification of every IFC4X3 canonical name and the three stratum aliases; legacy-only types
// and other names are not in it (callers compute those). Built on the first call; concurrent first
// callers wait for it. Lives, unchanged, until the process ends.
[[nodiscard]] const ClassificationTable& classifications();

// The classification of a keyword as a file writes it (any letter case): the table's entry for its
// upper-case name, else computed; the container test only where the name has no geometry, which
// decides first.
[[nodiscard]] TypeClassification classify_keyword(std::string_view keyword);

// A stratum alias; a known type that is an IfcProduct and not a non-geometric spatial type; an
// unknown name beginning IFCREINFORCING or IFCREINFORCED.
[[nodiscard]] bool compute_has_geometry(std::string_view name);

// A subtype of IfcSpatialElement that is not a subtype of IfcSpace, IfcSite, IfcSpatialZone or
// IfcBuilding (16 types of the union).
[[nodiscard]] bool is_non_geometric_spatial(IfcType type) noexcept;

// A known IfcProduct type that is_non_geometric_spatial; stratum aliases and other names are not.
[[nodiscard]] bool compute_is_representationless_spatial_container(std::string_view name);

// The name with its ASCII letters a-z upper-cased (other bytes, non-ASCII included, unchanged). Holds
// a view of the input itself when nothing needs changing, else an owned copy.
class UppercaseName {
 public:
  explicit UppercaseName(std::string_view view) noexcept : v_(view) {}
  explicit UppercaseName(std::string owned) : v_(std::move(owned)) {}
  [[nodiscard]] std::string_view view() const noexcept {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    return std::get<std::string_view>(v_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads like text
  [[nodiscard]] bool is_borrowed() const noexcept { return std::holds_alternative<std::string_view>(v_); }

 private:
  std::variant<std::string_view, std::string> v_;
};
[[nodiscard]] UppercaseName normalise_uppercase(std::string_view name);

// has_geometry of the upper-cased name from the table, else compute_has_geometry of it.
[[nodiscard]] bool has_geometry_by_name(std::string_view name);

}  // namespace korvo::core
