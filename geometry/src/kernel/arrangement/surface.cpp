/*
 * Decides whether a piece of an arrangement lies on the surface of a triangle soup, exactly or
 * within a small band, and which way that surface faces. BoundaryCentroid answers the exact
 * question for a piece's centroid, with intervals rejecting cheaply and rationals settling the
 * rest. The near tests take a piece's rounded point first to exact containment in a triangle, then
 * to a banded patch of one triangle or two neighbours, and compare normals last. Neighbours come
 * from a table built on first need and kept by the caller. When the budget trips, many tests
 * answer false or none, so such an answer proves nothing until the budget has been checked.
 */
#include "kernel/arrangement/surface.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/coplanar.hpp"
#include "kernel/near_band.hpp"
#include "kernel/predicates.hpp"
#include "kernel/tritri.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace coincident {

namespace {
// Scales v so that its largest magnitude lands in [1, 2), unless that is zero or not finite.
Point3 scaled(Point3 v) noexcept {
  // Scaling by a power of two changes only exponents, so the direction is kept while the squares
  // and products of the caller stay away from overflow.
  double m = 0.0;
  for (const double x : v) {
    const double a = std::fabs(x);
    if (a > m) m = a;  // NaN ignored
  }
  if (m == 0.0 || !std::isfinite(m)) return v;
  // The exponent is read from the bits: 6.0 is 1.5 times 2^2, stored as 1025, so the shift is -2
  // and the result 1.5.
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(m) >> 52) & 0x7FF);
  const int shift = biased == 2046 ? -1022 : 1023 - biased;
  for (double& x : v) x = std::ldexp(x, shift);
  return v;
}
}  // namespace

// True when the lines along a and b are at most 45 degrees apart, whichever way each points. It
// compares 2 dot^2 with the product of the squared lengths, avoiding roots and divisions: (1,0,0)
// and (1,1,0) give 2 >= 2 and pass, while (1,0,0) and (0.5,1,0) give 0.5 >= 1.25 and fail.
bool coincident_planes(const Point3& a0, const Point3& b0) noexcept {
  const Point3 a = scaled(a0), b = scaled(b0);
  const double dot = (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
  const double aa = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
  const double bb = (b[0] * b[0] + b[1] * b[1]) + b[2] * b[2];
  return (dot + dot) * dot >= bb * aa;  // false on NaN
}

}  // namespace coincident

namespace surface {

namespace {

bool open() noexcept { return !budget::tripped(); }

ImplicitPoint ex(const Point3& p) noexcept { return ImplicitPoint::make_explicit(p); }

// The turn of the triangle projected along the axis. Zero means it collapses to a line there, and
// callers then refuse it, since no side test would have meaning.
Sign tri_orient2d(const Triangle3& t, std::uint8_t axis) {
  return predicates::orient2d_any(ex(t[0]), ex(t[1]), ex(t[2]), axis);
}

bool interval_ok(const interval::RnInterval& r) noexcept {
  return std::isfinite(r.lo) && std::isfinite(r.hi) && r.lo <= r.hi;
}
bool excludes_zero(const interval::RnInterval& r) noexcept { return r.lo > 0.0 || r.hi < 0.0; }
interval::RnInterval widen(const interval::RnInterval& r) noexcept {
  return {interval::next_down(r.lo), interval::next_up(r.hi)};
}

Sign sign_of(double v) noexcept { return v < 0.0 ? Sign::Negative : v > 0.0 ? Sign::Positive : Sign::Zero; }

}  // namespace

// Ties go to the lower axis, so (2, -2, 1) gives 0. Dropping the largest component of a normal
// keeps the projected triangle from becoming a sliver.
std::uint8_t dominant_axis(const Point3& v) noexcept {
  const double x = std::fabs(v[0]), y = std::fabs(v[1]), z = std::fabs(v[2]);
  if (x >= y && x >= z) return 0;
  if (y >= z) return 1;
  return 2;
}

// Not normalised: its length is twice the area, and it is rounded. Comparisons using it must
// therefore scale with its length, as the band tests do.
Point3 tri_normal(const Triangle3& t) noexcept {
  const Point3 u{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
  const Point3 v{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

double dot3(const Point3& a, const Point3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// ---- Boundary centroid ----

std::optional<BoundaryCentroid> BoundaryCentroid::make(const Arrangement& arr, const VidTri& piece) {
  return make(arr.vertices, arr.vertex_intervals, piece);
}

std::optional<BoundaryCentroid> BoundaryCentroid::make(std::span<const ImplicitPoint> points,
                                                       std::span<const interval::IntervalLambda> intervals,
                                                       const VidTri& piece) {
  if (budget::tripped()) return std::nullopt;
  BoundaryCentroid c;
  for (int k = 0; k < 3; ++k) c.points_[k] = points[piece[k]];
  const interval::IntervalLambda* l[3];
  bool valid = true;
  for (int k = 0; k < 3; ++k) {
    l[k] = &intervals[piece[k]];
    for (const auto& r : l[k]->num) valid = valid && interval_ok(r);
    valid = valid && interval_ok(l[k]->den) && excludes_zero(l[k]->den);
  }
  // The centroid is kept as a fraction to avoid dividing. With denominators 1, 2, 4 and x
  // numerators 3, 2, 4, the points are 3, 1, 1; the sum is 3*8 + 2*4 + 4*2 = 40 over 3*8 = 24,
  // which is 5/3.
  if (valid) {
    const auto& wa = l[0]->den;
    const auto& wb = l[1]->den;
    const auto& wc = l[2]->den;
    const auto wbwc = wb * wc, wawc = wa * wc, wawb = wa * wb;
    c.den_ = interval::RnInterval::exact(3.0) * (wa * wbwc);
    valid = interval_ok(c.den_) && excludes_zero(c.den_);
    for (int i = 0; i < 3 && valid; ++i) {
      c.num_[i] = widen(l[0]->num[i] * wbwc + l[1]->num[i] * wawc + l[2]->num[i] * wawb);
      valid = interval_ok(c.num_[i]);
    }
  }
  // An invalid interval form is no failure; it only makes on_triangle skip the quick rejections
  // and go to the exact value.
  c.valid_ = valid;
  return c;
}

// The interval part can only reject. A true answer comes solely from the exact part, and a false
// one may also mean a tripped budget or a point without a rational value.
bool BoundaryCentroid::on_triangle(const Triangle3& t) {
  if (valid_) {
    const Sign den_sign = den_.lo > 0.0 ? Sign::Positive : Sign::Negative;
    // Compares the centroid with x on one axis without dividing, so a negative denominator
    // reverses the sign. For -6 / -3 and x = 1, -6 + 3 is negative and flips to positive: 2 lies
    // above 1.
    const auto rel = [&](int axis, double x) {
      const Sign s = (num_[axis] - den_ * interval::RnInterval::exact(x)).sign();
      return den_sign == Sign::Negative ? opposite(s) : s;
    };
    for (int k = 0; k < 3; ++k) {
      const double lo = std::min({t[0][k], t[1][k], t[2][k]});
      const double hi = std::max({t[0][k], t[1][k], t[2][k]});
      if (rel(k, lo) == Sign::Negative || rel(k, hi) == Sign::Positive) return false;
    }
    double m = 1.0;
    for (const auto& r : num_) m = std::max({m, std::fabs(r.lo), std::fabs(r.hi)});
    m = std::max({m, std::fabs(den_.lo), std::fabs(den_.hi)});
    for (const Point3& p : t) m = std::max({m, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    // The plane test multiplies up to four such magnitudes, so it is skipped where that could
    // overflow: m = 2^255 gives 2^1026, which is infinite.
    if (std::isfinite(64.0 * m * m * m * m)) {
      const Sign s = interval::indirect_orient3d(interval::IntervalLambda{num_, den_}, t[0], t[1], t[2]);
      if (s == Sign::Negative || s == Sign::Positive) return false;
    }
  }
  // The outer optional says whether the exact centroid was tried, the inner one whether it exists.
  // It is computed and charged once, then reused for every further triangle, even after a failure.
  if (!exact_) {
    budget::charge();
    std::optional<rational::Triple> sum;
    bool ok = true;
    rational::Triple acc{0, 0, 0};
    for (const ImplicitPoint& p : points_) {
      const auto q = rational::point_of(p);
      if (!q) {
        ok = false;
        break;
      }
      for (int k = 0; k < 3; ++k) acc[k] += (*q)[k];
    }
    if (ok) {
      for (auto& c : acc) c /= 3;
      sum = acc;
    }
    exact_ = sum;
  }
  if (!*exact_ || !open()) return false;
  const rational::Triple& c = **exact_;
  if (rational::orient3d_exact_pt(c, t[0], t[1], t[2]) != Sign::Zero) return false;
  if (!open()) return false;
  const std::uint8_t a = dominant_axis(tri_normal(t));
  const Sign s = tri_orient2d(t, a);
  if (s == Sign::Zero) return false;
  for (int e = 0; e < 3; ++e) {
    if (!open()) return false;
    // Only a strictly opposite side rejects, so a centroid on an edge or corner counts as inside.
    // Comparing with the triangle's own sign makes the winding irrelevant.
    if (rational::orient2d_exact_pt(c, t[e], t[(e + 1) % 3], a) == opposite(s)) return false;
  }
  return true;
}

bool BoundaryCentroid::on_surface(std::span<const Triangle3> soup) {
  for (const Triangle3& t : soup) {
    if (!open()) return false;
    if (on_triangle(t)) return true;
  }
  return false;
}

bool BoundaryCentroid::on_surface(std::span<const Triangle3> soup, std::span<const std::uint32_t> which) {
  return triangle_under(soup, which).has_value();
}

std::optional<std::uint32_t> BoundaryCentroid::triangle_under(std::span<const Triangle3> soup,
                                                              std::span<const std::uint32_t> which) {
  // The first match in the order of the list wins, which matters when the centroid lies on an edge
  // shared by two triangles.
  for (const std::uint32_t i : which) {
    if (!open()) return std::nullopt;
    if (on_triangle(soup[i])) return i;
  }
  return std::nullopt;
}

// ---- Adjacency ----

namespace {
using EdgeKey = std::array<std::uint64_t, 6>;
struct EdgeKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  [[nodiscard]] std::uint64_t operator()(const EdgeKey& k) const noexcept {
    std::uint64_t h = seed;
    for (const std::uint64_t x : k) h = detail::mix64(h ^ x);
    return h;
  }
};
// Adding 0.0 turns -0.0 into +0.0, so coordinates that compare equal also have equal bits and the
// edge keys match.
std::array<std::uint64_t, 3> corner_bits(const Point3& p) noexcept {
  return {std::bit_cast<std::uint64_t>(p[0] + 0.0), std::bit_cast<std::uint64_t>(p[1] + 0.0),
          std::bit_cast<std::uint64_t>(p[2] + 0.0)};
}
EdgeKey edge_key(const Point3& a, const Point3& b) noexcept {
  auto ka = corner_bits(a), kb = corner_bits(b);
  // Ordering the ends gives both directions of an edge one key. The order of bit patterns is not
  // numeric, but it only has to be consistent.
  if (kb < ka) std::swap(ka, kb);
  return {ka[0], ka[1], ka[2], kb[0], kb[1], kb[2]};
}
struct Uses {
  std::uint32_t first = broadphase::kNone;
  std::uint32_t second = broadphase::kNone;
  bool many = false;
};
}  // namespace

// Two passes: the first records who uses each edge, the second reads the other user back. A
// neighbour exists only where exactly two different triangles meet; border edges and edges with
// three or more uses give kNone.
AdjacentFaces AdjacentFaces::build(std::span<const Triangle3> soup) {
  detail::FlatHashMap<EdgeKey, Uses, EdgeKeyHash> uses;
  // A closed surface has three edges for every two triangles, as each edge is shared by two.
  uses.reserve(soup.size() * 3 / 2 + 1);
  for (std::uint32_t j = 0; j < soup.size(); ++j) {
    for (int e = 0; e < 3; ++e) {
      Uses& u = uses[edge_key(soup[j][e], soup[j][(e + 1) % 3])];
      if (u.first == broadphase::kNone) u.first = j;
      else if (u.second == broadphase::kNone && !u.many) u.second = j;
      else u.many = true;
    }
  }
  AdjacentFaces out;
  out.neighbour.resize(soup.size());
  for (std::uint32_t j = 0; j < soup.size(); ++j) {
    for (int e = 0; e < 3; ++e) {
      const Uses* u = uses.find(edge_key(soup[j][e], soup[j][(e + 1) % 3]));
      std::uint32_t nb = broadphase::kNone;
      // A triangle with a repeated corner can use one edge twice and fill both places itself; the
      // last condition keeps it from becoming its own neighbour.
      if (u && !u->many && u->second != broadphase::kNone && u->first != u->second) {
        nb = u->first == j ? u->second : u->first;
      }
      out.neighbour[j][e] = nb;
    }
  }
  return out;
}

// ---- Surface tests ----

bool passes_45(const Point3& a, const Point3& b) noexcept { return coincident::coincident_planes(a, b); }

bool in_plane_band(const Triangle3& t, const Point3& p, const Scale& e) noexcept {
  const Point3 v = tri_normal(t);
  const double vv = dot3(v, v);
  if (!std::isfinite(vv) || vv == 0.0) return false;
  const Point3 d{p[0] - t[0][0], p[1] - t[0][1], p[2] - t[0][2]};
  // h and w both carry the length of v, so squares can be compared without a root. For v = (0,0,2)
  // and a z scale of 1 the floor decides: h = 2d against 2^-24 squared-side gives d <= 2^-13. A z
  // scale of 2^13 raises the limit to 2^-9.
  const double h = dot3(d, v);
  const double w = 0x1p-22 * (e[0] * std::fabs(v[0]) + e[1] * std::fabs(v[1]) + e[2] * std::fabs(v[2]));
  return h * h <= std::max(w * w, 0x1p-26 * vv);
}

bool in_triangle_exact(const ImplicitPoint& q, const Triangle3& t, std::uint8_t a) {
  const Sign s = tri_orient2d(t, a);
  if (s == Sign::Zero) return false;
  for (int e = 0; e < 3; ++e) {
    if (predicates::orient2d_any(ex(t[e]), ex(t[(e + 1) % 3]), q, a) == opposite(s)) return false;
  }
  return true;
}

// The plane test is exact, but the normal returned is the rounded one, with its length and the
// triangle's winding kept.
std::optional<Point3> on_surface_tri(const Point3& q, const Triangle3& t) {
  if (robust::orient3d(t[0].data(), t[1].data(), t[2].data(), q.data()) != 0.0) return std::nullopt;
  const Point3 v = tri_normal(t);
  if (in_triangle_exact(ex(q), t, dominant_axis(v))) return v;
  return std::nullopt;
}

std::optional<Point3> on_surface_normal(const Point3& m, const Point3& n, std::span<const Triangle3> soup,
                                        std::span<const std::uint32_t> which) {
  for (const std::uint32_t i : which) {
    if (auto v = on_surface_tri(m, soup[i]); v && passes_45(*v, n)) return v;
  }
  return std::nullopt;
}

std::optional<Point3> near_plane_normal(const Triangle3& t, const Point3& p, const Scale& e) noexcept {
  if (in_plane_band(t, p, e)) return tri_normal(t);
  return std::nullopt;
}

// The band is a slab between two parallel planes and so convex: three corners inside put the whole
// piece inside. The negated comparison makes NaN fail.
bool whole_cell_band(const Triangle3& piece, const Point3& p0, const Point3& v, const Scale& e) noexcept {
  const double w = 0x1p-22 * (e[0] * std::fabs(v[0]) + e[1] * std::fabs(v[1]) + e[2] * std::fabs(v[2]));
  const double bound = std::max(w * w, 0x1p-26 * dot3(v, v));
  for (const Point3& c : piece) {
    const Point3 d{c[0] - p0[0], c[1] - p0[1], c[2] - p0[2]};
    const double h = dot3(d, v);
    if (!(h * h <= bound)) return false;
  }
  return true;
}

Scale widened_scale(const Scale& scale, const Point3& m) noexcept {
  return {std::max(scale[0], std::fabs(m[0])), std::max(scale[1], std::fabs(m[1])), std::max(scale[2], std::fabs(m[2]))};
}

// Rechecks the band with a scale drawn from just this piece, the triangle and the point, so that
// distant large coordinates do not loosen it. If that fails, exactly parallel planes still pass,
// provided the certificate can be charged.
bool local_band_or_parallel(const Piece& piece, const Triangle3& t, const Point3& v) {
  const Soup a{piece.tri}, b{t};
  const Scale e = widened_scale(near_band::NearBand::from_operands(a, b).e, piece.m);
  if (in_plane_band(t, piece.m, e) && whole_cell_band(piece.tri, t[0], v, e)) return true;
  if (!tritri::charge_parallel_certificate()) return false;
  const auto tn = tritri::exact_plane_normal(t);
  if (!tn) return false;
  std::array<rational::Triple, 3> pv;
  for (int k = 0; k < 3; ++k) {
    auto q = rational::point_of(piece.verts[k]);
    if (!q) return false;
    pv[k] = std::move(*q);
  }
  return tritri::parallel_normals(tritri::rational_normal(pv[0], pv[1], pv[2]), *tn);
}

// Checks that t and its neighbour x across edge i form a strictly convex quadrilateral in
// projection u, and that it holds every corner of the piece. Convexity is what lets the corners
// speak for the whole piece.
bool pair_contains(const Piece& piece, const Triangle3& t, const Triangle3& x, int i, std::uint8_t u) {
  const Point3& a = t[i];
  const Point3& b = t[(i + 1) % 3];
  const Point3& o = t[(i + 2) % 3];
  if (a == b) return false;
  const auto is_corner = [&](const Point3& p) { return p == x[0] || p == x[1] || p == x[2]; };
  if (!is_corner(a) || !is_corner(b)) return false;
  const Point3* q = nullptr;
  for (const Point3& c : x) {
    if (c != a && c != b) {
      q = &c;
      break;
    }
  }
  if (!q) return false;
  const Sign s = predicates::orient2d_any(ex(o), ex(a), ex(*q), u);
  if (s == Sign::Zero || !open()) return false;
  // The ring runs from the far corner of t over the shared edge's ends and the far corner of x.
  // For (0,0), (1,0), (1,1), (0,1) all four turns agree; moving the third to (0.2, 0.2) reverses
  // the turn there and fails.
  const Point3* ring[4] = {&o, &a, q, &b};
  for (int k = 1; k < 4; ++k) {
    if (incidence_work::tripped()) return false;
    if (predicates::orient2d_any(ex(*ring[k]), ex(*ring[(k + 1) % 4]), ex(*ring[(k + 2) % 4]), u) != s) return false;
  }
  for (const ImplicitPoint& v : piece.verts) {
    if (!open()) return false;
    for (int k = 0; k < 4; ++k) {
      if (predicates::orient2d_any(ex(*ring[k]), ex(*ring[(k + 1) % 4]), v, u) == opposite(s)) return false;
    }
  }
  return true;
}

std::optional<Point3> near_shared_patch(const Piece& piece, std::span<const Triangle3> soup, std::size_t j,
                                        const Scale& e, AdjacencyCell& adjacency) {
  const Triangle3& t = soup[j];
  const Point3 v = tri_normal(t);
  // One triangle holds the whole piece.
  {
    bool ok = in_plane_band(t, piece.m, e);
    const std::uint8_t a = dominant_axis(v);
    Sign s = Sign::Zero;
    if (ok) {
      s = tri_orient2d(t, a);
      ok = s != Sign::Zero && in_triangle_exact(ex(piece.m), t, a);
    }
    ok = ok && whole_cell_band(piece.tri, t[0], v, e) && open();
    for (int k = 0; k < 3 && ok; ++k) {
      ok = tri_orient2d(t, a) != Sign::Zero && coplanar::point_in_tri(piece.verts[k], t, a, s) &&
           !incidence_work::tripped() && open();
    }
    // Once this triangle alone holds the piece, the answer is final: planes more than 45 degrees
    // apart give none, without trying a neighbour.
    if (ok && local_band_or_parallel(piece, t, v)) {
      if (coincident::coincident_planes(piece.n, v)) return v;
      return std::nullopt;
    }
  }
  // The triangle and its neighbour across an edge, as one convex planar quadrilateral.
  const auto w = near_plane_normal(t, piece.m, e);
  if (!w || !passes_45(*w, piece.n)) return std::nullopt;
  if (!whole_cell_band(piece.tri, t[0], *w, e)) return std::nullopt;
  const std::uint8_t u = dominant_axis(*w);
  if (tri_orient2d(t, u) == Sign::Zero || !in_triangle_exact(ex(piece.m), t, u)) return std::nullopt;
  if (!open() || !local_band_or_parallel(piece, t, *w)) return std::nullopt;
  const double wn = dot3(*w, piece.n);
  if (wn == 0.0) return std::nullopt;
  // Built only when a piece first needs a neighbour, then reused. The cell must stay with this
  // same soup, as the table is indexed by its triangle numbers.
  if (!adjacency) adjacency = std::make_unique<AdjacentFaces>(AdjacentFaces::build(soup));
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t x = adjacency->neighbour.at(j)[i];
    if (x == broadphase::kNone) continue;
    if (!open() || incidence_work::tripped()) return std::nullopt;
    const Triangle3& tx = soup[x];
    const auto w2 = near_plane_normal(tx, piece.m, e);
    if (!w2) continue;
    const double w2n = dot3(*w2, piece.n);
    // Sharing the dominant axis lets one projection serve both triangles in pair_contains; the
    // next check requires both to face the same way relative to the piece.
    if (w2n == 0.0 || dominant_axis(*w2) != u || !coincident::coincident_planes(piece.n, *w2)) continue;
    if (sign_of(w2n) != sign_of(wn)) continue;
    if (!whole_cell_band(piece.tri, tx[0], *w2, e) || !local_band_or_parallel(piece, tx, *w2)) continue;
    // The normal returned is that of triangle j, even though the neighbour was needed to cover the
    // piece.
    if (pair_contains(piece, t, tx, i, u)) return w;
  }
  return std::nullopt;
}

NearAnswer surface_normal_near_a(const Piece& piece, std::span<const Triangle3> host, const broadphase::Bvh& tree,
                                 const Scale& scale, std::vector<std::uint32_t>& candidates,
                                 AdjacencyCell& adjacency) {
  const Scale e = widened_scale(scale, piece.m);
  candidates.clear();
  NearAnswer out;
  if (tree.empty()) return out;
  // The band's distance is at most 2^-22 times the sum of the scales, or the floor 2^-13, so twice
  // the larger misses no candidate: scales of 1 give 2^-12.
  const double radius = 2.0 * std::max(0x1p-22 * (e[0] + e[1] + e[2]), 0x1p-13);
  tree.descend_point(tree.root(), piece.m, radius, candidates);
  // Ascending order makes the reported normal that of the lowest matching triangle, whatever the
  // tree's order.
  std::sort(candidates.begin(), candidates.end());
  bool found = false;
  for (const std::uint32_t c : candidates) {
    auto v = on_surface_tri(piece.m, host[c]);
    if (!v) v = near_shared_patch(piece, host, c, e, adjacency);
    if (!v || !passes_45(*v, piece.n)) continue;
    // The first match fixes the normal and assumes all are opposed. A later match facing with the
    // piece changes only the state, so the normal may still belong to an opposed triangle.
    if (!found) {
      out.normal = *v;
      out.state = NearSurface::AllOpposed;
      found = true;
    }
    if (dot3(*v, piece.n) >= 0.0) {
      out.state = NearSurface::SomeNotOpposed;
      break;
    }
  }
  return out;
}

// Applies the tests of surface_normal_near_a to a given list and stops at the first match not
// facing against the piece; perpendicular normals cannot pass the 45 degree test.
bool has_nonopposed_surface(const Piece& piece, std::span<const Triangle3> soup, std::span<const std::uint32_t> which,
                            const Scale& scale, AdjacencyCell& adjacency) {
  const Scale e = widened_scale(scale, piece.m);
  for (const std::uint32_t i : which) {
    auto v = on_surface_tri(piece.m, soup[i]);
    if (!v) v = near_shared_patch(piece, soup, i, e, adjacency);
    if (v && passes_45(*v, piece.n) && dot3(*v, piece.n) >= 0.0) return true;
  }
  return false;
}

}  // namespace surface

}  // namespace korvo::geometry::kernel::arrangement
