// PageResource: a memory resource that maps whole pages of their own for each block and unmaps them
// when the block is given back. For structures that one thread fills during a run and releases in
// the middle of it: from the heap, their many small blocks would leave holes in that thread's arena
// that stay resident to the run's end, since the other threads allocate from arenas of their own.
// Meant as the upstream of a pool resource, which asks it for few, large blocks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <memory_resource>
#include <new>

namespace korvo::core {

class PageResource final : public std::pmr::memory_resource {
 public:
  // The bytes a block of `bytes` takes: whole pages.
  [[nodiscard]] static std::size_t rounded(std::size_t bytes) noexcept {
    const std::size_t page = page_size();
    return (bytes == 0 ? page : (bytes + page - 1) / page * page);
  }

 private:
  static std::size_t page_size() noexcept {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // A mapping starts on a page boundary, which no block's alignment exceeds in practice.
    if (alignment > page_size()) throw std::bad_alloc();
    void* p = ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) noexcept override { (void)::munmap(p, rounded(bytes)); }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace korvo::core
