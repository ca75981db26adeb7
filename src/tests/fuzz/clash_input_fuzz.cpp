// JSON text decoded as the clash commands' model list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clash/clash.hpp"

// Parses arbitrary text as a call's payload, then decodes the value both as a list of clash models
// and as a single one; results are dropped, since only crashes matter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ostrel::parse_noting_repeats(text);
  if (!parsed) return 0;
  const ostrel::ArgValue value(parsed->value, &parsed->repeated);
  (void)ostrel::detail::decode<std::vector<ostrel::clash::ClashModelInput>>(value);
  (void)ostrel::detail::decode<ostrel::clash::ClashModelInput>(value);
  return 0;
}
