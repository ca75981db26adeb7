/*
 * Pushes the ends and sides of a prism outward where the space beyond them is free of host
 * material, and answers the spatial queries this takes. HostView stores the host's triangles in
 * numbered slots and indexes them twice under the same numbers: by box in space, for overlap and
 * extreme searches, and by projection along a fixed ray, for the parity test of whether a point is
 * inside. Cap levels and profile edges follow the same pattern: a move needs a region just beyond
 * that no triangle touches and a sample point there that lies outside the host. The driver extends
 * the caps first, so the edges are then tested over the lengthened slabs.
 */
#include "router/voids/prism_cut/extension.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "router/voids/prism_cut/plane2.hpp"
#include "router/voids/prism_cut/profile.hpp"

namespace korvo::geometry::router::voids::prism_cut::extension {

namespace {

double mag_of(const Vector3& p) { return std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)}); }

// The box of a set of points, widened by `pad` (plus a relative slack against rounding).
std::array<double, 6> padded_box(std::span<const Vector3> pts, double pad) {
  std::array<double, 6> b{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
  double mag = 0.0;
  for (const Vector3& p : pts) {
    const double c[3] = {p.x, p.y, p.z};
    for (int d = 0; d < 3; ++d) {
      b[d] = std::min(b[d], c[d]);
      b[3 + d] = std::max(b[3 + d], c[d]);
    }
    mag = std::fmax(mag, mag_of(p));
  }
  const double slack = pad + 1e-9 * (1.0 + mag);
  for (int d = 0; d < 3; ++d) {
    b[d] -= slack;
    b[3 + d] += slack;
  }
  return b;
}

}  // namespace

namespace {

// The two axes across the inside test's ray: a triangle can only be hit when its projection on
// them covers P's.
std::pair<Vector3, Vector3> ray_axes() {
  const Vector3 d = HostView::kRay / HostView::kRay.norm();
  // The cross product with the x axis vanishes for a ray along x, so kRay must keep a component
  // off that axis or the normalisation divides by zero.
  Vector3 a = d.cross(Vector3{1.0, 0.0, 0.0});
  a = a / a.norm();
  Vector3 b = d.cross(a);
  b = b / b.norm();
  return {a, b};
}

BoxTree<3>::Box box3(const Aabb& b) { return {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z}; }

}  // namespace

// Slot i is position i in tris_ and boxes_ and also the id in both trees. When the two spans
// differ in length, the surplus of the longer one is dropped.
HostView::HostView(std::span<const PTri> tris, std::span<const Aabb> boxes) {
  std::tie(ray_a_, ray_b_) = ray_axes();
  const std::size_t n = std::min(tris.size(), boxes.size());
  tris_.assign(tris.begin(), tris.begin() + static_cast<std::ptrdiff_t>(n));
  boxes_.assign(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::uint32_t> ids(n);
  std::vector<BoxTree<3>::Box> b3;
  std::vector<BoxTree<2>::Box> b2;
  b3.reserve(n);
  b2.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<std::uint32_t>(i);
    b3.push_back(box3(boxes_[i]));
    b2.push_back(ray_box(tris_[i]));
  }
  box_index_.insert(ids, b3);
  ray_index_.insert(ids, b2);
}

BoxTree<2>::Box HostView::ray_box(const PTri& t) const {
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  double mag = 0.0;
  for (const Vector3& p : t.p) {
    const double c[2] = {ray_a_.dot(p), ray_b_.dot(p)};
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], c[k]);
      hi[k] = std::max(hi[k], c[k]);
    }
    mag = std::fmax(mag, mag_of(p));
  }
  // The hit test accepts barycentric coordinates 1e-9 outside the triangle.
  const double ext = std::max(hi[0] - lo[0], hi[1] - lo[1]);
  // The first term scales with the triangle to cover the barycentric slack, the second covers
  // rounding in the dot products at large coordinates. Too small a pad would let the tree skip a
  // triangle that ray_hits accepts and flip the parity.
  const double pad = 1e-6 * ext + 1e-9 * (1.0 + mag);
  return {lo[0] - pad, lo[1] - pad, hi[0] + pad, hi[1] + pad};
}

void HostView::add(std::span<const PTri> tris) {
  if (tris.empty()) return;
  // A view that starts empty may not have its ray axes yet, and ray_box below depends on them.
  // Once triangles are stored the axes must stay fixed, because the boxes in ray_index_ were
  // projected on them.
  if (tris_.empty() && boxes_.empty()) std::tie(ray_a_, ray_b_) = ray_axes();
  std::vector<std::uint32_t> ids;
  std::vector<BoxTree<3>::Box> b3;
  std::vector<BoxTree<2>::Box> b2;
  ids.reserve(tris.size());
  b3.reserve(tris.size());
  b2.reserve(tris.size());
  for (const PTri& t : tris) {
    // The id is taken before the push, so it equals the slot the triangle is about to occupy.
    ids.push_back(static_cast<std::uint32_t>(tris_.size()));
    tris_.push_back(t);
    boxes_.push_back(t.aabb());
    b3.push_back(box3(boxes_.back()));
    b2.push_back(ray_box(t));
  }
  box_index_.insert(ids, b3);
  ray_index_.insert(ids, b2);
}

// Takes the slot out of both trees but leaves its entries in tris_ and boxes_, so the ids of the
// other slots stay valid. Code that walks tris() directly still meets removed triangles; the
// queries do not.
void HostView::remove(std::uint32_t slot) {
  box_index_.erase(slot);
  ray_index_.erase(slot);
}

std::vector<std::uint32_t> HostView::overlapping(const Vector3& lo, const Vector3& hi) const {
  std::vector<std::uint32_t> out;
  box_index_.query({lo.x, lo.y, lo.z, hi.x, hi.y, hi.z}, [&](std::uint32_t i) { out.push_back(i); });
  // Sorting gives slot order, which makes the result independent of how the tree happens to be
  // laid out.
  std::sort(out.begin(), out.end());
  return out;
}

// Largest dot product of a with a corner of an indexed triangle. The box bound lets the search
// discard whole subtrees, and the corners give the exact value at a leaf. With nothing indexed the
// result is -INFINITY.
double HostView::max_dot(const Vector3& a) const {
  const std::array<double, 3> d{a.x, a.y, a.z};
  double best = -INFINITY;
  box_index_.maximise([&](const BoxTree<3>::Box& b) { return BoxTree<3>::dot_bound(d, b); },
                      [&](std::uint32_t i) {
                        double v = -INFINITY;
                        for (const Vector3& p : tris_[i].p) v = std::fmax(v, (a.x * p.x + a.y * p.y) + a.z * p.z);
                        return v;
                      },
                      best);
  return best;
}

// Runs one search per side of the box. With nothing indexed the minima come out as +INFINITY and
// the maxima as -INFINITY, an inverted box.
Aabb HostView::bounds() const {
  double m[6];
  for (int k = 0; k < 6; ++k) {
    // Maxima directly, minima as the maxima of their negations (exact).
    const int axis = k % 3;
    const bool upper = k >= 3;
    double best = -INFINITY;
    box_index_.maximise([&](const BoxTree<3>::Box& b) { return upper ? b[3 + axis] : -b[axis]; },
                        [&](std::uint32_t i) {
                          const Aabb& b = boxes_[i];
                          const double lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
                          return upper ? hi[axis] : -lo[axis];
                        },
                        best);
    m[k] = upper ? best : -best;
  }
  return {{m[0], m[1], m[2]}, {m[3], m[4], m[5]}};
}

bool ray_hits(const PTri& t, const Aabb& box, const Vector3& p) noexcept {
  // A point past the box's maximum on some axis cannot reach it along a ray that never decreases a
  // coordinate, so this shortcut holds only while kRay has no negative component.
  if (p.x > box.max.x || p.y > box.max.y || p.z > box.max.z) return false;
  const Vector3 d = HostView::kRay;
  const Vector3 e1 = t.p[1] - t.p[0];
  const Vector3 e2 = t.p[2] - t.p[0];
  const Vector3 h = d.cross(e2);
  const double det = e1.dot(h);
  // The determinant is near zero when the ray runs parallel to the triangle's plane or the
  // triangle is degenerate; such a triangle counts as no hit.
  if (std::fabs(det) < 1e-12) return false;
  const double f = 1.0 / det;
  const Vector3 s = p - t.p[0];
  const double beta = f * s.dot(h);
  if (beta < -1e-9 || beta > 1.000000001) return false;
  const Vector3 q = s.cross(e1);
  const double gamma = f * d.dot(q);
  if (gamma < -1e-9 || beta + gamma > 1.000000001) return false;
  const double dist = f * e2.dot(q);
  // Hits behind the point, or at practically zero distance, do not count, so a triangle does not
  // register for a point lying on it.
  return dist > 1e-9;
}

// Odd parity of hits means inside. Seen along the ray, the ray is a single point on the two axes,
// hence the query box of zero size. The tree only narrows the candidates; ray_hits decides, as it
// does in the linear version below.
bool HostView::point_inside(const Vector3& p) const {
  const double a = ray_a_.dot(p), b = ray_b_.dot(p);
  bool inside = false;
  ray_index_.query({a, b, a, b}, [&](std::uint32_t i) {
    if (ray_hits(tris_[i], boxes_[i], p)) inside = !inside;
  });
  return inside;
}

bool point_inside(std::span<const PTri> tris, std::span<const Aabb> boxes, const Vector3& p) {
  const std::size_t n = std::min(tris.size(), boxes.size());
  bool inside = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (ray_hits(tris[i], boxes[i], p)) inside = !inside;
  }
  return inside;
}

namespace {

// Sutherland-Hodgman against w . X >= z (keep_above) or w . X <= z.
std::vector<Vector3> clip_depth(const std::vector<Vector3>& poly, const Vector3& w, double z, bool keep_above) {
  std::vector<Vector3> out;
  const std::size_t n = poly.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3& a = poly[i];
    const Vector3& b = poly[(i + 1) % n];
    const double da = w.dot(a), db = w.dot(b);
    const bool ia = keep_above ? da >= z : da <= z;
    const bool ib = keep_above ? db >= z : db <= z;
    if (ia) out.push_back(a);
    // An end on the plane counts as kept, so da and db differ whenever the sides do and the
    // division is defined. With z = 2, da = 1 and db = 5 the factor is 0.25. A triangle that meets
    // the plane at one corner only yields that corner three times, which still passes the callers'
    // size check.
    if (ia != ib) out.push_back(a + (b - a) * ((z - da) / (db - da)));
  }
  return out;
}

bool segments_cross(Point2 a, Point2 a2, Point2 b, Point2 b2) {
  const Point2 r = a2 - a, s = b2 - b;
  const double den = plane2::cross(r, s);
  // Parallel segments count as not crossing, even when they overlap. Otherwise the ranges below
  // include the end points, so segments that merely touch do cross.
  if (std::fabs(den) < 1e-18) return false;
  const Point2 q = b - a;
  const double t = plane2::cross(q, s) / den;
  const double u = plane2::cross(q, r) / den;
  constexpr double lo = -1e-12, hi = 1.000000000001;
  return t >= lo && t <= hi && u >= lo && u <= hi;
}

}  // namespace

// Cuts the triangle down to the part between depths lo and hi, then compares its projection with
// the footprint in 2D. The tolerance widens only the quick box rejection; contact itself is
// decided by the tests after it.
bool tri_touches_slab_footprint(const PTri& t, const PrismFrame& f, std::span<const Point2> footprint, double lo,
                                double hi, double tol) {
  std::vector<Vector3> poly{t.p[0], t.p[1], t.p[2]};
  poly = clip_depth(poly, f.w, lo, true);
  if (poly.size() < 3) return false;
  poly = clip_depth(poly, f.w, hi, false);
  if (poly.size() < 3) return false;
  std::vector<Point2> c;
  c.reserve(poly.size());
  for (const Vector3& p : poly) c.push_back(f.project(p));
  auto box = [](std::span<const Point2> pts) {
    std::array<double, 4> b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const Point2& p : pts) {
      b[0] = std::fmin(b[0], p.x);
      b[1] = std::fmin(b[1], p.y);
      b[2] = std::fmax(b[2], p.x);
      b[3] = std::fmax(b[3], p.y);
    }
    return b;
  };
  const auto cb = box(c), fb = box(footprint);
  if (cb[1] > fb[3] + tol || cb[3] < fb[1] - tol || fb[2] + tol < cb[0] || cb[2] < fb[0] - tol) return false;
  for (const Point2& p : c) {
    if (plane2::inside(footprint, p)) return true;
  }
  // Needed for a large host face that covers the whole footprint: none of its corners lies within
  // the footprint and no edges cross.
  for (const Point2& p : footprint) {
    if (plane2::inside(c, p)) return true;
  }
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t j = 0; j < footprint.size(); ++j) {
      if (segments_cross(c[i], c[(i + 1) % c.size()], footprint[j], footprint[(j + 1) % footprint.size()])) return true;
    }
  }
  return false;
}

namespace {

// Whether any host triangle touches the footprint between lo and hi: only triangles whose boxes
// reach the region's box can.
bool any_touches(const HostView& host, const PrismFrame& f, std::span<const Point2> footprint, double lo, double hi,
                 double tol) {
  std::vector<Vector3> corners;
  corners.reserve(2 * footprint.size());
  for (const Point2& p : footprint) {
    corners.push_back(f.lift(p, lo));
    corners.push_back(f.lift(p, hi));
  }
  const auto b = padded_box(corners, tol);
  bool touched = false;
  host.for_each_overlapping(b, [&](std::uint32_t i) {
    // Once a contact is found the remaining candidates are still visited, but the costly test is
    // skipped.
    if (!touched && tri_touches_slab_footprint(host.tris()[i], f, footprint, lo, hi, tol)) touched = true;
  });
  return touched;
}

double sq_dist_to_segment(Point2 p, Point2 a, Point2 b) {
  const Point2 e = b - a;
  const double l2 = e.norm_squared();
  if (l2 < 1e-20) return (p - a).norm_squared();
  const double t = std::clamp((p - a).dot(e) / l2, 0.0, 1.0);
  return (p - (a + e * t)).norm_squared();
}

}  // namespace

void extend_prism_caps(PrismFrame& f, const HostView& host) {
  if (f.levels.empty() || f.rings.empty() || f.interiors.empty()) return;
  // A tenth of the depth, held between 0.005 and 0.5: depth 0.02 gives 0.005, depth 1 gives 0.1,
  // depth 10 gives 0.5. It is computed once, so moving the front does not lengthen the step at the
  // back. The driver's reach_of repeats this formula to predict the reach of a prism, and the two
  // must change together.
  const double e = std::min(0.5, std::max(0.005, 0.1 * (f.levels.back() - f.levels.front())));
  const double cm = f.corner_mag();
  // The gap between the cap and the tested region, so that a host face flush with the cap does not
  // count as an obstacle. It grows with the coordinates, as rounding does.
  const double floor = std::max(4e-7 * cm, 0.00006103515625);
  const double tol = (cm + 1.0) * 1e-6;
  auto free_and_outside = [&](const frame::Ring& ring, Point2 interior, double lo, double hi) {
    if (any_touches(host, f, ring, lo, hi, tol)) return false;
    // The contact test alone is not enough: a region buried in solid material touches no triangle
    // either. The sample point at mid depth tells the two cases apart.
    return !host.point_inside(f.lift(interior, (hi + lo) * 0.5));
  };
  {
    const double lo = f.levels.front() - e, hi = f.levels.front() - floor;
    if (lo < hi && free_and_outside(f.rings.front(), f.interiors.front(), lo, hi)) f.levels.front() -= e;
  }
  {
    const double lo = f.levels.back() + floor, hi = f.levels.back() + e;
    if (lo < hi && free_and_outside(f.rings.back(), f.interiors.back(), lo, hi)) f.levels.back() += e;
  }
}

void extend_profile_edges(PrismFrame& f, const HostView& host) {
  const double cm = f.corner_mag();
  const double tol = (cm + 1.0) * 1e-6;
  const double lambda = std::max(4e-7 * cm, 0.0002);
  for (std::size_t c = 0; c < f.rings.size() && c + 1 < f.levels.size(); ++c) {
    const double z_lo = f.levels[c], z_hi = f.levels[c + 1];
    const double z_mid = (z_lo + z_hi) * 0.5;
    // The ring as it was before any edge of this slab moved. Later candidates are checked against
    // it, not against the partly extended ring.
    const frame::Ring reference = f.rings[c];
    for (std::size_t k = 0; k < f.rings[c].size(); ++k) {
      const frame::Ring& ring = f.rings[c];
      const std::size_t n = ring.size();
      const Point2 c0 = ring[k], c1 = ring[(k + 1) % n];
      const double w = (c1 - c0).norm();
      if (w < 1e-6) continue;
      const Point2 a = ring[(k + n - 1) % n], b = ring[(k + 2) % n];
      const Point2 P = c0 - a, N = b - c1;
      const double lp = P.norm(), ln = N.norm();
      if (lp < 1e-9 || ln < 1e-9) continue;
      const Point2 I = (c1 - c0) / w;
      // These are the sines of the angles between the edge and its neighbours. Below 0.1 the
      // neighbours run almost along the edge, and the shifted corner would slide more than ten
      // times the offset.
      if (std::fabs(I.x * P.y - I.y * P.x) / lp < 0.1 || std::fabs(N.y * I.x - I.y * N.x) / ln < 0.1) continue;
      const double off = std::min(0.5, std::max(0.01, 0.1 * w));
      // The right-hand side of the edge, which is outward only for a counter-clockwise ring: an
      // edge along (1, 0) gets (0, -1).
      const Point2 o{I.y, -I.x};
      const Point2 strip[4] = {c0 + o * lambda, c1 + o * lambda, c1 + o * off, c0 + o * off};
      if (any_touches(host, f, strip, z_lo, z_hi, tol)) continue;
      const Point2 probe = (c0 + c1) * 0.5 + o * ((off + lambda) * 0.5);
      if (host.point_inside(f.lift(probe, z_mid))) continue;
      const Point2 q = c0 + o * off;
      const Point2 ph = P / lp, nh = N / ln;
      const double den1 = I.x * ph.y - I.y * ph.x;
      const double den2 = I.x * nh.y - I.y * nh.x;
      if (std::fabs(den2) < 1e-12 || std::fabs(den1) < 1e-12) continue;
      // Finds where the shifted edge line meets the lines of the two neighbours, so those keep
      // their direction and only change length. For the unit square's edge from (0, 0) to (1, 0),
      // off is 0.1, s1 is 0 and s2 is 1, giving corners (0, -0.1) and (1, -0.1). The next edge
      // then starts from the moved corner and is 1.1 long.
      const double s1 = ((a - q).x * ph.y - (a - q).y * ph.x) / den1;
      const double s2 = ((c1 - q).x * nh.y - (c1 - q).y * nh.x) / den2;
      frame::Ring cand = ring;
      cand[k] = q + I * s1;
      cand[(k + 1) % n] = q + I * s2;
      if (cand.size() < 3) continue;
      bool crossing = false;
      const std::size_t m = cand.size();
      for (std::size_t i = 0; i < m && !crossing; ++i) {
        for (std::size_t j = i + 1; j < m && !crossing; ++j) {
          // Neighbouring edges share a corner, which segments_cross would report as a crossing.
          if (j == i + 1 || (i == 0 && j == m - 1)) continue;
          crossing = segments_cross(cand[i], cand[(i + 1) % m], cand[j], cand[(j + 1) % m]);
        }
      }
      if (crossing) continue;
      bool lost = false;
      for (const Point2& p : reference) {
        bool near = false;
        for (std::size_t i = 0; i < m && !near; ++i) near = sq_dist_to_segment(p, cand[i], cand[(i + 1) % m]) < tol * tol;
        // The profile may only grow: each corner of the reference must stay inside the candidate
        // or within tol of its boundary, otherwise part of the opening would be left uncut.
        if (!near && !plane2::inside(cand, p)) {
          lost = true;
          break;
        }
      }
      if (lost) continue;
      f.rings[c] = std::move(cand);
    }
    frame::Ring copy = f.rings[c];
    // Working on a copy means that when no area comes back, the ring and its stored area are left
    // untouched here.
    if (const auto area = profile::ccw_area(copy)) {
      f.rings[c] = std::move(copy);
      if (c < f.areas.size()) f.areas[c] = *area;
    }
  }
  // The rings may have moved, and the driver compares this box with the host's extent right after
  // the call.
  f.update_bbox();
}

}  // namespace korvo::geometry::router::voids::prism_cut::extension
