// Fuzz target: the entity tokenizer and the value conversion on arbitrary bytes, as one record and
// record by record as the scanner cuts them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/tokenizer.hpp"

namespace {

void parse_and_convert(std::string_view record) {
  auto parsed = korvo::core::parse_entity(record);
  if (!parsed) {
    const auto* e = parsed.error().get_if<korvo::core::Error::ParseError>();
    if (e == nullptr || e->position > record.size()) std::abort();
    return;
  }
  bool overflow = false;
  for (const auto& token : parsed->tokens) (void)korvo::core::AttributeValue::from_token_noting(token, overflow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_and_convert(text);
  korvo::core::EntityScanner scanner(text, 0);
  int budget = 64;
  while (const auto rec = scanner.next_entity()) {
    parse_and_convert(text.substr(rec->start, rec->end - rec->start));
    if (--budget == 0) break;
  }
  (void)korvo::core::decode_ifc_string(text);
  (void)korvo::core::decode_step_literal_inner(text);
  (void)korvo::core::decode_step_binary(text);
  return 0;
}
