// The degenerate-triangle backstop that every output mesh passes, and the per-element count of the
// triangles it removed. The count lives in the element's state and is installed as the thread's
// current counter while the element is worked on, so nested and interleaved elements on one thread
// each keep their own.
#pragma once

#include <cstdint>
#include <utility>

#include "korvo/geometry/diagnostics.hpp"

namespace korvo::processing::element::degenerate {

// On unless KORVO_DISABLE_DEGENERATE_BACKSTOP is set to valid text (any value, empty included);
// read once per process.
[[nodiscard]] bool backstop_enabled();

// Adds to the current element's counter (nothing outside an element).
void add_dropped(std::uint64_t triangles) noexcept;

class ElementState {
 public:
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

  // Runs `run` with this element's counter installed and its own pending-diagnostics slot made the
  // thread's current one.
  template <class F>
  decltype(auto) with_scope(F&& run) {
    CounterScope counter(&dropped_);
    geometry::diagnostics::pending::Scope diagnostics(pending_.pending);
    return std::forward<F>(run)();
  }

  // Publishes the diagnostics gathered while the element ran.
  void publish_pending() { pending_.publish_pending(); }

 private:
  class CounterScope {
   public:
    explicit CounterScope(std::uint64_t* counter) noexcept;
    CounterScope(const CounterScope&) = delete;
    CounterScope& operator=(const CounterScope&) = delete;
    ~CounterScope();

   private:
    std::uint64_t* previous_;
  };

  std::uint64_t dropped_ = 0;
  geometry::diagnostics::pending::PendingDiagnosticState pending_;
};

}  // namespace korvo::processing::element::degenerate
