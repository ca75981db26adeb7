/*
 * Turns unit names and free-form labels into metres per unit by lookup in fixed tables.
 * infer_map_unit_scale() splits a label into upper-case tokens, tests them for the US survey foot,
 * then joins them and looks for an exact match, at last without a plural ending. A name that
 * matches nothing gives an empty result, so any default is the caller's choice.
 */
#include "korvo/core/unit_labels.hpp"

#include <algorithm>
#include <array>

#include "korvo/core/unicode.hpp"

namespace korvo::core::unit_labels {
namespace {

// si_prefix() hands out pointers to these rows, which stay valid because the table has static
// storage. Names match exactly, in upper case.
constexpr std::array<SiPrefix, 16> kSiPrefixes{{
    {"ATTO", "a", 1e-18},
    {"FEMTO", "f", 1e-15},
    {"PICO", "p", 1e-12},
    {"NANO", "n", 1e-9},
    {"MICRO", "\xC2\xB5", 1e-6},
    {"MILLI", "m", 0.001},
    {"CENTI", "c", 0.01},
    {"DECI", "d", 0.1},
    {"DECA", "da", 10.0},
    {"HECTO", "h", 100.0},
    {"KILO", "k", 1000.0},
    {"MEGA", "M", 1e6},
    {"GIGA", "G", 1e9},
    {"TERA", "T", 1e12},
    {"PETA", "P", 1e15},
    {"EXA", "E", 1e18},
}};

struct NamedFactor {
  std::string_view key;
  double metres;
};

// The lookup does not strip apostrophes, so quoted spellings have rows of their own.
constexpr std::array<NamedFactor, 10> kConversionLengthNames{{
    {"FOOT", 0.3048},
    {"FEET", 0.3048},
    {"'FOOT'", 0.3048},
    {"'FEET'", 0.3048},
    {"INCH", 0.0254},
    {"'INCH'", 0.0254},
    {"YARD", 0.9144},
    {"'YARD'", 0.9144},
    {"MILE", 1609.344},
    {"'MILE'", 1609.344},
}};

// Joined spellings that the token test cannot split: "ftUS" arrives as the single token FTUS.
constexpr std::array<std::string_view, 7> kUsSurveyFootLabels{
    "USFT", "FTUS", "USFOOT", "USFEET", "USSURVEYFT", "USSURVEYFOOT", "USSURVEYFEET"};

constexpr bool is_foot_token(std::string_view t) noexcept { return t == "FT" || t == "FOOT" || t == "FEET"; }

constexpr bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  // The size test comes first because the subtraction would wrap for a shorter s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const SiPrefix* si_prefix(std::string_view name) noexcept {
  for (const auto& row : kSiPrefixes) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::span<const SiPrefix> si_prefixes() noexcept { return kSiPrefixes; }

std::optional<double> get_conversion_based_unit_factor(std::string_view name) {
  const std::string upper = unicode::to_upper(name);
  for (const auto& row : kConversionLengthNames) {
    if (row.key == upper) return row.metres;
  }
  return std::nullopt;
}

std::vector<std::string> unit_label_tokens(std::string_view label) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : label) {
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (digit || upper || lower) {
      current.push_back(lower ? static_cast<char>(c - 32) : c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next token.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Accepts one foot word plus US, USSURVEY, or US and SURVEY in either order. A bare FOOT has no
// other word and is refused, which leaves it to the 0.3048 rows.
bool is_us_survey_foot_tokens(std::span<const std::string> tokens) noexcept {
  const auto feet = std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return is_foot_token(t); });
  if (feet != 1) return false;
  std::array<std::string_view, 3> rest{};
  std::size_t n = 0;
  for (const auto& t : tokens) {
    if (is_foot_token(t)) continue;
    // Stops before a fourth other word would be written past the end of rest.
    if (n == rest.size()) return false;
    rest[n++] = t;
  }
  if (n == 1) return rest[0] == "US" || rest[0] == "USSURVEY";
  if (n == 2) return (rest[0] == "US" && rest[1] == "SURVEY") || (rest[0] == "SURVEY" && rest[1] == "US");
  return false;
}

// Expects an upper-case label without separators; only the named lookup changes case itself.
std::optional<double> resolve_exact_unit_label(std::string_view label) {
  if (label.empty()) return std::nullopt;
  if (std::find(kUsSurveyFootLabels.begin(), kUsSurveyFootLabels.end(), label) != kUsSurveyFootLabels.end()) {
    return kUsSurveyFoot;
  }
  if (const auto named = get_conversion_based_unit_factor(label)) return named;
  if (label.size() >= 5 && (ends_with(label, "METRE") || ends_with(label, "METER"))) {
    // The part before METRE must be empty or a known prefix: KILOMETRE leaves KILO and gives 1000,
    // while an unknown prefix gives no result.
    const std::string_view prefix = label.substr(0, label.size() - 5);
    if (prefix.empty()) return 1.0;
    if (const SiPrefix* row = si_prefix(prefix)) return row->factor;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> infer_map_unit_scale(std::string_view label) {
  const auto tokens = unit_label_tokens(label);
  if (tokens.empty()) return std::nullopt;
  if (is_us_survey_foot_tokens(tokens)) return kUsSurveyFoot;
  std::string joined;
  for (const auto& t : tokens) joined += t;
  const std::string_view text = joined;
  if (const auto exact = resolve_exact_unit_label(text)) return exact;
  // METRES matches once the S is gone. INCHES first becomes INCHE, which fails, and then INCH
  // below, giving 0.0254.
  if (ends_with(text, "S")) {
    if (const auto singular = resolve_exact_unit_label(text.substr(0, text.size() - 1))) return singular;
  }
  if (text.size() > 1 && ends_with(text, "ES")) {
    if (const auto singular = resolve_exact_unit_label(text.substr(0, text.size() - 2))) return singular;
  }
  return std::nullopt;
}

}  // namespace korvo::core::unit_labels
