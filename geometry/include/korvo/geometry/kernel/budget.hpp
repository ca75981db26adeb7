// Per-thread work counters of the exact mesh boolean kernel. Code that shares or caches a mesh asks
// `within_exact_budgets` first: a mesh made while the kernel ran past one of its caps is a
// degraded answer and must not be reused.
#pragma once

#include <cstdint>

namespace korvo::geometry::kernel {

namespace budget {
// Exact work of the current operation, and its cap.
[[nodiscard]] std::uint64_t& count() noexcept;
inline constexpr std::uint64_t kOpCap = 1ull << 32;
// Exact work of the current element, and its cap.
[[nodiscard]] std::uint64_t& elem_count() noexcept;
inline constexpr std::uint64_t kElemCap = 1ull << 34;

// Counts one exact evaluation (a predicate or comparison that the interval filters could not
// decide): count() and elem_count() each rise by one, saturating at 2^64 - 1, and the engine's
// progress hook is polled when the new elem_count() is a multiple of 4096. Checks no cap.
void charge() noexcept;
}  // namespace budget

namespace incidence_work {
// Incidence work of the current operation, and its limit.
[[nodiscard]] std::uint64_t& op() noexcept;
inline constexpr std::uint64_t kLimit = 1ull << 26;
// Element-level incidence accounting: whether it is active, and the work spent in the element.
[[nodiscard]] bool& active() noexcept;
[[nodiscard]] std::uint64_t& element() noexcept;
// The element-level bound that a shared or cached mesh must stay within.
inline constexpr std::uint64_t kElementShareBound = 8'388'608;
}  // namespace incidence_work

// True when every counter of this thread is within its cap: operation and element work below
// their caps, operation incidence work not above its limit and, while element accounting is
// active, element incidence work at most 8,388,608.
[[nodiscard]] bool within_exact_budgets() noexcept;

}  // namespace korvo::geometry::kernel
