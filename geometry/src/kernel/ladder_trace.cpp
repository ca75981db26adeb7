/*
 * Answers one predicate question at each level independently, even after an earlier level has
 * decided, so that the answers can be compared. trace picks the question, and the interval,
 * fixed-point and rational answers are gathered in a Trace. climb then replays the ladder over
 * those stored answers to find the result and the deciding level. Orientations of explicit points
 * alone skip climb: the predicate itself is called for the ladder's answer, and the level is
 * inferred from the coordinate windows.
 */
#include "kernel/ladder_trace.hpp"

#include "kernel/fixed/instances.hpp"
#include "kernel/interval.hpp"
#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"

namespace korvo::geometry::kernel::ladder_trace {

namespace {

using fixed::Instance;

// The seven must stand in the order of Level::W256 to Level::F2048, because climb turns an array
// index into a level by adding it to W256. The Instance argument carries only its type, which the
// callers read back through decltype.
template <class Ask>
std::array<Sign, 7> each_instance(Ask ask) {
  return {ask(Instance<4, 16>{}), ask(Instance<8, 16>{}),  ask(Instance<16, 16>{}), ask(Instance<4, 36>{}),
          ask(Instance<8, 36>{}), ask(Instance<16, 36>{}), ask(Instance<32, 36>{})};
}

// The ladder's answer and deciding level from the levels' answers; a charge when the interval
// level leaves the question open and the ladder counts that.
void climb(Trace& t, bool charged) {
  if (t.interval != Sign::Undecided) {
    t.ladder = t.interval;
    t.decided_by = Level::Interval;
    return;
  }
  // Charged once when the interval level fails, whichever later level decides.
  t.charge = charged ? 1 : 0;
  for (std::size_t k = 0; k < t.instances.size(); ++k) {
    if (t.instances[k] != Sign::Undecided) {
      t.ladder = t.instances[k];
      // With the first two instances undecided, k = 2 gives W256 + 2, which is W1024.
      t.decided_by = static_cast<Level>(static_cast<int>(Level::W256) + static_cast<int>(k));
      return;
    }
  }
  t.ladder = t.rational;
  t.decided_by = Level::Rational;
}

// orient2d(p, b, c) with b and c explicit, as predicates::orient2d asks it.
Trace orient2d_one(const ImplicitPoint& p, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) {
  const Point3 &pb = b.coords(), &pc = c.coords();
  Trace t;
  t.interval = interval::indirect_orient2d(interval::lambda_of(p), pb, pc, axis);
  t.instances = each_instance([&](auto inst) { return decltype(inst)::indirect_orient2d(p, pb, pc, axis); });
  switch (p.kind) {
    case ImplicitPoint::Kind::Lpi:
      t.rational = rational::lpi_orient2d(p.lpi_points(), pb, pc, axis);
      break;
    case ImplicitPoint::Kind::Tpi:
      t.rational = rational::tpi_orient2d(p.tpi_points(), pb, pc, axis);
      break;
    case ImplicitPoint::Kind::Explicit:
      t.rational = rational::orient2d_2i(p, b, pc, axis);
      break;
  }
  if (!p.is_explicit()) {
    climb(t, true);
    return t;
  }
  const auto [i, j] = kept_axes(axis);
  // One kept coordinate outside the window, in any of the three points, makes the reported level
  // Rational; the dropped coordinate is not looked at.
  bool inside = true;
  for (const Point3* q : {&p.coords(), &pb, &pc}) {
    inside = inside && predicates::in_orient2d_window((*q)[i]) && predicates::in_orient2d_window((*q)[j]);
  }
  t.ladder = predicates::orient2d(p, b, c, axis);  // explicit only: nothing is charged
  t.decided_by = inside ? Level::Adaptive : Level::Rational;
  return t;
}

// The calls below need explicit points last, so implicit ones move to the front, each group
// keeping its order. For explicit, implicit, explicit the ranks are 1, 0, 2: one inversion, so the
// answers are flipped at the end. For explicit, explicit, implicit they are 2, 0, 1: two
// inversions, and the answers stand.
Trace orient2d_any(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) {
  const ImplicitPoint* in[3] = {&a, &b, &c};
  const ImplicitPoint* order[3];
  int rank[3];
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    if (!in[k]->is_explicit()) rank[n] = k, order[n++] = in[k];
  }
  // Taken between the loops, since the second one carries n on to 3.
  const int implicit_count = n;
  for (int k = 0; k < 3; ++k) {
    if (in[k]->is_explicit()) rank[n] = k, order[n++] = in[k];
  }
  // Swapping two points negates an orientation, so the parity of the inversions decides the flip.
  const bool odd = ((rank[0] > rank[1]) + (rank[0] > rank[2]) + (rank[1] > rank[2])) % 2 == 1;
  const ImplicitPoint &p = *order[0], &q = *order[1], &r = *order[2];
  Trace t;
  if (implicit_count <= 1) {
    t = orient2d_one(p, q, r, axis);
  } else if (implicit_count == 2) {
    const Point3& pr = r.coords();
    t.interval = interval::orient2d_2i(p, q, pr, axis);
    t.instances = each_instance([&](auto inst) { return decltype(inst)::orient2d_2i(p, q, pr, axis); });
    t.rational = rational::orient2d_2i(p, q, pr, axis);
    climb(t, true);
  } else {
    t.interval = interval::orient2d_3i(p, q, r, axis);
    t.instances = each_instance([&](auto inst) { return decltype(inst)::orient2d_3i(p, q, r, axis); });
    t.rational = rational::orient2d_3i(p, q, r, axis);
    climb(t, true);
  }
  if (odd) {
    t.interval = opposite(t.interval);
    for (Sign& s : t.instances) s = opposite(s);
    t.rational = opposite(t.rational);
    t.ladder = opposite(t.ladder);
  }
  return t;
}

Trace orient3d(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, const ImplicitPoint& d) {
  Trace t;
  if (!b.is_explicit() || !c.is_explicit() || !d.is_explicit()) {
    // interval and instances keep their initial values here, which are not answers; has_levels
    // tells the reader to ignore them.
    t.has_levels = false;
    t.rational = t.ladder = rational::orient3d_points(a, b, c, d);
    t.decided_by = Level::Rational;
    return t;
  }
  const Point3 &pb = b.coords(), &pc = c.coords(), &pd = d.coords();
  t.interval = interval::indirect_orient3d(interval::lambda_of(a), pb, pc, pd);
  t.instances = each_instance([&](auto inst) { return decltype(inst)::indirect_orient3d(a, pb, pc, pd); });
  switch (a.kind) {
    case ImplicitPoint::Kind::Lpi:
      t.rational = rational::lpi_orient3d(a.lpi_points(), pb, pc, pd);
      break;
    case ImplicitPoint::Kind::Tpi:
      t.rational = rational::tpi_orient3d(a.tpi_points(), pb, pc, pd);
      break;
    case ImplicitPoint::Kind::Explicit:
      t.rational = rational::orient3d_points(a, b, c, d);
      break;
  }
  if (!a.is_explicit()) {
    climb(t, true);
    return t;
  }
  // All three coordinates of all four points must lie in the window for the adaptive level to be
  // reported.
  bool inside = true;
  for (const ImplicitPoint* p : {&a, &b, &c, &d}) {
    for (double x : p->coords()) inside = inside && predicates::in_orient3d_window(x);
  }
  t.ladder = predicates::orient3d(a, b, c, d);  // explicit only: nothing is charged
  t.decided_by = inside ? Level::Adaptive : Level::Rational;
  return t;
}

}  // namespace

const char* level_name(Level level) noexcept {
  // Indexed by the enum's value, so the names must follow the order of Level.
  static constexpr const char* kNames[kLevelCount] = {"adaptive", "interval", "w256",  "w512",  "w1024",
                                                      "f256",     "f512",     "f1024", "f2048", "rational"};
  return kNames[static_cast<int>(level)];
}

// points must hold four entries for Orient3d, three for the 2D orientations and two for the
// comparisons. axis matters only to the 2D orientations and w only to CmpAlong.
Trace trace(Op op, const ImplicitPoint* points, std::uint8_t axis, const Point3& w) {
  const ImplicitPoint &a = points[0], &b = points[1];
  switch (op) {
    case Op::Orient3d:
      return orient3d(a, b, points[2], points[3]);
    case Op::Orient2d:
      if (b.is_explicit() && points[2].is_explicit()) return orient2d_one(a, b, points[2], axis);
      return orient2d_any(a, b, points[2], axis);
    case Op::Orient2dAny:
      return orient2d_any(a, b, points[2], axis);
    case Op::CmpLex: {
      Trace t;
      // Two explicit points are compared directly here, so even equal ones are decided at the
      // interval level, without a charge.
      t.interval = interval::cmp_lex(a, b);
      t.instances = each_instance([&](auto inst) { return decltype(inst)::cmp_lex(a, b); });
      t.rational = rational::cmp_lex(a, b);
      climb(t, true);
      return t;
    }
    case Op::CmpAlong: {
      Trace t;
      t.interval = interval::cmp_along(a, b, w);
      t.instances = each_instance([&](auto inst) { return decltype(inst)::cmp_along(a, b, w); });
      t.rational = rational::cmp_along(a, b, w);
      // The ladder does not count this comparison, so charge stays 0 even when the interval level
      // is undecided.
      climb(t, false);
      return t;
    }
  }
  return {};
}

}  // namespace korvo::geometry::kernel::ladder_trace
