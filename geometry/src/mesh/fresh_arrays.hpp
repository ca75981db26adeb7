// The arrays of placed mesh copies, which are fresh memory: on a large model they are most of the
// run's bytes, and on a machine where the first write to a fresh page is dear their page faults
// outweigh the work of filling them. Each array large enough to matter first has the heap ahead of
// it prepared for huge pages (see korvo/core/heap_ahead.hpp), at any thread count: the thread's
// arrays then fall into blocks that are backed 2 MiB at a time. On the 06 railway file that takes
// the run's page faults from 880,000 to some 50,000-70,000 at one thread and 190,000-210,000 at
// eight.
//
// When the run works on one thread, the pages of each array are also backed in one call (see
// korvo/core/populate.hpp), for what the huge pages leave to small ones. With more threads they
// are not: populating holds the address space's lock for reading throughout, the heap growth of
// the other threads' arenas waits for it to change the mappings, and every other thread's populate
// queues behind that waiting writer; on the 06 railway file at 8 threads the run took longer with
// it than without, though it spent less time in the kernel.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <vector>

#include "korvo/core/heap_ahead.hpp"
#include "korvo/core/populate.hpp"

namespace korvo::geometry::fresh_arrays {

[[nodiscard]] inline bool populate() { return tbb::this_task_arena::max_concurrency() == 1; }

// Readies the memory of an array just reserved, before it is written.
inline void ready(void* data, std::size_t bytes) {
  core::heap_ahead::prepare_after(data, bytes);
  if (populate()) core::populate_for_write(data, bytes);
}

// `n` zeros.
template <class T>
[[nodiscard]] std::vector<T> zeros(std::size_t n) {
  return core::populated_vector<T>(n, ready);
}

// A copy of `source`.
template <class T>
[[nodiscard]] std::vector<T> copy(const std::vector<T>& source) {
  return core::populated_copy(source, ready);
}

}  // namespace korvo::geometry::fresh_arrays
