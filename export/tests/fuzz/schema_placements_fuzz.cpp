// Fuzz target: the IFC2X3 placement rewrite over a whole text; it must neither crash nor hang, and
// a rewrite it reports changes the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvo/exports/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto r = korvo::exports::schema::place_each_object_once(text)) {
    if (r->text == text && r->appended == 0 && r->dropped == 0) std::abort();
  }
  return 0;
}
