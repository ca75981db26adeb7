/*
 * Decides which pieces of an arrangement belong to a difference, union or intersection. The base
 * is ray parity: seg_tri grades a segment against a triangle, ray_end makes sure the ray leaves
 * the box, and BComponents answers whether a point lies in any cutter component, with trees built
 * on demand. boolean_vids_components first judges host pieces against the cutters and then cutter
 * pieces against the host. Pieces without contact are settled by one clean shot; the rest go
 * through tolerant surface tests, probes on both sides of the face and, last, full parity. Rays
 * without a clear answer are counted as unresolved, which callers use to withhold conformity.
 */
#include "kernel/arrangement/classify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace ray_parity {

// All components are positive, and ray_end depends on it: it divides by them and measures only to
// the upper box faces. The directions have nearly unit length, so a reach is close to the true
// length of the ray.
const std::array<Point3, kDirections> kDirs = {{
    {0.3015113, 0.5573281, 0.7738901},
    {0.5573281, 0.7738901, 0.3015113},
    {0.7738901, 0.3015113, 0.5573281},
    {0.3015113, 0.7738901, 0.5573281},
    {0.7738901, 0.5573281, 0.3015113},
    {0.5573281, 0.3015113, 0.7738901},
    {0.2182179, 0.4364358, 0.8728716},
    {0.8728716, 0.2182179, 0.4364358},
}};

namespace {
double o3(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  return robust::orient3d(a.data(), b.data(), c.data(), d.data());
}
// NaN falls through both comparisons and gives 0.
int sgn(double v) noexcept { return v < 0.0 ? -1 : v > 0.0 ? 1 : 0; }

// Closed containment of a point of the triangle's plane in the triangle, in the projection that
// drops the normal's dominant axis.
bool in_closed(const Point3& p, const Triangle3& t) {
  const Point3 n = surface::tri_normal(t);
  const std::uint8_t axis = surface::dominant_axis(n);
  const KeptAxes k = kept_axes(axis);
  const auto o2 = [&](const Point3& a, const Point3& b, const Point3& c) {
    const double pa[2] = {a[k.i], a[k.j]}, pb[2] = {b[k.i], b[k.j]}, pc[2] = {c[k.i], c[k.j]};
    return sgn(robust::orient2d(pa, pb, pc));
  };
  // Comparing with the triangle's own turn s makes the test independent of its winding. Only a
  // strictly opposite sign rejects, so points on an edge or corner are inside; a degenerate
  // triangle has s = 0 and contains nothing.
  const int s = o2(t[0], t[1], t[2]);
  if (s == 0) return false;
  for (int e = 0; e < 3; ++e) {
    if (o2(t[e], t[(e + 1) % 3], p) == -s) return false;
  }
  return true;
}
}  // namespace

// Hit means that the segment passes strictly through the interior, Touch that it meets an edge, a
// corner or the triangle with one of its ends. The two are kept apart because a crossing through a
// shared edge belongs to both neighbours, and counting it in each would spoil the parity.
Crossing seg_tri(const Point3& p, const Point3& q, const Triangle3& t) {
  const int oq = sgn(o3(t[0], t[1], t[2], q));
  const int op = sgn(o3(t[0], t[1], t[2], p));
  // An end in the plane makes the side test useless, so containment of that end decides. A segment
  // lying in the plane is a Touch only if one of its ends is in the triangle.
  if (op == 0 || oq == 0) {
    if ((op == 0 && in_closed(p, t)) || (oq == 0 && in_closed(q, t))) return Crossing::Touch;
    return Crossing::Miss;
  }
  if (op == oq) return Crossing::Miss;
  // Seen along the segment, the three edges must turn the same way for the line to pass within
  // them. Mixed signs mean that it passes outside, and a zero that it runs through an edge or
  // corner.
  const int s1 = sgn(o3(p, q, t[0], t[1]));
  const int s2 = sgn(o3(p, q, t[1], t[2]));
  const int s3 = sgn(o3(p, q, t[2], t[0]));
  const bool neg = s1 < 0 || s2 < 0 || s3 < 0, pos = s1 > 0 || s2 > 0 || s3 > 0;
  if (neg && pos) return Crossing::Miss;
  if (s1 != 0 && s2 != 0 && s3 != 0) return Crossing::Hit;
  return Crossing::Touch;
}

bool exact_seg_hits_tri(const Point3& p, const Point3& q, const Triangle3& t) {
  return seg_tri(p, q, t) == Crossing::Hit;
}

// Lengthens the ray when its end would still lie in the box, where parity means nothing. In the
// box from -10 to 10, with p at the lower corner, reach 21 and the first direction, the end is
// near (-3.7, 1.7, 6.3). The nearest upper face is t = 20 / 0.7738901, about 25.8, away, so the
// new length of 46.8 puts z at about 26.3, well outside. Adding reach to t carries the end past
// the face instead of onto it.
Point3 ray_end(const Point3& p, double reach, const Point3& d, const broadphase::Box* box) noexcept {
  Point3 e{p[0] + reach * d[0], p[1] + reach * d[1], p[2] + reach * d[2]};
  if (box) {
    bool in = true;
    for (int k = 0; k < 3; ++k) in = in && e[k] >= box->min[k] && e[k] <= box->max[k];
    if (in) {
      double t = std::numeric_limits<double>::max();
      for (int k = 0; k < 3; ++k) t = std::min(t, (box->max[k] - p[k]) / d[k]);
      for (int k = 0; k < 3; ++k) e[k] = p[k] + (reach + t) * d[k];
    }
  }
  return e;
}

}  // namespace ray_parity

namespace classify {

namespace {
constexpr double kMaxF = std::numeric_limits<double>::max();
// With more components than this, component scans go through a hierarchy over their boxes.
constexpr std::size_t kComponentTreeAbove = 8;

// Written as a negated conjunction so that a NaN coordinate is held by no box.
bool box_holds(const broadphase::Box& b, const Point3& p) noexcept {
  for (int k = 0; k < 3; ++k) {
    if (!(p[k] >= b.min[k] && p[k] <= b.max[k])) return false;
  }
  return true;
}

// The slab test of the segment p-e against the box over [0, 1].
bool seg_meets_box(const Point3& p, const Point3& e, const broadphase::Box& b) noexcept {
  double lo = 0.0, hi = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double d = e[k] - p[k];
    // A segment parallel to the slab would divide by zero, so its fixed coordinate is tested
    // directly.
    if (d == 0.0) {
      if (p[k] < b.min[k] || p[k] > b.max[k]) return false;
      continue;
    }
    const double t0 = (b.min[k] - p[k]) / d, t1 = (b.max[k] - p[k]) / d;
    const double tn = fmin_inline(t0, t1), tf = fmax_inline(t0, t1);
    if (!std::isnan(tn) && tn > lo) lo = tn;
    if (!std::isnan(tf) && tf < hi) hi = tf;
  }
  return lo <= hi;
}

double max_abs(const Point3& p) noexcept { return std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])}); }

using Key = std::array<std::uint32_t, 3>;
struct KeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  [[nodiscard]] std::uint64_t operator()(const Key& k) const noexcept {
    return detail::mix64(detail::mix64((std::uint64_t{k[0]} << 32 | k[1]) ^ seed) ^ k[2]);
  }
};
// Puts the smallest id first and keeps the cyclic order: (8, 6, 4) becomes (4, 8, 6). Reversed
// triangles therefore get different keys.
Key canonical(const VidTri& t) noexcept {
  int k = 0;
  if (t[1] < t[k]) k = 1;
  if (t[2] < t[k]) k = 2;
  return {t[k], t[(k + 1) % 3], t[(k + 2) % 3]};
}
}  // namespace

// Twice the largest absolute coordinate, taken as at least 1, plus 1: coordinates up to 10 give
// 21, and an empty soup gives the same 3 as a tiny one. This can exceed no box diagonal for
// certain, which is why ray_end may lengthen the ray.
double ray_length(std::span<const Triangle3> soup) noexcept {
  if (soup.empty()) return 3.0;
  double m = 1.0;
  for (const Triangle3& t : soup) {
    for (const Point3& p : t) {
      for (const double x : p) {
        const double a = std::fabs(x);
        if (a > m) m = a;
      }
    }
  }
  return 2.0 * m + 1.0;
}

// An empty soup leaves the box inverted, with min above max, so that it holds no point.
broadphase::Box plain_box(std::span<const Triangle3> soup) noexcept {
  broadphase::Box b{{kMaxF, kMaxF, kMaxF}, {-kMaxF, -kMaxF, -kMaxF}};
  for (const Triangle3& t : soup) {
    for (const Point3& p : t) {
      for (int k = 0; k < 3; ++k) {
        b.min[k] = fmin_inline(b.min[k], p[k]);
        b.max[k] = fmax_inline(b.max[k], p[k]);
      }
    }
  }
  return b;
}

BComponents::BComponents(std::span<const Soup> components) : comps_(components) {
  const std::size_t n = comps_.size();
  double r = 1.0;
  for (const Soup& c : comps_) {
    reach_.push_back(ray_length(c));
    r = std::max(r, reach_.back());
  }
  max_reach_ = n == 0 ? 3.0 : r;
  // The band stays at 2^-11 until the reach passes 512, where 2^-22 * r overtakes 2^-13, and then
  // grows in proportion; a reach of 2048 gives 2^-9. The boxes are widened by it so that a point
  // within the band of a surface is not lost at the box test.
  band_ = 4.0 * std::max(0x1p-13, 0x1p-22 * r);
  for (const Soup& c : comps_) {
    broadphase::Box b = plain_box(c);
    for (int k = 0; k < 3; ++k) {
      b.min[k] -= band_;
      b.max[k] += band_;
    }
    boxes_.push_back(b);
  }
  trees_.resize(n);
  adjacency_.resize(n);
  if (n > kComponentTreeAbove) component_boxes_ = broadphase::Bvh::from_aabbs(boxes_);
}

// Builds the tree of component k on first use. The tolerance is scaled to bound, which is well
// beyond the box and the plain reach, so the tree may be asked only about rays whose ends stay
// within bound; parity checks this. The tree sits behind a pointer, so the returned reference
// stays valid while others are built.
BComponents::Tree& BComponents::tree(std::size_t k) {
  if (!trees_[k]) {
    auto t = std::make_unique<Tree>();
    t->bvh = broadphase::Bvh::build(comps_[k]);
    const broadphase::Box& b = boxes_[k];
    double big = 0.0;
    for (int i = 0; i < 3; ++i) big = std::max({big, std::fabs(b.min[i]), std::fabs(b.max[i])});
    t->bound = 4.0 * (big + reach_[k]);
    t->bvh.raise_tolerance(0x1p-30 * t->bound);
    trees_[k] = std::move(t);
  }
  return *trees_[k];
}

// With few components this lists them all and ignores p and extra, so callers must still test the
// boxes. Both ways give ascending indices, which keeps the first match independent of how the list
// was made.
void BComponents::components_at(const Point3& p, double extra, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (comps_.size() > kComponentTreeAbove) {
    if (!component_boxes_.empty()) component_boxes_.descend_point(component_boxes_.root(), p, extra, out);
    std::sort(out.begin(), out.end());
    return;
  }
  for (std::uint32_t k = 0; k < comps_.size(); ++k) out.push_back(k);
}

void BComponents::triangles_at(std::size_t k, const Point3& p, double extra, std::vector<std::uint32_t>& out) {
  out.clear();
  if (comps_[k].empty()) return;
  Tree& t = tree(k);
  t.bvh.descend_point(t.bvh.root(), p, extra, out);
  std::sort(out.begin(), out.end());
}

bool BComponents::inside(const Point3& p) { return parity(p, ray_parity::kDirections, nullptr); }

// Tries the first direction only and gives up on an unclear ray without counting it as unresolved,
// so the caller can turn to a slower test.
std::optional<bool> BComponents::inside_clean(const Point3& p) {
  bool clean = true;
  const bool in = parity(p, 1, &clean);
  if (!clean) return std::nullopt;
  return in;
}

// A point is inside as soon as one component holds it. The clean pointer picks the mode: null
// counts an unresolved shot and goes on with its answer, while non-null reports it and stops. The
// plain segment to e0 is enough for the box test, because a point inside the box passes it at
// once, however short the ray.
bool BComponents::parity(const Point3& p, int directions, bool* clean) {
  if (comps_.empty()) return false;
  const Point3& d = ray_parity::kDirs[0];
  std::vector<std::uint32_t> order;
  if (comps_.size() > kComponentTreeAbove) {
    if (component_boxes_.empty()) return false;
    const Point3 e{p[0] + max_reach_ * d[0], p[1] + max_reach_ * d[1], p[2] + max_reach_ * d[2]};
    component_boxes_.descend_ray(component_boxes_.root(), p, e, order);
    std::sort(order.begin(), order.end());
  } else {
    for (std::uint32_t k = 0; k < comps_.size(); ++k) order.push_back(k);
  }
  for (const std::uint32_t i : order) {
    const Point3 e0{p[0] + reach_[i] * d[0], p[1] + reach_[i] * d[1], p[2] + reach_[i] * d[2]};
    if (!seg_meets_box(p, e0, boxes_[i])) continue;
    if (comps_[i].empty()) continue;
    Tree& t = tree(i);
    const std::span<const Triangle3> tris = comps_[i];
    const auto candidates = [&](const Point3& a, const Point3& b, std::vector<std::uint32_t>& out) {
      if (t.bound >= std::max(max_abs(a), max_abs(b))) {
        if (!t.bvh.empty()) t.bvh.descend_ray(t.bvh.root(), a, b, out);
        std::sort(out.begin(), out.end());
      } else {
        // A ray end beyond bound exceeds what the tree's tolerance was sized for, so all triangles
        // are offered instead.
        for (std::uint32_t j = 0; j < tris.size(); ++j) out.push_back(j);
      }
    };
    const ray_parity::Shot s = ray_parity::shoot(p, reach_[i], &boxes_[i], tris, candidates, scratch_, directions);
    if (s.unresolved) {
      if (!clean) ++unresolved_;
      else {
        *clean = false;
        // This false is no answer; inside_clean sees the cleared flag and drops it.
        return false;
      }
    }
    if (s.inside) return true;
  }
  return false;
}

// The f64 mean m only finds nearby components and triangles; the verdict comes from
// BoundaryCentroid, which is built from the arrangement's own vertices. Nothing is decided, and
// false returned, when that centroid cannot be formed.
bool BComponents::on_boundary(const Arrangement& arr, const VidTri& piece) {
  auto c = surface::BoundaryCentroid::make(arr, piece);
  if (!c || comps_.empty()) return false;
  Point3 m{0.0, 0.0, 0.0};
  for (const std::uint32_t v : piece) {
    const Point3 q = arr.vertex_f64_cache.size() > v && arr.vertex_f64_cache[v]
                         ? *arr.vertex_f64_cache[v]
                         : point_f64(arr.vertices[v], arr.vertex_lambdas[v]);
    for (int k = 0; k < 3; ++k) m[k] += q[k];
  }
  for (double& x : m) x /= 3.0;
  std::vector<std::uint32_t> which;
  components_at(m, band_, which);
  const std::vector<std::uint32_t> comps = which;
  for (const std::uint32_t k : comps) {
    // A trip also answers false, so boolean_vids_components tests the budget again before it acts
    // on the result.
    if (budget::tripped()) return false;
    if (!box_holds(boxes_[k], m)) continue;
    triangles_at(k, m, band_, scratch2_);
    const std::vector<std::uint32_t> tris = scratch2_;
    if (c->on_surface(comps_[k], tris)) return true;
  }
  return false;
}

// Remembers the answer, as closedness is costly and asked once per doubtful piece. No components
// count as closed.
bool BComponents::all_closed() {
  if (!closed_) {
    bool all = true;
    for (const Soup& c : comps_) {
      if (!exact_topology::strict_closed(c)) {
        all = false;
        break;
      }
    }
    closed_ = all;
  }
  return *closed_;
}

// Selects the pieces by vertex id, kept host pieces first and cutter pieces after them. That order
// matters: the count of host pieces feeds the changed flag, and for union and intersection the
// second phase skips faces the first has emitted. Reading corners fills the arrangement's f64
// cache, hence the mutable reference.
PieceSelection boolean_vids_components(Arrangement& arr, std::span<const Triangle3> host, BComponents& cutters,
                                       Op op) {
  PieceSelection out;
  // A tripped budget gives an empty selection marked as changed, so a half-finished one never gets
  // out.
  const auto fail = [&] {
    out.triangles.clear();
    out.changed = true;
    return out;
  };
  const double L = ray_length(host);
  const broadphase::Bvh host_tree = broadphase::Bvh::build(host);
  broadphase::Box host_box{{0, 0, 0}, {0, 0, 0}};
  if (!host_tree.empty()) host_box = host_tree.nodes()[host_tree.root()].box;
  detail::FlatHashMap<Key, std::uint8_t, KeyHash> emitted;
  std::optional<bool> host_closed;
  const auto is_host_closed = [&] {
    if (!host_closed) host_closed = exact_topology::strict_closed(host);
    return *host_closed;
  };
  surface::AdjacencyCell host_adjacency;
  std::vector<std::uint32_t> candidates, comps, tris, scratch;
  const bool open_ops = op != Op::Difference;

  const auto make_piece = [&](const VidTri& v) {
    surface::Piece p;
    for (int k = 0; k < 3; ++k) {
      p.tri[k] = to_f64_pt(arr, v[k]);
      p.verts[k] = arr.vertices[v[k]];
    }
    for (int k = 0; k < 3; ++k) p.m[k] = (p.tri[0][k] + p.tri[1][k] + p.tri[2][k]) / 3.0;
    p.n = surface::tri_normal(p.tri);
    return p;
  };
  const auto host_candidates = [&](const Point3& a, const Point3& b, std::vector<std::uint32_t>& o) {
    if (!host_tree.empty()) host_tree.descend_ray(host_tree.root(), a, b, o);
    std::sort(o.begin(), o.end());
  };
  const auto host_parity = [&](const Point3& p) {
    if (host_tree.empty()) return false;
    const ray_parity::Shot s = ray_parity::shoot(p, L, &host_box, host, host_candidates, scratch);
    if (s.unresolved) ++out.unresolved;
    return s.inside;
  };
  const auto widened_holds = [](const broadphase::Box& b, double t, const Point3& m) {
    for (int k = 0; k < 3; ++k) {
      // One step outwards in floating point makes up for rounding in the widening, so that a point
      // exactly at the tolerance is still held.
      const double lo = std::nextafter(b.min[k] - t, -std::numeric_limits<double>::infinity());
      const double hi = std::nextafter(b.max[k] + t, std::numeric_limits<double>::infinity());
      if (!(m[k] >= lo && m[k] <= hi)) return false;
    }
    return true;
  };
  const auto tol_of = [&](std::size_t k) {
    const auto& s = arr.component_scales.at(k).e;
    // Gives 2^-12 while the three extents sum to at most 512, and grows with them beyond that: a
    // sum of 2048 gives 2^-10. A component without a scale makes at() throw.
    return 2.0 * std::max(0x1p-22 * (s[0] + s[1] + s[2]), 0x1p-13);
  };
  double comp_reach = 1.0, widest = 0.0;
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    comp_reach = std::max(comp_reach, cutters.reach(k));
    widest = std::max(widest, tol_of(k));
  }

  // Phase 1: host pieces against the cutters.
  for (std::size_t i = 0; i < arr.host_pieces.size(); ++i) {
    if (budget::tripped()) return fail();
    const VidTri v = arr.host_pieces[i];
    const surface::Piece piece = make_piece(v);
    const bool contact = i < arr.host_piece_contact.size() && arr.host_piece_contact[i] != 0;
    // A piece whose source triangle met no cutter face in a common plane was cut exactly: its
    // centroid lies off every cutter surface and parity decides it, unless the ray touches (the
    // centroid lies on a surface after all). The tolerant surface tests are kept for the rest.
    if (!contact && cutters.size() > 0) {
      if (const std::optional<bool> ins = cutters.inside_clean(piece.m)) {
        // Intersection keeps what is inside and the other two operations what is outside. For a
        // difference the right side is true, so ins must be false; for an intersection it is
        // false, so ins must be true.
        if (*ins != (op != Op::Intersection)) {
          out.triangles.push_back(v);
          if (open_ops) emitted.try_emplace(canonical(v), 1);
        }
        continue;
      }
    }
    std::optional<Point3> s;
    if (cutters.size() > 0) {
      cutters.components_at(piece.m, 0.0, comps);
      const std::vector<std::uint32_t> in_box = comps;
      for (const std::uint32_t k : in_box) {
        if (!box_holds(cutters.box(k), piece.m)) continue;
        cutters.triangles_at(k, piece.m, cutters.band(), tris);
        s = surface::on_surface_normal(piece.m, piece.n, cutters.component(k), tris);
        if (s) break;
      }
      // Only when no surface is found within the band are neighbouring patches tried, with each
      // component's own tolerance. The query uses the widest tolerance, and the box test then
      // narrows it to tk.
      if (!s) {
        cutters.components_at(piece.m, widest, comps);
        const std::vector<std::uint32_t> near = comps;
        for (const std::uint32_t k : near) {
          const double tk = tol_of(k);
          if (!widened_holds(cutters.box(k), tk, piece.m)) continue;
          const surface::Scale e = surface::widened_scale(arr.component_scales[k].e, piece.m);
          cutters.triangles_at(k, piece.m, tk, tris);
          const std::vector<std::uint32_t> js = tris;
          for (const std::uint32_t j : js) {
            s = surface::near_shared_patch(piece, cutters.component(k), j, e, cutters.adjacency(k));
            if (s) break;
          }
          if (s) break;
        }
      }
    }
    bool selected = false;
    if (s) {
      const double dot = surface::dot3(*s, piece.n);
      bool check = false;
      // An opposed normal would keep the piece as host surface resting against the cutter from
      // outside. That match is tolerant, so if nearby surfaces are all opposed, all operands are
      // closed and the exact centroid is not on a cutter boundary, parity is asked instead.
      if (op == Op::Difference && dot < 0.0) {
        bool nonopposed = false;
        cutters.components_at(piece.m, widest, comps);
        const std::vector<std::uint32_t> near = comps;
        for (const std::uint32_t k : near) {
          const double tk = tol_of(k);
          if (!widened_holds(cutters.box(k), tk, piece.m)) continue;
          cutters.triangles_at(k, piece.m, tk, tris);
          const std::vector<std::uint32_t> js = tris;
          if (surface::has_nonopposed_surface(piece, cutters.component(k), js, arr.component_scales[k].e,
                                              cutters.adjacency(k))) {
            nonopposed = true;
            break;
          }
        }
        if (!nonopposed && is_host_closed() && cutters.all_closed()) check = !cutters.on_boundary(arr, v);
      }
      if (budget::tripped()) return fail();
      // Without that check the facing decides. Normals that agree mean both solids lie on the same
      // side: a difference drops the piece, while union and intersection keep it. Opposed normals
      // give the reverse in all three.
      if (check) selected = !cutters.inside(piece.m);
      else selected = (op == Op::Difference) != (dot > 0.0);
    } else {
      bool decided = false;
      const double nn = surface::dot3(piece.n, piece.n);
      // The centroid lies exactly on a cutter although the tolerant tests found no surface, so
      // parity at the centroid itself would be unreliable. Two probes, 2^-20 of the reach to
      // either side, show which side the cutter fills. The host's material is on the minus side: a
      // difference keeps the piece if the cutter is not there, an intersection if it is, and a
      // union if the cutter is not on the plus side. Equal answers decide nothing and fall
      // through.
      if (contact && nn != 0.0 && cutters.on_boundary(arr, v)) {
        const double s1 = 0x1p-20 * (cutters.size() > 0 ? comp_reach : 1.0);
        const double len = std::sqrt(nn);
        Point3 pp, pm;
        for (int k = 0; k < 3; ++k) {
          pp[k] = piece.m[k] + s1 * piece.n[k] / len;
          pm[k] = piece.m[k] - s1 * piece.n[k] / len;
        }
        const bool in_p = cutters.inside(pp), in_m = cutters.inside(pm);
        if (in_p != in_m) {
          decided = true;
          selected = op == Op::Difference ? !in_m : op == Op::Union ? !in_p : in_m;
        }
      }
      if (!decided) {
        if (budget::tripped()) return fail();
        const bool ins = cutters.inside(piece.m);
        selected = ins != (op != Op::Intersection);
      }
    }
    if (selected) {
      out.triangles.push_back(v);
      if (open_ops) emitted.try_emplace(canonical(v), 1);
    }
  }
  // Marks the end of the host pieces in the selection; the changed flag below needs it.
  const std::size_t h = out.triangles.size();

  // Phase 2: cutter pieces against the host.
  for (std::size_t j = 0; j < arr.cutter_pieces.size(); ++j) {
    if (budget::tripped()) return fail();
    const VidTri v = arr.cutter_pieces[j];
    // The face is already in the result from the host's side. A difference has no such check,
    // because its cutter faces are added with the winding turned.
    if (open_ops && !emitted.empty() && emitted.find(canonical(v)) != nullptr) continue;
    const std::size_t k = j < arr.cutter_piece_component.size() ? arr.cutter_piece_component[j] : 0;
    const surface::Piece piece = make_piece(v);
    const bool contact = j < arr.cutter_piece_contact.size() && arr.cutter_piece_contact[j] != 0;
    if (!contact && !host_tree.empty()) {
      const ray_parity::Shot first = ray_parity::shoot(piece.m, L, &host_box, host, host_candidates, scratch, 1);
      if (!first.unresolved) {
        if (op == Op::Difference) {
          // Swapping the last two corners turns the face round: the wall of a cut has to look into
          // the space that the cutter removed.
          if (first.inside) out.triangles.push_back({v[0], v[2], v[1]});
        } else if (op == Op::Union) {
          if (!first.inside) out.triangles.push_back(v);
        } else if (first.inside) {
          out.triangles.push_back(v);
        }
        continue;
      }
    }
    const surface::Scale scale = k < arr.component_scales.size() ? arr.component_scales[k].e : surface::Scale{0, 0, 0};
    const surface::NearAnswer near =
        surface::surface_normal_near_a(piece, host, host_tree, scale, candidates, host_adjacency);
    const auto host_near = [&](const Point3& m) {
      std::vector<std::uint32_t> o;
      if (!host_tree.empty()) host_tree.descend_point(host_tree.root(), m, 0x1p-13, o);
      std::sort(o.begin(), o.end());
      return o;
    };
    bool parity = true;
    // Near the host's surface the first phase has already settled the shared face, so the cutter's
    // copy is dropped. The exception is a difference with opposed normals and closed operands: if
    // the exact centroid is not on the host, the nearness was only a matter of tolerance and
    // parity decides.
    if (near.state != surface::NearSurface::None) {
      parity = false;
      if (op == Op::Difference && near.state == surface::NearSurface::AllOpposed &&
          surface::dot3(near.normal, piece.n) < 0.0 && is_host_closed() && cutters.all_closed()) {
        auto bc = surface::BoundaryCentroid::make(arr, v);
        if (!bc || !bc->on_surface(host, host_near(piece.m))) parity = true;
      }
      if (!parity) continue;
    } else {
      const double nn = surface::dot3(piece.n, piece.n);
      if (contact && nn != 0.0 && !host.empty()) {
        auto bc = surface::BoundaryCentroid::make(arr, v);
        if (bc && bc->on_surface(host, host_near(piece.m))) {
          const double s2 = 0x1p-20 * L;
          const double len = std::sqrt(nn);
          Point3 pp, pm;
          for (int c = 0; c < 3; ++c) {
            pp[c] = piece.m[c] + s2 * piece.n[c] / len;
            pm[c] = piece.m[c] - s2 * piece.n[c] / len;
          }
          // The same two-sided probe with the roles exchanged, at 2^-20 of the host's reach. The
          // cutter's own material is on the minus side. A difference takes the turned face when
          // the host fills only the plus side, a union keeps the face when the plus side is free,
          // and an intersection when the host fills the minus side.
          const bool odd_p = host_parity(pp), odd_m = host_parity(pm);
          if (odd_p != odd_m) {
            if (op == Op::Difference) {
              if (!odd_m) out.triangles.push_back({v[0], v[2], v[1]});
            } else if (op == Op::Union) {
              if (!odd_p) out.triangles.push_back(v);
            } else if (odd_m) {
              out.triangles.push_back(v);
            }
            continue;
          }
        }
      }
    }
    if (budget::tripped()) return fail();
    // The last resort shoots with the default directions, and an unclear result is counted in
    // out.unresolved.
    const bool odd = host_parity(piece.m);
    if (op == Op::Difference) {
      if (odd) out.triangles.push_back({v[0], v[2], v[1]});
    } else if (op == Op::Union) {
      if (!odd) out.triangles.push_back(v);
    } else if (odd) {
      out.triangles.push_back(v);
    }
  }
  // Counts pieces, not source triangles: a host that was split but kept whole, with no cutter
  // piece added, is reported as unchanged.
  out.changed = h != arr.host_pieces.size() || out.triangles.size() != h;
  // Adds the cutter-side count to the host-side one; it must come last, after all parity queries
  // are done.
  out.unresolved += cutters.unresolved();
  return out;
}

}  // namespace classify

}  // namespace korvo::geometry::kernel::arrangement
