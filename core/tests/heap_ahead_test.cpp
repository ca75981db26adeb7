// Preparing the heap ahead of a thread's large arrays: the 2 MiB blocks from the one holding the
// start of the memory taken for the purpose to the one holding its last page are advised, and the
// arrays made meanwhile, some of them in the blocks backed anew with their contents kept, hold what
// they should.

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

TEST(HeapAhead, AdvisesFromTheBlockOfItsStartToTheBlockOfItsLastPage) {
  struct Case {
    const char* what;
    std::uintptr_t at;
    std::size_t reach;
    std::uintptr_t begin, end;  // 0, 0: nothing
  };
  const Case cases[] = {
      {"aligned start", kBase, 4 * M, kBase, kBase + 3 * M},
      {"unaligned start: the block that holds it is taken in", kBase + 16, 4 * M, kBase, kBase + 3 * M},
      {"start at the end of a block", kBase + M - 16, 4 * M, kBase, kBase + 4 * M},
      {"end just before a boundary: its partial last block is left alone", kBase + M - 100, 3 * M, kBase,
       kBase + 3 * M},
      {"end just past a boundary: the block of its last page is left alone", kBase + M - 100, 3 * M + 200, kBase,
       kBase + 3 * M},
      {"the block of its start only", kBase + 16, M + 4096, kBase, kBase + M},
      {"its last page in the block of its start", kBase + 16, M, 0, 0},
      {"less than a page", kBase, 100, 0, 0},
      {"a range that would wrap", UINTPTR_MAX - M, 4 * M, 0, 0},
  };
  for (const Case& c : cases) {
    const Blocks b = advisable(c.at, c.reach);
    EXPECT_EQ(b.begin, c.begin) << c.what;
    EXPECT_EQ(b.end, c.end) << c.what;
    if (b.end > b.begin) {
      EXPECT_EQ(b.begin % M, 0U) << c.what;
      EXPECT_EQ(b.end % M, 0U) << c.what;
      EXPECT_LE(b.begin, c.at) << c.what;
      EXPECT_GT(b.begin + M, c.at) << c.what;
      EXPECT_LE(b.end + 4096, c.at + c.reach) << c.what;
    }
  }
}

TEST(HeapAhead, AdvisesOnlyNewBlocksAndBacksABlockByAHugePageOnce) {
  struct Case {
    const char* what;
    Blocks blocks, last;
    Blocks advise;  // 0, 0: nothing
    bool collapse;
  };
  const Blocks none{};
  const Blocks last{kBase, kBase + 3 * M};
  const Case cases[] = {
      {"the first preparation", {kBase, kBase + 3 * M}, none, {kBase, kBase + 3 * M}, true},
      {"the same blocks again", last, last, none, false},
      {"from the block backed last, further on", {kBase, kBase + 4 * M}, last, {kBase + 3 * M, kBase + 4 * M}, false},
      {"from the block backed last, no further", {kBase, kBase + 2 * M}, last, none, false},
      {"from a later block the last preparation advised", {kBase + M, kBase + 4 * M}, last,
       {kBase + 3 * M, kBase + 4 * M}, true},
      {"from its last block: it holds the heap's own words", {kBase + 3 * M, kBase + 6 * M}, last,
       {kBase + 3 * M, kBase + 6 * M}, true},
      {"elsewhere below", {kBase - 16 * M, kBase - 13 * M}, last, {kBase - 16 * M, kBase - 13 * M}, true},
      {"overlapping from below", {kBase - M, kBase + 2 * M}, last, {kBase - M, kBase + 2 * M}, true},
      {"elsewhere above", {kBase + 64 * M, kBase + 67 * M}, last, {kBase + 64 * M, kBase + 67 * M}, true},
      {"no whole block", none, last, none, false},
  };
  for (const Case& c : cases) {
    const Step s = step(c.blocks, c.last);
    EXPECT_EQ(s.advise.begin, c.advise.begin) << c.what;
    EXPECT_EQ(s.advise.end, c.advise.end) << c.what;
    EXPECT_EQ(s.collapse, c.collapse) << c.what;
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
