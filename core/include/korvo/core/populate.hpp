// Populating a freshly allocated array's pages before it is filled. Where the first write to a page
// is dear (a virtual machine whose every page fault is a round trip through the host), asking the
// kernel to back a whole array in one call costs about two thirds of faulting its pages in one by
// one from the loop that fills it. Only the pages wholly inside the array are asked for, so no
// neighbour's memory is touched and nothing becomes resident that the fill would not have made
// resident anyway. Pages that are resident already are left as they are; a kernel without the
// advice refuses it and nothing changes but the speed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvo::core {

namespace populate_detail {
inline constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14; older headers lack it
// Below this many bytes an array spans too few whole pages to be worth a system call.
inline constexpr std::size_t kFrom = std::size_t{64} << 10;
}  // namespace populate_detail

// Backs the whole pages inside [p, p + bytes) for writing.
inline void populate_for_write(void* p, std::size_t bytes) noexcept {
  if (p == nullptr || bytes < populate_detail::kFrom) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, populate_detail::kPopulateWrite);
}

// An array of `n` zeros whose memory is readied by `ready(data, bytes)` once reserved and before it
// is written: by default its pages are backed in one call.
template <class T, class Ready = void (*)(void*, std::size_t) noexcept>
[[nodiscard]] std::vector<T> populated_vector(std::size_t n, Ready&& ready = populate_for_write) {
  std::vector<T> v;
  v.reserve(n);
  ready(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

// A copy of `source`, its memory readied as populated_vector's.
template <class T, class Ready = void (*)(void*, std::size_t) noexcept>
[[nodiscard]] std::vector<T> populated_copy(const std::vector<T>& source, Ready&& ready = populate_for_write) {
  std::vector<T> v;
  v.reserve(source.size());
  ready(v.data(), source.size() * sizeof(T));
  v.assign(source.begin(), source.end());
  return v;
}

}  // namespace korvo::core
