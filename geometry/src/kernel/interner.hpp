// The exact vertex store of one arrangement: every distinct exact point gets one dense 32-bit id in
// order of first interning, so that pieces built from different triangles share vertices exactly.
// Equality is exact (the lexicographic comparison ladder). Per id it keeps the point, its interval
// lambda and its optional cached fixed-point lambda; the ids are also kept in exact lexicographic
// order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "kernel/fixed/lambda.hpp"
#include "kernel/implicit_point.hpp"
#include "kernel/interval.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::interner {

class Interner {
 public:
  Interner();

  // The id of the exactly equal point already stored, else a new id (the number stored so far).
  // Comparisons that get past the interval and cached fixed-point filters count one exact
  // evaluation each; no budget test.
  std::uint32_t intern(const ImplicitPoint& p);
  // Makes room for n more points at once, so that the tables (about 600 bytes a point) are not
  // copied to fresh pages at every doubling on the way; callers pass an upper bound they know.
  // Grows at least geometrically, so repeated calls cost no more than pushing one by one, and
  // large bounds are cut to a cap (past it the tables grow as usual).
  void reserve_more(std::size_t n);

  [[nodiscard]] std::size_t size() const noexcept { return s_->points.size(); }
  [[nodiscard]] const std::vector<ImplicitPoint>& points() const noexcept { return s_->points; }
  [[nodiscard]] const std::vector<std::optional<fixed::CachedLambda>>& lambdas() const noexcept { return s_->lambdas; }
  [[nodiscard]] const std::vector<interval::IntervalLambda>& intervals() const noexcept { return s_->intervals; }
  // Per id its coordinates as centres and radii (interval::ball_of): the retriangulation's
  // orientations try them before the interval lambdas, at a small part of their work.
  [[nodiscard]] const std::vector<interval::Ball>& balls() const noexcept { return s_->balls; }
  // Per id its f64 position (the coordinates of an explicit point, else its fixed-point
  // materialization, none when that fails), worked out once when the id is made: the
  // retriangulation's prefilters ask for it for the same vertex from every triangle it cuts.
  [[nodiscard]] const std::optional<Point3>& approx(std::uint32_t v) const noexcept { return s_->approx[v]; }
  // Whether id v is an explicit point, and whether it has a cached fixed-point lambda: the same
  // answers as points()[v].is_explicit() and lambdas()[v].has_value(), read from a small record
  // per id. The predicates ask these of every corner before choosing a filter, and the points
  // (over 200 bytes each) and lambdas (over 250) of a large arrangement are read in random order.
  [[nodiscard]] bool is_explicit(std::uint32_t v) const noexcept { return (s_->known[v].flags & kExplicit) != 0; }
  [[nodiscard]] bool has_lambda(std::uint32_t v) const noexcept { return (s_->known[v].flags & kLambda) != 0; }
  // The coordinates of id v when it is an explicit point with all three in the adaptive orient2d's
  // exact window, else null. Marked once when the id is made: the retriangulation asks the
  // orientation of explicit corners millions of times, and testing six coordinates per question
  // cost more than the predicate's filter itself.
  [[nodiscard]] const Point3* in_orient2d_window(std::uint32_t v) const noexcept {
    const Known& k = s_->known[v];
    return (k.flags & kWindow2d) != 0 ? &k.exact : nullptr;
  }
  // The ids in ascending exact lexicographic order.
  [[nodiscard]] std::vector<std::uint32_t> sorted() const;

  // The ladder on two stored ids: cached interval lambdas, cached fixed-point lambdas, the
  // interval comparison of the points, one counted exact evaluation, fixed point, rationals.
  [[nodiscard]] Sign cmp(std::uint32_t a, std::uint32_t b) const { return s_->cmp(a, b); }

  // Moves the tables out (the interner is empty afterwards).
  struct Tables {
    std::vector<ImplicitPoint> points;
    std::vector<std::uint32_t> sorted;
    std::vector<std::optional<fixed::CachedLambda>> lambdas;
    std::vector<interval::IntervalLambda> intervals;
  };
  [[nodiscard]] Tables take();

 private:
  struct KeyHash {
    std::uint64_t seed = detail::key_hash_seed();
    [[nodiscard]] std::uint64_t operator()(const std::array<std::uint64_t, 3>& k) const noexcept {
      return detail::mix64(detail::mix64(detail::mix64(k[0] ^ seed) ^ k[1]) ^ k[2]);
    }
  };
  static constexpr std::uint8_t kExplicit = 1, kLambda = 2, kWindow2d = 4;
  // Per id what the order's comparison reads first: the coordinates known exactly as doubles, and
  // the flags above, together in 32 bytes.
  struct Known {
    Point3 exact;
    std::uint8_t flags = 0;
  };
  struct State;
  struct Less {
    const State* owner;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
  };
  struct State {
    std::vector<ImplicitPoint> points;
    std::vector<std::optional<fixed::CachedLambda>> lambdas;
    std::vector<interval::IntervalLambda> intervals;
    std::vector<interval::Ball> balls;
    std::vector<std::optional<Point3>> approx;
    // Per id its flags, and the coordinates known exactly as doubles, NaN where not: all three of a finite
    // explicit point; of an implicit point with a defined denominator, each coordinate that its
    // line or one of its planes keeps constant (their defining points share it). Grid-aligned
    // input gives many points whose first coordinates are equal, which the intervals cannot tell
    // apart from nearly equal.
    std::vector<Known> known;
    std::set<std::uint32_t, Less> order{Less{this}};
    // Explicit points by their coordinates (-0 as +0), so that a corner met again is found without
    // exact comparisons.
    detail::FlatHashMap<std::array<std::uint64_t, 3>, std::uint32_t, KeyHash> explicit_ids;
    // Implicit points by a hash of their definition: the same crossing reaches the store once per
    // triangle that carries it, mostly from the same line and plane (or planes) in some order, and
    // is then found without working out its lambdas or descending the order. A hit counts only when
    // the stored point has that definition up to that order; anything else takes the ordered path.
    detail::FlatHashMap<std::uint64_t, std::uint32_t, detail::SeededKeyHash> implicit_ids;
    [[nodiscard]] Sign cmp(std::uint32_t a, std::uint32_t b) const;
  };
  // Behind a pointer, so that the order's comparator stays valid when the interner moves.
  std::unique_ptr<State> s_;
};

}  // namespace korvo::geometry::kernel::interner
