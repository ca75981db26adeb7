// Small readers of raw record text shared by the entity scan, the quick metadata collector and the
// sharded scan: references of one top-level attribute, read without decoding the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvo/core/step_record.hpp"

namespace korvo::processing::discovery {

// "#" followed by decimal digits that fit in 32 bits, blanks around it allowed.
[[nodiscard]] std::optional<std::uint32_t> parse_ref(std::string_view item) noexcept;

// The text of the top-level attribute at `index`, trimmed; none past the end.
[[nodiscard]] std::optional<std::string_view> attribute_at(const core::StepRecord& record, std::size_t index) noexcept;

// The id of the top-level attribute at `index` when it is a single reference; none when the record
// cannot be parsed or the attribute is anything else.
[[nodiscard]] std::optional<std::uint32_t> record_ref_at(std::string_view record_text, std::size_t index) noexcept;

// A list attribute gives each of its items that is a reference, in order; a single reference
// gives itself; anything else, a missing attribute or a missing record, nothing.
[[nodiscard]] std::vector<std::uint32_t> ref_items(const std::optional<core::StepRecord>& record, std::size_t index);
[[nodiscard]] std::vector<std::uint32_t> record_refs_at(std::string_view record_text, std::size_t index);

namespace type_admission {
// Sorted ascending, duplicates removed.
[[nodiscard]] std::vector<std::uint32_t> distinct(std::vector<std::uint32_t> ids);
}  // namespace type_admission

}  // namespace korvo::processing::discovery
