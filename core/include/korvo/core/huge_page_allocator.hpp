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

// Mappings for columns that are written once, front to back, and whose size is known when they are
// made. Unlike allocate(), a mapping is not rounded up to whole huge pages: it takes whole 4 KiB
// pages, and only the 2 MiB blocks it covers completely are advised for huge pages, so that the
// memory a column holds once written is its own size. A last part of a block is taken as a whole
// block (one page fault instead of up to 512) only when the column fills at least half of it.
inline constexpr std::size_t kPage = 4096;

// The bytes a mapping of `bytes` takes.
[[nodiscard]] constexpr std::size_t mapped(std::size_t bytes) noexcept {
  const std::size_t pages = (bytes + kPage - 1) / kPage * kPage;
  const std::size_t part = pages % kBlock;
  return part >= kBlock / 2 ? pages - part + kBlock : pages;
}

// A fresh mapping of at least `bytes` (zeros), starting on a 2 MiB boundary; nullptr for 0 bytes and
// when the system has no room for it.
[[nodiscard]] inline void* map(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > static_cast<std::size_t>(-1) / 2) return nullptr;
  const std::size_t length = mapped(bytes);
  // Room for the boundary, then the parts before it and after the mapping given back.
  void* got = ::mmap(nullptr, length + kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(got);
  const std::uintptr_t at = (first + kBlock - 1) & ~(kBlock - 1);
  if (at > first) (void)::munmap(got, at - first);
  if (const std::size_t after = first + length + kBlock - (at + length); after > 0) {
    (void)::munmap(reinterpret_cast<void*>(at + length), after);
  }
#if defined(MADV_HUGEPAGE)
  // Only the whole blocks: a huge page where the column ends would hold memory it never uses.
  if (const std::size_t whole = length / kBlock * kBlock; whole > 0) {
    (void)::madvise(reinterpret_cast<void*>(at), whole, MADV_HUGEPAGE);
  }
#endif
  return reinterpret_cast<void*>(at);
}

inline void unmap(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) (void)::munmap(p, mapped(bytes));
}

}  // namespace huge_pages

// An allocator for columns of the kind huge_pages::map() serves: sized once, then written front to
// back. Below half a huge page a column comes from the ordinary heap.
template <class T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() noexcept = default;
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < huge_pages::kBlock / 2) return static_cast<T*>(::operator new(bytes));
    void* p = huge_pages::map(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < huge_pages::kBlock / 2) {
      ::operator delete(p);
    } else {
      huge_pages::unmap(p, n * sizeof(T));
    }
  }

  template <class U>
  friend bool operator==(const ColumnAllocator&, const ColumnAllocator<U>&) noexcept {
    return true;
  }
};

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
