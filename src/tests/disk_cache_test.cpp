// Geometry cache housekeeping: age limit parsing, recency, entry sizes, prune and clear.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "geometry_stream/disk_cache.hpp"

namespace ostrel::geometry_stream {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// In seconds, the unit of the age limit.
constexpr std::int64_t kDay = 86400;

// The whole value must be a non-negative number with at most one plus sign. Anything else, such as
// a trailing space, a second sign or a number too large to hold, gives the default of 30 days, as
// does an unset variable. Zero is a valid limit and not a request for the default.
TEST(MaxAge, ParsesDaysStrictly) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"+7", 7 * kDay}, {"7", 7 * kDay}, {"0", 0},          {"-1", 30 * kDay}, {"seven", 30 * kDay},
      {"", 30 * kDay},  {"7 ", 30 * kDay}, {"++7", 30 * kDay}, {"99999999999999999999999", 30 * kDay},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("OSTREL_CACHE_MAX_AGE_DAYS", value, 1);
    EXPECT_EQ(max_age().count(), expected) << "[" << value << "]";
  }
  ::unsetenv("OSTREL_CACHE_MAX_AGE_DAYS");
  EXPECT_EQ(max_age().count(), 30 * kDay);
}

// Gives each test an empty cache root of its own. The process id and the test name in the path
// keep test processes that run at the same time apart.
class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel-cache-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // An entry with a stamp of `stamp` nanoseconds (none when 0) and one file of `bytes` bytes.
  fs::path entry(const std::string& name, Nanos stamp, std::size_t bytes) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "shard_00000.bin") << std::string(bytes, 'x');
    if (stamp != 0) {
      unsigned char b[16];
      // The stamp is 16 bytes, lowest first: 12345 is 0x3039, so the file starts with 0x39, 0x30
      // and goes on with zeros. The shift reaches 120 bits, so Nanos has to be 128 bits wide.
      for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(stamp >> (8 * i));
      std::ofstream(dir / ".accessed", std::ios::binary).write(reinterpret_cast<const char*>(b), 16);
    }
    return dir;
  }
  // Nanoseconds since the epoch, the unit of the stamps, so the two can be compared directly.
  static Nanos now() {
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  }

  fs::path root_;
};

TEST_F(CacheDir, RecencyPrefersAWholeStamp) {
  fs::path dir = entry("000000000000000a", 12345, 1);
  EXPECT_EQ(recency(dir), 12345u);
  // Opening the stream truncates the file, so a stamp one byte too short replaces the whole one.
  std::ofstream(dir / ".accessed", std::ios::binary) << std::string(15, 'x');
  EXPECT_EQ(recency(dir), 0u);  // neither a whole stamp nor a manifest
  std::ofstream(dir / "manifest.json") << "{}";
  EXPECT_GT(recency(dir), 0u);
  // A false result means success here. The call writes a whole stamp over the short one, so the
  // recency must now lie within the last minute.
  ASSERT_FALSE(touch_accessed(dir));
  EXPECT_LE(recency(dir), now());
  EXPECT_GT(recency(dir), now() - Nanos(60) * 1'000'000'000u);
}

// The limits only separate the 100 bytes at the top from the 10000 below, without fixing how a
// file's size is counted. A missing directory counts as 0 instead of failing.
TEST_F(CacheDir, DirSizeIsNotRecursive) {
  fs::path dir = entry("000000000000000a", 0, 100);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "big") << std::string(10000, 'x');
  const auto size = dir_size(dir);
  EXPECT_GE(size, 100u);
  EXPECT_LT(size, 10000u);
  EXPECT_EQ(dir_size(root_ / "missing"), 0u);
}

// An entry without a stamp or a manifest has recency 0, which as a time would be older than any
// limit. The age pass must take it as unknown and keep it, and must also leave plain files in the
// root alone.
TEST_F(CacheDir, AgePassSparesUnknownRecency) {
  // Forty days old against a limit of 30.
  const Nanos old = now() - Nanos(40 * kDay) * 1'000'000'000u;
  entry("00000000000000d1", old, 10);
  entry("00000000000000f1", now(), 10);
  entry("00000000000000e1", 0, 10);
  std::ofstream(root_ / "plain-file") << "x";
  prune_disk_cache(root_, kCacheSizeLimit, seconds(30 * kDay));
  EXPECT_FALSE(fs::exists(root_ / "00000000000000d1"));
  EXPECT_TRUE(fs::exists(root_ / "00000000000000f1"));
  EXPECT_TRUE(fs::exists(root_ / "00000000000000e1"));
  EXPECT_TRUE(fs::exists(root_ / "plain-file"));
}

// The prunes run one after another on the same root, so each starts from what the last one left.
// Unlike the age pass, this one does not spare recency 0: such entries go first.
TEST_F(CacheDir, SizePassRemovesLeastRecentFirstUntilItFits) {
  const Nanos t = now();
  // The entries are not created in the order of their recency, and the stamps differ by a single
  // nanosecond.
  entry("000000000000000b", t - 2, 1000);
  entry("000000000000000a", t - 3, 1000);
  entry("000000000000000c", t - 1, 1000);
  entry("0000000000000000", 0, 1000);
  // Summed with dir_size instead of taken as 4000, so the limit is in the same measure that the
  // prune is checked against.
  const std::uint64_t total = dir_size(root_ / "000000000000000a") + dir_size(root_ / "000000000000000b") + dir_size(root_ / "000000000000000c") +
                              dir_size(root_ / "0000000000000000");
  // Exactly at the limit: nothing goes.
  prune_disk_cache(root_, total, seconds(30 * kDay));
  EXPECT_TRUE(fs::exists(root_ / "0000000000000000"));
  // One byte over: the entry of recency 0 goes first, and that frees enough.
  prune_disk_cache(root_, total - 1, seconds(30 * kDay));
  EXPECT_FALSE(fs::exists(root_ / "0000000000000000"));
  EXPECT_TRUE(fs::exists(root_ / "000000000000000a"));
  // Room for one entry: the two least recent go.
  prune_disk_cache(root_, dir_size(root_ / "000000000000000c"), seconds(30 * kDay));
  EXPECT_FALSE(fs::exists(root_ / "000000000000000a"));
  EXPECT_FALSE(fs::exists(root_ / "000000000000000b"));
  EXPECT_TRUE(fs::exists(root_ / "000000000000000c"));
}

TEST_F(CacheDir, ClearWithAndWithoutAll) {
  ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
  ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", root_.c_str(), 1);
  // An ASSERT, because the clearing below works on whatever root is in force. If the override
  // failed, the test must stop before it empties a real cache.
  ASSERT_EQ(disk_cache_root(), root_);
  entry("00000000000000c1", now(), 10);
  entry("00000000000000c2", 0, 10);
  std::ofstream(root_ / "plain-file") << "x";
  // Without `all`, the entry of unknown recency stays. With it, that entry goes too, but a plain
  // file in the root survives both.
  clear_disk_cache(false);
  EXPECT_FALSE(fs::exists(root_ / "00000000000000c1"));
  EXPECT_TRUE(fs::exists(root_ / "00000000000000c2"));
  clear_disk_cache(true);
  EXPECT_FALSE(fs::exists(root_ / "00000000000000c2"));
  EXPECT_TRUE(fs::exists(root_ / "plain-file"));
  ::unsetenv("OSTREL_NATIVE_RENDERER");
  ::unsetenv("OSTREL_NATIVE_TEST_CACHE_DIR");
}

// Only the exact value "1" turns the override on: with "true" the root still comes from the data
// home. The second switch is enough by itself, even while the first still holds "true".
TEST(CacheRoot, TestDirectoryNeedsAnExactSwitch) {
  ::setenv("XDG_DATA_HOME", "/tmp/ostrel-data-home", 1);
  ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", "/tmp/elsewhere", 1);
  ::setenv("OSTREL_NATIVE_RENDERER", "true", 1);
  EXPECT_EQ(disk_cache_root(), fs::path("/tmp/ostrel-data-home/RAVLIN/Ostrel/geometry"));
  ::setenv("OSTREL_NATIVE_SUN_PANEL_TEST", "1", 1);
  EXPECT_EQ(disk_cache_root(), fs::path("/tmp/elsewhere"));
  ::unsetenv("OSTREL_NATIVE_SUN_PANEL_TEST");
  ::unsetenv("OSTREL_NATIVE_RENDERER");
  ::unsetenv("OSTREL_NATIVE_TEST_CACHE_DIR");
}

}  // namespace
}  // namespace ostrel::geometry_stream
