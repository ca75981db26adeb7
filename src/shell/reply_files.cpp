/*
 * Writes a reply's bytes into a memory file and hands out its descriptor, preferring one of the
 * slots kept for reuse. A slot goes from Free to Filling to Sent inside fill, and release brings
 * it back to Free. The mutex covers these state changes but not the writing, so replies can be
 * written in parallel. Failures come back as error codes taken from errno.
 */
#include "shell/reply_files.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::shell {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<int, std::error_code> new_file() {
  const int fd = ::memfd_create("ostrel-reply", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

// A short write continues from `done`, and an interrupted one is retried. A write that returns 0
// becomes an io_error, since retrying it could loop forever.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ReplyFiles::~ReplyFiles() {
  for (auto& s : slots_) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

std::expected<ReplyFiles::Filled, std::error_code> ReplyFiles::fill(std::span<const std::uint8_t> bytes) {
  std::uint32_t slot = 0;
  Slot kept;
  {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      if (slots_[i].state == State::Free) {
        slots_[i].state = State::Filling;
        slot = i + 1;
        // The copy lets the descriptor and capacity be used after the lock is dropped; they are
        // stored back below.
        kept = slots_[i];
        break;
      }
    }
  }
  if (slot == 0) {
    auto fd = new_file();
    if (!fd) return std::unexpected(fd.error());
    if (auto ec = write_all(*fd, bytes)) {
      ::close(*fd);
      return std::unexpected(ec);
    }
    return Filled{*fd, 0};
  }
  // Written without the lock: a slot being filled is nobody else's.
  std::error_code ec;
  if (kept.fd < 0) {
    auto fd = new_file();
    if (fd) kept.fd = *fd;
    else ec = fd.error();
  }
  // Grown to the reply's size first, so that the writes fill the file's pages instead of extending it.
  if (!ec && kept.capacity < bytes.size()) {
    // Capacity only grows here: after a 10 MiB reply, a 1 MiB one leaves the file at 10 MiB with
    // old bytes behind the new ones, so the file's size is not the reply's length.
    if (::ftruncate(kept.fd, static_cast<off_t>(bytes.size())) == 0) kept.capacity = bytes.size();
    else ec = last_error();
  }
  if (!ec) ec = write_all(kept.fd, bytes);
  std::lock_guard lock(mutex_);
  Slot& s = slots_[slot - 1];
  // Stored even after a failure, so that a file already created stays with its slot for the next
  // fill.
  s.fd = kept.fd;
  s.capacity = kept.capacity;
  s.state = ec ? State::Free : State::Sent;
  if (ec) return std::unexpected(ec);
  return Filled{s.fd, slot};
}

void ReplyFiles::release(std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  if (slot == 0 || slot > kSlots || slots_[slot - 1].state != State::Sent) return;
  Slot& s = slots_[slot - 1];
  s.state = State::Free;
  if (s.capacity > kKeepBytes && s.fd >= 0 && ::ftruncate(s.fd, 0) == 0) s.capacity = 0;
}

std::uint32_t ReplyFiles::busy() const {
  std::lock_guard lock(mutex_);
  std::uint32_t n = 0;
  for (const auto& s : slots_) n += s.state == State::Free ? 0 : 1;
  return n;
}

}  // namespace ostrel::shell
