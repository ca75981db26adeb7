// Memory figures from meminfo texts.

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "memory/memory.hpp"

namespace ostrel::memory {
namespace {

// The near misses are in the text on purpose: `MemTotalX` stands before `MemTotal`, so a prefix
// match would give 1, and `MemFree` comes twice, where the first line's 42 must win over 7. `Big`
// is 2^64, one more than the type holds, and has to give no value rather than wrap to 0.
TEST(Memory, QueryTakesTheFirstLineOfExactlyThatKey) {
  const std::string text =
      "MemTotalX:    1 kB\nMemTotal:       16318412 kB\r\nMemFree: +42\nEmpty:\nBad: 12a kB\nBig: 18446744073709551616 kB\n"
      "MemFree: 7 kB\nTabs:\t\t9\tkB";
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"MemTotal", 16318412}, {"MemFree", 42}, {"Empty", std::nullopt}, {"Bad", std::nullopt},
      {"Big", std::nullopt},  {"Tabs", 9},     {"Missing", std::nullopt}, {"Mem", std::nullopt},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(query(text, key), value) << key;
  // A single plus sign is accepted, as `MemFree: +42` above shows, but not a second one, and a
  // minus sign is refused.
  EXPECT_EQ(query("A: ++1", "A"), std::nullopt);
  EXPECT_EQ(query("A: -1", "A"), std::nullopt);
}

TEST(Memory, FiguresFromFixtures) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* expected;
  };
  // In "full", availCommit is 600 + 50 = 650 and totalCommit is 1000 + 200 = 1200. Missing swap
  // lines count as 0, but a missing MemAvailable makes availCommit null even though SwapFree is
  // there. One byte that is not UTF-8 voids the whole text, including the good MemTotal line
  // before it.
  const Case cases[] = {
      {"full", "MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 600 kB\nSwapTotal: 200 kB\nSwapFree: 50 kB\n",
       R"({"availCommit":650,"totalCommit":1200,"availPhys":600,"totalPhys":1000,"commitGrowth":null})"},
      {"no swap", "MemTotal: 1000 kB\nMemAvailable: 600 kB\n",
       R"({"availCommit":600,"totalCommit":1000,"availPhys":600,"totalPhys":1000,"commitGrowth":null})"},
      {"no available", "MemTotal: 1000 kB\nSwapTotal: 1 kB\nSwapFree: 1 kB\n",
       R"({"availCommit":null,"totalCommit":1001,"availPhys":null,"totalPhys":1000,"commitGrowth":null})"},
      {"total without number", "MemTotal:\nMemAvailable: 5 kB\n",
       R"({"availCommit":5,"totalCommit":null,"availPhys":5,"totalPhys":null,"commitGrowth":null})"},
      {"unreadable", std::nullopt,
       R"({"availCommit":null,"totalCommit":null,"availPhys":null,"totalPhys":null,"commitGrowth":null})"},
      {"not text", std::string("MemTotal: 1000 kB\n\xff"),
       R"({"availCommit":null,"totalCommit":null,"availPhys":null,"totalPhys":null,"commitGrowth":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(status_from(c.text).to_json()), c.expected) << c.name;
}

TEST(Memory, CommandReadsThisMachine) {
  testing::FakeApp app;
  auto reply = app.call_raw("memory_status", {1});
  ASSERT_TRUE(reply && reply->ok());
  const json v = json::parse(reply->text);
  EXPECT_TRUE(v["totalPhys"].is_number_unsigned());
  // Holds with or without swap, because totalCommit is totalPhys plus the swap total.
  EXPECT_GE(v["totalCommit"].get<std::uint64_t>(), v["totalPhys"].get<std::uint64_t>());
  EXPECT_TRUE(v["commitGrowth"].is_null());
}

}  // namespace
}  // namespace ostrel::memory
