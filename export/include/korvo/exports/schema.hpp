// The schema conversion seen by the STEP writers: labels, the decision to convert, and the per-run
// conversion state the writers thread through their records (style flattening, required-slot fill,
// conversion checks, the body writer, line conversion).
//
// This build converts nothing: exports within one schema family pass every record through
// unchanged, and a conversion between two families is refused with "not supported yet: conversion
// from {} to {}". The types keep the shape the writers call, so that the conversion proper can fill
// them in without touching the writers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/exports/error.hpp"

namespace korvo::exports::schema {

// "IFC2X3", "IFC4", "IFC4X3" or "IFC5" by the label's schema family; "IFC4" for a label of none.
[[nodiscard]] std::string_view canonical_label(std::string_view label) noexcept;
// The file's first declared FILE_SCHEMA name, or "IFC4" when it declares none (or an empty one).
[[nodiscard]] std::string detect_schema(std::string_view bytes);
// Whether the canonical labels differ.
[[nodiscard]] bool needs_conversion(std::string_view from, std::string_view to) noexcept;
// Success when this build can write `from` records as `to`: always within one family.
[[nodiscard]] std::expected<void, Error> check_supported(std::string_view from, std::string_view to);

// A record whose entity the target schema cannot represent.
struct UnrepresentedEntityError {
  std::string type_name;
  std::string text;  // display text
};

// Fills the slots IFC2X3 requires (owner histories and required attributes).
class Ifc2x3SlotFill {
 public:
  explicit Ifc2x3SlotFill(std::optional<std::uint32_t> owner = std::nullopt) : owner_history(owner) {}
  std::optional<std::uint32_t> owner_history;
  std::uint64_t missing_owner_history = 0;
  std::uint64_t unfilled_required_slots = 0;

  // The generated line with its required slots filled.
  [[nodiscard]] std::string apply(std::string_view line) { return std::string(line); }
  [[nodiscard]] std::vector<std::string> warnings() const { return {}; }
};

// Writes the DATA section into the output: straight through, or (for IFC2X3 targets) buffered for
// the placement rewrite.
class Body {
 public:
  Body(std::string& out, bool ifc2x3_target) : out_(&out), ifc2x3_(ifc2x3_target) {}
  void write_all(std::string_view bytes) { out_->append(bytes); }
  // Ends the body: the number of record lines finishing wrote (0 when writing straight through).
  [[nodiscard]] std::expected<std::int64_t, Error> finish() { return 0; }
  [[nodiscard]] bool buffers() const noexcept { return ifc2x3_; }

 private:
  std::string* out_;
  bool ifc2x3_;
};

struct EnumReconciliation {
  std::uint64_t lost = 0;
  std::uint64_t refused = 0;
};

// The state of one conversion run.
class ConversionChecks {
 public:
  ConversionChecks() = default;
  // Prepared for one source; may advance `next_free_id` for records it will append.
  [[nodiscard]] static ConversionChecks for_source(std::string_view bytes, std::string_view source_label,
                                                   std::string_view target_label,
                                                   std::optional<std::uint32_t>& next_free_id);

  [[nodiscard]] bool drops(std::uint32_t /*id*/) const noexcept { return false; }
  // Writes the records the checks held back, then finishes the body: records appended minus records
  // the IFC2X3 rewrite dropped.
  [[nodiscard]] std::expected<std::int64_t, Error> finish(Body& body) { return body.finish(); }
  [[nodiscard]] std::vector<std::string> warnings() const { return {}; }

  std::uint64_t required_slots = 0;
  std::uint64_t dropped_attributes = 0;
  EnumReconciliation enums;
};

// The run's grid placements resolved to frames; the writers keep only the grids they write.
class GridFrames {
 public:
  void retain(const std::function<bool(std::uint32_t)>& /*keep*/) {}
};

// Flattening of presentation styles for the target schema.
class StyleFlatten {
 public:
  [[nodiscard]] static StyleFlatten for_export(std::string_view bytes, std::string_view source_label,
                                               std::string_view target_label);
  // False when no record needs looking at: the writers then copy lines without calling `line`.
  [[nodiscard]] bool active() const noexcept { return false; }
  [[nodiscard]] bool drops(std::uint32_t /*id*/) const noexcept { return false; }
  // Rewrites the line in place; false when it is left out.
  [[nodiscard]] bool line(std::string_view /*source_label*/, std::string& /*line*/) { return true; }
  [[nodiscard]] GridFrames& grid_frames() noexcept { return grids_; }

 private:
  GridFrames grids_;
};

// One record line converted from `source_label` to `target_label`.
[[nodiscard]] std::expected<std::string, UnrepresentedEntityError> convert_step_line(
    std::string_view line, std::string_view source_label, std::string_view target_label, std::uint32_t id,
    Ifc2x3SlotFill& slot_fill, ConversionChecks& checks);

// The IFC2X3 placement rewrite over a whole converted DATA section: the new text with the number of
// records appended and dropped, or none when nothing changes.
struct PlacementRewrite {
  std::string text;
  std::uint64_t appended = 0;
  std::uint64_t dropped = 0;
};
[[nodiscard]] std::optional<PlacementRewrite> place_each_object_once(std::string_view output);

}  // namespace korvo::exports::schema
