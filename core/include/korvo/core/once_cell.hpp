// A one-time cell: built once by the first asker, waited for by concurrent askers, never rebuilt.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace korvo::core {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  // Moving is for owners that move while nobody else can reach the cell.
  OnceCell(OnceCell&& other) noexcept {
    if (other.ready_.load(std::memory_order_acquire)) {
      value_ = std::move(other.value_);
      ready_.store(true, std::memory_order_release);
    }
  }

  // The value, or nullptr while unset.
  [[nodiscard]] const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The value, built by `init` when the cell is unset.
  template <class F>
  const T& get_or_init(F&& init) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Sets the cell when unset; false when it was already set.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace korvo::core
