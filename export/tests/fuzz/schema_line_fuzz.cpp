// Fuzz target: one record line through the conversion of every source/target pair, with and
// without a run state, and through the enumeration reconciliation. A same-family conversion gives
// the line back; nothing crashes, hangs or throws.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/exports/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports::schema;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kLabels[] = {"IFC2X3", "IFC4", "IFC4X1", "IFC4X3_ADD2", "IFC5"};
  for (const auto from : kLabels) {
    for (const auto to : kLabels) {
      Ifc2x3SlotFill fill(1u);
      ConversionChecks checks;
      checks.target_label = std::string(canonical_label(to));
      const auto r = convert_step_line(text, from, to, 9, fill, checks);
      if (!needs_conversion(from, to) && (!r || *r != text)) std::abort();
      Ifc2x3SlotFill bare;
      (void)convert_step_line(text, from, to, 9, bare, nullptr);
      (void)checks.warnings();
    }
  }
  EnumReconciliation e;
  for (const auto to : {"IFC2X3", "IFC4", "IFC4X3"}) (void)e.apply(std::string(text), to);
  (void)e.warnings();
  return 0;
}
