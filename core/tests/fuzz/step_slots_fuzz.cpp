// Fuzz target: the slot splitter. When it answers, the slots joined by commas give back the input,
// and every slot that is not blank passes the value check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/core/slots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view args(reinterpret_cast<const char*>(data), size);
  const auto slots = korvo::core::split_step_slots(args);
  if (!slots) return 0;
  if (slots->empty()) {
    if (args.find_first_not_of("\t\n\v\f\r ") != std::string_view::npos) std::abort();
    return 0;
  }
  std::string joined;
  for (std::size_t k = 0; k < slots->size(); ++k) {
    if (k > 0) joined.push_back(',');
    joined.append((*slots)[k]);
    const auto slot = (*slots)[k];
    if (slot.find_first_not_of("\t\n\v\f\r ") != std::string_view::npos && !korvo::core::is_step_value(slot)) {
      std::abort();
    }
  }
  if (joined != args) std::abort();
  return 0;
}
