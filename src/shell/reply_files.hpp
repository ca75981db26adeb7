#pragma once
// Memory files that carry byte replies to the web process's channel module.
//
// A reply's bytes are written into a memory file whose descriptor travels with the reply; the
// module reads them into the page and hands the file back. Writing into fresh memory costs a page
// fault per 4 KiB, which for a large model's gigabytes of shards is more than the copying itself;
// so a few files are kept and written over, each again once the module has handed it back. When
// none is free (replies in flight, or a file never handed back) a reply gets a file of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <system_error>

namespace ostrel::shell {

class ReplyFiles {
 public:
  static constexpr std::uint32_t kSlots = 4;
  // A kept file that has grown beyond this is emptied when it comes back.
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

  struct Filled {
    int fd = -1;             // holds the bytes from offset 0
    std::uint32_t slot = 0;  // 1..kSlots: a kept file, to be released; 0: the caller's own file to close
  };

  ReplyFiles() = default;
  ReplyFiles(const ReplyFiles&) = delete;
  ReplyFiles& operator=(const ReplyFiles&) = delete;
  ~ReplyFiles();

  // A file holding `bytes`. Any thread.
  [[nodiscard]] std::expected<Filled, std::error_code> fill(std::span<const std::uint8_t> bytes);
  // The kept file `slot` may be written again; unknown or free slots are ignored. Any thread.
  void release(std::uint32_t slot);

  // Kept files in use (tests).
  [[nodiscard]] std::uint32_t busy() const;

 private:
  // A kept file is free, being written (a release then is not the module's and is ignored), or sent.
  enum class State { Free, Filling, Sent };
  struct Slot {
    int fd = -1;
    std::size_t capacity = 0;
    State state = State::Free;
  };
  mutable std::mutex mutex_;
  Slot slots_[kSlots];
};

}  // namespace ostrel::shell
