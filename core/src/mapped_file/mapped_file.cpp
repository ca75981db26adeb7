#include "korvo/core/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace korvo::core {

namespace {

// The guard's table of live mappings. A fault handler may not lock or allocate, so the table is a
// fixed array of slots that the handler reads under a sequence count: a slot whose count is odd,
// or changes while it is read, is being rewritten and belongs to no faulting reader (a reader only
// faults on a mapping that is registered for as long as it is mapped).
struct GuardSlot {
  std::atomic<std::uint32_t> state{0};  // kFree, kClaimed or kLive
  std::atomic<std::uint32_t> seq{0};    // odd while base and length change
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> damaged{false};
};

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kClaimed = 1;
constexpr std::uint32_t kLive = 2;
constexpr std::size_t kGuardSlots = 16384;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

std::array<GuardSlot, kGuardSlots> g_slots;
std::atomic<std::size_t> g_next_slot{0};
struct sigaction g_previous {};
std::uintptr_t g_page_size = 4096;
std::once_flag g_install_once;

void pass_on(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
    return;
  }
  // Nobody else wants it: the default action, as if the guard had never been installed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  ::raise(SIGBUS);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto addr = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  for (GuardSlot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kLive) continue;
    const std::uint32_t s1 = slot.seq.load(std::memory_order_acquire);
    if ((s1 & 1U) != 0) continue;
    const std::uintptr_t base = slot.base.load(std::memory_order_acquire);
    const std::size_t length = slot.length.load(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_acquire) != s1) continue;
    if (addr < base || addr - base >= length) continue;
    // Zero pages from the faulting page to the end of the mapping: every later page lies past the
    // file's new end as well.
    const std::uintptr_t page = addr & ~(g_page_size - 1);
    const std::uintptr_t end = (base + length + g_page_size - 1) & ~(g_page_size - 1);
    void* zero = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zero != MAP_FAILED) {
      slot.damaged.store(true, std::memory_order_release);
      errno = saved_errno;
      return;
    }
    break;
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

int claim_slot(std::uintptr_t base, std::size_t length) {
  const std::size_t start = g_next_slot.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kGuardSlots; ++i) {
    const std::size_t at = (start + i) % kGuardSlots;
    GuardSlot& slot = g_slots[at];
    std::uint32_t expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    slot.seq.fetch_add(1, std::memory_order_acq_rel);
    slot.base.store(base, std::memory_order_release);
    slot.length.store(length, std::memory_order_release);
    slot.damaged.store(false, std::memory_order_release);
    slot.seq.fetch_add(1, std::memory_order_acq_rel);
    slot.state.store(kLive, std::memory_order_release);
    return static_cast<int>(at);
  }
  return -1;
}

void free_slot(int index) {
  GuardSlot& slot = g_slots[static_cast<std::size_t>(index)];
  slot.state.store(kClaimed, std::memory_order_release);
  slot.seq.fetch_add(1, std::memory_order_acq_rel);
  slot.base.store(0, std::memory_order_release);
  slot.length.store(0, std::memory_order_release);
  slot.seq.fetch_add(1, std::memory_order_acq_rel);
  slot.state.store(kFree, std::memory_order_release);
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// What opening a file of this kind reports: a folder cannot be opened as a model, and nothing
// else but a regular file can be mapped.
std::expected<void, MapError> kind_error(mode_t mode) {
  if (S_ISDIR(mode)) return std::unexpected(MapError{MapError::Stage::Open, std::make_error_code(std::errc::is_a_directory)});
  if (!S_ISREG(mode)) return std::unexpected(MapError{MapError::Stage::Map, std::make_error_code(std::errc::no_such_device)});
  return {};
}

}  // namespace

void install_mapping_guard() {
  std::call_once(g_install_once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
  });
}

std::expected<void, MapError> check_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(MapError{MapError::Stage::Open, last_error()});
  return kind_error(st.st_mode);
}

std::expected<MappedFile, MapError> MappedFile::open(const std::filesystem::path& path) {
  install_mapping_guard();
  // Opening a FIFO blocks until a writer comes and opening a device can have effects of its own:
  // only a regular file is ever opened. The check is repeated on the opened file, which may not be
  // the one looked at; non-blocking, so that a FIFO put there meanwhile cannot hang the opener.
  if (auto regular = check_regular_file(path); !regular) return std::unexpected(regular.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(MapError{MapError::Stage::Open, last_error()});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto code = last_error();
    ::close(fd);
    return std::unexpected(MapError{MapError::Stage::Size, code});
  }
  if (auto regular = kind_error(st.st_mode); !regular) {
    ::close(fd);
    return std::unexpected(regular.error());
  }
  if (st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 2)) {
    ::close(fd);
    return std::unexpected(MapError{MapError::Stage::Size, std::make_error_code(std::errc::file_too_large)});
  }
  MappedFile file;
  file.size_ = static_cast<std::size_t>(st.st_size);
  if (file.size_ == 0) {
    ::close(fd);
    return file;
  }
  void* p = ::mmap(nullptr, file.size_, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const auto code = last_error();
    ::close(fd);
    file.size_ = 0;
    return std::unexpected(MapError{MapError::Stage::Map, code});
  }
  ::close(fd);
  file.data_ = static_cast<const char*>(p);
  file.guard_slot_ = claim_slot(reinterpret_cast<std::uintptr_t>(p), file.size_);
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_slot_(std::exchange(other.guard_slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_slot_ = std::exchange(other.guard_slot_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  // The slot goes first: once unmapped, the address range may be handed to another mapping.
  if (guard_slot_ >= 0) free_slot(guard_slot_);
  guard_slot_ = -1;
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool MappedFile::damaged() const noexcept {
  if (guard_slot_ < 0) return false;
  return g_slots[static_cast<std::size_t>(guard_slot_)].damaged.load(std::memory_order_acquire);
}

void MappedFile::drop_resident_pages() const noexcept {
  // A shared, read-only file mapping holds no data of its own, so dropping its pages loses
  // nothing; the zero pages the guard puts over a lost tail read as zeros again.
  if (data_ != nullptr) (void)::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
}

}  // namespace korvo::core
