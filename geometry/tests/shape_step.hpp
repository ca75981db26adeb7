// Small STEP files for the shape tests (placements, profiles, extrusions): a header naming the schema and the given DATA lines.
#pragma once

#include <string>
#include <string_view>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::testing {

inline std::string step_file(std::string_view data, std::string_view schema = "IFC4") {
  std::string s =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
      "FILE_NAME('t.ifc','2024-01-01T00:00:00',(''),(''),'','','');\nFILE_SCHEMA(('";
  s += schema;
  s += "'));\nENDSEC;\nDATA;\n";
  s += data;
  s += "\nENDSEC;\nEND-ISO-10303-21;\n";
  return s;
}

// A decoder that owns its file text.
struct ShapeStep {
  std::string text;
  core::EntityDecoder decoder;

  explicit ShapeStep(std::string_view data, std::string_view schema = "IFC4")
      : text(step_file(data, schema)), decoder(text) {}

  core::DecodedEntity entity(std::uint32_t id) {
    auto e = decoder.decode_by_id(id);
    if (!e) throw std::runtime_error("fixture entity #" + std::to_string(id) + ": " + e.error().message());
    return *e;
  }
};

}  // namespace korvo::geometry::testing
