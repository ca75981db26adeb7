// Georeferencing reads whole files: family detection, the literal "-0" test on record bytes, and the
// extraction over every candidate record must answer (a value, none or an error) whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/georef.hpp"
#include "korvo/core/georef_readers.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/schema_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)SchemaFamily::detect(text);
  (void)SchemaFamily::from_label(text);
  (void)has_geometry_by_name(text.substr(0, 64));
  for (std::size_t n = 0; n < 12; ++n) (void)georef::compound_angle_has_literal_negative_zero(text, n);

  // Every record is a candidate of each georeferencing type its keyword could name.
  std::vector<GeoRefCandidate> candidates;
  EntityScanner scanner(text);
  while (const auto record = scanner.next_entity()) {
    candidates.push_back({record->id, IfcType::from_str(record->keyword)});
  }
  EntityDecoder decoder(text);
  const auto result = GeoRefExtractor::extract_with_details(decoder, candidates);
  if (result && *result && (*result)->georeference.source == GeoRefSource::MapConversion &&
      !(*result)->operation) {
    __builtin_trap();  // numbers from an entity always come with the operation that gave them
  }
  return 0;
}
