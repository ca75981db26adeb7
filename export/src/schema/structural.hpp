// The structural converters' line steps, for the line conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/exports/schema.hpp"

namespace korvo::exports::schema::structural {

[[nodiscard]] std::optional<std::vector<std::string>> list_items(std::string_view t);
[[nodiscard]] std::optional<std::uint32_t> reference(std::string_view t);
[[nodiscard]] std::optional<std::uint32_t> slot_ref(std::string_view t);
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> endpoints(const std::vector<std::string>& slots);
[[nodiscard]] std::optional<std::vector<std::uint32_t>> refs(std::string_view t);
[[nodiscard]] std::optional<std::vector<std::uint32_t>> varying_loads(const std::vector<std::string>& slots);
[[nodiscard]] std::optional<std::string> stiffness_type(std::string_view keyword, std::size_t index);
[[nodiscard]] bool constant_action(std::string_view keyword);
// The rewritten attribute list (joined, without parentheses), or none.
[[nodiscard]] std::optional<std::string> attributes(std::string_view keyword, const std::vector<std::string>& slots,
                                                    std::string_view source, std::string_view target);
// The attribute-name check: records what a structural record loses.
void name_check(StructuralDiagnostics& d, std::string_view keyword, const std::vector<std::string>& slots,
                std::string_view source, std::string_view target, bool axis_found);

}  // namespace korvo::exports::schema::structural
