// The exact kernel's budget state of one element, and the scope that makes it the thread's current
// one while the element is meshed. The kernel's per-element accounting does not exist yet: the
// state holds nothing and the scope installs nothing, so every element runs under the per-thread
// counters alone.
#pragma once

namespace korvo::geometry::kernel::budget {

namespace state {
class ElementState {
 public:
  // A fresh state for one element.
  [[nodiscard]] static ElementState make() noexcept { return ElementState(); }
};
}  // namespace state

class PollScope {
 public:
  // Installs the state as the thread's budget state until the scope ends.
  [[nodiscard]] static PollScope enter(state::ElementState& /*state*/) noexcept { return PollScope(); }
  PollScope(PollScope&&) noexcept = default;
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;
  ~PollScope() = default;

 private:
  PollScope() = default;
};

}  // namespace korvo::geometry::kernel::budget
