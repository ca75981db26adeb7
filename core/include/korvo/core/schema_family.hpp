#pragma once

// The schema family: the generation of the IFC schema a file or a schema label belongs to. Coarser
// than SchemaVersion: IFC4X1 and IFC4X2 fall into the IFC4 family, and IFC5 (with the IFCX labels
// that from_label accepts) has a family but no version. Asked where only the generation matters:
// exports, schema conversion, the edit-log replay and the processing pipeline.
//
// Label tests are ASCII case-insensitive prefix tests on the label trimmed of Unicode White_Space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo::core {

class SchemaFamily {
 public:
  enum class Code : std::uint8_t { Ifc2x3 = 0, Ifc4 = 1, Ifc4x3 = 2, Ifc5 = 3 };
  using enum Code;

  // Where an optional family is stored in one byte, kNoneByte stands for none.
  static constexpr std::uint8_t kNoneByte = 255;
  static constexpr std::size_t kCount = 4;

  constexpr SchemaFamily(Code code) noexcept : code_(code) {}  // NOLINT: implicit on purpose
  constexpr operator Code() const noexcept { return code_; }    // NOLINT: for switch and ==

  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(code_); }
  static constexpr std::optional<SchemaFamily> from_code(std::uint8_t code) noexcept {
    if (code >= kCount) return std::nullopt;
    return SchemaFamily(static_cast<Code>(code));
  }
  static constexpr std::uint8_t to_byte(std::optional<SchemaFamily> f) noexcept {
    return f ? f->code() : kNoneByte;
  }

  // The family label: "IFC2X3", "IFC4", "IFC4X3" or "IFC5".
  std::string_view label() const noexcept;
  // The label of an optional family, "IFC4" for none (what callers use when detection finds none).
  static std::string_view label_or_default(std::optional<SchemaFamily> family) noexcept;

  // A FILE_SCHEMA label's family: after trimming, fewer than 4 bytes give none; then the prefixes
  // IFC5, IFC4X3, IFC4 and IFC2X3 are tried in that order. "IFC4X1" is IFC4, "IFC2X2" and "IFCX"
  // are none.
  static std::optional<SchemaFamily> from_step_label(std::string_view label) noexcept;
  // from_step_label, and in addition labels beginning IFCX give IFC5.
  static std::optional<SchemaFamily> from_label(std::string_view label) noexcept;

  // The family of a whole file (its bytes): the first FILE_SCHEMA entry of the header that
  // from_step_label accepts; failing that, the first of the labels IFC5, IFC4X3, IFC4, IFC2X3 that
  // occurs anywhere in the file's first 2000 bytes (ASCII case ignored); else none.
  static std::optional<SchemaFamily> detect(std::string_view content);

 private:
  Code code_;
};

// Bytes of a file looked at by the text fallback of SchemaFamily::detect.
inline constexpr std::size_t kSchemaFamilySniffBytes = 2000;

}  // namespace korvo::core
