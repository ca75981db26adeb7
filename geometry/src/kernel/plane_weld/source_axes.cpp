/*
 * Records which coordinates the corners of axis-flat cutter triangles share, then proposes putting
 * such a coordinate back after a corner has been given a new target. make builds the flags per
 * corner once; candidate reads them and offers a point only when it lies exactly in the host
 * face's plane. Storing and looking up both go through positive_zero_key, so the two sides must
 * keep using the same key.
 */
#include <cmath>

#include "csg/consolidate/needle.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/plane_weld/incidence.hpp"
#include "kernel/plane_weld/lift.hpp"
#include "kernel/plane_weld/selection.hpp"
#include "kernel/predicates.hpp"
#include "kernel/retriangulate/projection_axis.hpp"

namespace korvo::geometry::kernel::plane_weld {

namespace {
Triangle3 as_f32(const Triangle3& t) noexcept {
  Triangle3 out;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) out[i][k] = static_cast<double>(static_cast<float>(t[i][k]));
  }
  return out;
}
bool finite_tri(const Triangle3& t) noexcept { return finite3(t[0]) && finite3(t[1]) && finite3(t[2]); }
ImplicitPoint ex(const Point3& p) noexcept { return ImplicitPoint::make_explicit(p); }
}  // namespace

SourceAxes SourceAxes::make(std::span<const Triangle3> cutter) {
  SourceAxes out;
  for (const Triangle3& t : cutter) {
    std::uint8_t flags = 0;
    for (int k = 0; k < 3; ++k) {
      // Bit k says that all three corners agree in coordinate k: a triangle lying in z = 2 gives 1
      // << 2 = 4.
      if (t[0][k] == t[1][k] && t[0][k] == t[2][k]) flags |= static_cast<std::uint8_t>(1u << k);
    }
    if (flags == 0) continue;
    const Triangle3 f = as_f32(t);
    if (!finite_tri(t) || !finite_tri(f)) continue;
    if (retriangulate::projection_axis(t[0], t[1], t[2]).first == retriangulate::kNoAxis ||
        retriangulate::projection_axis(f[0], f[1], f[2]).first == retriangulate::kNoAxis) {
      continue;
    }
    if (csg::consolidate::tri_is_needle(t[0], t[1], t[2]) || csg::consolidate::tri_is_needle(f[0], f[1], f[2])) {
      continue;
    }
    // Flags of different triangles are merged with OR, so a corner of one triangle flat in x and
    // another flat in z holds 1 | 4 = 5.
    for (const Point3& c : t) out.flags_[positive_zero_key(c)] |= flags;
  }
  return out;
}

std::uint8_t SourceAxes::flags(const Point3& corner) const noexcept {
  const std::uint8_t* f = flags_.find(positive_zero_key(corner));
  return f ? *f : 0;
}

std::optional<Point3> SourceAxes::candidate(const Point3& source, const Point3& target, const selection::Face& face,
                                            const VertexSet& host) const {
  if (is_vertex(host, target)) return std::nullopt;
  const std::uint8_t* f = flags_.find(positive_zero_key(source));
  if (!f) return std::nullopt;
  Point3 c = target;
  for (int k = 0; k < 3; ++k) {
    if (!(*f & (1u << k)) || target[k] == source[k]) continue;
    // Zero here means the face collapses when projected along axis k, so its plane runs parallel
    // to that axis and changing coordinate k keeps a point in it.
    const Sign s = predicates::orient2d_any(ex(face.tri[0]), ex(face.tri[1]), ex(face.tri[2]), static_cast<std::uint8_t>(k));
    if (s == Sign::Zero) c[k] = source[k];
  }
  if (c == target) return std::nullopt;
  if (!lift::on_grid36(c)) return std::nullopt;
  // The target itself may sit slightly off the plane, so the finished point is tested again and
  // refused unless the determinant is exactly zero.
  if (robust::orient3d(face.tri[0].data(), face.tri[1].data(), face.tri[2].data(), c.data()) != 0.0) return std::nullopt;
  return c;
}

}  // namespace korvo::geometry::kernel::plane_weld
