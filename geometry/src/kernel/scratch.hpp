// Reusable per-thread working lists for the retriangulation's small steps.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace korvo::geometry::kernel {

// An empty vector lent from this thread's pool for the lifetime of the lease, handed back with its
// capacity on destruction. A retriangulation takes and drops a handful of short lists per point and
// per piece; fresh vectors cost an allocation and a free apiece, which made malloc a tenth of the
// work. Leases nest freely (each takes its own vector), so a step may call another that leases too.
// Buffers larger than kKeepBytes are freed rather than kept, so one huge channel does not pin its
// memory for the thread's lifetime.
template <class T>
class Scratch {
 public:
  Scratch() {
    std::vector<std::vector<T>>& p = pool();
    if (!p.empty()) {
      v_ = std::move(p.back());
      p.pop_back();
    }
  }
  ~Scratch() {
    if (v_.capacity() == 0 || v_.capacity() * sizeof(T) > kKeepBytes) return;
    std::vector<std::vector<T>>& p = pool();
    if (p.size() >= kKeepLists) return;
    v_.clear();
    p.push_back(std::move(v_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] std::vector<T>& operator*() noexcept { return v_; }
  [[nodiscard]] std::vector<T>* operator->() noexcept { return &v_; }

 private:
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  static constexpr std::size_t kKeepLists = 32;
  static std::vector<std::vector<T>>& pool() {
    thread_local std::vector<std::vector<T>> p;
    return p;
  }
  std::vector<T> v_;
};

}  // namespace korvo::geometry::kernel
