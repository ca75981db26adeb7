// Whole-file read-only mappings: empty files, refused paths, and a file that shrinks while mapped.

#include "korvo/core/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korvo::core {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvo_mapped_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir_;
};

TEST_F(MappedFileTest, MapsContentAndEmptyFiles) {
  auto file = MappedFile::open(write("a.ifc", "ISO-10303-21;"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->bytes(), "ISO-10303-21;");
  EXPECT_FALSE(file->damaged());

  auto empty = MappedFile::open(write("empty.ifc", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->bytes(), "");

  // Moving hands the mapping over; the moved-from file is empty.
  MappedFile moved = std::move(*file);
  EXPECT_EQ(moved.bytes(), "ISO-10303-21;");
  EXPECT_TRUE(file->empty());
}

TEST_F(MappedFileTest, RefusedPaths) {
  struct Case {
    fs::path path;
    MapError::Stage stage;
    std::errc code;
  };
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  const Case cases[] = {
      {dir_ / "missing.ifc", MapError::Stage::Open, std::errc::no_such_file_or_directory},
      {dir_, MapError::Stage::Open, std::errc::is_a_directory},
      // A FIFO neither blocks the opener nor maps.
      {dir_ / "pipe", MapError::Stage::Map, std::errc::no_such_device},
  };
  for (const auto& c : cases) {
    auto file = MappedFile::open(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().stage, c.stage) << c.path;
    EXPECT_EQ(file.error().code, std::make_error_code(c.code)) << c.path;
    EXPECT_FALSE(file.error().message().empty());
  }
}

TEST_F(MappedFileTest, FileShrunkWhileMappedReadsZerosAndIsDamaged) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string content(static_cast<std::size_t>(page) * 3, 'x');
  const auto path = write("shrinks.ifc", content);
  auto file = MappedFile::open(path);
  ASSERT_TRUE(file);
  auto other = MappedFile::open(write("other.ifc", content));
  ASSERT_TRUE(other);
  EXPECT_EQ(file->bytes()[static_cast<std::size_t>(page) * 2], 'x');

  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  const auto bytes = file->bytes();
  EXPECT_EQ(bytes.size(), content.size());
  // A page past the new end: zeros instead of SIGBUS.
  EXPECT_EQ(bytes[static_cast<std::size_t>(page) * 2 + 5], '\0');
  EXPECT_EQ(bytes.back(), '\0');
  EXPECT_TRUE(file->damaged());
  // The page still backed by the file keeps its bytes; the other mapping is untouched.
  EXPECT_EQ(bytes[50], 'x');
  EXPECT_FALSE(other->damaged());
  EXPECT_EQ(other->bytes().back(), 'x');
}

// Dropping the resident pages must never lose bytes: every page reads as before, and a shrunk file's
// lost tail stays zeros (and damaged) while the part the file still backs keeps its bytes.
TEST_F(MappedFileTest, DroppedPagesReadTheSameBytesAgain) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string content(page * 3 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  auto file = MappedFile::open(write("drop.ifc", content));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes(), content);
  file->drop_resident_pages();
  EXPECT_EQ(file->bytes(), content);
  file->drop_resident_pages();  // twice, and before any read
  EXPECT_EQ(file->bytes(), content);

  const auto path = write("drop_shrunk.ifc", content);
  auto shrunk = MappedFile::open(path);
  ASSERT_TRUE(shrunk);
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  EXPECT_EQ(shrunk->bytes()[page * 2], '\0');
  shrunk->drop_resident_pages();
  EXPECT_EQ(shrunk->bytes()[page * 2], '\0');
  EXPECT_EQ(shrunk->bytes().back(), '\0');
  EXPECT_EQ(shrunk->bytes().substr(0, 100), content.substr(0, 100));
  EXPECT_TRUE(shrunk->damaged());

  MappedFile().drop_resident_pages();  // no mapping: nothing to do
}

TEST_F(MappedFileTest, SignalsOutsideMappingsAreNotSwallowed) {
  install_mapping_guard();
  EXPECT_EXIT(::raise(SIGBUS), [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

}  // namespace
}  // namespace korvo::core
