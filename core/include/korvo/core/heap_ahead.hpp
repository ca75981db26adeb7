// Huge pages for the heap memory that a thread's large, freshly made arrays are about to take.
//
// Where the first write to a fresh page is dear (a virtual machine whose every page fault is a
// round trip through the host), faulting a run's fresh arrays in 4 KiB at a time can cost more than
// the work that fills them; a 2 MiB huge page is one fault for the same bytes. The arrays are
// ordinary vectors from the ordinary heap, each far smaller than a huge page, so advising an array
// itself is no use: a huge page is made only when the first touch of a whole, aligned 2 MiB block
// finds it inside one mapping that is advised and still untouched, and the heap grows its mapping
// just far enough for each allocation, touching the block where the new end lies first.
//
// So before a thread's arrays reach the end of what it prepared, it takes one block of `kReach`
// bytes from the heap, advises the whole 2 MiB blocks inside it, and gives it back at once. A heap
// that hands out its top (glibc's arenas do) has then grown its mapping past those blocks, and the
// arrays the thread makes next fall into them and are backed by huge pages on first touch. Only
// memory the thread holds at the time is advised, and nothing is written to it: with any other
// heap the advice at worst does nothing. Nothing becomes resident before an array is written there,
// so the process's peak grows by no more than the part of each thread's last huge page that its
// arrays leave unused.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace korvo::core::heap_ahead {

inline constexpr std::uintptr_t kBlock = std::uintptr_t{2} << 20;
// What one preparation takes: the heap's own bookkeeping after the block touches the first 2 MiB
// block past it, which is therefore left out of the next preparation; the larger the reach, the
// fewer such blocks.
inline constexpr std::size_t kReach = std::size_t{8} << 20;
// Arrays below this are too small for their pages to matter.
inline constexpr std::size_t kFrom = std::size_t{64} << 10;
// An array ending this far or further below the prepared end lies in another part of the heap
// (another of its regions, or room given back within it): it does not call for a new preparation.
inline constexpr std::uintptr_t kRegion = std::uintptr_t{64} << 20;
// Each preparation may split the heap's mapping twice; this bounds the number of mappings the
// advice can make, far below the system's limit on them.
inline constexpr unsigned kMaxPreparations = 16384;

// The whole 2 MiB blocks inside a block of `reach` bytes at `at`, less the block that holds its
// last page (written by the heap as it hands the block out) and less `touched` (the block the
// previous preparation's bookkeeping wrote to); empty when none is left.
struct Blocks {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
[[nodiscard]] constexpr Blocks advisable(std::uintptr_t at, std::size_t reach, std::uintptr_t touched) noexcept {
  if (reach < 4096 || at > UINTPTR_MAX - reach) return {};
  std::uintptr_t begin = (at + kBlock - 1) & ~(kBlock - 1);
  const std::uintptr_t end = (at + reach - 4096) & ~(kBlock - 1);
  if (begin == touched) begin += kBlock;
  if (end <= begin) return {};
  return {begin, end};
}

namespace detail {
struct ThreadState {
  std::uintptr_t prepared_end = 0;  // the end of the blocks last advised
  std::uintptr_t touched = 0;       // the block the last preparation's bookkeeping wrote to
};
inline thread_local ThreadState state;
inline std::atomic<unsigned> preparations{0};
}  // namespace detail

// Called with an array just allocated, before it is written: prepares the heap ahead of it when
// the array ends near or past what this thread prepared last.
inline void prepare_after(const void* array, std::size_t bytes) noexcept {
  if (array == nullptr || bytes < kFrom) return;
  detail::ThreadState& s = detail::state;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(array) + bytes;
  if (end + kBlock <= s.prepared_end && end + kRegion >= s.prepared_end) return;
  if (detail::preparations.load(std::memory_order_relaxed) >= kMaxPreparations) return;
  void* block = std::malloc(kReach);
  if (block == nullptr) return;
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const Blocks blocks = advisable(at, kReach, s.touched);
#if defined(MADV_HUGEPAGE)
  if (blocks.end > blocks.begin) {
    detail::preparations.fetch_add(1, std::memory_order_relaxed);
    (void)::madvise(reinterpret_cast<void*>(blocks.begin), blocks.end - blocks.begin, MADV_HUGEPAGE);
  }
#endif
  s.prepared_end = (at + kReach - 4096) & ~(kBlock - 1);
  s.touched = (at + kReach) & ~(kBlock - 1);
  std::free(block);
}

}  // namespace korvo::core::heap_ahead
