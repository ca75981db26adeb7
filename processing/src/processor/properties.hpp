// Space and zone properties: the property values of every space, space type, spatial zone, spatial
// zone type and zone job as a sorted map from key to text, carried by the product's meshes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "processor/job.hpp"

namespace korvo::processing::properties {

// The most memory, in bytes, that a run's property maps may take. Holders whose properties come from
// the same property sets share one map, so the maps grow with the distinct combinations rather than
// with the holders; past the budget further properties are left out and counted. A map's memory is
// estimated entry by entry (`entry_bytes`), a map copied to grow pays for its copy, and every
// property looked at pays a little, so that the work is bounded too.
inline constexpr std::uint64_t kByteBudget = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kLookBytes = 8;
inline constexpr std::uint64_t kMapBytes = 64;

// The memory one map entry takes: a tree node holding two strings, and the text of either when it
// is too long to sit inside its string.
[[nodiscard]] std::uint64_t entry_bytes(std::string_view key, std::string_view value) noexcept;

struct SpanOfRecord {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct PropertiesReport {
  std::uint64_t omitted = 0;  // properties left out once the budget was spent
};

// Follows the IFCRELDEFINESBYPROPERTIES records (their spans, in file order) to the property sets and
// properties of every target job and stores each target's map on it. Nothing is decoded without a
// target, and only what reaches a target is.
PropertiesReport resolve_space_zone_properties_lazy(std::vector<EntityJob>& jobs, core::EntityDecoder& decoder,
                                                    std::span<const SpanOfRecord> property_spans,
                                                    std::uint64_t budget = kByteBudget);

// Display text of one value, looking through typed values: "#id" for a reference, trimmed text,
// integers and reals in plain decimal, enumerations without their dots, lists joined with "; ".
[[nodiscard]] std::optional<std::string> attribute_value_to_string(const core::AttributeValue& value);

// The references among the items of a list value, in order.
[[nodiscard]] std::vector<std::uint32_t> related_object_ids(const core::AttributeValue& value);

}  // namespace korvo::processing::properties
