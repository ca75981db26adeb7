// Memory for index columns: large columns are written once, front to back, right after they are
// allocated. Backing them by huge pages where the system allows it turns one page fault per 4 KiB
// into one per 2 MiB, which is most of the cost of filling fresh memory. Only the whole 2 MiB blocks
// inside a buffer are advised; a refusal changes nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvo::core::column_memory {

inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * kHuge) return;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Room for n values, advised as above before the first write.
template <class T, class A>
void reserve(std::vector<T, A>& column, std::size_t n) {
  column.reserve(n);
  advise_huge_pages(column.data(), column.capacity() * sizeof(T));
}

}  // namespace korvo::core::column_memory
