// The arrays of placed mesh copies, which are fresh memory: on a large model they are most of the
// run's bytes. When the run works on one thread, their pages are backed in one call per array (see
// korvo/core/populate.hpp) rather than faulted in one by one as they are filled. With more threads
// they are not: populating holds the address space's lock for reading throughout, the heap growth
// of the other threads' arenas waits for it to change the mappings, and every other thread's
// populate queues behind that waiting writer; on the 06 railway file at 8 threads the run took
// longer with it than without, though it spent less time in the kernel.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <vector>

#include "korvo/core/populate.hpp"

namespace korvo::geometry::fresh_arrays {

[[nodiscard]] inline bool populate() { return tbb::this_task_arena::max_concurrency() == 1; }

// `n` zeros.
template <class T>
[[nodiscard]] std::vector<T> zeros(std::size_t n) {
  return populate() ? core::populated_vector<T>(n) : std::vector<T>(n);
}

// A copy of `source`.
template <class T>
[[nodiscard]] std::vector<T> copy(const std::vector<T>& source) {
  return populate() ? core::populated_copy(source) : source;
}

}  // namespace korvo::geometry::fresh_arrays
