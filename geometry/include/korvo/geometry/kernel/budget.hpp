// Per-thread work counters of the exact mesh boolean kernel. Exact booleans can explode on unlucky
// input (near-coincident faces push comparisons past the cheap filters again and again), so every
// operation and every element is bounded by two kinds of counters: exact evaluations and incidence
// work units. Kernel loops test `tripped` at the head of each unit of work and stop early; callers
// test it after a call and distrust a partial result. Code that shares or caches a mesh asks
// `within_exact_budgets` first: a mesh made while the kernel ran past one of its caps is a degraded
// answer and must not be reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo::geometry::kernel {

namespace budget {
// Default caps of exact evaluations per operation and per element.
inline constexpr std::uint64_t kCap = 500'000;
inline constexpr std::uint64_t kElementCap = 100'000;
inline constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// Exact evaluations of the current operation and element, and their caps (unlimited until an
// operation begins, and outside an element).
[[nodiscard]] std::uint64_t& count() noexcept;
[[nodiscard]] std::uint64_t& op_cap() noexcept;
[[nodiscard]] std::uint64_t& elem_count() noexcept;
[[nodiscard]] std::uint64_t& elem_cap() noexcept;

// Counts one exact evaluation (a predicate or comparison that the interval filters could not
// decide): count() and elem_count() each rise by one, saturating at 2^64 - 1, and the engine's
// progress hook is polled when the new elem_count() is a multiple of 4096. Checks no cap.
void charge() noexcept;
// Counts one exact evaluation unless the budget is already tripped; true when it is still open
// afterwards (the call that uses the last unit answers false).
[[nodiscard]] bool charge_with_refusal() noexcept;

// Starts an operation: op_cap() becomes the effective operation cap and count() 0. Entry points
// set incidence_work::op() to 0 just before.
void begin() noexcept;

// True when the operation's incidence work is over its limit, or element accounting is active and
// the element's incidence work is over 2^23, or count() has reached op_cap(), or elem_count() has
// reached elem_cap(); tested in that order. Only reads.
[[nodiscard]] bool tripped() noexcept;

// A cap from the environment: an optional "+", then one or more decimal digits, nothing else,
// within 64 bits; anything else is none (the variable counts as unset).
[[nodiscard]] std::optional<std::uint64_t> parse_cap(std::string_view text) noexcept;
// The caps in force: KORVO_CSG_BUDGET or kCap, 0 meaning unlimited; and unlimited when that source
// value is 0, else KORVO_CSG_ELEMENT_BUDGET or kElementCap, 0 again meaning unlimited. The
// environment is read once per process.
[[nodiscard]] std::uint64_t effective_op_cap() noexcept;
[[nodiscard]] std::uint64_t effective_element_cap() noexcept;
// The same rule on given overrides (for tests; the process reads its environment only once).
[[nodiscard]] std::uint64_t op_cap_from(std::optional<std::uint64_t> env_cap) noexcept;
[[nodiscard]] std::uint64_t element_cap_from(std::optional<std::uint64_t> env_cap,
                                             std::optional<std::uint64_t> env_element_cap) noexcept;

// The thread's eight counter values.
struct Counters {
  std::uint64_t count = 0;
  std::uint64_t op_cap = kUnlimited;
  std::uint64_t elem_count = 0;
  std::uint64_t elem_cap = kUnlimited;
  std::uint64_t incidence_op = 0;
  std::uint64_t incidence_element = 0;
  std::uint64_t incidence_limit = 0;
  bool incidence_active = false;
};
[[nodiscard]] Counters save_counters() noexcept;
void load_counters(const Counters& c) noexcept;

// The six counts without the caps: work done inside a snapshot/restore pair (an audit) is charged
// neither to the operation nor to the element.
struct CounterSnapshot {
  std::uint64_t count = 0;
  std::uint64_t elem_count = 0;
  std::uint64_t incidence_op = 0;
  std::uint64_t incidence_element = 0;
  std::uint64_t incidence_limit = 0;
  bool incidence_active = false;
};
[[nodiscard]] CounterSnapshot snapshot_counters() noexcept;
void restore_counters(const CounterSnapshot& s) noexcept;

// An element's accounting, active until the scope ends; the enclosing values come back then.
class ElementScope {
 public:
  ElementScope(ElementScope&& other) noexcept : saved_(other.saved_), live_(other.live_) { other.live_ = false; }
  ElementScope(const ElementScope&) = delete;
  ElementScope& operator=(const ElementScope&) = delete;
  ElementScope& operator=(ElementScope&&) = delete;
  ~ElementScope() {
    if (live_) load_counters(saved_);
  }

 private:
  friend ElementScope enter_element() noexcept;
  explicit ElementScope(const Counters& saved) noexcept : saved_(saved) {}
  Counters saved_;
  bool live_ = true;
};
// Saves the thread's values, then sets the element incidence work to 0, accounting active, the
// element cap to the effective one and elem_count() to 0.
[[nodiscard]] ElementScope enter_element() noexcept;
}  // namespace budget

namespace incidence_work {
// Default limit of the operation's incidence work, and the element's limit while accounting is on.
inline constexpr std::uint64_t kLimit = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kElementLimit = std::uint64_t{1} << 23;
// The element-level bound that a shared or cached mesh must stay within.
inline constexpr std::uint64_t kElementShareBound = kElementLimit;

// Incidence work of the current operation, and its limit.
[[nodiscard]] std::uint64_t& op() noexcept;
[[nodiscard]] std::uint64_t& limit() noexcept;
// Element-level incidence accounting: whether it is active, and the work spent in the element.
[[nodiscard]] bool& active() noexcept;
[[nodiscard]] std::uint64_t& element() noexcept;

// Charges units (saturating) to the operation and, while accounting is active, the element; true
// when a limit is exceeded. Already over a limit: true without charging.
[[nodiscard]] bool spend(std::uint64_t units) noexcept;
// The incidence terms of budget::tripped.
[[nodiscard]] bool tripped() noexcept;
}  // namespace incidence_work

// True when every counter of this thread is within its cap (not budget::tripped()).
[[nodiscard]] bool within_exact_budgets() noexcept;

}  // namespace korvo::geometry::kernel
