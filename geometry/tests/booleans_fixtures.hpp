// Checks shared by the boolean tests.
#pragma once

#include <gmpxx.h>

#include <map>
#include <span>

#include "arrangement_fixtures.hpp"

namespace korvo::geometry::kernel::testing {

// Every directed edge between distinct corners is matched by as many reverse uses (corners
// compared exactly, -0 as +0).
inline bool soup_closed(std::span<const Triangle3> soup) {
  std::map<std::pair<Point3, Point3>, long> count;
  const auto norm = [](Point3 p) {
    for (double& x : p) x += 0.0;
    return p;
  };
  for (const Triangle3& t : soup) {
    for (int e = 0; e < 3; ++e) {
      const Point3 a = norm(t[e]), b = norm(t[(e + 1) % 3]);
      if (a == b) continue;
      if (a < b) ++count[{a, b}];
      else --count[{b, a}];
    }
  }
  for (const auto& kv : count) {
    if (kv.second != 0) return false;
  }
  return true;
}

inline mpq_class volume(std::span<const Triangle3> soup) { return volume6(soup) / 6; }

// Whether any triangle of the soup lies in the plane x[axis] = c.
inline bool any_in_plane(std::span<const Triangle3> soup, int axis, double c) {
  for (const Triangle3& t : soup) {
    if (t[0][axis] == c && t[1][axis] == c && t[2][axis] == c) return true;
  }
  return false;
}

}  // namespace korvo::geometry::kernel::testing
