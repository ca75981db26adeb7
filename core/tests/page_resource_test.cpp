// Blocks of pages of their own: aligned and writable whole, independent of each other, and
// unmapped when given back, alone and as the upstream of a pool.

#include "korvo/core/page_resource.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <unordered_map>
#include <vector>

namespace korvo::core {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Whether every page of [p, p + bytes) is mapped (mincore fails with ENOMEM on an unmapped one).
bool mapped(const void* p, std::size_t bytes) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = at / kPage * kPage;
  const std::size_t span = PageResource::rounded(at - start + bytes);
  std::vector<unsigned char> pages(span / kPage);
  return ::mincore(reinterpret_cast<void*>(start), span, pages.data()) == 0;
}

TEST(PageResource, BlocksAreWholeAlignedAndIndependentAndGoBackWhenFreed) {
  struct Case {
    std::size_t bytes;
    std::size_t alignment;
  };
  const Case cases[] = {{1, 1}, {kPage - 1, 8}, {kPage, 64}, {kPage + 1, 16}, {3 * kPage + 5, kPage}};
  PageResource pages;
  std::vector<std::pair<unsigned char*, Case>> blocks;
  for (const Case& c : cases) {
    auto* p = static_cast<unsigned char*>(pages.allocate(c.bytes, c.alignment));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0U) << c.bytes;
    std::memset(p, static_cast<int>(c.bytes & 0xFF), c.bytes);
    blocks.emplace_back(p, c);
  }
  // Giving back every other block leaves the rest whole: a block unmapped beyond its own pages
  // would take a neighbour's with it.
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    pages.deallocate(blocks[i].first, blocks[i].second.bytes, blocks[i].second.alignment);
    EXPECT_FALSE(mapped(blocks[i].first, blocks[i].second.bytes)) << blocks[i].second.bytes;
    EXPECT_EQ(errno, ENOMEM);
  }
  for (std::size_t i = 1; i < blocks.size(); i += 2) {
    const auto [p, c] = blocks[i];
    ASSERT_TRUE(mapped(p, c.bytes)) << c.bytes;
    for (std::size_t k = 0; k < c.bytes; ++k) ASSERT_EQ(p[k], static_cast<unsigned char>(c.bytes & 0xFF)) << c.bytes;
    pages.deallocate(p, c.bytes, c.alignment);
  }
  EXPECT_THROW((void)pages.allocate(1, 2 * kPage), std::bad_alloc);
  EXPECT_TRUE(pages.is_equal(pages));
  EXPECT_FALSE(pages.is_equal(*std::pmr::new_delete_resource()));
}

TEST(PageResource, APoolOverItGivesItsPagesBackWhenReleased) {
  PageResource pages;
  std::pmr::unsynchronized_pool_resource pool(&pages);
  const std::uint32_t* first = nullptr;
  {
    std::pmr::unordered_map<std::uint32_t, std::uint32_t> map(&pool);
    for (std::uint32_t i = 0; i < 20000; ++i) map.emplace(i, i * 3);
    for (std::uint32_t i = 0; i < 20000; i += 997) ASSERT_EQ(map.at(i), i * 3);
    first = &map.at(0);
  }
  ASSERT_TRUE(mapped(first, sizeof *first));
  pool.release();
  EXPECT_FALSE(mapped(first, sizeof *first));
}

}  // namespace
}  // namespace korvo::core
