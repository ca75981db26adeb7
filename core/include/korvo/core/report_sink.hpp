// The engine core's diagnostic lines. Each report is counted in a process-wide counter, then written
// to standard error as one unit ("[korvo] " + message + line feed), or handed ("[korvo] " + message)
// to the installed receiver when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace korvo::core::report_sink {

void emit(std::string_view message);

// Writes `line` exactly as given (no "[korvo] " prefix), counted and routed like `emit`. For report
// lines that carry their own tag, such as "[korvo][alignment] ..." or "[material-layers] ...".
void emit_raw(std::string_view line);

// Reports emitted so far in this process.
[[nodiscard]] std::uint64_t report_count() noexcept;

// Installs a receiver for report lines (an empty function restores standard error). Meant for tests
// and embedding hosts; the program itself installs none.
using Receiver = std::function<void(std::string_view line)>;
void set_receiver(Receiver receiver);

}  // namespace korvo::core::report_sink
