// The exact kernel's budget state of one element, and the scope that makes it the thread's current
// one while the element is meshed. An element's counts move between poll steps only by value,
// inside its state, so they persist whichever thread runs the next step.
#pragma once

#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel::budget {

class PollScope;

namespace state {
class ElementState {
 public:
  // A fresh element's values: elem_count 0, the effective element cap, element incidence work 0
  // and accounting on, the other four copied from the thread. The thread is unchanged afterwards.
  [[nodiscard]] static ElementState make() noexcept {
    ElementState s;
    {
      const ElementScope scope = enter_element();
      s.values_ = save_counters();
    }
    return s;
  }
  [[nodiscard]] const Counters& values() const noexcept { return values_; }

 private:
  friend class korvo::geometry::kernel::budget::PollScope;
  Counters values_;
};
}  // namespace state

class PollScope {
 public:
  // Saves the thread's values and loads the state's until the scope ends; then the thread's
  // values go back into the state and the saved ones into the thread.
  [[nodiscard]] static PollScope enter(state::ElementState& s) noexcept {
    PollScope scope(s, save_counters());
    load_counters(s.values_);
    return scope;
  }
  PollScope(PollScope&& other) noexcept : state_(other.state_), saved_(other.saved_) { other.state_ = nullptr; }
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;
  PollScope& operator=(PollScope&&) = delete;
  ~PollScope() {
    if (state_ == nullptr) return;
    state_->values_ = save_counters();
    load_counters(saved_);
  }

 private:
  PollScope(state::ElementState& s, const Counters& saved) noexcept : state_(&s), saved_(saved) {}
  state::ElementState* state_;
  Counters saved_;
};

}  // namespace korvo::geometry::kernel::budget
