// Fuzz target: the mutation log reader. Any text parses or fails with a positioned message; a text
// that parses parses the same way again, and every value it keeps can be written as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvo/exports/step_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports::step_log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto log = MutationLog::from_json(text);
  if (!log) {
    if (log.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = MutationLog::from_json(text);
  if (!again || !(*again == *log)) std::abort();
  for (const LogMutation& m : log->mutations) {
    if (m.new_value) {
      (void)m.new_value->dump();
      (void)json_to_js_string(*m.new_value);
      (void)js_to_number(*m.new_value);
    }
  }
  for (const LogNewEntity& e : log->new_entities) {
    for (const Json& a : e.attributes) (void)a.dump();
  }
  return 0;
}
