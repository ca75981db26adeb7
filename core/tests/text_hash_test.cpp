// The seeded text hash of containers keyed by file text: keyed per process, and searchable by view.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvo/core/siphash.hpp"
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

}  // namespace
}  // namespace korvo::core
