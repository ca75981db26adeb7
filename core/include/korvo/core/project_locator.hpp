#pragma once

// Finding a model's IfcProject and IfcSite records straight from the file's bytes, without an
// entity index and without decoding. The quick passes are byte-level keyword searches that
// recognise a record start ('#', digits, '=', keyword) but not string literals, so they give
// candidates; the full passes walk every record with the entity scanner and are exact.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace korvo::core::project_locator {

// Called with each candidate id; answers true to go on, false to stop.
using Visitor = std::function<bool(std::uint32_t id)>;

// The quick pass: every occurrence of `keyword` (ASCII case ignored) that opens a record, in file
// order. Returns the number of ids skipped for exceeding 32 bits.
std::size_t scan_records(std::string_view content, std::string_view keyword, const Visitor& visitor);

// The first "IFCPROJECT(" record start; reports over-range ids met on the way.
[[nodiscard]] std::optional<std::uint32_t> find_project_id(std::string_view content);
// Every "IFCSITE(" record start, in file order.
[[nodiscard]] std::vector<std::uint32_t> find_site_ids(std::string_view content);

// The full passes: the first record whose keyword is IFCPROJECT, and all IFCSITE records.
[[nodiscard]] std::optional<std::uint32_t> scan_for_project_id(std::string_view content);
[[nodiscard]] std::vector<std::uint32_t> scan_for_site_ids(std::string_view content);

}  // namespace korvo::core::project_locator
