// The heap settings of a process that meshes large models, made once at its start.
//
// Meshing a large model makes gigabytes of arrays, a few hundred kilobytes to some megabytes each,
// on every thread at once, and lets go of much of what it makes along the way. Under glibc's
// defaults the heap hands that memory back to the system as soon as it can, and takes it again a
// moment later as fresh memory, whose first touch is dear on a virtual machine:
//
// - Blocks of more than 128 KiB (a threshold that glibc raises as it goes) are mappings of their
//   own, made and unmade for each array; kept in the heap, the next array reuses their pages. The
//   same holds for a model's shards, tens of megabytes each and gigabytes in all, made, handed to
//   the page and let go of one after another: the next shard reuses the pages of the last.
// - Free memory at the top of a heap is given back once it passes 128 KiB; it is kept up to
//   256 MiB instead.
// - A thread's heap (glibc's arenas other than the first are chains of 64 MiB heaps) is deleted,
//   with all its pages, as soon as it is empty, and the thread's next arrays make a new one, which
//   grows a page range at a time, each growth a change to the address space that stalls every
//   other thread's page faults. On the 06 railway file at 8 threads that made and deleted 354 heaps
//   where about 56 were needed, with some 15,000 such changes; the huge pages prepared in a deleted
//   heap (korvo/core/heap_ahead.hpp) were lost with it and prepared again in the next one. A top
//   pad of a whole heap keeps an emptied heap (glibc deletes one only when the heap before it has
//   that much room), and has a new heap made at its full size in one change. The pad costs address
//   space, not memory: what the heap has not handed out is never touched.
#pragma once

#include <malloc.h>

namespace korvo::core::process_heap {

// Blocks below this come from the heap, not from mappings of their own.
inline constexpr int kMappedFrom = 64 << 20;
// Free memory at a heap's top beyond this is given back to the system.
inline constexpr int kTrimAbove = 256 << 20;
// What the heap keeps or takes beyond what it needs now: glibc's largest heap of a thread's arena.
inline constexpr int kTopPad = 64 << 20;

// Call once at start-up, before other threads run. With another allocator it does nothing.
inline void configure() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
  ::mallopt(M_TOP_PAD, kTopPad);
#endif
}

// Gives back to the system the free memory every heap holds, kept ones included. For when a large
// piece of work is over and the process will sit idle with what it made: the settings above keep
// freed memory for the next array, which after the work is only resident memory nobody uses.
inline void release_free() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace korvo::core::process_heap
