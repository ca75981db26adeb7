// Small STEP files for the shape tests (placements, profiles, extrusions): a header naming the schema and the given DATA lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

// A box shell #base with its points, loops, bounds and faces numbered from base + 1, outward.
inline std::string box_shell(std::uint32_t base, const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
  std::string s;
  for (int i = 0; i < 8; ++i) {
    const bool x = i == 1 || i == 2 || i == 5 || i == 6, y = i == 2 || i == 3 || i == 6 || i == 7;
    s += fmt::format("#{}=IFCCARTESIANPOINT(({},{},{}));\n", base + 1 + i, x ? hi[0] : lo[0], y ? hi[1] : lo[1],
                     i >= 4 ? hi[2] : lo[2]);
  }
  const int loops[6][4] = {{1, 4, 3, 2}, {5, 6, 7, 8}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 4, 8, 7}, {4, 1, 5, 8}};
  std::string faces;
  for (int f = 0; f < 6; ++f) {
    const std::uint32_t loop = base + 10 + f, bound = base + 20 + f, face = base + 30 + f;
    s += fmt::format("#{}=IFCPOLYLOOP((#{},#{},#{},#{}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n#{}=IFCFACE((#{}));\n", loop,
                     base + loops[f][0], base + loops[f][1], base + loops[f][2], base + loops[f][3], bound, loop, face, bound);
    faces += fmt::format("{}#{}", f ? "," : "", face);
  }
  return s + fmt::format("#{}=IFCCLOSEDSHELL(({}));\n", base, faces);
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
