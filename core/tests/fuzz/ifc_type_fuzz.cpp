// Entity names and schema labels come straight from files: every lookup must answer without
// crashing or reading outside the input, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IfcType t = IfcType::from_str(text);
  if (t.is_unknown() && t.as_str().find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
    __builtin_trap();  // an Unknown never keeps a lower-case ASCII letter
  }
  if (t.is_unknown() && t.type_id() != crc32(t.as_str())) __builtin_trap();
  if (const auto exact = IfcType::from_canonical_name(text); exact && exact->as_str() != text) __builtin_trap();
  (void)t.debug_string();

  const auto version = SchemaVersion::from_file_schema(text);
  for (std::uint8_t code = 0; code < SchemaVersion::kCount; ++code) {
    const SchemaVersion v = *SchemaVersion::from_code(code);
    (void)v.entity_info(text);
    (void)v.is_subtype_of(text, "IFCROOT");
    (void)v.attribute(text, "Name");
  }
  (void)version;

  (void)unicode::trim(text);
  (void)unicode::to_utf8_lossy(text);
  return 0;
}
