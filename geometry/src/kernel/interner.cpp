#include "kernel/interner.hpp"

#include <bit>

#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/predicates.hpp"

namespace korvo::geometry::kernel::interner {

Interner::Interner() : s_(std::make_unique<State>()) {}

bool Interner::Less::operator()(std::uint32_t a, std::uint32_t b) const { return owner->cmp(a, b) == Sign::Negative; }

Sign Interner::State::cmp(std::uint32_t a, std::uint32_t b) const {
  if (a == b) return Sign::Zero;
  return predicates::cmp_lex_ladder(points[a], points[b], intervals[a], intervals[b], lambdas[a], lambdas[b]);
}

std::uint32_t Interner::intern(const ImplicitPoint& p) {
  // The candidate goes in as the next id; the ordered set then finds an equal stored point, or
  // keeps the candidate at its place.
  State& s = *s_;
  const auto id = static_cast<std::uint32_t>(s.points.size());
  std::array<std::uint64_t, 3> key{};
  if (p.is_explicit()) {
    for (int k = 0; k < 3; ++k) key[k] = std::bit_cast<std::uint64_t>(p.coords()[k] + 0.0);
    if (const std::uint32_t* found = s.explicit_ids.find(key)) return *found;
  }
  s.points.push_back(p);
  s.lambdas.push_back(fixed::cached_lambda(p));
  s.intervals.push_back(interval::lambda_of(p));
  const auto [it, inserted] = s.order.insert(id);
  if (p.is_explicit()) (void)s.explicit_ids.try_emplace(key, *it);
  if (inserted) {
    s.approx.push_back(p.is_explicit() ? std::optional<Point3>(p.coords()) : fixed::materialize::point_to_f64(p));
    return id;
  }
  s.points.pop_back();
  s.lambdas.pop_back();
  s.intervals.pop_back();
  return *it;
}

std::vector<std::uint32_t> Interner::sorted() const { return {s_->order.begin(), s_->order.end()}; }

Interner::Tables Interner::take() {
  Tables t{std::move(s_->points), sorted(), std::move(s_->lambdas), std::move(s_->intervals)};
  s_ = std::make_unique<State>();
  return t;
}

}  // namespace korvo::geometry::kernel::interner
