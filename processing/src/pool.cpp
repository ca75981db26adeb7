#include "pool.hpp"

#include <algorithm>

#include <tbb/task_arena.h>

#ifdef KORVO_TSAN
#include <atomic>
#include <thread>
#include <vector>
#else
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#endif

namespace korvo::processing::pool {

#ifdef KORVO_TSAN

namespace {
thread_local std::size_t t_index = 0;
// Plain threads do not belong to the caller's arena; they carry its concurrency instead, so a
// loop nested inside them is as wide as it would be on the pool (one thread stays one thread).
thread_local std::size_t t_limit = 0;
}  // namespace

std::size_t thread_count() {
  if (t_limit != 0) return t_limit;
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

std::size_t thread_index() { return t_index; }

void for_each_range(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t ranges = (count + grain - 1) / grain;
  const std::size_t threads = std::min(ranges, thread_count());
  std::atomic<std::size_t> next{0};
  const std::size_t limit = thread_count();
  auto worker = [&](std::size_t index) {
    t_index = index;
    if (index != 0) t_limit = limit;  // index 0 is the caller, already as wide as its arena
    for (std::size_t r = next.fetch_add(1); r < ranges; r = next.fetch_add(1)) {
      fn(r * grain, std::min(count, (r + 1) * grain));
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker, t);
  if (threads > 0) worker(0);
  for (auto& t : pool) t.join();
}

void run_beside(const std::function<void()>& a, const std::function<void()>& b, const std::function<void()>& own) {
  const std::size_t limit = thread_count();
  if (limit == 1) {
    // One thread runs the three in turn, as the pool's single worker would.
    own();
    a();
    b();
    return;
  }
  const auto carry = [limit](const std::function<void()>& fn) {
    return std::thread([limit, &fn] {
      t_limit = limit;
      fn();
    });
  };
  std::thread ta = carry(a);
  std::thread tb = carry(b);
  own();
  ta.join();
  tb.join();
}

#else

std::size_t thread_count() { return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

std::size_t thread_index() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : static_cast<std::size_t>(index);
}

void for_each_range(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, std::max<std::size_t>(grain, 1)),
                      [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
  });
}

void run_beside(const std::function<void()>& a, const std::function<void()>& b, const std::function<void()>& own) {
  tbb::task_group group;
  group.run([&a] { a(); });
  group.run([&b] { b(); });
  own();
  group.wait();
}

#endif

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn) {
  for_each_range(count, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
#ifdef KORVO_TSAN
      fn(i);
#else
      // Each index isolated on its own: a thread waiting inside it must not pick up a sibling.
      tbb::this_task_arena::isolate([&] { fn(i); });
#endif
    }
  });
}

}  // namespace korvo::processing::pool
