/*
 * Measures how far two boxes are apart or overlap, derives the depth below which an overlap is
 * noise, and decides whether two triangles cross. The triangle test sets one tolerance per
 * coordinate axis, then tries both face normals and the nine edge cross products, stopping at the
 * first axis that separates. No state is kept between calls.
 */
#include "plato/plato.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vec.hpp"

namespace korvo::clash::plato {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Whether the projections of a and b on n overlap by no more than the axis tolerance.
bool separates_on(const clash::Vec3& n, const std::array<clash::Vec3, 3>& a, const std::array<clash::Vec3, 3>& b,
                  const clash::Vec3& tol) noexcept {
  const clash::Span pa = clash::project(n, a);
  const clash::Span pb = clash::project(n, b);
  // The tolerance is projected on n like the corners, so n needs no normalising: with n = (0, 0,
  // 2) and tol[2] = 0.001, h is 0.002, and the overlaps along n are doubled too.
  const double h = std::fabs(n[0]) * tol[0] + std::fabs(n[1]) * tol[1] + std::fabs(n[2]) * tol[2];
  return pa.hi - pb.lo <= h || pb.hi - pa.lo <= h;
}

}  // namespace

double ext(const Aabb& box) noexcept {
  return std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]});
}

double Box3::SignedGap(const Aabb& a, const Aabb& b) noexcept {
  double sum = 0.0;
  bool apart = false;
  for (int i = 0; i < 3; ++i) {
    // Gaps of 3 and 4 on two axes with an overlap on the third give 5. Boxes that only touch have
    // gap 0 and fall through to the overlap.
    const double gap = std::max(b.min[i] - a.max[i], a.min[i] - b.max[i]);
    if (gap > 0.0) {
      apart = true;
      sum += gap * gap;
    }
  }
  if (apart) return std::sqrt(sum);
  double least = kInf;
  for (int i = 0; i < 3; ++i) {
    double overlap = std::min(a.max[i], b.max[i]) - std::max(a.min[i], b.min[i]);
    if (std::isinf(overlap) && overlap > 0.0) overlap = kInf;
    least = std::min(least, overlap);
  }
  return -least;
}

double Box3::EstimateFloor(const Aabb& a, const Aabb& b) noexcept {
  double overlap[3];
  bool apart[3];
  for (int i = 0; i < 3; ++i) {
    apart[i] = std::max(b.min[i] - a.max[i], a.min[i] - b.max[i]) > 0.0;
    overlap[i] = std::min(a.max[i], b.max[i]) - std::max(a.min[i], b.min[i]);
  }
  int axis = 0;
  double best = (apart[0] || !std::isfinite(overlap[0])) ? kInf : overlap[0];
  // The strict comparison also passes over NaN and positive infinite overlaps and keeps the
  // earlier axis on a tie. If no axis qualifies, axis 0 stays.
  if (!apart[1] && overlap[1] < best) {
    axis = 1;
    best = overlap[1];
  }
  if (!apart[2] && best > overlap[2]) {
    axis = 2;
    best = overlap[2];
  }
  const double c = std::max({1.0, std::fabs(a.min[axis]), std::fabs(a.max[axis]), std::fabs(b.min[axis]),
                             std::fabs(b.max[axis])});
  return kEps * (ext(a) + ext(b)) + kEps * c;
}

bool Vec3::EdgeAxisSeparates(const clash::Vec3& ea, const clash::Vec3& eb, const std::array<clash::Vec3, 3>& a,
                             const std::array<clash::Vec3, 3>& b, const clash::Vec3& tolerance) noexcept {
  const clash::Vec3 n = cross(ea, eb);
  // The cross product of near-parallel edges is mostly rounding. Scaling the limit by both edges
  // ties it to their angle, not their length.
  if (norm2(n) <= 1e-12 * norm2(ea) * norm2(eb)) return false;
  return separates_on(n, a, b, tolerance);
}

bool Vec3::TriTriIntersect(const clash::Vec3& a0, const clash::Vec3& a1, const clash::Vec3& a2, const clash::Vec3& b0,
                           const clash::Vec3& b1, const clash::Vec3& b2) noexcept {
  const std::array<clash::Vec3, 3> a{a0, a1, a2};
  const std::array<clash::Vec3, 3> b{b0, b1, b2};
  // A vertex that is not a finite point crosses nothing: its projections would compare false and
  // leave every axis unseparated.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(a[k][i]) || !std::isfinite(b[k][i])) return false;
    }
  }
  clash::Vec3 tol{};
  for (int i = 0; i < 3; ++i) {
    double m = 1.0;
    for (int k = 0; k < 3; ++k) m = std::max({m, std::fabs(a[k][i]), std::fabs(b[k][i])});
    tol[i] = kEps * m;
  }
  // Coplanar triangles have no extent along this normal, so overlapping within one plane does not
  // count as crossing.
  if (separates_on(cross(sub(a1, a0), sub(a2, a0)), a, b, tol)) return false;
  if (separates_on(cross(sub(b1, b0), sub(b2, b0)), a, b, tol)) return false;
  const std::array<clash::Vec3, 3> ea{sub(a1, a0), sub(a2, a1), sub(a0, a2)};
  const std::array<clash::Vec3, 3> eb{sub(b1, b0), sub(b2, b1), sub(b0, b2)};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (EdgeAxisSeparates(ea[i], eb[j], a, b, tol)) return false;
    }
  }
  return true;
}

}  // namespace korvo::clash::plato
