// The memory files that carry byte replies to the web process: what they hold, when a kept file
// is written again, and what happens when none is free.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/reply_files.hpp"

namespace ostrel::shell {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The first `n` bytes of the file, read as the web process reads them.
std::string head(int fd, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(::pread(fd, out.data(), n, 0), static_cast<ssize_t>(n));
  return out;
}

TEST(ReplyFiles, KeptFilesAreWrittenAgainOnlyOnceHandedBack) {
  ReplyFiles files;
  std::vector<ReplyFiles::Filled> kept;
  for (std::uint32_t i = 0; i < ReplyFiles::kSlots; ++i) {
    auto f = files.fill(bytes("reply " + std::to_string(i)));
    ASSERT_TRUE(f);
    EXPECT_NE(f->slot, 0u);
    EXPECT_EQ(head(f->fd, 7), "reply " + std::to_string(i));
    kept.push_back(*f);
  }
  EXPECT_EQ(files.busy(), ReplyFiles::kSlots);

  // Every kept file is out: the next reply gets a file of its own, and the others keep their bytes.
  auto own = files.fill(bytes("own"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->slot, 0u);
  EXPECT_EQ(head(own->fd, 3), "own");
  ::close(own->fd);
  for (std::uint32_t i = 0; i < ReplyFiles::kSlots; ++i) EXPECT_EQ(head(kept[i].fd, 7), "reply " + std::to_string(i));

  // Releases of slots that are not out change nothing.
  files.release(0);
  files.release(ReplyFiles::kSlots + 1);
  EXPECT_EQ(files.busy(), ReplyFiles::kSlots);

  // A released file takes the next reply, shorter or longer than what it held.
  files.release(kept[1].slot);
  files.release(kept[1].slot);  // twice: the second is ignored
  EXPECT_EQ(files.busy(), ReplyFiles::kSlots - 1);
  auto again = files.fill(bytes("xy"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, kept[1].slot);
  EXPECT_EQ(again->fd, kept[1].fd);
  EXPECT_EQ(head(again->fd, 2), "xy");
  files.release(again->slot);
  auto longer = files.fill(bytes("a longer reply than before"));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->slot, kept[1].slot);
  EXPECT_EQ(head(longer->fd, 26), "a longer reply than before");
}

TEST(ReplyFiles, AFileGrownPastTheKeptSizeIsEmptiedWhenHandedBack) {
  ReplyFiles files;
  auto big = files.fill(std::vector<std::uint8_t>(ReplyFiles::kKeepBytes + 1, 7));
  ASSERT_TRUE(big);
  struct stat st {};
  ASSERT_EQ(::fstat(big->fd, &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), ReplyFiles::kKeepBytes + 1);
  files.release(big->slot);
  ASSERT_EQ(::fstat(big->fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Empty replies travel too.
  auto empty = files.fill({});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->slot, 0u);
}

}  // namespace
}  // namespace ostrel::shell
