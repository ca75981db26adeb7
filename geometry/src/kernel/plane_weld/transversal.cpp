/*
 * Decides, in exact rationals, which cutter corners must not keep the axis position proposed for
 * them. rejected_keys first settles one agreed proposal per source corner, then takes the cutter
 * triangles around that corner through a chain of tests, with the floating-point ones ahead of the
 * rational work. For a triangle that survives, contact cuts it with the face's plane before and
 * after the corner moves, and either_direction_escapes compares the two cuts against a Body
 * tolerance. Once the budget is tripped, further triangles are passed over without a rejection.
 */
#include "kernel/plane_weld/transversal.hpp"

#include <algorithm>
#include <cstring>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/plane_weld/lift.hpp"
#include "kernel/tritri.hpp"

namespace korvo::geometry::kernel::plane_weld::transversal {

namespace {
using rational::Rational;

ExactPoint sub(const ExactPoint& a, const ExactPoint& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Rational dot(const ExactPoint& a, const ExactPoint& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
bool same_bits(const Point3& a, const Point3& b) noexcept { return std::memcmp(a.data(), b.data(), sizeof(Point3)) == 0; }
bool finite_tri(const Triangle3& t) noexcept { return finite3(t[0]) && finite3(t[1]) && finite3(t[2]); }
bool exhausted() noexcept { return budget::tripped(); }
}  // namespace

// Yields nothing when an extent is NaN or infinite. The two power-of-two constants are finite, so
// they are dereferenced without a test.
std::optional<Body> Body::make(const Extents& e) {
  Body b;
  for (int k = 0; k < 3; ++k) {
    const auto r = rational::from_f64(e[k]);
    if (!r) return std::nullopt;
    b.w[k] = *r * *rational::from_f64(0x1p-22);
  }
  b.floor = *rational::from_f64(0x1p-13);
  return b;
}

// Corners on the plane are taken as they are, and an edge is cut only where its end signs strictly
// differ, so its ends are not computed again as crossings. Heights 2, -2, -2 cut edges 0-1 and
// 2-0, both at s = 1/2.
std::optional<std::vector<ExactPoint>> contact(const ExactTri& t, int k, const Rational& c) {
  Rational d[3];
  for (int i = 0; i < 3; ++i) d[i] = t[i][k] - c;
  if (sgn(d[0]) == 0 && sgn(d[1]) == 0 && sgn(d[2]) == 0) return std::nullopt;
  std::vector<ExactPoint> out;
  const auto add = [&](const ExactPoint& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    if (sgn(d[i]) == 0) add(t[i]);
    if (sgn(d[i] * d[j]) < 0) {
      const Rational s = d[i] / (d[i] - d[j]);
      ExactPoint p;
      for (int a = 0; a < 3; ++a) p[a] = t[i][a] + s * (t[j][a] - t[i][a]);
      add(p);
    }
  }
  if (out.empty() || out.size() > 2) return std::nullopt;
  return out;
}

// Measures p against the nearest point of q, which holds one point or the two ends of a segment
// and must not be empty. Clamping t to 0..1 keeps the foot on the segment rather than on its
// endless line.
bool endpoint_escapes(const ExactPoint& p, const std::vector<ExactPoint>& q, const Body& body) {
  ExactPoint foot = q[0];
  if (q.size() == 2) {
    const ExactPoint d = sub(q[1], q[0]);
    const Rational dd = dot(d, d);
    if (sgn(dd) == 0) return false;
    Rational t = dot(sub(p, q[0]), d) / dd;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    for (int a = 0; a < 3; ++a) foot[a] = q[0][a] + t * d[a];
  }
  const ExactPoint d = sub(p, foot);
  const Rational s = dot(d, d);
  if (sgn(s) == 0) return false;
  const Rational n = abs(d[0]) * body.w[0] + abs(d[1]) * body.w[1] + abs(d[2]) * body.w[2];
  const Rational nn = n * n, fs = body.floor * body.floor * s;
  // Comparing squares avoids square roots, which rationals cannot hold: s * s > nn says |d|
  // exceeds the sum of |d[a]| * w[a] / |d|, and s * s > fs says |d| exceeds the floor. With d =
  // (2^-12, 0, 0) and an x extent of 1024, s * s and nn are both 2^-48, so the point does not
  // escape; equality counts as within tolerance.
  return s * s > (nn > fs ? nn : fs);
}

// A one-way test would miss a contact that shrinks: the short piece lies wholly on the longer one,
// yet the longer one's far end is left behind.
bool either_direction_escapes(const std::vector<ExactPoint>& a, const std::vector<ExactPoint>& b, const Body& body) {
  for (const ExactPoint& p : a) {
    if (endpoint_escapes(p, b, body)) return true;
  }
  for (const ExactPoint& p : b) {
    if (endpoint_escapes(p, a, body)) return true;
  }
  return false;
}

near_band::VertexSet rejected_keys(std::span<const Triangle3> cutter, std::span<const WeldProposal> proposals,
                                   const Extents& extents, std::span<const selection::Face> faces) {
  near_band::VertexSet rejected;
  // Per source corner: the rescue face it keeps while every proposal of it agrees.
  struct Entry {
    std::optional<std::size_t> face;
    Point3 foot, target;
  };
  detail::FlatHashMap<near_band::VertexKey, Entry, near_band::VertexKeyHash> entries;
  for (const WeldProposal& w : proposals) {
    const bool rescue = w.active && w.axis_rescued && w.rescue_face;
    auto [e, fresh] = entries.try_emplace(near_band::vertex_key(w.source),
                                          Entry{rescue ? w.rescue_face : std::nullopt, w.axis_foot, w.target});
    if (fresh) continue;
    // One disagreeing proposal clears the face for good: an empty face never equals a set rescue
    // face, so later proposals cannot restore it.
    if (!rescue || e->face != w.rescue_face || !same_bits(e->foot, w.axis_foot) || !same_bits(e->target, w.target)) {
      e->face.reset();
    }
  }
  bool any = false;
  for (const auto& kv : entries) any = any || kv.second.face.has_value();
  if (!any || exhausted()) return rejected;

  detail::FlatHashMap<near_band::VertexKey, std::vector<std::uint32_t>, near_band::VertexKeyHash> at;
  for (std::uint32_t i = 0; i < cutter.size(); ++i) {
    for (const Point3& c : cutter[i]) {
      auto& list = at[near_band::vertex_key(c)];
      // Indices arrive in ascending order, so a look at the last one is enough to list a triangle
      // once even when two of its corners share the key.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  near_band::VertexSet seen;
  for (const WeldProposal& w : proposals) {
    const near_band::VertexKey key = near_band::vertex_key(w.source);
    if (!seen.try_emplace(key, 1).second) continue;
    const Entry* entry = entries.find(key);
    if (!entry || !entry->face) continue;
    const Triangle3& F = faces[*entry->face].tri;
    const double band_sq = faces[*entry->face].band_sq;
    const Point3& A = entry->foot;
    const Point3& o = w.source;
    const auto* tris = at.find(key);
    if (!tris) continue;
    for (const std::uint32_t ti : *tris) {
      const Triangle3& T = cutter[ti];
      if (exhausted()) continue;
      if (!finite3(A) || !finite_tri(T) || !finite_tri(F)) continue;
      // With the foot in T's own plane, moving the corner would leave that plane unchanged, so the
      // triangle is not examined further.
      if (robust::orient3d(T[0].data(), T[1].data(), T[2].data(), A.data()) == 0.0) continue;
      if (exhausted()) continue;
      const std::uint32_t cert = certificate(T, F);
      bool pos = false, neg = false;
      for (int c = 0; c < 3; ++c) {
        pos = pos || ((cert >> (8 * c)) & 0xFF) == static_cast<std::uint32_t>(Sign::Positive);
        neg = neg || ((cert >> (8 * c)) & 0xFF) == static_cast<std::uint32_t>(Sign::Negative);
      }
      if (!pos || !neg) continue;
      bool outside = false;
      for (const Point3& c : T) {
        const double v = faces[*entry->face].plane_value(c);
        const double d = v * v / faces[*entry->face].norm_sq;
        outside = outside || (std::isfinite(d) && d > band_sq);
      }
      if (!outside) continue;
      near_band::NearBand band;
      band.e = extents;
      const auto r = tritri::tri_tri_intersection_scoped(T, F, band);
      if (r.kind != tritri::TriTriResult::Kind::Segment || exhausted()) continue;
      if (exhausted() || !finite3(o)) continue;
      const int k = lift::common_axis(F);
      if (k < 0) continue;
      const double c = F[0][k];
      // The foot must be the source moved along axis k alone onto the plane; the other two
      // coordinates have to match bit for bit.
      bool foot_ok = A[k] == c;
      for (int a = 0; a < 3; ++a) {
        if (a != k) foot_ok = foot_ok && std::memcmp(&A[a], &o[a], sizeof(double)) == 0;
      }
      if (!foot_ok) continue;
      int u = -1, count = 0;
      for (int i = 0; i < 3; ++i) {
        if (same_bits(T[i], o)) {
          u = i;
          ++count;
        }
      }
      // Exactly one corner may match the source, because moved replaces corner u and no other.
      if (count != 1) continue;
      // The rational part counts as one evaluation per triangle and is charged before it starts.
      budget::charge();
      if (exhausted()) continue;
      const auto body = Body::make(extents);
      const auto rc = rational::from_f64(c);
      ExactTri et;
      bool ok = body && rc;
      for (int i = 0; i < 3 && ok; ++i) {
        auto v = tritri::exact_vector(T[i]);
        ok = v.has_value();
        if (ok) et[i] = *v;
      }
      auto ea = tritri::exact_vector(A);
      if (!ok || !ea) continue;
      bool above = false, below = false;
      for (int i = 0; i < 3; ++i) {
        const int s = sgn(et[i][k] - *rc);
        above = above || s > 0;
        below = below || s < 0;
      }
      if (!above || !below) continue;
      const auto c0 = contact(et, k, *rc);
      if (!c0 || c0->size() != 2) continue;
      ExactTri moved = et;
      moved[u] = *ea;
      // Corner u now lies on the plane, so c1 is the foot alone when both other corners are on one
      // side. A single point is therefore accepted here, although c0 needs two.
      const auto c1 = contact(moved, k, *rc);
      if (!c1) continue;
      if (either_direction_escapes(*c0, *c1, *body) && !exhausted()) {
        rejected.try_emplace(key, 1);
        // One crossing triangle is enough to reject the corner.
        break;
      }
    }
  }
  return rejected;
}

}  // namespace korvo::geometry::kernel::plane_weld::transversal
