// A deterministic generator of large, well-formed IFC STEP files for the scan and decode benchmarks:
// a header, then a mix of records shaped like those of real models (points, directions, placements,
// poly-loops, walls with GlobalIds and names, property values, relationships, comments now and then).
#pragma once

#include <cstdint>
#include <string>

namespace korvo::bench {

// Adds one random record at a time until the text reaches target_bytes, so the result passes the
// target by at most one record and the footer. The extra 4096 bytes reserved cover that.
inline std::string generate_step_file(std::size_t target_bytes) {
  std::string out;
  out.reserve(target_bytes + 4096);
  out +=
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
      "FILE_NAME('generated.ifc','2024-01-01T00:00:00',('bench'),('korvo'),'gen','gen','');\n"
      "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Gives a real with a decimal point, from thousandths between -1000000 and 999999: -12345
  // becomes -12.345. The cast to a signed type comes before the subtraction, which would wrap
  // around in unsigned arithmetic.
  auto coord = [&]() {
    const auto v = static_cast<std::int64_t>(next() % 2000000) - 1000000;
    return std::to_string(v / 1000) + "." + std::to_string((v < 0 ? -v : v) % 1000);
  };
  std::uint32_t id = 1;
  out += "#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'Generated project',$,$,$,$,$,$);\n";
  while (out.size() < target_bytes) {
    // Incremented before use: #1 is the project, so the first random record is #2 and base - 1
    // always exists.
    const std::uint32_t base = ++id;
    // Of eight equally likely values, three give a point and the others one record kind each.
    switch (next() % 8) {
      case 0:
      case 1:
      case 2:
        out += "#" + std::to_string(base) + "=IFCCARTESIANPOINT((" + coord() + "," + coord() + "," + coord() + "));\n";
        break;
      case 3:
        out += "#" + std::to_string(base) + "=IFCDIRECTION((0.,0.,1.));\n";
        break;
      case 4:
        // Points to the preceding record whatever its type, so the id resolves but its kind is
        // left to chance.
        out += "#" + std::to_string(base) + "=IFCAXIS2PLACEMENT3D(#" + std::to_string(base - 1) + ",$,$);\n";
        break;
      case 5:
        // Near the start the older references fall back to #1: record 5 refers to #4, #2 and #1.
        out += "#" + std::to_string(base) + "=IFCPOLYLOOP((#" + std::to_string(base - 1) + ",#" +
               std::to_string(base > 3 ? base - 3 : 1) + ",#" + std::to_string(base > 5 ? base - 5 : 1) + "));\n";
        break;
      case 6:
        out += "#" + std::to_string(base) +
               "=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',#1,'Basic Wall:Interior - 138mm Partition (1-hr):" +
               std::to_string(next() % 100000) + "',$,'Basic Wall',#" + std::to_string(base - 1) + ",#" +
               std::to_string(base - 2) + ",'" + std::to_string(next() % 1000000) + "',.NOTDEFINED.);\n";
        break;
      default:
        // Puts a comment between records before about one property in 16, so scanners meet text
        // that is not a record.
        if (next() % 16 == 0) out += "/* generated property */\n";
        out += "#" + std::to_string(base) + "=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(" + coord() +
               "),$);\n";
        break;
    }
  }
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

}  // namespace korvo::bench
