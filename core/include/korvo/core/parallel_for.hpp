// A caller's parallel loop, handed to the engine's routines that can split their work (the sharded
// scan, the index builders) so that they run on the caller's own pool.
#pragma once

#include <cstddef>
#include <functional>

namespace korvo::core {

// Runs task(0) .. task(count - 1), possibly at the same time, and returns when all are done. An
// empty function means: one after another on the calling thread.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

}  // namespace korvo::core
