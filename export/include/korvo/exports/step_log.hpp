// Number formatting shared by the STEP writers that generate values of their own (the edit-log
// writer, the schema converters).
#pragma once

#include <string>

namespace korvo::exports::step_log::jsval {

// The number as a STEP real: the shortest digits that read back to the same double, laid out as
// ECMAScript's Number::toString lays them out (plain from 1e-6 up to but not including 1e21,
// exponent form outside), then made a STEP real: "0." for 0, "12." for 12, "0.25", "1.E+21",
// "1.5E-7". Callers pass finite numbers; a non-finite one is written "0.".
[[nodiscard]] std::string format_step_real(double value);

}  // namespace korvo::exports::step_log::jsval
