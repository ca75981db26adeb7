// Output buffers of the STEP writers: a whole file written once, from front to back.
#pragma once

#include <cstddef>
#include <string>

namespace korvo::exports::step {

// Advice for a buffer that is about to be written once and not yet touched: where the system offers
// huge pages they back it. Every page of such a buffer is touched exactly once, and faulting it in
// 4 KiB at a time costs more than copying the bytes into it.
void advise_fill_once(void* data, std::size_t bytes) noexcept;

// Room for at least `bytes` in `out`, with the advice above for the room not yet written.
void reserve_output(std::string& out, std::size_t bytes);

}  // namespace korvo::exports::step
