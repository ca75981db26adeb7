// Preparing the heap ahead of a thread's large arrays: only whole 2 MiB blocks of the memory taken
// for the purpose are advised, never the blocks the heap's own bookkeeping has written to, and the
// arrays made meanwhile hold what they should.

#include "korvo/core/heap_ahead.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace korvo::core::heap_ahead {
namespace {

constexpr std::uintptr_t M = kBlock;  // 2 MiB
constexpr std::uintptr_t kBase = std::uintptr_t{0x7f00'0000'0000};

TEST(HeapAhead, AdvisesTheWholeBlocksInsideTheTakenMemoryOnly) {
  struct Case {
    const char* what;
    std::uintptr_t at;
    std::size_t reach;
    std::uintptr_t touched;
    std::uintptr_t begin, end;  // 0, 0: nothing
  };
  const Case cases[] = {
      {"aligned start: its first block is whole", kBase, 4 * M, 0, kBase, kBase + 3 * M},
      {"unaligned start: its partial first block is left alone", kBase + 16, 4 * M, 0, kBase + M, kBase + 3 * M},
      {"end just before a boundary: its partial last block is left alone", kBase + M - 100, 3 * M, 0, kBase + M,
       kBase + 3 * M},
      {"end just past a boundary: the block of its last page is left alone", kBase + M - 100, 3 * M + 200, 0, kBase + M, kBase + 3 * M},
      {"the block the previous bookkeeping wrote to is skipped", kBase + 16, 4 * M, kBase + M, kBase + 2 * M,
       kBase + 3 * M},
      {"a touched block elsewhere changes nothing", kBase + 16, 4 * M, kBase + 2 * M, kBase + M, kBase + 3 * M},
      {"too little for a whole block", kBase + 16, M + 4096, 0, 0, 0},
      {"only the touched block would be left", kBase + 16, 3 * M, kBase + M, 0, 0},
      {"less than a page", kBase, 100, 0, 0, 0},
      {"a range that would wrap", UINTPTR_MAX - M, 4 * M, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Blocks b = advisable(c.at, c.reach, c.touched);
    EXPECT_EQ(b.begin, c.begin) << c.what;
    EXPECT_EQ(b.end, c.end) << c.what;
    if (b.end > b.begin) {
      EXPECT_EQ(b.begin % M, 0U) << c.what;
      EXPECT_EQ(b.end % M, 0U) << c.what;
      EXPECT_GE(b.begin, c.at) << c.what;
      EXPECT_LE(b.end + 4096, c.at + c.reach) << c.what;
    }
  }
}

// Many arrays of the sizes placed mesh copies have, made on several threads at once with the heap
// prepared ahead of each: each holds its own values to the end.
TEST(HeapAhead, ArraysMadeAfterPreparingHoldTheirValues) {
  const auto work = [](std::uint32_t seed, bool& ok) {
    std::vector<std::vector<std::uint32_t>> kept;
    for (std::uint32_t k = 0; k < 96; ++k) {
      const std::size_t n = (kFrom / 4) * (1 + (k + seed) % 7) + k;
      std::vector<std::uint32_t> v;
      v.reserve(n);
      prepare_after(v.data(), n * sizeof(std::uint32_t));
      v.resize(n);
      std::iota(v.begin(), v.end(), seed * 1000 + k);
      kept.push_back(std::move(v));
      prepare_after(nullptr, n);  // nothing to prepare after
    }
    ok = true;
    for (std::uint32_t k = 0; k < kept.size(); ++k) {
      const auto& v = kept[k];
      for (std::size_t i = 0; i < v.size(); i += 997) ok = ok && v[i] == seed * 1000 + k + i;
    }
  };
  bool ok[4] = {};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) threads.emplace_back(work, t, std::ref(ok[t]));
  for (auto& t : threads) t.join();
  for (bool o : ok) EXPECT_TRUE(o);
}

}  // namespace
}  // namespace korvo::core::heap_ahead
