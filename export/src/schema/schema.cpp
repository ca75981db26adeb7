// Schema labels and the same-family pass-through of the conversion state.
#include "korvo/exports/schema.hpp"

#include <fmt/format.h>

#include "korvo/core/schema_family.hpp"
#include "korvo/core/step_header.hpp"

namespace korvo::exports::schema {

std::string_view canonical_label(std::string_view label) noexcept {
  return core::SchemaFamily::label_or_default(core::SchemaFamily::from_label(label));
}

std::string detect_schema(std::string_view bytes) {
  auto declared = core::header::declared_schema(bytes);
  if (!declared || declared->empty()) return "IFC4";
  return std::move(*declared);
}

bool needs_conversion(std::string_view from, std::string_view to) noexcept {
  return canonical_label(from) != canonical_label(to);
}

std::expected<void, Error> check_supported(std::string_view from, std::string_view to) {
  if (!needs_conversion(from, to)) return {};
  return std::unexpected(Error{ErrorKind::UnsupportedConversion,
                               fmt::format("not supported yet: conversion from {} to {}", canonical_label(from),
                                           canonical_label(to))});
}

ConversionChecks ConversionChecks::for_source(std::string_view /*bytes*/, std::string_view /*source_label*/,
                                              std::string_view /*target_label*/,
                                              std::optional<std::uint32_t>& /*next_free_id*/) {
  return ConversionChecks();
}

StyleFlatten StyleFlatten::for_export(std::string_view /*bytes*/, std::string_view /*source_label*/,
                                      std::string_view /*target_label*/) {
  return StyleFlatten();
}

std::expected<std::string, UnrepresentedEntityError> convert_step_line(std::string_view line,
                                                                       std::string_view source_label,
                                                                       std::string_view target_label,
                                                                       std::uint32_t /*id*/,
                                                                       Ifc2x3SlotFill& /*slot_fill*/,
                                                                       ConversionChecks& /*checks*/) {
  if (!needs_conversion(source_label, target_label)) return std::string(line);
  // No converter in this build: the caller has been refused by check_supported already; a line that
  // still arrives is reported as unrepresented rather than written in the wrong schema.
  return std::unexpected(UnrepresentedEntityError{
      std::string(), fmt::format("not supported yet: conversion from {} to {}", canonical_label(source_label),
                                 canonical_label(target_label))});
}

std::optional<PlacementRewrite> place_each_object_once(std::string_view /*output*/) { return std::nullopt; }

}  // namespace korvo::exports::schema
