// The process-wide data-parallel pool as the pipeline uses it. Every loop runs isolated: a thread
// that waits inside one task never starts another task of the same loop while the first one's
// per-thread scopes are installed.
//
// Under ThreadSanitizer (KORVO_TSAN) the loops run on plain threads instead: the system's oneTBB
// is not built for the sanitizer, and its hand-over of tasks between threads would read as races.
#pragma once

#include <cstddef>
#include <functional>

namespace korvo::processing::pool {

// Runs fn(begin, end) over [0, count) in ranges of at most `grain` indices, at the same time where
// threads are free, and returns when all are done.
void for_each_range(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// for_each_range with one index per task.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn);

// Runs `a` and `b` on the pool while the caller runs `own`; returns when all three are done.
void run_beside(const std::function<void()>& a, const std::function<void()>& b, const std::function<void()>& own);

// The pool's thread count in the current arena (at least 1), and the calling thread's index in it
// (0 outside the pool).
[[nodiscard]] std::size_t thread_count();
[[nodiscard]] std::size_t thread_index();

}  // namespace korvo::processing::pool
