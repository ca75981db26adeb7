#include "save_file/save_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "korvo/core/huge_page_allocator.hpp"
#include "lib/env.hpp"

namespace ostrel::save_file {

namespace fs = std::filesystem;

namespace {

// Names already taken (by another process whose id is ours again, say) are skipped; past this many
// in a row the folder is not one we can save into.
constexpr int kNameAttempts = 100;

std::atomic<std::uint64_t> g_counter{0};

std::unexpected<Error> io_error(int code) { return std::unexpected(Error{Error::Kind::Io, code}); }

bool all_digits(std::string_view s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The folder a target lives in, for syncing it after the rename.
fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, Error> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A rename is only durable once the folder holding it is synced. File systems that cannot sync a
// folder say so with EINVAL; that is no failure of the save.
std::expected<void, Error> sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return io_error(errno);
  const int rc = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (rc != 0 && err != EINVAL && err != EROFS) return io_error(err);
  return {};
}

}  // namespace

std::string Error::os_text() const { return std::strerror(code); }

std::string Error::message() const {
  if (kind == Kind::Closed) return "Save already closed";
  return "save error: " + os_text();
}

fs::path temporary_name(const fs::path& target, pid_t pid, std::uint64_t n) {
  fs::path temp = target;
  temp.replace_extension("ostrel-" + std::to_string(pid) + "-" + std::to_string(n) + ".part");
  return temp;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  constexpr std::string_view kMark = ".ostrel-";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const std::size_t mark = name.rfind(kMark);
  // A stem of at least one byte before the mark: replace_extension never gives a bare ".ostrel-".
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view numbers = name.substr(mark + kMark.size());
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return false;
  return all_digits(numbers.substr(0, dash), 10) && all_digits(numbers.substr(dash + 1), 20);
}

PendingSave::PendingSave(fs::path target, fs::path temp, int fd)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(fd),
      buffer_(static_cast<char*>(korvo::core::huge_pages::allocate(kBufferBytes))) {}

void PendingSave::BufferFree::operator()(char* p) const noexcept { korvo::core::huge_pages::deallocate(p, kBufferBytes); }

PendingSave::PendingSave(PendingSave&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      written_(std::exchange(other.written_, 0)),
      kicked_(std::exchange(other.kicked_, 0)) {}

PendingSave& PendingSave::operator=(PendingSave&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    written_ = std::exchange(other.written_, 0);
    kicked_ = std::exchange(other.kicked_, 0);
  }
  return *this;
}

PendingSave::~PendingSave() { abandon(); }

// The temporary goes while its lock is still held, so that no sweep ever sees it unlocked.
void PendingSave::abandon() {
  if (fd_ < 0) return;
  ::unlink(temp_.c_str());
  ::close(fd_);
  fd_ = -1;
  buffered_ = 0;
}

std::expected<PendingSave, Error> PendingSave::create(const fs::path& target) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path temp = temporary_name(target, ::getpid(), g_counter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return io_error(errno);
    }
    // A sweep may have taken the fresh file for a stale one between its creation and this lock:
    // it then holds the lock (and deletes the file) or has deleted it already. Either way the name
    // is given up and the next one tried. A file system without flock gives a save without a lock,
    // which no sweep deletes either, since a sweep deletes only what it could lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      last_error = errno;
      if (last_error == EWOULDBLOCK || last_error == EINTR) {
        ::close(fd);
        continue;
      }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      ::close(fd);
      return io_error(err);
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return PendingSave(target, std::move(temp), fd);
  }
  return io_error(last_error);
}

std::expected<void, Error> PendingSave::write_out(const char* data, std::size_t size) {
  // A large piece (a whole GLB) goes in steps of kWritebackBytes, so that its head is on its way
  // to the disk while its tail is still being copied.
  while (size > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(size, kWritebackBytes));
    if (auto done = write_all(fd_, data, step); !done) return done;
    data += step;
    size -= step;
    written_ += step;
    // The disk starts on what is written while the rest is still being made, so that the fsync of
    // finish() waits for the tail of the file rather than all of it. Only a start: finish() still
    // syncs everything, and a system without it loses nothing but the head start.
    if (written_ - kicked_ >= kWritebackBytes) {
      (void)::sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(written_ - kicked_),
                              SYNC_FILE_RANGE_WRITE);
      kicked_ = written_;
    }
  }
  return {};
}

std::expected<void, Error> PendingSave::flush() {
  if (buffered_ == 0) return {};
  const std::size_t size = std::exchange(buffered_, 0);
  return write_out(buffer_.get(), size);
}

// A piece of a gigabyte or more (a whole GLB) written through the page cache first takes as many
// fresh cache pages as it has bytes, and on a virtual machine whose host backs memory on first
// touch that alone costs more than the disk's time for them: 1.5 GB took 5-8 s here, against 2 s
// written past the cache. So such a piece goes to the file with O_DIRECT from the first 4 KiB
// boundary of the file on; the bytes before it and the tail under one block are written as usual.
// Bytes that start on a 4 KiB boundary there (a GLB's buffer does) go to the disk from where they
// are, in large steps; others are copied through an aligned block of their own first. Where the file
// system refuses direct writes the rest goes the usual way: only the speed differs. finish()'s fsync
// covers both, as it covers the cache.
std::expected<void, Error> PendingSave::write_direct(const char* data, std::size_t size) {
  constexpr std::size_t kAlign = 4096;                   // a multiple of every common logical block
  constexpr std::size_t kStage = std::size_t{8} << 20;   // bytes per direct write through the block
  constexpr std::size_t kStep = std::size_t{32} << 20;   // bytes per direct write from the caller's
  const std::size_t head = std::min(size, static_cast<std::size_t>((kAlign - written_ % kAlign) % kAlign));
  if (auto done = write_out(data, head); !done) return done;
  data += head;
  size -= head;
  const bool in_place = reinterpret_cast<std::uintptr_t>(data) % kAlign == 0;
  const int flags = ::fcntl(fd_, F_GETFL);
  std::unique_ptr<char, decltype(&std::free)> stage(
      size >= kAlign && !in_place ? static_cast<char*>(std::aligned_alloc(kAlign, kStage)) : nullptr, &std::free);
  if (flags >= 0 && (stage || in_place) && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0) {
    while (size >= kAlign) {
      const std::size_t step = std::min(in_place ? kStep : kStage, size / kAlign * kAlign);
      const char* from = data;
      if (!in_place) {
        std::memcpy(stage.get(), data, step);
        from = stage.get();
      }
      const ssize_t n = ::write(fd_, from, step);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) break;  // not for this file system: the rest as usual
      if (n < 0) {
        const int err = errno;
        (void)::fcntl(fd_, F_SETFL, flags);
        return io_error(err);
      }
      // A short direct write ends on a block boundary or at the end of the space; the usual path
      // reports what stopped it.
      const auto wrote = static_cast<std::size_t>(n) / kAlign * kAlign;
      data += wrote;
      size -= wrote;
      written_ += wrote;
      kicked_ = written_;  // nothing waits in the cache for writeback
      if (wrote < step) break;
    }
    if (::fcntl(fd_, F_SETFL, flags) != 0) return io_error(errno);
    // The offset follows what was written: a partial block is written again the usual way.
    if (::lseek(fd_, static_cast<off_t>(written_), SEEK_SET) < 0) return io_error(errno);
  }
  return write_out(data, size);
}

std::expected<void, Error> PendingSave::write_slow(std::string_view bytes) {
  if (closed()) return std::unexpected(Error{Error::Kind::Closed, 0});
  auto done = flush();
  if (done && bytes.size() >= kDirectFrom) {
    done = write_direct(bytes.data(), bytes.size());
  } else if (done && bytes.size() >= kBufferBytes) {
    done = write_out(bytes.data(), bytes.size());
  } else if (done) {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    buffered_ = bytes.size();
  }
  if (!done) abandon();
  return done;
}

std::expected<void, Error> PendingSave::write(std::span<const std::uint8_t> bytes) {
  return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, Error> PendingSave::finish() {
  if (closed()) return std::unexpected(Error{Error::Kind::Closed, 0});
  auto fail = [this](int err) {
    abandon();
    return io_error(err);
  };
  if (auto flushed = flush(); !flushed) return fail(flushed.error().code);
  if (::fsync(fd_) != 0) return fail(errno);
  // Renamed while the lock is held, so that a sweep cannot take the finished file for a stale one.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
  // The data is on disk (fsync above); what close could still report is no loss of it.
  ::close(fd_);
  fd_ = -1;
  buffered_ = 0;
  if (auto synced = sync_folder(folder_of(target_)); !synced) return std::unexpected(synced.error());
  return utf8_lossy(target_.string());
}

std::expected<void, Error> write_atomic(const fs::path& target, std::string_view bytes) {
  auto save = PendingSave::create(target);
  if (!save) return std::unexpected(save.error());
  if (auto written = save->write(bytes); !written) return written;
  auto finished = save->finish();
  if (!finished) return std::unexpected(finished.error());
  return {};
}

std::size_t remove_stale_temporaries(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_name(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  std::size_t removed = 0;
  const uid_t me = ::geteuid();
  for (const auto& name : candidates) {
    struct stat by_name {};
    if (::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(by_name.st_mode) || by_name.st_uid != me) continue;
    // O_NONBLOCK: should the name turn into a FIFO after the check above, opening it cannot hang.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == by_name.st_dev &&
                      opened.st_ino == by_name.st_ino;
    // Only a file nobody holds locked is stale; the lock, once taken, keeps a new save from
    // starting on it, and the name is checked again to still be this very file.
    if (same && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat again {};
      if (::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == opened.st_dev &&
          again.st_ino == opened.st_ino && ::unlinkat(dir, name.c_str(), 0) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  ::close(dir);
  return removed;
}

}  // namespace ostrel::save_file
