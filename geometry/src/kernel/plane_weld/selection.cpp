/*
 * Decides how far a point may lie from a host triangle's plane and still be welded, and which face
 * takes it. Each face gets its band from its normal and the operands' extents, and the index finds
 * the faces near a point. Selection takes the closest plane and looks for another face only when
 * the lift stays in the band but has no support there. Queries share one scratch list inside the
 * index.
 */
#include "kernel/plane_weld/selection.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/coplanar.hpp"
#include "kernel/plane_weld/lift.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel::plane_weld {

Extents scale_extents(std::span<const Triangle3> a, std::span<const Triangle3> b) noexcept {
  Extents e{0.0, 0.0, 0.0};
  for (const auto soup : {a, b}) {
    for (const Triangle3& t : soup) {
      for (const Point3& p : t) {
        for (int k = 0; k < 3; ++k) {
          const double v = std::fabs(p[k]);
          if (v > e[k]) e[k] = v;
        }
      }
    }
  }
  return e;
}

// Amounts to |d|^2 <= w or |d| <= 2^-13. With e = (4194304, 0, 0), d = (1, 0, 0) gives w = 1 and
// passes, while d = (2, 0, 0) gives w = 2 against |d|^2 = 4 and fails. A zero d makes the quotient
// NaN and answers false; the callers compare with the band first, which zero passes.
bool within_weld_tolerance(const Point3& d, const Extents& e) noexcept {
  const double dd = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
  const double w = 0x1p-22 * (std::fabs(d[0]) * e[0] + std::fabs(d[1]) * e[1] + std::fabs(d[2]) * e[2]);
  const double rhs = std::max(w * w, 0x1p-26 * dd) / dd;
  return std::isfinite(rhs) && dd <= rhs;
}

bool is_vertex(const VertexSet& set, const Point3& p) noexcept { return set.find(near_band::vertex_key(p)) != nullptr; }

namespace selection {

namespace {
double dist_sq(const Point3& a, const Point3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return (x * x + y * y) + z * z;
}
}  // namespace

std::optional<Face> Face::make(const Triangle3& t, const Extents& e) noexcept {
  const Point3 u{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
  const Point3 v{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
  const Point3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double nn = (n[0] * n[0] + n[1] * n[1]) + n[2] * n[2];
  if (!std::isfinite(nn) || !(nn > 0.0)) return std::nullopt;
  // Only extents across the plane widen the band. For n = (0, 0, 1), e[2] = 1024 gives 2^-12,
  // above the floor of 2^-13; at e[2] = 100 the floor holds.
  const double vband = 0x1p-22 * (std::fabs(n[0]) * e[0] + std::fabs(n[1]) * e[1] + std::fabs(n[2]) * e[2]);
  return Face{t, n, nn, std::max(vband * vband, nn * 0x1p-26) / nn};
}

double Face::plane_value(const Point3& q) const noexcept {
  return (normal[0] * (q[0] - tri[0][0]) + normal[1] * (q[1] - tri[0][1])) + normal[2] * (q[2] - tri[0][2]);
}

Point3 Face::foot(const Point3& q, double a) const noexcept {
  const double s = a / norm_sq;
  return {q[0] - s * normal[0], q[1] - s * normal[1], q[2] - s * normal[2]};
}

bool Face::admits(const Point3& p, const Point3& lifted, const Extents& e, const VertexSet& host,
                  double a) const noexcept {
  const Point3 f = foot(p, a);
  const Point3 d{lifted[0] - f[0], lifted[1] - f[1], lifted[2] - f[2]};
  const double dd = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
  if (!std::isfinite(dd)) return false;
  if (dd <= band_sq) return true;
  return is_vertex(host, lifted) && within_weld_tolerance(d, e);
}

std::vector<Face> faces_of(std::span<const Triangle3> host, const Extents& e) {
  std::vector<Face> out;
  out.reserve(host.size());
  for (const Triangle3& t : host) {
    // Skipped triangles shift the numbering: if host triangle 1 is degenerate, face 1 is host
    // triangle 2.
    if (auto f = Face::make(t, e)) out.push_back(*f);
  }
  return out;
}

FaceIndex::FaceIndex(std::span<const Triangle3> host, const Extents& e) : faces_(faces_of(host, e)) {
  std::vector<broadphase::Box> boxes;
  boxes.reserve(faces_.size());
  double band = 0.0;
  for (const Face& f : faces_) {
    boxes.push_back(broadphase::triangle_box(f.tri));
    band = std::max(band, std::sqrt(f.band_sq));
  }
  bvh_ = broadphase::Bvh::from_aabbs(boxes);
  // One radius, from the widest band, serves all faces. A point within a face's band but outside
  // its widened box is not offered that face.
  radius_ = 2.0 * band;
}

// The next call overwrites the returned list, so one index must not be queried from two threads at
// once.
const std::vector<std::uint32_t>& FaceIndex::near(const Point3& p) const {
  scratch_.clear();
  if (!bvh_.empty()) bvh_.descend_point(bvh_.root(), p, radius_, scratch_);
  std::sort(scratch_.begin(), scratch_.end());
  return scratch_;
}

bool projected_finite_support(const Point3& p, const Face& face, const FaceIndex& index) {
  if (coplanar::contains_projected_point(face.tri, p)) return true;
  const std::vector<std::uint32_t> near = index.near(p);
  for (const std::uint32_t g : near) {
    const Face& other = index.faces()[g];
    if (!coplanar::contains_projected_point(other.tri, p)) continue;
    bool coplanar = true;
    for (const Point3& c : other.tri) {
      if (robust::orient3d(face.tri[0].data(), face.tri[1].data(), face.tri[2].data(), c.data()) != 0.0) {
        coplanar = false;
        break;
      }
    }
    if (coplanar) return true;
  }
  return false;
}

std::optional<Selected> select(const Point3& p, const FaceIndex& index, const Extents& e, const VertexSet& host) {
  const std::span<const Face> faces = index.faces();
  // Copied because projected_finite_support queries the index again before the second loop reads
  // this list.
  const std::vector<std::uint32_t> near = index.near(p);
  std::optional<Selected> chosen;
  double best = 0.0;
  for (const std::uint32_t i : near) {
    const Face& f = faces[i];
    const double a = f.plane_value(p);
    if (a == 0.0) continue;
    const double d = a * a / f.norm_sq;
    if (!(d <= f.band_sq)) continue;
    // The strict comparison leaves ties to the lower face index.
    if (!chosen || d < best) {
      chosen = Selected{i, a};
      best = d;
    }
  }
  if (!chosen) return std::nullopt;
  const Face& f = faces[chosen->face];
  const auto lifted = lift::exact_on_plane_weld(p, f.tri);
  if (!lifted) return chosen;
  const double u = dist_sq(*lifted, f.foot(p, chosen->plane_value));
  // The nearest face stands even though its lift drifted; promote then tries the axis fallback on
  // it.
  if (!std::isfinite(u) || u > f.band_sq) return chosen;
  if (is_vertex(host, *lifted) || projected_finite_support(p, f, index)) return chosen;
  std::optional<Selected> alt;
  double alt_w = 0.0;
  // Seeks the nearest face in band that contains the projection and admits its own lift. The first
  // choice cannot return, having just failed that containment.
  for (const std::uint32_t g : near) {
    const Face& h = faces[g];
    const double a = h.plane_value(p);
    if (a == 0.0) continue;
    const double w = a * a / h.norm_sq;
    if (!(w <= h.band_sq)) continue;
    if (alt && !(w < alt_w)) continue;
    if (!coplanar::contains_projected_point(h.tri, p)) continue;
    const auto l = lift::exact_on_plane_weld(p, h.tri);
    if (l && h.admits(p, *l, e, host, a)) {
      alt = Selected{g, a};
      alt_w = w;
    }
  }
  return alt ? alt : chosen;
}

}  // namespace selection

}  // namespace korvo::geometry::kernel::plane_weld
