#include "korvo/core/schema_family.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "korvo/core/step_header.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

namespace {

constexpr std::array<std::string_view, SchemaFamily::kCount> kLabels = {"IFC2X3", "IFC4", "IFC4X3", "IFC5"};

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view SchemaFamily::label() const noexcept { return kLabels[code()]; }

std::string_view SchemaFamily::label_or_default(std::optional<SchemaFamily> family) noexcept {
  return family ? family->label() : std::string_view("IFC4");
}

std::optional<SchemaFamily> SchemaFamily::from_step_label(std::string_view label) noexcept {
  const std::string_view t = unicode::trim(label);
  if (t.size() < 4) return std::nullopt;
  if (starts_with_ignore_case(t, "IFC5")) return Ifc5;
  // IFC4X3 before IFC4, which would otherwise swallow it.
  if (starts_with_ignore_case(t, "IFC4X3")) return Ifc4x3;
  if (starts_with_ignore_case(t, "IFC4")) return Ifc4;
  if (starts_with_ignore_case(t, "IFC2X3")) return Ifc2x3;
  return std::nullopt;
}

std::optional<SchemaFamily> SchemaFamily::from_label(std::string_view label) noexcept {
  if (auto family = from_step_label(label)) return family;
  const std::string_view t = unicode::trim(label);
  if (t.size() >= 4 && starts_with_ignore_case(t, "IFCX")) return Ifc5;
  return std::nullopt;
}

std::optional<SchemaFamily> SchemaFamily::detect(std::string_view content) {
  if (auto family = header::first_declared_schema(content, &SchemaFamily::from_step_label)) return family;

  // No header entry names a family: look for a family label anywhere near the start of the file.
  // Only ASCII bytes can match, so invalid UTF-8 (or a character cut at the window's end) never
  // takes part in a match.
  std::string sniff(content.substr(0, std::min(content.size(), kSchemaFamilySniffBytes)));
  std::transform(sniff.begin(), sniff.end(), sniff.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  static constexpr std::array<std::pair<std::string_view, Code>, 4> kOrder = {{
      {"IFC5", Ifc5},
      {"IFC4X3", Ifc4x3},
      {"IFC4", Ifc4},
      {"IFC2X3", Ifc2x3},
  }};
  for (const auto& [needle, code] : kOrder) {
    if (sniff.find(needle) != std::string::npos) return SchemaFamily(code);
  }
  return std::nullopt;
}

}  // namespace korvo::core
