/*
 * Turns protocol errors into names and geometry errors, and hands out program ids from per-thread
 * blocks, so that the shared counter is touched only when a block runs out.
 */
#include "korvo/geometry/program/protocol.hpp"

#include <atomic>

#include <fmt/format.h>

#include "korvo/geometry/program/program.hpp"

namespace korvo::geometry::program {

std::string_view to_string(ProgramError error) noexcept {
  switch (error) {
    case ProgramError::WrongPayload: return "WrongPayload";
    case ProgramError::WrongOwner: return "WrongOwner";
    case ProgramError::Outstanding: return "Outstanding";
    case ProgramError::StaleRequest: return "StaleRequest";
    case ProgramError::AlreadyExecuted: return "AlreadyExecuted";
    case ProgramError::NotExecuted: return "NotExecuted";
  }
  return "Unknown";
}

namespace {
// The next block's first id; 0 is never handed out.
std::atomic<std::uint64_t> next_block{1};

// Half-open range of unused ids. Both ends start at zero, so a thread's first id fetches a block.
struct IdBlock {
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};
thread_local IdBlock id_block;
}  // namespace

std::uint64_t next_program_id() noexcept {
  if (id_block.next == id_block.end) {
    // Relaxed order is enough: threads only need distinct ranges, and no other data is published
    // through the counter.
    const std::uint64_t start = next_block.fetch_add(kProgramIdBlock, std::memory_order_relaxed);
    id_block.next = start;
    id_block.end = start + kProgramIdBlock;
  }
  return id_block.next++;
}

Error protocol_error(ProgramError error) {
  return Error::geometry(fmt::format("geometry program protocol: {}", to_string(error)));
}

}  // namespace korvo::geometry::program
