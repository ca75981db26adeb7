// Compound plane angles (degrees, minutes, seconds and millionths of a second) as decimal degrees.
#include <cmath>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/georef_readers.hpp"
#include "korvo/core/step_record.hpp"

namespace korvo::core::georef {

namespace {

constexpr double kMinutesPerDegree = 60.0;
constexpr double kSecondsPerDegree = 3600.0;
constexpr double kMillionthsPerSecond = 1000000.0;

constexpr bool is_step_blank(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Offset just past the "*/" closing the comment opened at `at`, or npos when it never closes.
std::size_t skip_comment(std::string_view text, std::size_t at) noexcept {
  const std::size_t close = text.find("*/", at + 2);
  return close == std::string_view::npos ? std::string_view::npos : close + 2;
}

}  // namespace

std::optional<double> compound_plane_angle_to_degrees(const DecodedEntity& entity, std::size_t position) {
  const AttributeValue* value = entity.get(position);
  if (value == nullptr) return std::nullopt;
  const std::vector<AttributeValue>* items = value->as_list();
  if (items == nullptr || items->size() < 3) return std::nullopt;
  const auto d = (*items)[0].as_float();
  const auto m = (*items)[1].as_float();
  const auto s = (*items)[2].as_float();
  if (!d || !m || !s) return std::nullopt;
  double u = 0.0;
  if (items->size() >= 4) {
    const auto millionths = (*items)[3].as_float();
    if (!millionths) return std::nullopt;
    u = *millionths;
  }
  // The evaluation order is fixed so that results agree to the last bit everywhere.
  const double magnitude = (std::fabs(*d) + std::fabs(*m) / kMinutesPerDegree) +
                           (std::fabs(*s) + std::fabs(u) / kMillionthsPerSecond) / kSecondsPerDegree;
  // An integer -0 and a real -0.0 are not below zero; compound_angle_has_literal_negative_zero
  // restores the sign of the former from the record's bytes.
  const bool negative = *d < 0.0 || *m < 0.0 || *s < 0.0 || u < 0.0;
  return negative ? -magnitude : magnitude;
}

bool compound_angle_has_literal_negative_zero(std::string_view record, std::size_t position) {
  // The attribute list opens at the first '(' outside comments.
  std::size_t i = 0;
  for (;;) {
    if (i >= record.size()) return false;
    if (record[i] == '/' && i + 1 < record.size() && record[i + 1] == '*') {
      i = skip_comment(record, i);
      if (i == std::string_view::npos) return false;
      continue;
    }
    if (record[i] == '(') break;
    ++i;
  }
  StepListItems attributes(record, i + 1);
  for (std::size_t k = 0; k < position; ++k) {
    if (!attributes.next()) return false;
  }
  const std::optional<std::string_view> item = attributes.next();
  if (!item || item->empty()) return false;

  // The attribute itself must be a list.
  std::size_t j = 0;
  for (;;) {
    if (j >= item->size()) return false;
    const char c = (*item)[j];
    if (is_step_blank(c)) {
      ++j;
    } else if (c == '/') {
      if (j + 1 >= item->size() || (*item)[j + 1] != '*') return false;
      j = skip_comment(*item, j);
      if (j == std::string_view::npos) return false;
    } else if (c == '(') {
      break;
    } else {
      return false;
    }
  }
  StepListItems components(*item, j + 1);
  while (const auto component = components.next()) {
    if (*component == "-0") return true;
  }
  return false;
}

}  // namespace korvo::core::georef
