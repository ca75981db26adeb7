// The atomic writer: temporary names, writes, refusals, and the removal of temporaries that killed
// saves left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "save_file/save_file.hpp"

namespace ostrel::save_file {
namespace {

namespace fs = std::filesystem;

class SaveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel-save-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST(TemporaryName, ExtensionReplaced) {
  EXPECT_EQ(temporary_name("/home/a/model.ifc", 4242, 0), fs::path("/home/a/model.ostrel-4242-0.part"));
  EXPECT_EQ(temporary_name("report", 4242, 1), fs::path("report.ostrel-4242-1.part"));
  EXPECT_EQ(temporary_name("/d.x/a.tar.gz", 7, 12), fs::path("/d.x/a.tar.ostrel-7-12.part"));
  EXPECT_EQ(temporary_name("/d/.hidden", 7, 3), fs::path("/d/.hidden.ostrel-7-3.part"));
  EXPECT_EQ(temporary_name("/d/x.ostrelfed.json", 1, 2), fs::path("/d/x.ostrelfed.ostrel-1-2.part"));
}

TEST(TemporaryName, RecognisedNames) {
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {"model.ostrel-4242-0.part", true},
      {".hidden.ostrel-1-99999999999.part", true},
      {"a b.ostrel-1-2.part", true},
      {"ostrel-1-2.part", false},        // no stem: never a name of ours
      {".ostrel-1-2.part", false},       // the same
      {"model.ostrel-4242-0.part~", false},
      {"model.ostrel-4242-.part", false},
      {"model.ostrel--0.part", false},
      {"model.ostrel-42a-0.part", false},
      {"model.ostrel-4242-0-1.part", false},
      {"model.ostrel-12345678901-0.part", false},  // no process id has 11 digits
      {"model.ifc", false},
      {"x.ostrelfed.json.1234-0.part", false},
      {"model.OSTREL-1-2.part", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.ours) << c.name;
  // Every name the writer gives is one the sweep knows.
  EXPECT_TRUE(is_temporary_name(temporary_name("/d/x", 2147483647, UINT64_MAX).filename().string()));
}

TEST_F(SaveFiles, WritesReplaceTheTargetAndLeaveNothingElse) {
  put(root_ / "model.ifc", "old");
  ASSERT_TRUE(write_atomic(root_ / "model.ifc", "new contents"));
  EXPECT_EQ(read(root_ / "model.ifc"), "new contents");

  // Small writes are buffered, large ones go straight through (one larger than the writeback step
  // in several steps); the order is kept.
  auto save = PendingSave::create(root_ / "big.bin");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->temp().parent_path(), root_);
  EXPECT_TRUE(is_temporary_name(save->temp().filename().string()));
  std::string expected;
  // Around the buffer's size too: a piece that just fits, one that overflows it, and pieces of
  // exactly its size and one more, which bypass it.
  constexpr std::size_t kBuffer = PendingSave::kBufferBytes;
  for (const std::size_t size : {std::size_t{3}, std::size_t{8000}, std::size_t{500}, std::size_t{20000}, std::size_t{1},
                                 std::size_t{8192}, std::size_t{0}, kBuffer - 8193, std::size_t{1}, std::size_t{20},
                                 kBuffer, kBuffer + 1, std::size_t{7}, 5 * kBuffer + 3, std::size_t{5}}) {
    const std::string chunk(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(save->write(chunk));
    expected += chunk;
  }
  const std::vector<std::uint8_t> raw{0, 1, 255};
  ASSERT_TRUE(save->write(std::span<const std::uint8_t>(raw)));
  expected += std::string("\0\1\xff", 3);
  EXPECT_FALSE(fs::exists(root_ / "big.bin"));
  auto path = save->finish();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (root_ / "big.bin").string());
  EXPECT_EQ(read(root_ / "big.bin"), expected);
  EXPECT_EQ(files(), (std::vector<std::string>{"big.bin", "model.ifc"}));

  // Finished saves are closed.
  EXPECT_EQ(save->write("x").error().message(), "Save already closed");
  EXPECT_EQ(save->finish().error().message(), "Save already closed");

  // A save moved while bytes wait in its buffer takes them along; the one moved from is closed.
  auto first = PendingSave::create(root_ / "moved.bin");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write("buffered "));
  PendingSave moved(std::move(*first));
  EXPECT_TRUE(first->closed());
  ASSERT_TRUE(moved.write("and after"));
  auto assigned = PendingSave::create(root_ / "other.bin");
  ASSERT_TRUE(assigned);
  *assigned = std::move(moved);
  ASSERT_TRUE(assigned->finish());
  EXPECT_EQ(read(root_ / "moved.bin"), "buffered and after");
  EXPECT_EQ(files(), (std::vector<std::string>{"big.bin", "model.ifc", "moved.bin"}));
}

// The largest pieces go past the page cache from the file's first 4 KiB boundary on: the bytes
// before it, and a tail under one block, the usual way. Every byte must land where it belongs
// whatever the alignment of the piece's start in the file, and whether its bytes in memory meet a
// 4 KiB boundary where the file does (written from where they are) or not (copied first).
TEST_F(SaveFiles, HugePiecesLandWhereTheyBelong) {
  const std::size_t huge = PendingSave::kDirectFrom + 4096 * 3 + 123;
  // aligned_alloc takes only sizes that are a multiple of the alignment.
  const std::size_t room = (huge + 8192 + 4095) / 4096 * 4096;
  std::unique_ptr<char, decltype(&std::free)> memory(static_cast<char*>(std::aligned_alloc(4096, room)), &std::free);
  ASSERT_TRUE(memory);
  for (const std::size_t before : {std::size_t{0}, std::size_t{4096}, std::size_t{1000}, std::size_t{4095}}) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(testing::Message() << before << (in_place ? " from memory" : " copied"));
      char* at = memory.get() + before % 4096 + (in_place ? 0 : 16);
      for (std::size_t i = 0; i < huge; ++i) at[i] = static_cast<char>((i * 2654435761u) >> 13);
      const std::string_view piece(at, huge);
      auto save = PendingSave::create(root_ / "huge.bin");
      ASSERT_TRUE(save);
      const std::string head(before, 'h');
      ASSERT_TRUE(save->write(head));
      ASSERT_TRUE(save->write(piece));
      ASSERT_TRUE(save->write("tail"));
      ASSERT_TRUE(save->finish());
      const std::string back = read(root_ / "huge.bin");
      ASSERT_EQ(back.size(), before + huge + 4);
      EXPECT_EQ(back.compare(0, before, head), 0);
      EXPECT_EQ(back.compare(before, huge, piece), 0);
      EXPECT_EQ(back.compare(before + huge, 4, "tail"), 0);
    }
  }
}

TEST_F(SaveFiles, FailuresKeepTheTargetAndRemoveTheTemporary) {
  // The folder does not exist.
  auto missing = write_atomic(root_ / "nowhere/x.ifc", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "save error: No such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);

  // The rename fails (the target is a folder that is not empty): the folder stays as it was.
  fs::create_directories(root_ / "dir.ifc/inner");
  auto onto_folder = write_atomic(root_ / "dir.ifc", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().message().starts_with("save error: "));
  EXPECT_TRUE(fs::is_directory(root_ / "dir.ifc/inner"));

  // A dropped save deletes its temporary and leaves the previous file untouched.
  put(root_ / "kept.ifc", "previous");
  {
    auto save = PendingSave::create(root_ / "kept.ifc");
    ASSERT_TRUE(save);
    ASSERT_TRUE(save->write(std::string(100000, 'z')));
    EXPECT_TRUE(fs::exists(save->temp()));
  }
  EXPECT_EQ(read(root_ / "kept.ifc"), "previous");
  EXPECT_EQ(files(), (std::vector<std::string>{"dir.ifc", "kept.ifc"}));
}

TEST_F(SaveFiles, TemporariesAreNeverOpenedThroughLinksOrReused) {
  // Every name the next save could take is a link to a file elsewhere: the writer skips them and
  // never writes through one.
  put(root_ / "victim", "untouched");
  auto probe = PendingSave::create(root_ / "m.ifc");
  ASSERT_TRUE(probe);
  const std::string name = probe->temp().filename().string();
  const std::uint64_t n = std::stoull(name.substr(name.rfind('-') + 1));
  for (std::uint64_t i = n + 1; i < n + 5; ++i) {
    fs::create_symlink(root_ / "victim", temporary_name(root_ / "m.ifc", ::getpid(), i));
  }
  ASSERT_TRUE(write_atomic(root_ / "m.ifc", "saved"));
  EXPECT_EQ(read(root_ / "m.ifc"), "saved");
  EXPECT_EQ(read(root_ / "victim"), "untouched");
}

TEST_F(SaveFiles, AnOpenSaveHoldsALockOnItsTemporary) {
  auto save = PendingSave::create(root_ / "a.ifc");
  ASSERT_TRUE(save);
  const int fd = ::open(save->temp().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(save->finish());
  ::close(fd);
}

TEST_F(SaveFiles, SweepRemovesOnlyUnlockedTemporariesOfOurName) {
  // Left by killed saves: regular files of our name that nobody holds.
  put(root_ / "model.ostrel-1-0.part", std::string(5000, 'x'));
  put(root_ / ".h.ostrel-99999-7.part", "");
  // Everything else stays: other names, a link of our name (and what it points to), a folder and
  // a FIFO of our name, and the temporary of a save that is still open.
  put(root_ / "model.ifc", "model");
  put(root_ / "model.ifc.1234-0.part", "not ours");
  put(root_ / "notes.ostrel-1-0.part.txt", "not ours");
  put(root_ / "elsewhere", "linked");
  fs::create_symlink(root_ / "elsewhere", root_ / "link.ostrel-1-0.part");
  fs::create_directories(root_ / "dir.ostrel-1-0.part");
  ASSERT_EQ(::mkfifo((root_ / "fifo.ostrel-1-0.part").c_str(), 0600), 0);
  auto open_save = PendingSave::create(root_ / "open.ifc");
  ASSERT_TRUE(open_save);
  const std::string open_temp = open_save->temp().filename().string();

  EXPECT_EQ(remove_stale_temporaries(root_), 2u);
  std::vector<std::string> kept{"dir.ostrel-1-0.part", "elsewhere", "fifo.ostrel-1-0.part", "link.ostrel-1-0.part",
                                "model.ifc", "model.ifc.1234-0.part", "notes.ostrel-1-0.part.txt", open_temp};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(files(), kept);
  EXPECT_EQ(read(root_ / "elsewhere"), "linked");

  ASSERT_TRUE(open_save->write("done"));
  ASSERT_TRUE(open_save->finish());
  EXPECT_EQ(read(root_ / "open.ifc"), "done");
  EXPECT_EQ(remove_stale_temporaries(root_ / "missing"), 0u);
}

TEST_F(SaveFiles, ASaveKilledMidWriteLeavesATemporaryTheSweepRemoves) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto save = PendingSave::create(root_ / "big.ifc");
    if (!save || !save->write(std::string(1 << 20, 'q'))) ::_exit(1);
    const char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  // The writer is alive, with a process id other than ours: its temporary stays.
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(remove_stale_temporaries(root_), 0u);
  EXPECT_EQ(files().size(), 1u);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(files().size(), 1u);  // nothing deletes it when the process dies
  EXPECT_EQ(remove_stale_temporaries(root_), 1u);
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace ostrel::save_file
