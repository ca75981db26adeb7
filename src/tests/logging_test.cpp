// The rotating log file: a file that would grow past its limit is moved aside under a dated name and
// only the newest moved-aside files are kept.

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "lib/logging.hpp"

namespace ostrel::logging {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RotatingLog, MovesFilesAsideByDateAndKeepsTheNewestThree) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto sink = std::make_shared<DatedRotatingSink>(dir / "ostrel.log", 100, 3);
  ASSERT_TRUE(sink->open());
  sink->set_pattern("%v");
  spdlog::logger logger("rotation", sink);
  logger.set_level(spdlog::level::info);
  logger.flush_on(spdlog::level::info);
  // Each line is 60 bytes with its line feed, so every line after the first starts a new file.
  // The six lines are written within a second or two, so several files are moved aside under the
  // same date; their order must still be kept.
  for (char c = '1'; c <= '6'; ++c) logger.info("{}", std::string(59, c));

  EXPECT_EQ(read(dir / "ostrel.log"), std::string(59, '6') + "\n");
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "ostrel.log") continue;
    EXPECT_TRUE(name.starts_with("ostrel_20")) << name;  // carries the date
    EXPECT_TRUE(name.ends_with(".log")) << name;
    kept.insert(read(e.path()));
  }
  const std::set<std::string> newest = {std::string(59, '3') + "\n", std::string(59, '4') + "\n",
                                        std::string(59, '5') + "\n"};
  EXPECT_EQ(kept, newest);
  fs::remove_all(dir);
}

TEST(RotatingLog, AppendsToAnExistingFileUpToTheLimit) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-log-append-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "ostrel.log") << std::string(49, 'a') << "\n";
  auto sink = std::make_shared<DatedRotatingSink>(dir / "ostrel.log", 100, 3);
  ASSERT_TRUE(sink->open());
  sink->set_pattern("%v");
  spdlog::logger logger("append", sink);
  logger.set_level(spdlog::level::info);
  logger.flush_on(spdlog::level::info);
  logger.info("{}", std::string(49, 'b'));  // exactly 100 bytes: still one file
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  logger.info("c");  // one byte more moves it aside
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_EQ(read(dir / "ostrel.log"), "c\n");
  fs::remove_all(dir);
}

TEST(RotatingLog, AFailedMoveKeepsAppending) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-log-stuck-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Every name the file could be moved aside to during the test is taken by a non-empty folder.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 2; t < now + 120; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    fs::create_directories(dir / ("ostrel_" + std::string(stamp) + ".log") / "full");
  }
  auto sink = std::make_shared<DatedRotatingSink>(dir / "ostrel.log", 100, 3);
  ASSERT_TRUE(sink->open());
  sink->set_pattern("%v");
  spdlog::logger logger("stuck", sink);
  logger.set_level(spdlog::level::info);
  logger.flush_on(spdlog::level::info);
  for (char c = '1'; c <= '4'; ++c) logger.info("{}", std::string(59, c));
  std::string expected;
  for (char c = '1'; c <= '4'; ++c) expected += std::string(59, c) + "\n";
  EXPECT_EQ(read(dir / "ostrel.log"), expected);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::logging
