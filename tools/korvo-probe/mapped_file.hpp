#pragma once

// A read-only memory map of a whole file for the probe's subcommands.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace probe {

class MappedFile {
 public:
  static std::optional<MappedFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(st.st_size);
    if (file.size_ > 0) {
      void* p = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        return std::nullopt;
      }
      file.data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    return file;
  }
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view bytes() const noexcept { return {data_, size_}; }

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the subcommand's input file; says on standard error when it cannot be read.
inline std::optional<MappedFile> open_input(std::string_view command, std::string_view path) {
  auto file = MappedFile::open(std::string(path));
  if (!file) {
    std::fprintf(stderr, "korvo-probe %.*s: cannot read %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(path.size()), path.data());
  }
  return file;
}

}  // namespace probe
