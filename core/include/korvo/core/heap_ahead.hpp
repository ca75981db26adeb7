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
// So when a thread's arrays reach the end of what it prepared, it takes one block of `kReach` bytes
// from the heap, advises the whole 2 MiB blocks inside it, and gives it back at once. A heap that
// hands out its top (glibc's arenas do) has then grown its mapping past those blocks, and the arrays
// the thread makes next fall into them and are backed by huge pages on first touch.
//
// The heap writes its own bookkeeping beside each block it hands out: just before it, and just past
// it, in a block that is fresh then. A 2 MiB block with one small page in it already is backed by
// small pages from then on, so each preparation would leave a block of small pages behind it, a
// quarter to a third of all the arrays' bytes. So the preparation waits until the thread's arrays
// have reached that block (the one holding the start of the memory it takes), and then has the
// kernel back it as one huge page, keeping what is written there: after that the thread's arrays
// meet no small page until the next preparation. Nothing is written and no block is made resident
// that the thread's next arrays would not have touched anyway, so the process's peak grows by no
// more than the part of each thread's last huge page that its arrays leave unused. With any other
// heap, or a kernel without the advice, the advice at worst does nothing.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace korvo::core::heap_ahead {

inline constexpr std::uintptr_t kBlock = std::uintptr_t{2} << 20;
// What one preparation takes.
inline constexpr std::size_t kReach = std::size_t{8} << 20;
// Arrays below this are too small for their pages to matter.
inline constexpr std::size_t kFrom = std::size_t{64} << 10;
// An array ending this far or further below the prepared end lies in another part of the heap
// (another of its regions): it calls for a new preparation, as one ending past the prepared end
// does.
inline constexpr std::uintptr_t kRegion = std::uintptr_t{64} << 20;
// Each preparation may split the heap's mapping twice; this bounds the number of mappings the
// advice can make, far below the system's limit on them.
inline constexpr unsigned kMaxPreparations = 16384;
// MADV_COLLAPSE (Linux 6.1; older headers lack it): back a range by huge pages now, keeping its
// contents.
inline constexpr int kCollapse = 25;

// The 2 MiB blocks to advise for a block of `reach` bytes at `at`: from the block that holds `at`
// (written by the heap as it hands the block out, and holding what the thread's arrays have reached)
// to the block that holds its last page (written by the heap past its end, and left to the next
// preparation); empty when none is left.
struct Blocks {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
[[nodiscard]] constexpr Blocks advisable(std::uintptr_t at, std::size_t reach) noexcept {
  if (reach < 4096 || at > UINTPTR_MAX - reach) return {};
  const std::uintptr_t begin = at & ~(kBlock - 1);
  const std::uintptr_t end = (at + reach - 4096) & ~(kBlock - 1);
  if (end <= begin) return {};
  return {begin, end};
}

// What one preparation does with the blocks of the memory it took (`advisable`), given the blocks
// this thread's last preparation took (`last`, empty before the first): it advises the blocks that
// are not advised yet, and has the block of its start backed by a huge page now unless that block
// is the one the last preparation backed so. The heap often hands out the same place again, a
// little further on when arrays were made from elsewhere in the meantime: that block is a huge page
// already, and asking again would drain every CPU's page lists for nothing.
struct Step {
  Blocks advise;
  bool collapse = false;
};
[[nodiscard]] constexpr Step step(const Blocks& blocks, const Blocks& last) noexcept {
  if (blocks.end <= blocks.begin) return {};
  Step s{blocks, blocks.begin != last.begin};
  // Blocks that the last preparation advised keep their advice.
  if (blocks.begin >= last.begin && blocks.begin < last.end) s.advise.begin = last.end;
  if (s.advise.end <= s.advise.begin) s.advise = {};
  return s;
}

namespace detail {
struct ThreadState {
  Blocks last;  // the blocks of the last preparation's memory; its end is where it prepared to
};
inline thread_local ThreadState state;
inline std::atomic<unsigned> preparations{0};
}  // namespace detail

// Called with an array just allocated, before it is written: prepares the heap ahead of it when
// the array ends past what this thread prepared last, or far below it.
inline void prepare_after(const void* array, std::size_t bytes) noexcept {
  if (array == nullptr || bytes < kFrom) return;
  detail::ThreadState& s = detail::state;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(array) + bytes;
  if (end <= s.last.end && end + kRegion >= s.last.end) return;
  if (detail::preparations.load(std::memory_order_relaxed) >= kMaxPreparations) return;
  void* block = std::malloc(kReach);
  if (block == nullptr) return;
  const Blocks blocks = advisable(reinterpret_cast<std::uintptr_t>(block), kReach);
  // The same memory as last time (the arrays come from elsewhere in the heap, room given back
  // within it) has nothing left to do.
  const Step what = step(blocks, s.last);
#if defined(MADV_HUGEPAGE)
  if (what.advise.end > what.advise.begin || what.collapse) {
    detail::preparations.fetch_add(1, std::memory_order_relaxed);
    const bool advised = what.advise.end <= what.advise.begin ||
                         ::madvise(reinterpret_cast<void*>(what.advise.begin), what.advise.end - what.advise.begin,
                                   MADV_HUGEPAGE) == 0;
    if (advised && what.collapse) (void)::madvise(reinterpret_cast<void*>(blocks.begin), kBlock, kCollapse);
  }
#endif
  s.last = blocks;
  std::free(block);
}

}  // namespace korvo::core::heap_ahead
