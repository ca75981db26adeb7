/*
 * Turns a conversion unit's name into a display symbol by looking up the cleaned, upper-cased
 * name, and falls back to the cleaned name.
 */
#include <array>
#include <string>

#include "korvo/core/project_units.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {
namespace {

struct Symbol {
  std::string_view key;
  std::string_view symbol;
};

// Keys must be upper case, since they are compared with an upper-cased name.
constexpr std::array<Symbol, 30> kSymbols{{
    {"", ""},
    {"GON", "gon"},
    {"GRAD", "gon"},
    {"LBM", "lb"},
    {"POUND", "lb"},
    {"POUND-MASS", "lb"},
    {"LBF", "lbf"},
    {"POUND-FORCE", "lbf"},
    {"PSI", "psi"},
    {"BAR", "bar"},
    {"KIP", "kip"},
    {"MIN", "min"},
    {"MINUTE-TIME", "min"},
    {"DAY", "d"},
    {"BTU", "Btu"},
    {"FOOT", "ft"},
    {"FEET", "ft"},
    {"INCH", "in"},
    {"YARD", "yd"},
    {"MILE", "mi"},
    {"ACRE", "acre"},
    {"HOUR", "h"},
    {"LITRE", "L"},
    {"LITER", "L"},
    {"OUNCE", "oz"},
    {"TONNE", "t"},
    {"TON-METRIC", "t"},
    {"DEGREE", "\xC2\xB0"},
    {"MINUTE", "\xE2\x80\xB2"},
    {"SECOND", "\xE2\x80\xB3"},
}};

}  // namespace

std::string conversion_unit_symbol(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (const char c : name) {
    if (c != '\'') cleaned.push_back(c);
  }
  // This view points into cleaned, which must stay unchanged until the return.
  const std::string_view trimmed = unicode::trim(cleaned);
  const std::string upper = unicode::to_upper(trimmed);
  for (const auto& row : kSymbols) {
    if (row.key == upper) return std::string(row.symbol);
  }
  // Unknown names keep their own case but lose apostrophes and outer white space: " 'Chain' "
  // gives "Chain".
  return std::string(trimmed);
}

}  // namespace korvo::core
