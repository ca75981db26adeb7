// Populating an array's pages: only the whole pages inside the array are backed, never a
// neighbour's, and the arrays made that way hold what they should.

#include "korvo/core/populate.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace korvo::core {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

TEST(Populate, BacksTheWholePagesInsideTheRangeAndNoOther) {
  struct Case {
    std::size_t offset;  // of the range from the start of a fresh mapping
    std::size_t bytes;
  };
  const std::size_t big = populate_detail::kFrom + 3 * kPage;
  const Case cases[] = {
      {0, big},              // page-aligned both ends
      {100, big},            // unaligned start: its first, partial page is left alone
      {kPage, big + 100},    // unaligned end: its last, partial page is left alone
      {kPage - 8, big - 16}, // unaligned both ends
      {0, populate_detail::kFrom - 1},  // too small to be worth a call: nothing backed
  };
  for (const Case& c : cases) {
    const std::size_t span = (c.offset + c.bytes) / kPage * kPage + 2 * kPage;
    auto* base = static_cast<unsigned char*>(::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    if (::madvise(base, kPage, populate_detail::kPopulateWrite) != 0) {
      ::munmap(base, span);
      GTEST_SKIP() << "the kernel does not populate on advice";
    }
    ASSERT_EQ(::madvise(base, kPage, MADV_DONTNEED), 0);
    populate_for_write(base + c.offset, c.bytes);
    std::vector<unsigned char> resident(span / kPage);
    ASSERT_EQ(::mincore(base, span, resident.data()), 0);
    const bool worth = c.bytes >= populate_detail::kFrom;
    const std::size_t first = (c.offset + kPage - 1) / kPage;
    const std::size_t end = (c.offset + c.bytes) / kPage;
    for (std::size_t p = 0; p < resident.size(); ++p) {
      const bool inside = worth && p >= first && p < end;
      EXPECT_EQ((resident[p] & 1) != 0, inside) << "offset " << c.offset << " bytes " << c.bytes << " page " << p;
    }
    ::munmap(base, span);
  }
}

TEST(Populate, ArraysHoldTheirValues) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, populate_detail::kFrom / 4 + 7, std::size_t{1} << 20}) {
    std::vector<std::uint32_t> source(n);
    std::iota(source.begin(), source.end(), 1U);
    EXPECT_EQ(populated_copy(source), source) << n;
    const std::vector<float> zeros = populated_vector<float>(n);
    ASSERT_EQ(zeros.size(), n);
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; })) << n;
  }
}

}  // namespace
}  // namespace korvo::core
