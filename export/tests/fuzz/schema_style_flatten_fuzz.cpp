// Fuzz target: style flattening prepared over a text (as an IFC4 source written as IFC4X3), then
// every line of it rewritten.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/exports/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports::schema;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = StyleFlatten::for_export(text, "IFC4", "IFC4X3");
  f.grid_frames().retain([](std::uint32_t id) { return id % 2 == 0; });
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string out;
    (void)f.rewrite("IFC4", text.substr(start, end + 1 - start), out);
    start = end + 1;
  }
  return 0;
}
