/*
 * Writes an output file by way of a temporary one, with write_output as the case of a single
 * piece. Pieces pass through a 1 MiB buffer into a loop over write, and a write error is kept in a
 * variable shared by the lambdas, which decides between cleaning up and finishing.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace probe {

namespace {

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_output(std::string_view path, std::string_view bytes) {
  return write_output_pieces(path, [&](const std::function<bool(std::string_view)>& put) { return put(bytes); });
}

std::expected<void, std::string> write_output_pieces(std::string_view path, const Pieces& pieces) {
  const std::filesystem::path target{std::string(path)};
  std::filesystem::path temp = target;
  // The temporary file stays in the target's folder because rename cannot cross file systems.
  temp += ".probe-" + std::to_string(::getpid()) + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(temp.string()));
  std::optional<std::string> failed;
  const auto write_all = [&](std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than asked, so the loop goes on from done.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = os_error(temp.string());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // Small pieces (a record at a time) gathered into large writes; large ones go straight through.
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::string buffer;
  buffer.reserve(kBuffer);
  const bool produced = pieces([&](std::string_view piece) {
    // Flushing first keeps the order of pieces: with 1,000,000 bytes held, a piece of 100,000
    // exceeds 1,048,576, so the held bytes go out before it.
    if (buffer.size() + piece.size() > kBuffer) {
      if (!write_all(buffer)) return false;
      buffer.clear();
    }
    if (piece.size() >= kBuffer) return write_all(piece);
    buffer.append(piece);
    return true;
  });
  // The result is not needed here, as an error is recorded in failed and tested next.
  if (!failed && produced) write_all(buffer);
  if (failed || !produced) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(failed ? *failed : temp.string() + ": the output was not produced");
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string err = os_error(target.string());
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  // Syncing the folder makes the rename itself durable.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace probe
