#include "korvo/geometry/kernel/budget.hpp"

#include <limits>

#include "kernel/progress.hpp"

namespace korvo::geometry::kernel {

namespace {
thread_local std::uint64_t t_count = 0;
thread_local std::uint64_t t_elem_count = 0;
thread_local std::uint64_t t_incidence_op = 0;
thread_local bool t_incidence_active = false;
thread_local std::uint64_t t_incidence_element = 0;
}  // namespace

std::uint64_t& budget::count() noexcept { return t_count; }
std::uint64_t& budget::elem_count() noexcept { return t_elem_count; }
void budget::charge() noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (t_count != kMax) ++t_count;
  if (t_elem_count != kMax) {
    ++t_elem_count;
    if (t_elem_count % 4096 == 0) progress::poll();
  }
}

std::uint64_t& incidence_work::op() noexcept { return t_incidence_op; }
bool& incidence_work::active() noexcept { return t_incidence_active; }
std::uint64_t& incidence_work::element() noexcept { return t_incidence_element; }

bool within_exact_budgets() noexcept {
  if (t_incidence_op > incidence_work::kLimit) return false;
  if (t_incidence_active && t_incidence_element > incidence_work::kElementShareBound) return false;
  return t_count < budget::kOpCap && t_elem_count < budget::kElemCap;
}

}  // namespace korvo::geometry::kernel
