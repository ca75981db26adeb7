#pragma once
// Little-endian reads from raw bytes, and a read-only file read by offset, for the binary scan
// readers. No read here goes past the bytes it is given.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace ostrel::scan_native {

static_assert(std::endian::native == std::endian::little, "scan records are read in host order");

template <class T>
[[nodiscard]] inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The system's text of an errno value.
[[nodiscard]] inline std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A file opened read-only, read at offsets (never through a shared position, so one file may serve
// several readers of one thread each).
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(ReadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  ReadFile& operator=(ReadFile&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      size_ = other.size_;
    }
    return *this;
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() { close(); }

  // Opens the file and learns its length; the error is the system's text.
  [[nodiscard]] static std::expected<ReadFile, std::string> open(const std::string& path) {
    ReadFile f;
    f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd_ < 0) return std::unexpected(errno_text(errno));
    struct stat st{};
    if (::fstat(f.fd_, &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    f.size_ = static_cast<std::uint64_t>(st.st_size);
    return f;
  }

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // Reads up to out.size() bytes at `offset`; the number read (short only at the end of the file).
  [[nodiscard]] std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  // Advises the kernel that the file is read front to back.
  void advise_sequential() const noexcept {
#ifdef POSIX_FADV_SEQUENTIAL
    if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }

 private:
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace ostrel::scan_native
