// MappedFile: a whole file mapped read-only into memory, for readers that scan or decode a model
// without copying it.
//
// A mapping outlives the file's descriptor (closed as soon as the file is mapped). When another
// program shrinks the file while it is mapped, reading a page past its new end would raise SIGBUS
// and end the process. Every mapping made here is registered with one process-wide SIGBUS guard:
// the guard maps zero pages over the lost part of the mapping, marks it damaged and lets the read
// go on. Readers therefore see zeros, never a crash, and a request checks `damaged()` when it ends
// and fails with a clear error instead of answering from the lost bytes. A fault outside every
// registered mapping is passed on to the handler that was installed before the guard (or ends the
// process as it would have without it).
//
// An empty file maps to an empty view without a mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvo::core {

struct MapError {
  enum class Stage : std::uint8_t {
    Open,  // the file could not be opened for reading
    Size,  // its length could not be read or does not fit the address space
    Map,   // mapping failed
  };
  Stage stage = Stage::Open;
  std::error_code code;

  // The system's text of the error.
  [[nodiscard]] std::string message() const { return code.message(); }
};

class MappedFile {
 public:
  // Maps the whole file from offset 0, read-only and shared, without pre-populating it.
  [[nodiscard]] static std::expected<MappedFile, MapError> open(const std::filesystem::path& path);

  // No file: an empty view.
  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::string_view bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // True once a read touched a page that the file no longer backs (the file shrank after it was
  // mapped): from that page to the end, the view now reads zeros. Stays true.
  [[nodiscard]] bool damaged() const noexcept;

  // Gives the mapping's resident pages back to the system. The bytes do not change: a later read
  // maps its page again from the page cache (or reads it from the file). For a reader that keeps
  // a large file mapped while it needs only a little of it at a time.
  void drop_resident_pages() const noexcept;

 private:
  void release() noexcept;

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_slot_ = -1;  // the mapping's entry in the SIGBUS guard's table; -1 when unguarded
};

// Whether `path` (links followed) is a regular file, looked at without opening it; otherwise the
// error MappedFile::open gives for it (a folder: Open, is_a_directory; a FIFO, socket or device:
// Map, no_such_device; a missing file: Open with the system's error). Every reader of a model
// path asks this first: opening a FIFO blocks until a writer comes, and a device reads without end.
[[nodiscard]] std::expected<void, MapError> check_regular_file(const std::filesystem::path& path);

// Installs the SIGBUS guard once per process (MappedFile::open does it); later calls do nothing.
void install_mapping_guard();

}  // namespace korvo::core
