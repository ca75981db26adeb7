// Fuzz target: the attribute value syntax check must end on every input without reading outside it,
// and a value stays a value when white space and comments are put around it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/core/slots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ok = korvo::core::is_step_value(text);
  const std::string padded = " /**/ " + std::string(text) + "\n/* */ ";
  if (ok && !korvo::core::is_step_value(padded)) std::abort();
  return 0;
}
