/*
 * Finds references in raw record text. The readers walk a record's attributes by position, trim
 * the item they reach and turn "#" plus digits into an id, with parse_ref as the one place that
 * decides what counts as a reference. Input that does not fit comes back as none or as an empty
 * list.
 */
#include "discovery.hpp"

#include <algorithm>

namespace korvo::processing::discovery {
namespace {

bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint32_t> parse_ref(std::string_view item) noexcept {
  item = trim(item);
  if (item.size() < 2 || item.front() != '#') return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 1; i < item.size(); ++i) {
    const char c = item[i];
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is tested after each digit, so the 64-bit product cannot wrap however long the
    // digit run is: "#4294967296" is turned down at its last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> attribute_at(const core::StepRecord& record, std::size_t index) noexcept {
  core::StepListItems items = record.items();
  for (std::size_t i = 0;; ++i) {
    const auto item = items.next();
    if (!item) return std::nullopt;
    if (i == index) return *item;
  }
}

std::optional<std::uint32_t> record_ref_at(std::string_view record_text, std::size_t index) noexcept {
  const auto record = core::StepRecord::parse(record_text);
  if (!record) return std::nullopt;
  const auto attribute = attribute_at(*record, index);
  if (!attribute) return std::nullopt;
  return parse_ref(*attribute);
}

std::vector<std::uint32_t> ref_items(const std::optional<core::StepRecord>& record, std::size_t index) {
  std::vector<std::uint32_t> out;
  if (!record) return out;
  const auto attribute = attribute_at(*record, index);
  if (!attribute || attribute->empty()) return out;
  if (attribute->front() == '(') {
    auto items = core::StepListItems::of_list(*attribute);
    if (!items) return out;
    while (const auto item = items->next()) {
      // Items that are not references are skipped without leaving a gap, so (#4,$,#9) gives 4 and
      // 9, and positions in the result need not match those in the list.
      if (const auto id = parse_ref(*item)) out.push_back(*id);
    }
    return out;
  }
  if (const auto id = parse_ref(*attribute)) out.push_back(*id);
  return out;
}

std::vector<std::uint32_t> record_refs_at(std::string_view record_text, std::size_t index) {
  return ref_items(core::StepRecord::parse(record_text), index);
}

namespace type_admission {
std::vector<std::uint32_t> distinct(std::vector<std::uint32_t> ids) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}
}  // namespace type_admission

}  // namespace korvo::processing::discovery
