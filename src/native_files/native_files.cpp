/*
 * Reads whole files or byte ranges for the web application and answers the native file commands.
 * Both readers open through open_for_read, hold the descriptor in an Fd and fill their buffer with
 * read_into, so they share the same error texts. The read commands run without waiting for a turn.
 * The other commands go through queued, which takes a ticket from the process-wide queue and keeps
 * the turn until the reply is built.
 */
#include "native_files/native_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "lib/panic.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::native_files {

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file for reading. Only regular files and directories (whose reads fail) are opened:
// a FIFO would block the worker and a device could be read without end.
std::expected<int, std::string> open_for_read(const std::filesystem::path& path) {
  // Looked at before it is opened, since opening a FIFO or a device can itself wait or act; and
  // again once open, in case the path names another file by then.
  struct stat named {};
  // A failing stat is not reported here; the open below then fails for itself and supplies the
  // error, for example for a missing file.
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    return std::unexpected(std::string("read error: not a regular file"));
  }
  // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The flag is cleared again once
  // the type is known.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("read error: " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected("read error: " + errno_text(e));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("read error: not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller owns the bare descriptor from here on and must put it in an Fd at once.
  return fd;
}

// The result is only a first guess for the buffer size. Zero on failure does no harm, because
// read_into grows the buffer as data arrives.
std::uint64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads until `out` holds `limit` bytes or the file ends; the buffer grows past its first size
// only when the file grew meanwhile.
std::expected<void, std::string> read_into(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit) {
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == out.size()) {
      // The growth is at least one byte and never goes beyond `limit`. An empty buffer grows to
      // 65536 bytes, or to 100 when the limit is 100; a larger one doubles. As read is thus never
      // asked for zero bytes, a result of 0 below can only mean the end of the file.
      const std::uint64_t grow = std::min<std::uint64_t>(limit - filled, std::max<std::size_t>(out.size(), 65536));
      out.resize(filled + static_cast<std::size_t>(grow));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read error: " + errno_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the part of the buffer that no read has filled.
  out.resize(filled);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_ifc_bytes(const std::filesystem::path& path) {
  auto opened = open_for_read(path);
  if (!opened) return std::unexpected(opened.error());
  Fd file{*opened};
  // The resize can throw bad_alloc, or length_error when the reported size is more than a vector
  // can hold. Both become an ordinary error text, and Fd still closes the file.
  try {
    std::vector<std::uint8_t> out;
    out.resize(static_cast<std::size_t>(file_size(file.fd)));
    auto read = read_into(file.fd, out, UINT64_MAX);
    if (!read) return std::unexpected(read.error());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("read error: out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("read error: out of memory"));
  }
}

std::expected<std::vector<std::uint8_t>, std::string> read_ifc_chunk(const std::filesystem::path& path,
                                                                     std::uint64_t offset, std::uint64_t len) {
  auto opened = open_for_read(path);
  if (!opened) return std::unexpected(opened.error());
  Fd file{*opened};
  // off_t is signed, so a larger offset would turn negative in the cast. In that case lseek is not
  // called and errno says nothing about it, which is why the message uses EINVAL.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      ::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
    return std::unexpected("seek error: " + errno_text(offset > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno));
  }
  // Placed after the open and the seek, so an empty request still reports a missing file or a bad
  // offset.
  if (len == 0) return std::vector<std::uint8_t>{};
  try {
    const std::uint64_t size = file_size(file.fd);
    // The comparison avoids unsigned wraparound for an offset past the end. With size 100, offset
    // 90 and len 50, the buffer starts at 10 bytes and 10 bytes are returned.
    const std::uint64_t there = size > offset ? size - offset : 0;
    std::vector<std::uint8_t> out;
    out.resize(static_cast<std::size_t>(std::min(len, there)));
    auto read = read_into(file.fd, out, len);
    if (!read) return std::unexpected(read.error());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("read error: out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("read error: out of memory"));
  }
}

std::expected<void, std::string> open_paths(AppHandle&, std::vector<std::string>, bool, std::vector<std::string>) {
  return std::unexpected(std::string(kOpenPathsUnavailable));
}

// Tickets are handed out under the mutex, which fixes the order of arrival. The queue is not
// re-entrant: a holder that calls this again waits for its own release and never gets it.
Queue::Guard Queue::acquire() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
  return Guard(*this, ticket);
}

std::uint64_t Queue::queued() {
  std::lock_guard lock(mu_);
  // With tickets up to 4 handed out, next_ticket_ is 5; if 3 is being served, the result is 2, the
  // holder and one waiter.
  return next_ticket_ - serving_;
}

void Queue::release() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Each waiter waits for a different ticket. Waking just one could pick the wrong thread, which
  // would sleep again and leave the queue stuck.
  cv_.notify_all();
}

Queue& queue() {
  static Queue* q = new Queue();  // lives to the end of the process
  return *q;
}

// ---- commands

namespace {

Reply bytes_or_error(std::expected<std::vector<std::uint8_t>, std::string> result) {
  if (!result) return Reply::fail(std::move(result.error()));
  return Reply::raw(std::move(*result));
}

// Runs a native file body behind the queue; an escaping failure becomes `prefix` + its text.
template <class Body>
Reply queued(std::string_view prefix, Body&& body) {
  try {
    // The guard lives inside the try block, so the turn is given up during unwinding, before the
    // catch builds its reply. The prefix goes only on exceptions; a failure the body returns
    // passes through as it is.
    auto guard = queue().acquire();
    return body();
  } catch (...) {
    return Reply::fail(std::string(prefix) + describe_current_exception());
  }
}

}  // namespace

Reply cmd_read_ifc_bytes(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  return bytes_or_error(read_ifc_bytes(path));
}

Reply cmd_read_ifc_chunk(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(offset, call.args.required<std::uint64_t>("offset"));
  OSTREL_ARG(len, call.args.required<std::uint64_t>("len"));
  return bytes_or_error(read_ifc_chunk(path, offset, len));
}

Reply cmd_native_open_paths(Call& call) {
  OSTREL_ARG(paths, call.args.required<std::vector<std::string>>("paths"));
  OSTREL_ARG(add, call.args.required<bool>("add"));
  OSTREL_ARG(hidden, call.args.optional<std::vector<std::string>>("hiddenPaths"));
  // The arguments are read before the wait for a turn, so the queue is held only for the body.
  return queued("file operation failed: ", [&] {
    auto result = open_paths(call.app, std::move(paths), add, hidden.value_or(std::vector<std::string>{}));
    return result ? Reply::null() : Reply::fail(std::move(result.error()));
  });
}

Reply cmd_native_detail_set(Call& call) {
  OSTREL_ARG(level, call.args.required<std::string>("level"));
  (void)level;
  // The answer is fixed, yet it still waits until earlier queue holders are done.
  return queued("", [] { return Reply::fail("native renderer unavailable"); });
}

Reply cmd_native_federation_edit(Call& call) {
  OSTREL_ARG(id, call.args.required<std::string>("id"));
  OSTREL_ARG(scene, call.args.required<std::uint64_t>("scene"));
  OSTREL_ARG(revision, call.args.required<std::uint64_t>("revision"));
  OSTREL_ARG(action, call.args.required<json>("action"));
  (void)id, (void)scene, (void)revision, (void)action;
  return queued("", [] { return Reply::fail("Native federation unavailable"); });
}

Reply cmd_native_remove_model(Call& call) {
  OSTREL_ARG(id, call.args.required<std::string>("id"));
  // The queue turn is taken first and the hub's lock inside it, only for the lookup. Code that
  // waited for the queue while holding that lock could deadlock with this. An id that is not open
  // succeeds with null, as there is nothing to remove.
  return queued("model removal failed: ", [&] {
    const bool open = call.app.shared_state().with([&](panel_state::StateHub& hub) {
      return std::any_of(hub.models.begin(), hub.models.end(), [&](const auto& m) { return m.id == id; });
    });
    return open ? Reply::fail("native renderer is disabled") : Reply::null();
  });
}

}  // namespace ostrel::native_files
