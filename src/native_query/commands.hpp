#pragma once
// IPC commands of the property and attribute queries.

#include <expected>
#include <string>

#include "lib/dispatcher.hpp"
#include "native_query/query_index.hpp"

namespace ostrel::native_query {

// One `slots` item: an object with "keyword", "index" and "rejectEnum" (a repeated key refused),
// or an array of the three values in that order.
[[nodiscard]] std::expected<AttributeSlot, std::string> attribute_slot_from_json(const ArgValue& v);

Reply cmd_native_property_rows(Call& call);
Reply cmd_native_property_catalog(Call& call);
Reply cmd_native_attribute_strings(Call& call);

}  // namespace ostrel::native_query

namespace ostrel::detail {
template <>
struct ArgType<native_query::AttributeSlot> {
  static std::expected<native_query::AttributeSlot, std::string> from(const ArgValue& v) {
    return native_query::attribute_slot_from_json(v);
  }
};
}  // namespace ostrel::detail
