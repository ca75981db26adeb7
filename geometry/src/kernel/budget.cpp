/*
 * Counts work on the calling thread against an operation cap and an element cap, and keeps
 * separate incidence counters with limits of their own. budget::charge and incidence_work::spend
 * add to the counters, and budget::tripped combines all four limits into one answer. begin opens
 * an operation and enter_element opens an element inside it, each resetting just its own part of
 * the state. The caps come from the environment or from built-in defaults.
 */
#include "korvo/geometry/kernel/budget.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "kernel/progress.hpp"

namespace korvo::geometry::kernel {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A new thread starts with both caps at kMax, so charges are counted but effectively unlimited
// until begin, enter_element or load_counters sets a cap.
thread_local std::uint64_t t_count = 0;
thread_local std::uint64_t t_op_cap = kMax;
thread_local std::uint64_t t_elem_count = 0;
thread_local std::uint64_t t_elem_cap = kMax;
thread_local std::uint64_t t_incidence_op = 0;
thread_local std::uint64_t t_incidence_limit = incidence_work::kLimit;
thread_local bool t_incidence_active = false;
thread_local std::uint64_t t_incidence_element = 0;

// Saturates because a wrapped sum would fall below its limit and reopen a spent budget.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

struct EnvCaps {
  std::optional<std::uint64_t> op;
  std::optional<std::uint64_t> element;
};

std::optional<std::uint64_t> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return budget::parse_cap(v);
}

// Read once per process, so later changes to the environment have no effect. Text that does not
// parse counts as unset.
const EnvCaps& env_caps() {
  static std::once_flag once;
  static EnvCaps caps;
  std::call_once(once, [] {
    caps.op = read_env("KORVO_CSG_BUDGET");
    caps.element = read_env("KORVO_CSG_ELEMENT_BUDGET");
  });
  return caps;
}
}  // namespace

std::uint64_t& budget::count() noexcept { return t_count; }
std::uint64_t& budget::op_cap() noexcept { return t_op_cap; }
std::uint64_t& budget::elem_count() noexcept { return t_elem_count; }
std::uint64_t& budget::elem_cap() noexcept { return t_elem_cap; }

void budget::charge() noexcept {
  if (t_count != kMax) ++t_count;
  if (t_elem_count != kMax) {
    ++t_elem_count;
    // Polls on each 4096th charge of the element count, which enter_element restarts from zero.
    if (t_elem_count % 4096 == 0) progress::poll();
  }
}

// The charge that reaches the cap is itself refused: with a cap of 5, four calls return true and
// the fifth false.
bool budget::charge_with_refusal() noexcept {
  if (tripped()) return false;
  charge();
  return !tripped();
}

// Leaves the element and incidence counters as they are.
void budget::begin() noexcept {
  t_op_cap = effective_op_cap();
  t_count = 0;
}

bool budget::tripped() noexcept {
  if (t_incidence_op > t_incidence_limit) return true;
  if (t_incidence_active && t_incidence_element > incidence_work::kElementLimit) return true;
  return t_count >= t_op_cap || t_elem_count >= t_elem_cap;
}

std::optional<std::uint64_t> budget::parse_cap(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap: after 1844674407370955161 a digit 5
    // gives exactly kMax, while a 6 is rejected.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Zero means no limit.
std::uint64_t budget::op_cap_from(std::optional<std::uint64_t> env_cap) noexcept {
  const std::uint64_t v = env_cap.value_or(kCap);
  return v == 0 ? kMax : v;
}

std::uint64_t budget::element_cap_from(std::optional<std::uint64_t> env_cap,
                                       std::optional<std::uint64_t> env_element_cap) noexcept {
  // An operation cap of zero lifts the element cap too, even when an element cap is given.
  if (env_cap.value_or(kCap) == 0) return kMax;
  const std::uint64_t v = env_element_cap.value_or(kElementCap);
  return v == 0 ? kMax : v;
}

std::uint64_t budget::effective_op_cap() noexcept { return op_cap_from(env_caps().op); }
std::uint64_t budget::effective_element_cap() noexcept {
  return element_cap_from(env_caps().op, env_caps().element);
}

budget::Counters budget::save_counters() noexcept {
  return Counters{t_count,          t_op_cap,           t_elem_count,      t_elem_cap,
                  t_incidence_op,   t_incidence_element, t_incidence_limit, t_incidence_active};
}

void budget::load_counters(const Counters& c) noexcept {
  t_incidence_op = c.incidence_op;
  t_incidence_element = c.incidence_element;
  t_incidence_active = c.incidence_active;
  t_incidence_limit = c.incidence_limit;
  t_count = c.count;
  t_op_cap = c.op_cap;
  t_elem_count = c.elem_count;
  t_elem_cap = c.elem_cap;
}

// Unlike save_counters this leaves out the two caps, so restoring a snapshot rewinds the counts
// under the caps then in force.
budget::CounterSnapshot budget::snapshot_counters() noexcept {
  return CounterSnapshot{t_count, t_elem_count, t_incidence_op, t_incidence_element, t_incidence_limit,
                         t_incidence_active};
}

void budget::restore_counters(const CounterSnapshot& s) noexcept {
  t_count = s.count;
  t_elem_count = s.elem_count;
  t_incidence_op = s.incidence_op;
  t_incidence_element = s.incidence_element;
  t_incidence_limit = s.incidence_limit;
  t_incidence_active = s.incidence_active;
}

budget::ElementScope budget::enter_element() noexcept {
  // Saved before the resets below, so the scope holds the enclosing values. The operation-wide
  // counts run on through the element.
  ElementScope scope(save_counters());
  t_incidence_element = 0;
  t_incidence_active = true;
  t_elem_cap = effective_element_cap();
  t_elem_count = 0;
  return scope;
}

std::uint64_t& incidence_work::op() noexcept { return t_incidence_op; }
std::uint64_t& incidence_work::limit() noexcept { return t_incidence_limit; }
bool& incidence_work::active() noexcept { return t_incidence_active; }
std::uint64_t& incidence_work::element() noexcept { return t_incidence_element; }

// Returns true when the budget is spent, the opposite sense to charge_with_refusal. Reaching a
// limit exactly is still allowed: with a limit of 10 and 8 used, spending 2 returns false and 1
// more returns true.
bool incidence_work::spend(std::uint64_t units) noexcept {
  if (tripped()) return true;
  t_incidence_op = sat_add(t_incidence_op, units);
  if (t_incidence_active) {
    t_incidence_element = sat_add(t_incidence_element, units);
    return t_incidence_element > kElementLimit || t_incidence_op > t_incidence_limit;
  }
  return t_incidence_op > t_incidence_limit;
}

bool incidence_work::tripped() noexcept {
  return t_incidence_op > t_incidence_limit || (t_incidence_active && t_incidence_element > kElementLimit);
}

bool within_exact_budgets() noexcept { return !budget::tripped(); }

}  // namespace korvo::geometry::kernel
