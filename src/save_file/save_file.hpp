#pragma once
// The one writer behind every file the program saves for the user. A save goes to a temporary file
// beside the target, created exclusively and never through a link, and replaces the target by a
// rename only after every byte is on disk; the folder is synced after the rename, so that a power
// cut cannot undo it. A failure or a crash never leaves a partial file under the target's name.
//
// While a save is open it holds an advisory lock (flock) on its temporary, so that a process killed
// mid-write leaves a temporary nobody holds, which `remove_stale_temporaries` recognises: a process
// id in the name proves nothing, since ids are reused.

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ostrel::save_file {

struct Error {
  enum class Kind {
    Io,      // a system call failed; `code` is its errno
    Closed,  // the save was already finished or failed
  };
  Kind kind = Kind::Io;
  int code = 0;

  // The system's text for `code` ("No such file or directory").
  [[nodiscard]] std::string os_text() const;
  // The user's text: "save error: {os_text}" or "Save already closed".
  [[nodiscard]] std::string message() const;
};

// The temporary beside `target`: its extension (or, without one, nothing) replaced by
// "ostrel-{pid}-{n}.part". /home/a/model.ifc gives /home/a/model.ostrel-4242-0.part and "report"
// gives report.ostrel-4242-1.part.
[[nodiscard]] std::filesystem::path temporary_name(const std::filesystem::path& target, pid_t pid,
                                                   std::uint64_t n);

// True for a file name that temporary_name can give: "{stem}.ostrel-{digits}-{digits}.part".
[[nodiscard]] bool is_temporary_name(std::string_view file_name);

class PendingSave {
 public:
  // Large enough that a file handed over in many small pieces (an export spliced from its source,
  // a record at a time) reaches the system in a few large writes, not thousands of small ones.
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  // Pieces from this size on (a whole GLB) bypass the page cache where the file system allows it.
  static constexpr std::size_t kDirectFrom = std::size_t{64} << 20;

  // Creates the temporary (permissions 0666 before the umask) and locks it. The counter of the
  // name grows by one for every save the process creates.
  [[nodiscard]] static std::expected<PendingSave, Error> create(const std::filesystem::path& target);

  PendingSave(PendingSave&& other) noexcept;
  PendingSave& operator=(PendingSave&& other) noexcept;
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  // An unfinished save deletes its temporary, ignoring errors.
  ~PendingSave();

  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  [[nodiscard]] const std::filesystem::path& temp() const { return temp_; }
  [[nodiscard]] bool closed() const { return fd_ < 0; }

  // Appends bytes through a buffer of kBufferBytes; larger writes go straight to the file (the
  // largest past the page cache, as far as the file system allows). A failed
  // write closes the save and deletes its temporary.
  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes) {
    // The common case inline: a spliced export hands over one small piece per record.
    if (fd_ >= 0 && bytes.size() <= kBufferBytes - buffered_) {
      if (!bytes.empty()) std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      return {};
    }
    return write_slow(bytes);
  }
  [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> bytes);

  // Flushes, syncs, renames the temporary over the target and syncs the folder. The save is closed
  // afterwards whatever the outcome; on failure the target keeps what it held and the temporary is
  // gone. Returns the target path as text (bytes that are not UTF-8 replaced).
  [[nodiscard]] std::expected<std::string, Error> finish();

 private:
  PendingSave(std::filesystem::path target, std::filesystem::path temp, int fd);
  // How much written data is handed to writeback at a time while a save goes on.
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{4} << 20;

  [[nodiscard]] std::expected<void, Error> flush();
  // write() past the buffer's room, or on a closed save.
  [[nodiscard]] std::expected<void, Error> write_slow(std::string_view bytes);
  // Writes straight to the file (a failure leaves the save open: the caller abandons it).
  [[nodiscard]] std::expected<void, Error> write_out(const char* data, std::size_t size);
  // write_out for a piece of kDirectFrom bytes or more, past the page cache where the file system
  // allows it.
  [[nodiscard]] std::expected<void, Error> write_direct(const char* data, std::size_t size);
  void abandon();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  // kBufferBytes of room, of which the first `buffered_` wait for the file. Filled by plain copies:
  // a spliced export hands over hundreds of thousands of pieces of a few dozen bytes each. Fresh
  // for every save and filled whole by any save of a megabyte or more, so it comes from huge pages
  // where the system offers them: one page fault instead of 256.
  struct BufferFree {
    void operator()(char* p) const noexcept;
  };
  std::unique_ptr<char[], BufferFree> buffer_;
  std::size_t buffered_ = 0;
  // Bytes written to the file so far, and how many of them were handed to writeback already.
  std::uint64_t written_ = 0;
  std::uint64_t kicked_ = 0;
};

// create, write and finish in one call.
[[nodiscard]] std::expected<void, Error> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Deletes the temporaries in `folder` (not below it) that a killed or crashed save left: regular
// files of this user with a temporary's name that no open save holds locked. Links, other kinds of
// file and other names are left alone, as is everything when the folder cannot be read. Returns
// how many were deleted.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace ostrel::save_file
