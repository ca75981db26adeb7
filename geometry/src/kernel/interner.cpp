#include "kernel/interner.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/predicates.hpp"

namespace korvo::geometry::kernel::interner {

Interner::Interner() : s_(std::make_unique<State>()) {}

namespace {

// The definition with the order that does not change the point taken out: the two points of an
// Lpi's line, the three of each plane, and a Tpi's three planes, each sorted by their bits.
struct Definition {
  ImplicitPoint::Kind kind;
  std::array<std::array<std::uint64_t, 3>, 9> w{};
  bool operator==(const Definition&) const = default;
};

Definition definition_of(const ImplicitPoint& p) {
  Definition d{p.kind};
  const auto pts = p.defining_points();
  for (std::size_t k = 0; k < pts.size(); ++k) {
    for (int c = 0; c < 3; ++c) d.w[k][c] = std::bit_cast<std::uint64_t>(pts[k][c]);
  }
  auto* w = d.w.data();
  if (p.kind == ImplicitPoint::Kind::Lpi) {
    std::sort(w, w + 2);
    std::sort(w + 2, w + 5);
  } else if (p.kind == ImplicitPoint::Kind::Tpi) {
    for (int k = 0; k < 3; ++k) std::sort(w + 3 * k, w + 3 * k + 3);
    using Plane = std::array<std::array<std::uint64_t, 3>, 3>;
    std::array<Plane, 3> planes;
    for (int k = 0; k < 3; ++k) std::copy(w + 3 * k, w + 3 * k + 3, planes[k].begin());
    std::sort(planes.begin(), planes.end());
    for (int k = 0; k < 3; ++k) std::copy(planes[k].begin(), planes[k].end(), w + 3 * k);
  }
  return d;
}

std::uint64_t definition_hash(const Definition& d) {
  std::uint64_t h = static_cast<std::uint64_t>(d.kind) + 1;
  for (const auto& q : d.w) {
    for (const std::uint64_t x : q) h = detail::mix64(h ^ x);
  }
  return h;
}

}  // namespace

namespace {

Point3 exact_coords(const ImplicitPoint& p, const interval::IntervalLambda& l) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  Point3 out{kNaN, kNaN, kNaN};
  if (!p.finite()) return out;
  if (p.is_explicit()) return p.coords();
  if (!(l.den.lo > 0.0 || l.den.hi < 0.0)) return out;  // D may be zero: no point
  const auto flat = [&](std::size_t first, std::size_t count, int k) {
    for (std::size_t i = first + 1; i < first + count; ++i) {
      if (p.pts[i][k] != p.pts[first][k]) return false;
    }
    return true;
  };
  for (int k = 0; k < 3; ++k) {
    if (p.kind == ImplicitPoint::Kind::Lpi) {
      // A line with q_k = p_k, or a plane with r_k = s_k = t_k, keeps coordinate k.
      if (flat(0, 2, k)) {
        out[k] = p.pts[0][k];
      } else if (flat(2, 3, k)) {
        out[k] = p.pts[2][k];
      }
    } else {
      // Any of the three planes with one coordinate throughout fixes it.
      for (std::size_t plane = 0; plane < 9 && out[k] != out[k]; plane += 3) {
        if (flat(plane, 3, k)) out[k] = p.pts[plane][k];
      }
    }
  }
  return out;
}

}  // namespace

bool Interner::Less::operator()(std::uint32_t a, std::uint32_t b) const { return owner->cmp(a, b) == Sign::Negative; }

Sign Interner::State::cmp(std::uint32_t a, std::uint32_t b) const {
  if (a == b) return Sign::Zero;
  // Coordinates known exactly decide the order, or show it equal up to an axis; balls apart on the
  // first axis not known so order the points there (most pairs the ordered set meets are). Both
  // exact answers. Only where both fixed-point lambdas are cached, which then answer the ladder
  // below without an evaluation counted: what is counted stays the same.
  const interval::Ball &ba = balls[a], &bb = balls[b];
  int k = 0;
  const Known &ka = known[a], &kb = known[b];
  if ((ka.flags & kb.flags & kLambda) != 0) {
    const Point3 &ea = ka.exact, &eb = kb.exact;
    for (; k < 3; ++k) {
      if (ea[k] != ea[k] || eb[k] != eb[k]) break;
      if (ea[k] < eb[k]) return Sign::Negative;
      if (eb[k] < ea[k]) return Sign::Positive;
    }
    if (k == 3) return Sign::Zero;
  }
  if (interval::next_up(ba.mid[k] + ba.rad[k]) < interval::next_down(bb.mid[k] - bb.rad[k])) return Sign::Negative;
  if (interval::next_up(bb.mid[k] + bb.rad[k]) < interval::next_down(ba.mid[k] - ba.rad[k])) return Sign::Positive;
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
  // Only finite definitions whose stored twin has a position (so is no degenerate point) are taken
  // by definition: the same line and plane, or the same three planes, name the same point, so the
  // ordered path would find that same id.
  const bool by_definition = !p.is_explicit() && p.finite();
  std::uint64_t def = 0;
  if (by_definition) {
    const Definition d = definition_of(p);
    def = definition_hash(d);
    if (const std::uint32_t* found = s.implicit_ids.find(def); found && definition_of(s.points[*found]) == d) {
      return *found;
    }
  }
  s.points.push_back(p);
  s.lambdas.push_back(fixed::cached_lambda(p));
  s.intervals.push_back(interval::lambda_of(p));
  s.balls.push_back(p.is_explicit() ? interval::ball_of(p.coords()) : interval::ball_of(s.intervals.back()));
  const bool window = p.is_explicit() && predicates::in_orient2d_window(p.coords()[0]) &&
                      predicates::in_orient2d_window(p.coords()[1]) && predicates::in_orient2d_window(p.coords()[2]);
  s.known.push_back(Known{exact_coords(p, s.intervals.back()),
                          static_cast<std::uint8_t>((p.is_explicit() ? kExplicit : 0) | (s.lambdas.back() ? kLambda : 0) |
                                                    (window ? kWindow2d : 0))});
  const auto [it, inserted] = s.order.insert(id);
  if (p.is_explicit()) (void)s.explicit_ids.try_emplace(key, *it);
  if (inserted) {
    s.approx.push_back(p.is_explicit() ? std::optional<Point3>(p.coords()) : fixed::materialize::point_to_f64(p));
    if (by_definition && s.approx.back()) (void)s.implicit_ids.try_emplace(def, id);
    return id;
  }
  s.points.pop_back();
  s.lambdas.pop_back();
  s.intervals.pop_back();
  s.balls.pop_back();
  s.known.pop_back();
  return *it;
}

void Interner::reserve_more(std::size_t n) {
  // 2^18 points are about 150 MiB of tables; pages a bound overestimated are never touched.
  constexpr std::size_t kCap = std::size_t{1} << 18;
  State& s = *s_;
  const std::size_t need = s.points.size() + std::min(n, kCap);
  if (need <= s.points.capacity()) return;
  const std::size_t cap = std::max(need, 2 * s.points.capacity());
  s.points.reserve(cap);
  s.lambdas.reserve(cap);
  s.intervals.reserve(cap);
  s.balls.reserve(cap);
  s.known.reserve(cap);
  s.approx.reserve(cap);
}

std::vector<std::uint32_t> Interner::sorted() const { return {s_->order.begin(), s_->order.end()}; }

Interner::Tables Interner::take() {
  Tables t{std::move(s_->points), sorted(), std::move(s_->lambdas), std::move(s_->intervals)};
  s_ = std::make_unique<State>();
  return t;
}

}  // namespace korvo::geometry::kernel::interner
