// HugePageAllocator: an allocator for large tables and columns that are filled right after they are
// allocated and then read at random. A block of at least 1 MiB is placed on a 2 MiB boundary, rounded
// up to whole 2 MiB blocks and advised to be backed by huge pages where the system allows it, so that
// touching it costs one page fault per 2 MiB instead of one per 4 KiB: on a virtual machine a fault
// costs tens of microseconds, more than the table's own work for a few hundred thousand entries.
// Smaller blocks come from the ordinary heap. A refused advice changes nothing but the speed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvo::core {

namespace huge_pages {

inline constexpr std::size_t kBlock = std::size_t{2} << 20;
inline constexpr std::size_t kLargeFrom = std::size_t{1} << 20;

// The bytes a large block of `bytes` takes.
[[nodiscard]] constexpr std::size_t rounded(std::size_t bytes) noexcept { return (bytes + kBlock - 1) / kBlock * kBlock; }

[[nodiscard]] inline void* allocate(std::size_t bytes) {
  if (bytes < kLargeFrom) return ::operator new(bytes);
  void* p = std::aligned_alloc(kBlock, rounded(bytes));
  if (p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  (void)::madvise(p, rounded(bytes), MADV_HUGEPAGE);
#endif
  return p;
}

inline void deallocate(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeFrom) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace huge_pages

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(huge_pages::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { huge_pages::deallocate(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace korvo::core
