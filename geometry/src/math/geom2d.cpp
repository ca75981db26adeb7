/*
 * Tests whether points and closed segments meet in the plane, with touching ends and collinear
 * overlap counted as meeting. Signs of robust orientation values decide, and box comparisons
 * settle the cases where a value is zero.
 */
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::math::geom2d {

namespace {

int sign(double v) noexcept { return (v > 0.0) - (v < 0.0); }

bool in_box(Point2 a, Point2 b, Point2 c) noexcept {
  return ((a.x <= c.x && c.x <= b.x) || (b.x <= c.x && c.x <= a.x)) &&
         ((a.y <= c.y && c.y <= b.y) || (b.y <= c.y && c.y <= a.y));
}

}  // namespace

double orient2d(Point2 a, Point2 b, Point2 c) noexcept { return robust::orient2d(a.x, a.y, b.x, b.y, c.x, c.y); }

bool on_segment(Point2 a, Point2 b, Point2 c) noexcept { return in_box(a, b, c) && orient2d(a, b, c) == 0.0; }

bool segments_intersect(Point2 p1, Point2 p2, Point2 q1, Point2 q2) noexcept {
  // Boxes apart: no predicate needed.
  if ((q1.x > p1.x && q1.x > p2.x && q2.x > p1.x && q2.x > p2.x) ||
      (p1.x > q1.x && p1.x > q2.x && p2.x > q1.x && p2.x > q2.x) ||
      (q1.y > p1.y && q1.y > p2.y && q2.y > p1.y && q2.y > p2.y) ||
      (p1.y > q1.y && p1.y > q2.y && p2.y > q1.y && p2.y > q2.y)) {
    return false;
  }
  const double d1 = orient2d(p1, p2, q1);
  const double d2 = orient2d(p1, p2, q2);
  // Both ends of q lie strictly on one side of p's line, so the other two orientations are not
  // needed.
  if (d1 != 0.0 && sign(d1) == sign(d2)) return false;
  const double d3 = orient2d(q1, q2, p1);
  const double d4 = orient2d(q1, q2, p2);
  if (d4 != 0.0 && sign(d1) * sign(d2) < 0 && sign(d3) * sign(d4) < 0) return true;
  // A zero puts that end on the other segment's line, and the box decides the rest: for p
  // (0,0)-(4,0) and q (2,0)-(2,3), d1 is 0 and q1 is in p's box.
  if (d1 == 0.0 && in_box(p1, p2, q1)) return true;
  if (d2 == 0.0 && in_box(p1, p2, q2)) return true;
  if (d3 == 0.0 && in_box(q1, q2, p1)) return true;
  if (d4 == 0.0 && in_box(q1, q2, p2)) return true;
  return false;
}

}  // namespace korvo::geometry::math::geom2d
