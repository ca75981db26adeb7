// The seeded text hash of containers keyed by file text: keyed per process, and searchable by view.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvo/core/huge_page_allocator.hpp"
#include "korvo/core/siphash.hpp"
#include "korvo/core/text_flat_map.hpp"
#include "korvo/core/text_hash.hpp"

namespace korvo::core {
namespace {

TEST(TextHash, IsSipHashUnderTheProcessKeyWhichStaysPut) {
  const TextHashKey key = text_hash_key();
  EXPECT_EQ(key, text_hash_key());
  EXPECT_NE(key, TextHashKey{});
  for (const std::string_view text : {std::string_view(), std::string_view("IFCWALL"),
                                      std::string_view("2O2Fr$t4X7Zf8NOew3FLOH"),
                                      std::string_view("a name longer than one sixteen byte block")}) {
    EXPECT_EQ(SeededTextHash{}(text), seeded_text_hash(text, key)) << text;
    EXPECT_EQ(seeded_text_hash(text, key), SipHash13(key.k0, key.k1).write(text).finish()) << text;
  }
}

TEST(TextHash, FreshKeysDifferAndChangeEveryDigest) {
  const TextHashKey a = draw_text_hash_key();
  const TextHashKey b = draw_text_hash_key();
  EXPECT_NE(a, b);
  EXPECT_NE(a.k0, a.k1);
  for (const std::string_view text : {"", "IFCWALL", "Pset_WallCommon"}) {
    EXPECT_NE(seeded_text_hash(text, a), seeded_text_hash(text, b)) << text;
  }
}

// Names made to share one of 1024 buckets under one key spread over the buckets under another: what
// a file crafted against one process's hash does in the next.
TEST(TextHash, NamesCollidingUnderOneKeySpreadUnderAnother) {
  const TextHashKey attacked = draw_text_hash_key();
  std::vector<std::string> names;
  for (std::uint32_t k = 0; names.size() < 64; ++k) {
    std::string name = "IFCNAME" + std::to_string(k);
    if ((seeded_text_hash(name, attacked) & 1023) == 0) names.push_back(std::move(name));
  }
  const TextHashKey other = draw_text_hash_key();
  std::set<std::uint64_t> buckets;
  for (const std::string& name : names) buckets.insert(seeded_text_hash(name, other) & 1023);
  // 64 names over 1024 buckets: about two pairs share one by chance, rarely more than a handful.
  EXPECT_GE(buckets.size(), 48u);
}

// Hashes kept in the nodes (see SeededTextHash).
static_assert(!std::is_nothrow_invocable_v<const SeededTextHash&, const std::string&>);

TEST(TextHash, ContainersFindByViewWithoutOwningTheKey) {
  TextHashMap<int> counts;
  counts["IFCWALL"] = 2;
  counts.emplace("IFCSLAB", 1);
  const std::string probe = "IFCWALLSTANDARDCASE";
  const std::string_view wall = std::string_view(probe).substr(0, 7);
  ASSERT_NE(counts.find(wall), counts.end());
  EXPECT_EQ(counts.find(wall)->second, 2);
  EXPECT_TRUE(counts.contains(std::string_view("IFCSLAB")));
  EXPECT_FALSE(counts.contains(std::string_view(probe)));
  EXPECT_EQ(counts.count("IFCBEAM"), 0u);

  TextHashSet names{"a", "b"};
  EXPECT_TRUE(names.contains(std::string_view("ab").substr(1)));

  const std::string table = "IFCBEAM IFCCOLUMN";
  TextViewHashMap<int> views;
  views.emplace(std::string_view(table).substr(0, 7), 1);
  views.emplace(std::string_view(table).substr(8), 2);
  EXPECT_EQ(views.at("IFCCOLUMN"), 2);
  EXPECT_TRUE(TextViewHashSet{"x"}.contains(std::string("x")));
}


// ---- flat tables keyed by views

// Every byte of a text reaches the fast hash, whatever the length's branch (short texts are read
// as overlapping words, long ones block by block and then a last overlapping block).
TEST(TextFlatMap, EveryByteChangesTheFastHash) {
  const TextHashKey key = text_hash_key();
  for (std::size_t n = 1; n <= 48; ++n) {
    std::string text(n, 'A');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('0' + (i * 7) % 43);
    const std::uint64_t base = fast_text_hash(text, key);
    for (std::size_t i = 0; i < n; ++i) {
      std::string flipped = text;
      flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
      EXPECT_NE(fast_text_hash(flipped, key), base) << "length " << n << ", byte " << i;
    }
    // The length counts too: a text and the same text with a zero byte more.
    EXPECT_NE(fast_text_hash(text + std::string(1, '\0'), key), base) << n;
  }
  EXPECT_NE(fast_text_hash("2O2Fr$t4X7Zf8NOew3FLOH", key), fast_text_hash("2O2Fr$t4X7Zf8NOew3FLOH", draw_text_hash_key()));
}

TEST(TextFlatMap, FindsByContentAcrossBuffersAndGrows) {
  const std::vector<std::string> keys = {"", "a", "ab", "abc", "IFCW", "IFCWALL", "IFCWALLSTANDARDCASE",
                                         "2O2Fr$t4X7Zf8NOew3FLOH", "2O2Fr$t4X7Zf8NOew3FLOI", "0123456789abcdef",
                                         "0123456789abcdeg", std::string(100, 'x')};
  TextViewFlatMap<int> map;
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(map.try_emplace(keys[i], static_cast<int>(i)).second);
  // Some thousands more, so that the table is rehashed several times with the first keys in it.
  std::vector<std::string> more;
  for (int i = 0; i < 5000; ++i) more.push_back("0guid" + std::to_string(i * 7919) + "xxxxxxxxxxxxxxxxx");
  for (std::size_t i = 0; i < more.size(); ++i) map.insert_or_assign(more[i], static_cast<int>(1000 + i));
  EXPECT_EQ(map.size(), keys.size() + more.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string copy = keys[i];  // another buffer, the same text
    ASSERT_NE(map.find(copy), nullptr) << keys[i];
    EXPECT_EQ(*map.find(copy), static_cast<int>(i));
    EXPECT_FALSE(map.try_emplace(copy, -1).second);
    EXPECT_EQ(*map.find(copy), static_cast<int>(i));  // try_emplace keeps the first value
    EXPECT_FALSE(map.contains(copy + "!"));
  }
  map.insert_or_assign("IFCWALL", 77);
  EXPECT_EQ(*map.find("IFCWALL"), 77);
  for (std::size_t i = 0; i < more.size(); i += 97) EXPECT_EQ(*map.find(more[i]), static_cast<int>(1000 + i));
  EXPECT_FALSE(map.uses_strong_hash());

  TextViewFlatSet set{"x", "y"};
  EXPECT_TRUE(set.contains(std::string("x")));
  EXPECT_FALSE(set.insert("y"));
  EXPECT_TRUE(set.insert("z"));
  std::set<std::string> seen;
  set.for_each_unordered([&](std::string_view k) { seen.emplace(k); });
  EXPECT_EQ(seen, (std::set<std::string>{"x", "y", "z"}));
}

// Blocks on either side of the size from which the allocator takes 2 MiB-aligned blocks: each is
// handed back the way it was taken (the heap's or the aligned allocation's free), large ones start on
// a 2 MiB boundary, and every byte is writable. A table grown across that size keeps its entries.
TEST(TextFlatMap, HugePageBlocksRoundTripAndTablesGrowAcrossThem) {
  struct Case {
    std::size_t bytes;
    bool aligned;
  };
  const Case cases[] = {{1, false},
                        {huge_pages::kLargeFrom - 1, false},
                        {huge_pages::kLargeFrom, true},
                        {huge_pages::kBlock + 1, true},
                        {3 * huge_pages::kBlock, true}};
  for (const Case& c : cases) {
    HugePageAllocator<unsigned char> alloc;
    unsigned char* p = alloc.allocate(c.bytes);
    ASSERT_NE(p, nullptr);
    if (c.aligned) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % huge_pages::kBlock, 0u) << c.bytes;
    }
    std::memset(p, 1, c.bytes);
    alloc.deallocate(p, c.bytes);
  }
  // Some 100,000 GlobalId-like keys: the slots outgrow the ordinary heap's blocks on the way.
  std::vector<std::string> keys;
  for (int i = 0; i < 100'000; ++i) keys.push_back(fmt::format("{:022}", i * 2654435761ull));
  TextViewFlatMap<std::uint32_t> map;
  for (std::size_t i = 0; i < keys.size(); ++i) map.try_emplace(keys[i], static_cast<std::uint32_t>(i));
  ASSERT_EQ(map.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); i += 101) {
    ASSERT_NE(map.find(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(*map.find(keys[i]), i);
  }
  EXPECT_FALSE(map.contains("not a key"));
  const TextViewFlatMap<std::uint32_t> copy = map;
  EXPECT_EQ(copy.size(), map.size());
  EXPECT_NE(copy.find(keys.back()), nullptr);
}

// Texts that all collide under the everyday hash (here: every hash 0, which is also the empty
// slot's mark) would make each insertion walk every earlier one. The table notices the long probe,
// moves to SipHash and keeps every entry.
// A column mapped for writing once holds its own pages and no more, unless the last 2 MiB block is
// at least half filled, when it takes that block whole: the memory past the column's last page is
// mapped exactly then. Every mapping starts on a 2 MiB boundary and is writable throughout.
TEST(TextFlatMap, ColumnsMapTheirOwnPagesAndMostlyFilledBlocks) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t bytes;
    bool whole_last_block;
  };
  const Case cases[] = {{kMiB, true},
                        {kMiB + 1, true},
                        {2 * kMiB, false},
                        {2 * kMiB + 3 * 4096 + 1, false},
                        {3 * kMiB - 4096, false},
                        {3 * kMiB + 1, true},
                        {5 * kMiB - 1, true},
                        {4 * kMiB + 100, false}};
  for (const Case& c : cases) {
    ColumnAllocator<unsigned char> alloc;
    unsigned char* p = alloc.allocate(c.bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % huge_pages::kBlock, 0u) << c.bytes;
    std::memset(p, 1, c.bytes);
    const std::size_t pages = (c.bytes + 4095) / 4096 * 4096;
    if (pages % huge_pages::kBlock != 0) {
      // The page after the column's last: mapped only when the last block was taken whole.
      unsigned char resident = 0;
      const bool mapped = ::mincore(p + pages, 4096, &resident) == 0;
      EXPECT_EQ(mapped, c.whole_last_block) << c.bytes;
    }
    alloc.deallocate(p, c.bytes);
  }
  // Below half a block, columns come from the heap.
  ColumnAllocator<std::uint32_t> small;
  std::uint32_t* q = small.allocate(1000);
  std::memset(q, 0, 1000 * sizeof(std::uint32_t));
  small.deallocate(q, 1000);
}

TEST(TextFlatMap, CollidingTextsMoveTheTableToSipHash) {
  struct Collide {
    std::uint64_t operator()(std::string_view, TextHashKey) const noexcept { return 0; }
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back("0flood" + std::to_string(i));
  TextViewFlatMap<int, Collide> map;
  TextViewFlatSetOf<Collide> set;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    map.try_emplace(keys[i], static_cast<int>(i));
    EXPECT_TRUE(set.insert(keys[i]));
  }
  EXPECT_TRUE(map.uses_strong_hash());
  EXPECT_TRUE(set.uses_strong_hash());
  EXPECT_EQ(map.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_NE(map.find(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(*map.find(keys[i]), static_cast<int>(i));
    EXPECT_FALSE(set.insert(keys[i]));
  }
  EXPECT_FALSE(map.contains("0flood4000"));
}

}  // namespace
}  // namespace korvo::core
