// The heap settings of a meshing process: a thread that lets go of all it made and then makes as
// much again reuses the pages it had (its heap is neither deleted nor trimmed when it empties), and
// blocks of some megabytes come from the heap, not from mappings made and unmade for each.

#include "korvo/core/process_heap.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace korvo::core::process_heap {
namespace {

long thread_page_faults() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_minflt + usage.ru_majflt;
}

// Fills `blocks` blocks of `bytes` each, on the calling thread, lets go of them all (the last
// first, so that the thread's heaps empty from their top), then fills as many again; the page
// faults of each fill.
struct Fills {
  long first = 0;
  long second = 0;
};
Fills fill_twice(std::size_t blocks, std::size_t bytes) {
  Fills f;
  std::vector<void*> held(blocks, nullptr);
  const auto fill = [&] {
    const long before = thread_page_faults();
    for (void*& p : held) {
      p = std::malloc(bytes);
      if (p != nullptr) std::memset(p, 0x5a, bytes);
    }
    return thread_page_faults() - before;
  };
  f.first = fill();
  for (auto it = held.rbegin(); it != held.rend(); ++it) std::free(*it);
  f.second = fill();
  for (void* p : held) std::free(p);
  return f;
}

TEST(ProcessHeap, AThreadsEmptiedHeapKeepsItsPagesForWhatItMakesNext) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the settings are glibc's heap's";
#else
  configure();
  struct Case {
    const char* what;
    std::size_t blocks;
    std::size_t bytes;
  };
  // More than one of a thread's 64 MiB heaps in all, so that the last one empties.
  const Case cases[] = {
      {"arrays of a megabyte", 160, std::size_t{1} << 20},
      {"arrays of some megabytes, above glibc's own mapping threshold", 24, std::size_t{6} << 20},
      {"arrays of a few hundred kilobytes", 640, std::size_t{256} << 10},
  };
  for (const Case& c : cases) {
    Fills f;
    std::thread([&] { f = fill_twice(c.blocks, c.bytes); }).join();
    // The second fill touches only pages the first one had, but for a few of the heap's own.
    EXPECT_LT(f.second, 64) << c.what << " (the first fill faulted " << f.first << " times)";
  }
#endif
}

// The process's resident bytes, from /proc; -1 when it cannot be read.
long long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = -1;
  long long resident = -1;
  if (!(statm >> pages >> resident)) return -1;
  return resident * static_cast<long long>(::sysconf(_SC_PAGESIZE));
}

// What the settings keep for the next array is given back when the work is over: a thread that made
// and let go of 160 MiB leaves them resident in its kept heap until release_free().
TEST(ProcessHeap, FreeMemoryOfKeptHeapsIsGivenBackOnRelease) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the settings are glibc's heap's";
#else
  configure();
  constexpr std::size_t kBlocks = 160;
  constexpr std::size_t kBytes = std::size_t{1} << 20;
  std::thread([] {
    std::vector<void*> held(kBlocks, nullptr);
    for (void*& p : held) {
      p = std::malloc(kBytes);
      if (p != nullptr) std::memset(p, 0x5a, kBytes);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) std::free(*it);
  }).join();
  const long long kept = resident_bytes();
  release_free();
  const long long released = resident_bytes();
  ASSERT_GT(kept, 0);
  ASSERT_GT(released, 0);
  EXPECT_GT(kept - released, static_cast<long long>(kBlocks * kBytes / 2))
      << "resident " << kept << " bytes before the release, " << released << " after";
#endif
}

}  // namespace
}  // namespace korvo::core::process_heap
