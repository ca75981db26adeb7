#pragma once
// The data-parallel work of the scan readers. Under ThreadSanitizer (KORVO_TSAN) it runs on plain
// threads instead: the system's oneTBB is not built for the sanitizer, and its hand-over of tasks
// between threads would read as races.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>
#ifndef KORVO_TSAN
#include <oneapi/tbb/parallel_for.h>
#endif

namespace ostrel::scan_native {

// The data-parallel pool's thread count (at least 1).
[[nodiscard]] inline unsigned pool_width() { return static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency())); }

// Runs fn(i) for every i in [0, count), at the same time where the pool has threads, and returns
// when all are done.
template <class F>
void parallel_indices(std::size_t count, const F& fn) {
#ifdef KORVO_TSAN
  const std::size_t threads = std::min<std::size_t>(count, pool_width());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  if (threads > 0) worker();
  for (std::thread& t : pool) t.join();
#else
  tbb::parallel_for(std::size_t{0}, count, fn);
#endif
}

// Starts `task` on the arena's threads without waiting for it.
template <class F>
void start_detached(tbb::task_arena& arena, F&& task) {
#ifdef KORVO_TSAN
  (void)arena;
  std::thread(std::forward<F>(task)).detach();
#else
  arena.enqueue(std::forward<F>(task));
#endif
}

}  // namespace ostrel::scan_native
