// Fuzz target: the forgiving record reader on one line, and on each of its values alone.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvo/exports/step_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports::step_log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = extract_entity(text)) {
    if (e->type_name.empty()) std::abort();
    for (const JsVal& v : e->args) {
      (void)v.js_string();
      (void)is_unrepresentable_numeric(v);
    }
  }
  (void)parse_value(text, 0);
  if (const auto inner = balanced_params(text)) {
    if (inner->size() >= text.size() || text[inner->size()] != ')') std::abort();
  }
  if (skip_trivia(text).size() > text.size()) std::abort();
  return 0;
}
