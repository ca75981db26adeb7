// The narrow phase: the triangles of the smaller mesh against the triangle tree of the larger, the
// crossing pairs and the least distance of the others, and the verdict of the pair.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <span>
#include <type_traits>
#include <utility>

#include "korvo/clash/clash.hpp"
#include "narrow_trace.hpp"
#include "plato/plato.hpp"
#include "vec.hpp"

namespace korvo::clash::narrow {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The skipping test's one bound (see Skipping): a lower bound lies beyond both the tolerance and
// the least distance so far when it lies beyond their larger. With either a NaN nothing is beyond,
// so the bound is then NaN (std::max alone would hand back the other one). Worked out once per
// change of the least distance rather than compared twice at every test.
[[nodiscard]] inline double skip_bound(double tolerance, double limit) noexcept {
  return std::isnan(tolerance) || std::isnan(limit) ? kNaN : std::max(tolerance, limit);
}

Vec3 centroid(const std::array<Vec3, 3>& t) noexcept {
  return {(t[0][0] + t[1][0] + t[2][0]) / 3.0, (t[0][1] + t[1][1] + t[2][1]) / 3.0,
          (t[0][2] + t[1][2] + t[2][2]) / 3.0};
}

Vec3 vertex_centroid(const TriMesh& m) noexcept {
  const std::size_t n = m.vertex_count();
  Vec3 c{0.0, 0.0, 0.0};
  if (n == 0) return c;
  for (std::size_t v = 0; v < n; ++v) c = add(c, m.vertex(v));
  return scale(c, 1.0 / static_cast<double>(n));
}

double max_abs(const Aabb& box) noexcept {
  double m = 0.0;
  for (int i = 0; i < 3; ++i) m = std::max({m, std::fabs(box.min[i]), std::fabs(box.max[i])});
  return m;
}

// The plane of a triangle as a bound on distances: a unit normal, the plane's offset and the
// half-thickness of the slab that holds the triangle's own vertices after rounding. Degenerate
// triangles get a NaN normal, which bounds nothing.
struct SlabPlane {
  Vec3 n;
  double offset;
  double width;
};

SlabPlane plane_of(const std::array<Vec3, 3>& t) noexcept {
  const Vec3 c = cross(sub(t[1], t[0]), sub(t[2], t[0]));
  const double len = norm(c);
  SlabPlane p{scale(c, 1.0 / len), 0.0, 0.0};
  p.offset = dot(p.n, t[0]);
  p.width = std::max(std::fabs(dot(p.n, t[1]) - p.offset), std::fabs(dot(p.n, t[2]) - p.offset));
  return p;
}

// A per-pair cache of values worked out from one triangle, each computed once however often the
// pair meets the triangle. Slots are numbered by the caller; a slot holds one triangle's value at a
// time and is stamped with the pair's number, so nothing is cleared between pairs and the memory
// stays small whatever the meshes' sizes. An entry handed to another triangle, or met first in a
// new pair, is passed to `Fresh` before it is given out, which either fills it or marks it unfilled.
template <typename Payload, std::size_t Size, typename Fresh>
class StampedCache {
  static_assert((Size & (Size - 1)) == 0, "the slot mask needs a power of two");

 public:
  // The thread's cache, emptied for a new pair when it is to be used.
  static StampedCache& for_pair(bool used) {
    thread_local StampedCache cache;
    if (used) cache.next_pair();
    return cache;
  }
  // Slot `slot`'s entry, fresh from `Fresh{}(entry, args...)` unless this pair already gave it out.
  template <typename... Args>
  Payload& of(std::uint32_t slot, Args&&... args) noexcept {
    Entry& e = entries_[slot & kMask];
    if (e.stamp != stamp_ || e.slot != slot) {
      Fresh{}(e.payload, std::forward<Args>(args)...);
      e.slot = slot;
      e.stamp = stamp_;
    }
    return e.payload;
  }

 private:
  void next_pair() {
    if (entries_.empty()) entries_.resize(Size);
    if (++stamp_ == 0) {
      for (Entry& e : entries_) e.stamp = 0;
      stamp_ = 1;
    }
  }
  struct Entry {
    Payload payload{};
    std::uint32_t slot = 0;
    std::uint32_t stamp = 0;
  };
  static constexpr std::uint32_t kMask = Size - 1;
  std::vector<Entry> entries_;
  std::uint32_t stamp_ = 0;
};

// The planes of the triangles met in one pair, a triangle of the larger mesh being a candidate of
// many walked triangles. Slots are the smaller mesh's triangles, then the larger's.
struct FillPlane {
  void operator()(SlabPlane& p, const std::array<Vec3, 3>& v) const noexcept { p = plane_of(v); }
  // From triangle t of a mesh, whose corners are then read only when the plane is not kept.
  void operator()(SlabPlane& p, const TriMesh& m, std::uint32_t t) const noexcept { p = plane_of(m.tri(t)); }
};
using PlaneCache = StampedCache<SlabPlane, 8192, FillPlane>;

// The squared distance between two boxes (0 when they overlap).
double box_gap2(const Aabb& a, const Aabb& b) noexcept {
  double d2 = 0.0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    const double g = std::max({a.min[i] - b.max[i], b.min[i] - a.max[i], 0.0});
    d2 += g * g;
  }
  return d2;
}

// The least distance from the plane's slab to three points that all lie on one side of it, or
// minus infinity when they do not. Inlined: asked twice of most of the candidates a walk reaches,
// it cost more as a call (the plane copied for it) than its own work.
[[gnu::always_inline]] inline double slab_gap(const SlabPlane& p, const std::array<Vec3, 3>& pts) noexcept {
  const double s0 = dot(p.n, pts[0]) - p.offset;
  const double s1 = dot(p.n, pts[1]) - p.offset;
  const double s2 = dot(p.n, pts[2]) - p.offset;
  if (s0 > 0.0 && s1 > 0.0 && s2 > 0.0) return std::min({s0, s1, s2}) - p.width;
  if (s0 < 0.0 && s1 < 0.0 && s2 < 0.0) return -std::max({s0, s1, s2}) - p.width;
  return -kInf;
}

// Whether some separating axis of the two triangles (a face normal or the cross product of an edge
// of each) puts them farther apart than `bound`. The gap of the projections on a unit axis bounds
// the distance of two convex sets from below, so such a pair needs no measuring. Axes that are not
// a finite nonzero vector bound nothing.
bool axes_apart_beyond(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b, double bound) noexcept {
  if (!(bound < kInf)) return false;
  const auto apart_on = [&](const Vec3& n) {
    const double len2 = norm2(n);
    if (!(len2 > 0.0) || !std::isfinite(len2)) return false;
    const Span pa = project(n, a);
    const Span pb = project(n, b);
    const double gap = std::max(pb.lo - pa.hi, pa.lo - pb.hi);
    return gap > 0.0 && gap / std::sqrt(len2) > bound;
  };
  const std::array<Vec3, 3> ea{sub(a[1], a[0]), sub(a[2], a[1]), sub(a[0], a[2])};
  const std::array<Vec3, 3> eb{sub(b[1], b[0]), sub(b[2], b[1]), sub(b[0], b[2])};
  if (apart_on(cross(ea[0], sub(a[2], a[0])))) return true;
  if (apart_on(cross(eb[0], sub(b[2], b[0])))) return true;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (apart_on(cross(ea[i], eb[j]))) return true;
    }
  }
  return false;
}

// The square root of a positive finite number, always the instruction itself: std::sqrt may be
// compiled as a call to the library (which sets errno for negative numbers), and the hinted axis
// of classify asks for millions of roots.
inline double root_of_positive(double x) noexcept { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(x), _mm_set_sd(x))); }

// What the crossing predicate and the separating-axis bound say of a candidate together.
enum class Contact : std::uint8_t { Crossing, Apart, Measure };

// What classify needs of the walked triangle alone, computed once for all its candidates with the
// operations classify would use on each: the edges and their squared lengths, its face normal with
// the normal's squared length and the triangle's span on it, and per coordinate the largest
// magnitude of its corners (at least 1). For all_axes also the edges side by side, one row per
// coordinate (the three edges, then the face normal's second factor a[2] - a[0]), the corners side
// by side the same way (the third repeated), and the edges' squared lengths times 1e-12: the same
// for every candidate, so not gathered again for each.
struct WalkedAxes {
  std::array<Vec3, 3> ea;
  std::array<double, 3> ea_len2;
  Vec3 n;
  double n_len2;
  Span span;
  Vec3 big;
  std::array<std::array<double, 4>, 3> edge_rows;
  std::array<std::array<double, 4>, 3> corner_rows;
  std::array<double, 3> scaled_len2;
  bool ready = false;

  void fill(const std::array<Vec3, 3>& a) noexcept {
    ea = {sub(a[1], a[0]), sub(a[2], a[1]), sub(a[0], a[2])};
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) ea_len2[i] = norm2(ea[i]);
    const Vec3 a20 = sub(a[2], a[0]);
    n = cross(ea[0], a20);
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      edge_rows[c] = {ea[0][c], ea[1][c], ea[2][c], a20[c]};
      corner_rows[c] = {a[0][c], a[1][c], a[2][c], a[2][c]};
    }
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) scaled_len2[i] = 1e-12 * ea_len2[i];
    n_len2 = norm2(n);
    span = project(n, a);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) big[i] = std::max({1.0, std::fabs(a[0][i]), std::fabs(a[1][i]), std::fabs(a[2][i])});
    ready = true;
  }
};

// classify's part of the walked triangles met in one pair, each filled once: the walk over both
// trees walks a triangle of the smaller mesh again under several subtrees of the larger, and
// under one triangle of the larger at each of its leaves, and most of those walks classify only a
// candidate or two. A fresh entry is only marked unfilled: the walk fills it when it first
// classifies a candidate of that triangle.
struct MarkAxesUnfilled {
  void operator()(WalkedAxes& wa) const noexcept { wa.ready = false; }
};
using AxesCache = StampedCache<WalkedAxes, 1024, MarkAxesUnfilled>;

// Per axis number, one bit each: whether the axis separates the triangles for the predicate, and
// whether it puts them farther apart than the bound; or, with `shared`, none of that worked out
// (see all_axes_kernel).
struct AxisBits {
  unsigned separated;
  unsigned apart;
  bool shared;
};

// classify's per-axis tests on all axes at once, four lanes to a vector. Every lane takes the
// operations of the scalar test in the same order, each rounded alone (the build does not contract
// them), so each axis answers bit for bit what it answers alone; the vector type only groups them.
// With `settle_shared`, triangles with a corner in common are answered `shared` at once, before
// any axis (see classify).
//
// `known` holds the answers already known (the hinted axis's, which classify has just looked at):
// its separated bits, then its apart bits from bit 16. The groups go in classify's one-by-one order
// (the edge pairs from the last, the face normals last), and stop after the first group by which
// both answers have been seen; the bits answered are then those of the groups looked at with the
// known ones, which is all classify needs of them (its hint is the first place in that order where
// each answer is seen).
[[gnu::always_inline]] inline AxisBits all_axes_kernel(const std::array<Vec3, 3>& a, const WalkedAxes& wa,
                                                      const std::array<Vec3, 3>& b, const std::array<Vec3, 3>& eb,
                                                      const Vec3& tol, double bound, bool settle_shared,
                                                      unsigned known) noexcept {
  using D4 = double __attribute__((vector_size(32)));
  using I4 = std::int64_t __attribute__((vector_size(32)));
  // Vectors are only ever locals or passed by reference here: passed by value, one would change
  // the calling convention between the two compilations.
  const D4 inf = {kInf, kInf, kInf, kInf};
  const D4 zero = {0.0, 0.0, 0.0, 0.0};
  const I4 magnitude = {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF};
  // A vector's halves in the baseline's 128-bit registers, for the operations the vector type
  // does not offer: the sign bits of a comparison as a number, and the square root.
  const auto halves = [](const auto& v, __m128d& low, __m128d& high) __attribute__((always_inline)) {
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof low, sizeof high);
  };
  const auto lane_bits = [&](const I4& m) __attribute__((always_inline)) {
    __m128d low;
    __m128d high;
    halves(m, low, high);
    return static_cast<unsigned>(_mm_movemask_pd(low) | (_mm_movemask_pd(high) << 2));
  };
  if (settle_shared) {
    // Each of b's corners against a's three side by side: equal on every coordinate.
    D4 rows[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) std::memcpy(&rows[c], wa.corner_rows[c].data(), sizeof rows[c]);
    I4 same = {0, 0, 0, 0};
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) same |= (rows[0] == b[j][0]) & (rows[1] == b[j][1]) & (rows[2] == b[j][2]);
    if (lane_bits(same) != 0) return AxisBits{0, 0, true};
  }
  const D4 bound4 = {bound, bound, bound, bound};
  // Axis k is cross(u, v) of the edges numbered kU[k] and kV[k] among a's three, b's three, and
  // each triangle's second edge from its first corner (its face normal's second factor); a twelfth
  // lane repeats the last axis. An edge axis counts for the predicate when its squared length
  // lies above 1e-12 times the squared lengths of its edges; the face normals always count.
  const Vec3 b20 = sub(b[2], b[0]);
  //   kU = {0, 3, 0, 0,  0, 1, 1, 1,  2, 2, 2, 2}
  //   kV = {6, 7, 3, 4,  5, 3, 4, 5,  3, 4, 5, 5}
  // with a's edges 0 to 2 and 6, b's 3 to 5 and 7. The edges are side by side in one vector per
  // coordinate and triangle (a's three, then a[2] - a[0], as the walked triangle's part holds them;
  // b's three, then b20), and each group of four axes takes its factors' lanes from those instead of
  // gathering them again.
  D4 ea4[3];
  D4 eb4[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    std::memcpy(&ea4[c], wa.edge_rows[c].data(), sizeof ea4[c]);
    eb4[c] = D4{eb[0][c], eb[1][c], eb[2][c], b20[c]};
  }
  const std::array<double, 3>& scaled_a = wa.scaled_len2;
  const std::array<double, 3> eb_len2{norm2(eb[0]), norm2(eb[1]), norm2(eb[2])};
  AxisBits out{known & 0xFFFFu, known >> 16, false};
  // One group of four axes, q its first; lane numbers past 3 pick from the second vector.
  const auto quad = [&](auto qc) __attribute__((always_inline)) {
    constexpr unsigned q = decltype(qc)::value;
    D4 u[3];
    D4 v[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      if constexpr (q == 0) {
        u[c] = __builtin_shufflevector(ea4[c], eb4[c], 0, 4, 0, 0);
        v[c] = __builtin_shufflevector(ea4[c], eb4[c], 3, 7, 4, 5);
      } else if constexpr (q == 4) {
        u[c] = __builtin_shufflevector(ea4[c], ea4[c], 0, 1, 1, 1);
        v[c] = __builtin_shufflevector(eb4[c], eb4[c], 2, 0, 1, 2);
      } else {
        u[c] = __builtin_shufflevector(ea4[c], ea4[c], 2, 2, 2, 2);
        v[c] = __builtin_shufflevector(eb4[c], eb4[c], 0, 1, 2, 2);
      }
    }
    // cross(u, v), as vec.hpp writes it.
    const D4 nx = u[1] * v[2] - u[2] * v[1];
    const D4 ny = u[2] * v[0] - u[0] * v[2];
    const D4 nz = u[0] * v[1] - u[1] * v[0];
    D4 floor2;
    if (q == 0) {
      floor2 = D4{-kInf, -kInf, scaled_a[0], scaled_a[0]} * D4{1.0, 1.0, eb_len2[0], eb_len2[1]};
    } else if (q == 4) {
      floor2 = D4{scaled_a[0], scaled_a[1], scaled_a[1], scaled_a[1]} * D4{eb_len2[2], eb_len2[0], eb_len2[1], eb_len2[2]};
    } else {
      floor2 = D4{scaled_a[2], scaled_a[2], scaled_a[2], scaled_a[2]} * D4{eb_len2[0], eb_len2[1], eb_len2[2], eb_len2[2]};
    }
    // project(n, t): the least and greatest of the corners' dot products, a NaN passed over.
    D4 lo[2];
    D4 hi[2];
#pragma GCC unroll 2
    for (int side = 0; side < 2; ++side) {
      const std::array<Vec3, 3>& t = side == 0 ? a : b;
      lo[side] = inf;
      hi[side] = -inf;
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        const D4 tx = {t[c][0], t[c][0], t[c][0], t[c][0]};
        const D4 ty = {t[c][1], t[c][1], t[c][1], t[c][1]};
        const D4 tz = {t[c][2], t[c][2], t[c][2], t[c][2]};
        const D4 p = nx * tx + ny * ty + nz * tz;
        lo[side] = p < lo[side] ? p : lo[side];
        hi[side] = hi[side] < p ? p : hi[side];
      }
    }
    const D4 tol_x = {tol[0], tol[0], tol[0], tol[0]};
    const D4 tol_y = {tol[1], tol[1], tol[1], tol[1]};
    const D4 tol_z = {tol[2], tol[2], tol[2], tol[2]};
    const D4 h = (D4)((I4)nx & magnitude) * tol_x + (D4)((I4)ny & magnitude) * tol_y +
                 (D4)((I4)nz & magnitude) * tol_z;
    const D4 len2 = nx * nx + ny * ny + nz * nz;
    const I4 counts = (len2 <= floor2) == 0;
    const I4 separated = counts & ((hi[0] - lo[1] <= h) | (hi[1] - lo[0] <= h));
    const D4 g1 = lo[1] - hi[0];
    const D4 g2 = lo[0] - hi[1];
    const D4 gap = g1 < g2 ? g2 : g1;
    out.separated |= lane_bits(separated) << q;
    // The root and division only when some lane's gap can count.
    const unsigned measurable = lane_bits((len2 > zero) & (len2 < inf) & (gap > zero));
    if (measurable != 0) {
      __m128d low;
      __m128d high;
      halves(len2, low, high);
      low = _mm_sqrt_pd(low);
      high = _mm_sqrt_pd(high);
      D4 root;
      std::memcpy(&root, &low, sizeof low);
      std::memcpy(reinterpret_cast<char*>(&root) + sizeof low, &high, sizeof high);
      out.apart |= (lane_bits(gap / root > bound4) & measurable) << q;
    }
  };
  constexpr unsigned kAxes = (1u << 11) - 1;
  const auto finish = [&] {
    out.separated &= kAxes;
    out.apart &= kAxes;
    return out;
  };
  quad(std::integral_constant<unsigned, 8>{});
  if (out.separated != 0 && out.apart != 0) return finish();
  quad(std::integral_constant<unsigned, 4>{});
  if (out.separated != 0 && out.apart != 0) return finish();
  quad(std::integral_constant<unsigned, 0>{});
  return finish();
}

// The same compiled for processors with 256-bit vectors and for the others, one chosen once at
// start-up. A plain pointer rather than the compiler's load-time resolver: that resolver runs
// before the thread sanitizer's runtime is up and crashes an instrumented program at start.
__attribute__((target("avx2"))) AxisBits all_axes_avx2(const std::array<Vec3, 3>& a, const WalkedAxes& wa,
                                                       const std::array<Vec3, 3>& b, const std::array<Vec3, 3>& eb,
                                                       const Vec3& tol, double bound, bool settle_shared,
                                                       unsigned known) noexcept {
  return all_axes_kernel(a, wa, b, eb, tol, bound, settle_shared, known);
}

AxisBits all_axes_plain(const std::array<Vec3, 3>& a, const WalkedAxes& wa, const std::array<Vec3, 3>& b,
                        const std::array<Vec3, 3>& eb, const Vec3& tol, double bound, bool settle_shared,
                        unsigned known) noexcept {
  return all_axes_kernel(a, wa, b, eb, tol, bound, settle_shared, known);
}

using AllAxesFn = decltype(&all_axes_plain);

AllAxesFn pick_all_axes() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &all_axes_avx2 : &all_axes_plain;
}

const AllAxesFn all_axes = pick_all_axes();

// Exactly TriTriIntersect, and for a pair that does not cross exactly axes_apart_beyond(a, b,
// bound), with each of the shared axes' projections computed once: the walk needs both answers for
// most candidates that pass the plane bounds. The predicate's tolerance is its own; a near-degenerate
// edge axis separates nothing for the predicate but may still bound the distance. Finite
// coordinates only (the predicate refuses the others before looking at any axis). `wa` holds a's
// own part, filled from a.
//
// The answer does not depend on the order the axes are looked at in: it is Apart when some counting
// axis separates and some axis puts the triangles beyond the bound, Crossing when no counting axis
// separates, Measure otherwise. So the axis that last settled a pair as Apart (`hint`, 0 and 1 the
// face normals, 2 + 3 i + j the edge pair i, j; 11 none) is looked at first: neighbouring candidates
// of one triangle are mostly put apart by the same axis, and most of them by an edge pair's.
//
// Past the hinted axis, the others are looked at all at once (`kTogether`), or one by one in a fixed
// order; the answer and the hint kept are the same either way. Compiled once for each, so that the
// walk's own (all at once) holds no trace of the other: in one body, the axis test's captures were
// laid out in memory at every entry for the one-by-one part, which only the tests take.
template <bool kTogether = true>
Contact classify(const std::array<Vec3, 3>& a, const WalkedAxes& wa, const std::array<Vec3, 3>& b, double bound,
                 std::uint8_t& hint) noexcept {
  Vec3 tol{};
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    // The largest magnitude of both triangles' corners: max is exact, so grouping a's apart gives
    // the same value.
    tol[i] = kEps * std::max({wa.big[i], std::fabs(b[0][i]), std::fabs(b[1][i]), std::fabs(b[2][i])});
  }
  const bool bounded = bound < kInf;
  bool separated = false;
  bool apart = false;
  const std::array<Vec3, 3>& ea = wa.ea;
  const std::array<Vec3, 3> eb{sub(b[1], b[0]), sub(b[2], b[1]), sub(b[0], b[2])};
  // One axis: whether it separates for the predicate (not a degenerate edge axis), and whether it
  // puts the triangles beyond the bound. Done once both are known. Each axis is compiled with its
  // number known, so that it reads only its own edges and takes no call: the walk classifies most
  // candidates it measures, and settles most of them on the first axis it tries.
  const auto axis = [&](auto kc) __attribute__((always_inline)) {
    constexpr unsigned k = decltype(kc)::value;
    Vec3 n;
    bool counts = true;
    if constexpr (k == 0) {
      n = wa.n;
    } else if constexpr (k == 1) {
      n = cross(eb[0], sub(b[2], b[0]));
    } else {
      constexpr unsigned i = (k - 2) / 3;
      constexpr unsigned j = (k - 2) % 3;
      n = cross(ea[i], eb[j]);
      counts = !(norm2(n) <= 1e-12 * wa.ea_len2[i] * norm2(eb[j]));
    }
    if (!(counts && !separated) && !(bounded && !apart)) return false;
    Span pa;
    if constexpr (k == 0) {
      pa = wa.span;
    } else {
      pa = project(n, a);
    }
    const Span pb = project(n, b);
    if (counts && !separated) {
      const double h = std::fabs(n[0]) * tol[0] + std::fabs(n[1]) * tol[1] + std::fabs(n[2]) * tol[2];
      separated = pa.hi - pb.lo <= h || pb.hi - pa.lo <= h;
    }
    if (bounded && !apart) {
      double len2;
      if constexpr (k == 0) {
        len2 = wa.n_len2;
      } else {
        len2 = norm2(n);
      }
      if (len2 > 0.0 && std::isfinite(len2)) {
        const double gap = std::max(pb.lo - pa.hi, pa.lo - pb.hi);
        apart = gap > 0.0 && gap / root_of_positive(len2) > bound;
      }
    }
    return separated && apart;
  };
  const unsigned first = hint;
  const auto first_axis = [&]<unsigned... K>(std::integer_sequence<unsigned, K...>) {
    bool settled = false;
    (void)((first == K && (settled = axis(std::integral_constant<unsigned, K>{}), true)) || ...);
    return settled;
  };
  if (first_axis(std::make_integer_sequence<unsigned, 11>{})) return Contact::Apart;
  // The order the axes are looked at in one by one below: the edge pairs from the last to the
  // first, and the face normals last.
  static constexpr std::uint8_t kOrder[11] = {10, 9, 8, 7, 6, 5, 4, 3, 2, 0, 1};
  if constexpr (kTogether) {
    // About a third of the candidates the walk classifies are neither crossing nor apart: they
    // need every axis, which side by side cost a third of their time one by one.
    //
    // But triangles with a corner in common (touching elements mostly share their corners) are
    // apart on no axis: the common corner projects to the same number for both, within both spans,
    // so neither gap exceeds 0. Such a pair that the hinted axis already separates is Measure
    // whatever the others say; on a rail model's all-pairs rule, a quarter of the candidates that
    // come here. The projections are finite, as the argument needs, when no coordinate's magnitude
    // passes 2^64 (tol[i] is kEps times the largest, exactly): an axis is then at most 8 M^2 and a
    // projection 24 M^3 for coordinates of magnitude at most M.
    const bool settle_shared = separated && std::max(std::max(tol[0], tol[1]), tol[2]) <= kEps * 0x1p64;
    // Only the hinted axis has set `separated` and `apart` so far.
    const unsigned hinted = first < 11 ? 1u << first : 0u;
    const unsigned known = (separated ? hinted : 0u) | ((apart ? hinted : 0u) << 16);
    const AxisBits bits = all_axes(a, wa, b, eb, tol, bound, settle_shared, known);
    if (bits.shared) return Contact::Measure;
    const unsigned apart_bits = bounded ? bits.apart : 0u;
    if (bits.separated != 0 && apart_bits != 0) {
      // The hint is the axis at which the one-by-one order, after the hinted one, would have
      // known both answers: the later of the places in kOrder where each answer is first seen
      // (before any, -1, when the hinted axis gave it). Worked out from the bits instead of
      // stepping through kOrder: most candidates the walk classifies come here.
      const unsigned others = first < 11 ? ~(1u << first) : ~0u;
      const auto first_place = [](unsigned bits_in_order_of_axes) {
        // kOrder puts axis k >= 2 at place 10 - k, then axes 0 and 1 at places 9 and 10.
        const unsigned edges = bits_in_order_of_axes & 0x7FCu;
        if (edges != 0) return 10 - (31 - __builtin_clz(edges));
        if ((bits_in_order_of_axes & 1u) != 0) return 9;
        return (bits_in_order_of_axes & 2u) != 0 ? 10 : -1;
      };
      const bool separated_first = first < 11 && ((bits.separated >> first) & 1u) != 0;
      const bool apart_first = first < 11 && ((apart_bits >> first) & 1u) != 0;
      const int place = std::max(separated_first ? -1 : first_place(bits.separated & others),
                                 apart_first ? -1 : first_place(apart_bits & others));
      hint = place >= 0 ? kOrder[place] : (kOrder[0] != first ? kOrder[0] : kOrder[1]);
      return Contact::Apart;
    }
    return bits.separated == 0 ? Contact::Crossing : Contact::Measure;
  } else {
    // Then in kOrder: on a rail model's all-pairs rule it looks at 18% fewer axes than the list's own
    // order before it settles a candidate.
    const auto in_order = [&]<unsigned... K>(std::integer_sequence<unsigned, K...>) {
      const auto one = [&](auto kc) __attribute__((always_inline)) {
        constexpr unsigned k = decltype(kc)::value;
        if (k == first || !axis(kc)) return false;
        hint = static_cast<std::uint8_t>(k);
        return true;
      };
      return (one(std::integral_constant<unsigned, K>{}) || ...);
    };
    if (in_order(std::integer_sequence<unsigned, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0, 1>{})) return Contact::Apart;
    if (!separated) return Contact::Crossing;
    return apart ? Contact::Apart : Contact::Measure;
  }
}

// x - x is 0 for every finite x and NaN for an infinity or a NaN, which then stays NaN through
// any sum: so the nine coordinates are finite exactly when their differences add up to 0. Two at
// a time and without a branch per coordinate: the walks ask this of most candidates they measure.
bool all_finite(const std::array<Vec3, 3>& t) noexcept {
  static_assert(sizeof(t) == 9 * sizeof(double));
  const char* bytes = reinterpret_cast<const char*>(&t);
  __m128d sum = _mm_setzero_pd();
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    __m128d v;
    std::memcpy(&v, bytes + 2 * i * sizeof(double), sizeof v);
    sum = _mm_add_pd(sum, _mm_sub_pd(v, v));
  }
  double last;
  std::memcpy(&last, bytes + 8 * sizeof(double), sizeof last);
  sum = _mm_add_sd(sum, _mm_set_sd(last - last));
  return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_unpackhi_pd(sum, sum))) == 0.0;
}

// The distance of one candidate pair of the walk that does not cross: the triangle of the larger
// mesh nearest the middle of the two element boxes' overlap, and the triangle of the smaller mesh
// nearest that. Infinite when they are not such a pair (their boxes, grown by the inflation, do
// not meet, or they cross) or a coordinate is not finite.
double seed_bound(const Aabb& box_a, const Aabb& box_b, const TriMesh& s_mesh, const TriMesh& l_mesh,
                  double inflation) {
  Vec3 centre;
  for (int i = 0; i < 3; ++i) {
    const double lo = std::max(box_a.min[i], box_b.min[i]);
    const double hi = std::min(box_a.max[i], box_b.max[i]);
    centre[i] = (lo + hi) / 2.0;
    if (!std::isfinite(centre[i])) return kInf;
  }
  std::uint32_t u = 0;
  const auto [dl, pl] = l_mesh.closest_on_surface(centre, nullptr, &u);
  if (!std::isfinite(dl)) return kInf;
  std::uint32_t t = 0;
  const auto [ds, ps] = s_mesh.closest_on_surface(pl, nullptr, &t);
  if (!std::isfinite(ds)) return kInf;
  const std::array<Vec3, 3> tv = s_mesh.tri(t);
  const std::array<Vec3, 3> uv = l_mesh.tri(u);
  if (!all_finite(tv) || !all_finite(uv)) return kInf;
  if (!tri_bounds(s_mesh.vertices(), s_mesh.indices(), t).inflated(inflation).overlaps(l_mesh.bvh().leaf_box(u))) {
    return kInf;
  }
  if (plato::Vec3::TriTriIntersect(tv[0], tv[1], tv[2], uv[0], uv[1], uv[2])) return kInf;
  const double d = std::sqrt(triangle::triangle_distance(tv, uv).dist2);
  return std::isfinite(d) ? d : kInf;
}

// One step of a triangle's descent on a box held in 32-bit floats: whether the box overlaps the
// triangle's grown box q and is not put beyond by the triangle's plane (see plane_skips), as the
// steps in doubles answer. The overlap is asked in floats against q's bounds rounded inwards
// (FloatQuery: exactly the same answer), all six sides in two comparisons of four lanes, before
// anything is widened: most boxes a descent reaches miss q, and those need nothing more. The
// plane's test then widens the box's coordinates to doubles exactly, with both sides in one
// 128-bit register, each taking the scalar operations in their order.
class FloatBoxStep {
 public:
  FloatBoxStep(const Aabb& q, const SlabPlane& p, double margin, double tolerance) noexcept
      : fq_hi_(query_hi(FloatQuery::of(q))),
        fq_lo_(query_lo(FloatQuery::of(q))),
        n_{_mm_set1_pd(p.n[0]), _mm_set1_pd(p.n[1]), _mm_set1_pd(p.n[2])},
        sides_((p.n[0] >= 0.0 ? 1u : 0u) | (p.n[1] >= 0.0 ? 2u : 0u) | (p.n[2] >= 0.0 ? 4u : 0u)),
        offset_(_mm_set1_pd(p.offset)),
        width_(_mm_set1_pd(p.width)),
        margin_(_mm_set1_pd(margin)),
        tolerance_(tolerance) {}

  // Bit i set when the plane's normal does not point down axis i (the box's lowest corner along it
  // takes the box's minimum there): `Sides` of passes must be this.
  [[nodiscard]] unsigned sides() const noexcept { return sides_; }

  // The bound a step compares with, for a skipping bound `limit`.
  [[nodiscard]] __m128d threshold(double limit) const noexcept { return _mm_set1_pd(skip_bound(tolerance_, limit)); }

  // The sides as a constant: a descent reaches thousands of boxes with one plane, and so picks
  // each box's corners without a test per axis. `threshold` is threshold()'s answer for the
  // current skipping bound.
  template <unsigned Sides>
  [[nodiscard]] bool passes(const FloatBox& b, __m128d threshold) const noexcept {
    static_assert(sizeof(FloatBox) == 6 * sizeof(float));
    __m128 head;  // min x, y, z, max x
    __m128 tail;  // min z, max x, y, z: both within the box
    std::memcpy(&head, &b, sizeof head);
    std::memcpy(&tail, reinterpret_cast<const char*>(&b) + 2 * sizeof(float), sizeof tail);
    // min <= q.max on the first three lanes and q.min <= max on the last three; the spare lanes
    // compare with an infinity, true unless their coordinate is NaN, when the box misses q anyway.
    const __m128 meets = _mm_and_ps(_mm_cmple_ps(head, fq_hi_), _mm_cmple_ps(fq_lo_, tail));
    if (_mm_movemask_ps(meets) != 0xF) return false;
    const __m128d d0 = _mm_cvtps_pd(head);                                      // min x, min y
    const __m128d d1 = _mm_cvtps_pd(_mm_movehl_ps(head, head));                 // min z, max x
    const __m128d d2 = _mm_cvtps_pd(_mm_movehl_ps(tail, tail));                 // max y, max z
    const __m128d axis[3] = {_mm_shuffle_pd(d0, d1, 2), _mm_shuffle_pd(d0, d2, 1), _mm_shuffle_pd(d1, d2, 2)};
    // The plane's lowest and highest values over the box: the corner on each axis's side.
    __m128d span = _mm_setzero_pd();
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      const __m128d side = ((Sides >> i) & 1u) != 0 ? axis[i] : _mm_shuffle_pd(axis[i], axis[i], 1);
      span = _mm_add_pd(span, _mm_mul_pd(n_[i], side));
    }
    // (lo - offset) - width and (offset - hi) - width, each then less the margin.
    const __m128d gap = _mm_sub_pd(_mm_sub_pd(_mm_move_sd(offset_, span), _mm_move_sd(span, offset_)), width_);
    const __m128d lb = _mm_sub_pd(gap, margin_);
    return _mm_movemask_pd(_mm_cmpgt_pd(lb, threshold)) == 0;
  }

 private:
  static __m128 query_hi(const FloatQuery& f) noexcept {
    return _mm_setr_ps(f.max[0], f.max[1], f.max[2], std::numeric_limits<float>::infinity());
  }
  static __m128 query_lo(const FloatQuery& f) noexcept {
    return _mm_setr_ps(-std::numeric_limits<float>::infinity(), f.min[0], f.min[1], f.min[2]);
  }

  __m128 fq_hi_;  // q's upper bounds in floats, then +inf
  __m128 fq_lo_;  // -inf, then q's lower bounds in floats
  __m128d n_[3];
  unsigned sides_;
  __m128d offset_;
  __m128d width_;
  __m128d margin_;
  double tolerance_;
};

// Calls f with the pattern of a plane's normal signs (FloatBoxStep::sides) as a constant.
template <class F>
[[gnu::always_inline]] inline void with_sides(unsigned sides, F&& f) {
  switch (sides) {
    case 0: f(std::integral_constant<unsigned, 0>{}); break;
    case 1: f(std::integral_constant<unsigned, 1>{}); break;
    case 2: f(std::integral_constant<unsigned, 2>{}); break;
    case 3: f(std::integral_constant<unsigned, 3>{}); break;
    case 4: f(std::integral_constant<unsigned, 4>{}); break;
    case 5: f(std::integral_constant<unsigned, 5>{}); break;
    case 6: f(std::integral_constant<unsigned, 6>{}); break;
    default: f(std::integral_constant<unsigned, 7>{}); break;
  }
}

// Leaf boxes held in 32-bit floats, one array per bound and padded with NaN (which overlaps
// nothing) to whole blocks: the near leaves are scanned once per walked triangle, and most of them
// miss its box, so they are compared four at a time.
class NearScan {
 public:
  void fill(const FloatBox* leaves, std::span<const std::uint32_t> near) {
    const std::size_t padded = (near.size() + kLanes - 1) / kLanes * kLanes;
    for (std::vector<float>& b : bounds_) b.assign(padded, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t k = 0; k < near.size(); ++k) {
      const FloatBox& box = leaves[near[k]];
      for (int i = 0; i < 3; ++i) {
        bounds_[i][k] = box.min[i];
        bounds_[3 + i][k] = box.max[i];
      }
    }
  }
  // Calls f(k) for every box overlapping q, in ascending k.
  template <class F>
  void overlapping(const FloatQuery& q, F&& f) const {
    using F4 = float __attribute__((vector_size(16)));
    const auto load = [](const float* p) {
      F4 v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    const auto splat = [](float x) { return F4{x, x, x, x}; };
    const F4 qmin[3] = {splat(q.min[0]), splat(q.min[1]), splat(q.min[2])};
    const F4 qmax[3] = {splat(q.max[0]), splat(q.max[1]), splat(q.max[2])};
    const std::size_t padded = bounds_[0].size();
    for (std::size_t k = 0; k < padded; k += kLanes) {
      auto m = (load(&bounds_[0][k]) <= qmax[0]) & (qmin[0] <= load(&bounds_[3][k]));
      m &= (load(&bounds_[1][k]) <= qmax[1]) & (qmin[1] <= load(&bounds_[4][k]));
      m &= (load(&bounds_[2][k]) <= qmax[2]) & (qmin[2] <= load(&bounds_[5][k]));
      if ((m[0] | m[1] | m[2] | m[3]) == 0) continue;
      for (std::size_t j = 0; j < kLanes; ++j) {
        if (m[j] != 0) f(k + j);
      }
    }
  }

 private:
  static constexpr std::size_t kLanes = 4;
  std::vector<float> bounds_[6];  // min x, y, z, then max x, y, z
};

}  // namespace

std::uint8_t classify_pair(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b, double bound,
                           std::uint8_t& hint, bool together) {
  WalkedAxes wa;
  wa.fill(a);
  const Contact contact = together ? classify<true>(a, wa, b, bound, hint) : classify<false>(a, wa, b, bound, hint);
  return static_cast<std::uint8_t>(contact);
}

// Skipping. The walk may leave out a tree node or a candidate triangle when a lower bound on its
// distance from the walked triangle, less a rounding margin, lies above both the tolerance and the
// least distance found so far: such a candidate cannot cross (every point of it lies strictly on
// one side of a face plane, the separating axis of the predicate), cannot count as a touch, and
// cannot lower the least distance, whose update is strict. The bound is the distance from the
// walked triangle's plane; for candidates also from the candidate's own plane, which in the walk
// over both trees also skips subtrees of walked triangles. A candidate that the
// predicate finds not crossing is measured only when neither the distance of the two triangles'
// boxes nor their gap on one of the predicate's separating axes already puts it beyond. Results are those
// of the plain walk; only long thin triangles whose boxes cover many unrelated ones get cheaper.
std::optional<PairHit> test_pair(const Aabb& box_a, TriMesh& mesh_a, const Aabb& box_b, TriMesh& mesh_b,
                                 const Settings& st, Work* work) {
  return test_pair_traced(box_a, mesh_a, box_b, mesh_b, st, work, nullptr);
}

std::optional<PairHit> test_pair_traced(const Aabb& box_a, TriMesh& mesh_a, const Aabb& box_b, TriMesh& mesh_b,
                                        const Settings& st, Work* work, WalkTrace* trace) {
  Work local;
  if (work == nullptr) work = &local;
  const double eff_clearance = st.mode == 1 ? st.clearance : 0.0;
  const double tolerance = st.tolerance;
  const double inflation = std::isnan(eff_clearance) ? tolerance : std::max(tolerance, eff_clearance);

  bool a_in_b = true;
  bool b_in_a = true;
  for (int i = 0; i < 3; ++i) {
    a_in_b = a_in_b && box_b.min[i] <= box_a.min[i] && box_a.max[i] <= box_b.max[i];
    b_in_a = b_in_a && box_a.min[i] <= box_b.min[i] && box_b.max[i] <= box_a.max[i];
  }
  const bool nested = a_in_b || b_in_a;

  const bool a_small = mesh_a.tri_count() <= mesh_b.tri_count();
  TriMesh& s_mesh = a_small ? mesh_a : mesh_b;
  TriMesh& l_mesh = a_small ? mesh_b : mesh_a;
  // The crossing marks, kept as the numbers of the marked triangles: a large mesh nested with many
  // small ones must not cost its own size in every pair.
  std::vector<std::uint32_t> marks_s;
  std::vector<std::uint32_t> marks_l;

  std::size_t n_inter = 0;
  Vec3 inter_sum{0.0, 0.0, 0.0};
  Aabb inter_box = Aabb::empty();
  std::size_t n_touch = 0;
  Aabb touch_box = Aabb::empty();
  double least = kInf;
  Vec3 close_s{};
  Vec3 close_l{};

  double margin = std::numeric_limits<double>::quiet_NaN();
  if (st.prune && l_mesh.bvh().has_root() && s_mesh.bvh().has_root()) {
    const double m = std::max(max_abs(l_mesh.bvh().root_box()),
                              max_abs(s_mesh.bvh().root_box()));
    margin = 9.313225746154785e-10 * (1.0 + m);  // 2^-30 of the coordinate scale
  }
  // An upper bound on the least distance the walk will find, from one candidate pair measured
  // before it (infinite when there is none): the walk's own least distance starts at infinity and
  // falls only as the walk gets near the other mesh, and until then nothing could be skipped. A
  // candidate whose bound lies above it cannot be the first to reach the final least distance
  // either, since that is at most this. The least distance itself, and so which pair it is taken
  // from, is still only the walk's.
  double seeded = kInf;
  const auto cap = [&] { return std::min(least, seeded); };
  // skip_bound of the tolerance and cap(), set again whenever the least distance or the seeded
  // bound changes: the walk asks beyond() several times per candidate. cap() is never NaN (the
  // least distance only takes a smaller number, the seeded bound is finite or infinite), so this is
  // also std::max(tolerance, cap()), the bound of the axis tests.
  double skip_above = skip_bound(tolerance, cap());
  const auto beyond = [&](double lb) { return lb - margin > skip_above; };

  const Bvh& l_tree = l_mesh.bvh();
  const Bvh& s_tree = s_mesh.bvh();
  const auto& s_idx = s_mesh.indices();
  // Candidates left unmeasured once the least distance reached 0: (walked triangle, candidate).
  // The third number is 1 when the axis bound was already checked, with the least distance at 0.
  thread_local std::vector<std::array<std::uint32_t, 3>> later;
  later.clear();
  // Measures them when the touches are wanted, skipping as the walk would have with the least
  // distance at 0: their count and box do not depend on the order.
  const auto settle_touches = [&] {
    for (const auto& [t, u, checked] : later) {
      const std::array<Vec3, 3> tv = s_mesh.tri(t);
      const std::array<Vec3, 3> uv = l_mesh.tri(u);
      if (beyond(std::sqrt(box_gap2(tri_bounds(s_mesh.vertices(), s_mesh.indices(), t), l_mesh.bvh().leaf_box(u))))) {
        continue;
      }
      if (checked == 0 && axes_apart_beyond(tv, uv, margin + skip_above)) continue;
      const triangle::SegmentClosest c = triangle::triangle_distance(tv, uv);
      if (std::sqrt(c.dist2) <= tolerance) {
        ++n_touch;
        touch_box.expand(mid(c.c1, c.c2));
      }
    }
    later.clear();
  };
  // The crossings' midpoints with their places in the plain walk's order, added up in that order
  // at the end: a sum of floating-point numbers depends on their order, and the walk over both
  // trees meets them in another.
  thread_local std::vector<std::pair<std::uint64_t, Vec3>> crossing_mids;
  crossing_mids.clear();
  // The plain walk's place of the pair at the least distance so far: of pairs at the same least
  // distance the plain walk keeps the first it meets, so a later find replaces it only when it
  // comes earlier in that order.
  std::uint64_t least_key = std::numeric_limits<std::uint64_t>::max();
  PlaneCache& planes = PlaneCache::for_pair(st.prune);
  std::uint8_t axis_hint = 11;  // see classify
  const auto s_count = static_cast<std::uint32_t>(s_mesh.tri_count());
  // A candidate past both plane bounds (see visit), with u's corners `uv`. Out of line, while the
  // bounds are inlined where the walks reach a leaf: they drop most candidates, which then cost no
  // call. Its place in the plain walk's order is `key`, or with `ranked` `key` with u's leaf rank in
  // the larger tree added, looked up only when the place is asked.
  const auto measure = [&](std::uint32_t t, const std::array<Vec3, 3>& tv, const Aabb& tbox, bool finite_t,
                           WalkedAxes& wa, std::uint32_t u, const std::array<Vec3, 3>& uv, std::uint64_t key,
                           bool ranked) __attribute__((noinline)) {
    ++work->triangle_tests;
    // With the plane bounds on and finite corners, the crossing test and the axis bound in one
    // pass; a pair the bound puts apart is dropped here, whether the least distance is 0 yet or
    // not, since the later measuring would drop it with the same bound.
    Contact contact = Contact::Measure;
    bool axes_checked = false;
    if (st.prune && finite_t && all_finite(uv)) {
      if (!wa.ready) wa.fill(tv);
      contact = classify(tv, wa, uv, margin + skip_above, axis_hint);
      axes_checked = true;
      if (contact == Contact::Apart) return;
    } else if (plato::Vec3::TriTriIntersect(tv[0], tv[1], tv[2], uv[0], uv[1], uv[2])) {
      contact = Contact::Crossing;
    }
    // Asked of few candidates: crossings, and the others only once the least distance is 0 or met
    // again.
    const auto place = [&] { return ranked ? key | l_tree.rank_of(u) : key; };
    if (contact == Contact::Crossing) {
      if (nested) {
        marks_s.push_back(t);
        marks_l.push_back(u);
      }
      ++n_inter;
      if (trace != nullptr) trace->crossings.push_back(a_small ? std::array{t, u} : std::array{u, t});
      const Vec3 m = mid(centroid(tv), centroid(uv));
      crossing_mids.emplace_back(place(), m);
      inter_box.expand(m);
      return;
    }
    // Once the least distance is 0, a candidate after its pair in the plain walk's order can
    // neither lower it nor take its pair's place, and its measure would only count towards the
    // touches, whose box only some verdicts need: it is kept for later.
    if (least == 0.0 && st.prune && place() > least_key) {
      later.push_back({t, u, axes_checked ? 1u : 0u});
      return;
    }
    // Not crossing: the distance of the two triangles' boxes bounds theirs from below, and so
    // does their gap on any separating axis.
    if (st.prune) {
      if (beyond(std::sqrt(box_gap2(tbox, l_tree.leaf_box(u))))) return;
      if (!axes_checked && axes_apart_beyond(tv, uv, margin + skip_above)) return;
    }
    const triangle::SegmentClosest c = triangle::triangle_distance(tv, uv);
    const double d = std::sqrt(c.dist2);
    if (d < least || (d == least && d < kInf && place() < least_key)) {
      least = d;
      least_key = place();
      skip_above = skip_bound(tolerance, cap());
      close_s = c.c1;
      close_l = c.c2;
    }
    if (d <= tolerance) {
      ++n_touch;
      touch_box.expand(mid(c.c1, c.c2));
    }
  };
  // One candidate: triangle t of the smaller mesh (its corners, box, plane, whether its corners
  // are finite, and classify's part of it, filled on first need) against triangle u of the larger,
  // at place `key` of the plain walk's order (with `ranked`, as measure takes it).
  const auto visit = [&](std::uint32_t t, const std::array<Vec3, 3>& tv, const Aabb& tbox, const SlabPlane& tp,
                         bool finite_t, WalkedAxes& wa, std::uint32_t u, std::uint64_t key,
                         bool ranked) __attribute__((always_inline)) {
    ++work->visited;
    const std::array<Vec3, 3> uv = l_mesh.tri(u);
    if (st.prune) {
      if (beyond(slab_gap(tp, uv))) return;
      if (beyond(slab_gap(planes.of(s_count + u, uv), tv))) return;
    }
    measure(t, tv, tbox, finite_t, wa, u, uv, key, ranked);
  };
  // Whether a triangle's plane puts every point of a box beyond (see Skipping): the box's corners
  // lowest and highest along the normal bound its span there. Called for every tree node the walk
  // reaches. A NaN anywhere skips nothing.
  const auto plane_skips = [&](const SlabPlane& p, const Aabb& box) {
    if (!st.prune) return false;
    double lo = 0.0;
    double hi = 0.0;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      const bool up = p.n[i] >= 0.0;
      lo += p.n[i] * (up ? box.min[i] : box.max[i]);
      hi += p.n[i] * (up ? box.max[i] : box.min[i]);
    }
    return beyond(lo - p.offset - p.width) || beyond(p.offset - hi - p.width);
  };
  // The walked triangles are those whose boxes can meet the larger mesh's box: the looked-up box is
  // the larger mesh's box grown by the inflation and then by a rounding margin, so it catches every
  // triangle whose own grown box meets the larger mesh's box; with a bound that is not a number,
  // every triangle.
  bool walk_all = false;
  Aabb reach;
  if (l_tree.has_root() && s_tree.has_root()) {
    const Aabb& l_root = l_tree.root_box();
    const double grow = 9.094947017729282e-13 *  // 2^-40 of every magnitude involved
                        (1.0 + std::fabs(inflation) + max_abs(l_root) + max_abs(s_tree.root_box()));
    reach = l_root.inflated(inflation).inflated(grow);
    walk_all = !std::isfinite(grow);
    for (int i = 0; i < 3; ++i) walk_all = walk_all || std::isnan(reach.min[i]) || std::isnan(reach.max[i]);
  }
  if (st.prune && st.both_trees) {
    // Both trees at once: pairs of subtrees whose boxes meet (the smaller mesh's grown by the
    // inflation), splitting the wider of the two, so that the top of the larger tree is descended
    // once for a whole subtree of walked triangles instead of once per triangle. Below a single
    // triangle of either side its plane skips subtrees of the other. The pairs reached are those
    // of the walk per triangle (a tree node's box holds its leaves' boxes, and growing and
    // comparing boxes are monotone), each with its place in that walk's order: the walked triangle,
    // then the candidate's leaf rank in the larger tree (Bvh::rank_of).
    if (!walk_all && l_tree.has_root() && s_tree.has_root()) {
      seeded = seed_bound(box_a, box_b, s_mesh, l_mesh, inflation);
      skip_above = skip_bound(tolerance, cap());
    }
    AxesCache& axes = AxesCache::for_pair(true);
    const auto key_of = [](std::uint32_t t, std::uint32_t rank) {
      return (static_cast<std::uint64_t>(t) << 32) | rank;
    };
    // Triangle t against a subtree of the larger tree; a candidate's place is its leaf's rank there.
    const auto triangle_down = [&](std::uint32_t t, std::uint32_t ref) {
      const std::array<Vec3, 3> tv = s_mesh.tri(t);
      const Aabb tbox = s_tree.leaf_box(t);  // tri_bounds of t: the tree is built over exactly those
      const Aabb q = tbox.inflated(inflation);
      const SlabPlane tp = planes.of(t, tv);
      const bool finite_t = all_finite(tv);
      WalkedAxes& wa = axes.of(t);
      std::uint32_t stack[72];
      int top = 0;
      stack[top++] = ref;
      // The steps below are plane_skips and the box test with what they read held in locals: the
      // tree's arrays, the plane's sides and the skipping bound, which only a visit can lower (it
      // holds the least distance) and so is read again after each one. The loop is compiled once
      // per pattern of the normal's signs, which picks each box's corners along the plane. Most
      // of the walk's time is spent here.
      const Bvh::Node* nodes = l_tree.nodes().data();
      const FloatBox* float_leaves = l_tree.float_leaves();
      const double mg = margin;
      const double tol = tolerance;
      double limit = cap();
      const auto far = [&](double lb) __attribute__((always_inline)) { return lb - mg > tol && lb - mg > limit; };
      const bool up[3] = {tp.n[0] >= 0.0, tp.n[1] >= 0.0, tp.n[2] >= 0.0};
      const FloatBoxStep step(q, tp, mg, tol);
      __m128d threshold = step.threshold(limit);
      const auto descend = [&](auto sides_c) __attribute__((always_inline)) {
        constexpr unsigned kSides = decltype(sides_c)::value;
        while (top > 0) {
          const std::uint32_t r = stack[--top];
          if (Bvh::is_pair(r)) {
            // The two leaves are tested themselves: the same leaves pass as under a box of their
            // own (see Bvh), at two tests where that box failed, which is cheaper than working the
            // box out each time.
            stack[top++] = Bvh::pair_right(r);
            stack[top++] = Bvh::pair_left(r);
            continue;
          }
          const bool leaf = (r & Bvh::kLeafBit) != 0;
          const std::uint32_t k = r & ~Bvh::kLeafBit;
          if (!leaf || float_leaves != nullptr) {
            if (!step.template passes<kSides>(!leaf ? nodes[k].box : float_leaves[k], threshold)) continue;
          } else {
            // Leaves in doubles: the same tests one side at a time.
            const Aabb box = l_tree.leaf_box(k);
            if (!box.overlaps(q)) continue;
            double plo = 0.0;
            double phi = 0.0;
            for (int i = 0; i < 3; ++i) {
              plo += tp.n[i] * (up[i] ? box.min[i] : box.max[i]);
              phi += tp.n[i] * (up[i] ? box.max[i] : box.min[i]);
            }
            if (far(plo - tp.offset - tp.width) || far(tp.offset - phi - tp.width)) continue;
          }
          if (leaf) {
            visit(t, tv, tbox, tp, finite_t, wa, k, key_of(t, 0), true);
            limit = cap();
            threshold = step.threshold(limit);
            continue;
          }
          stack[top++] = nodes[k].right;
          stack[top++] = nodes[k].left;
        }
      };
      with_sides(step.sides(), descend);
    };
    // A subtree of the smaller tree against triangle u of the larger.
    const auto triangle_up = [&](std::uint32_t ref, std::uint32_t u) {
      const std::uint32_t rank = l_tree.rank_of(u);
      const Aabb ubox = l_tree.leaf_box(u);
      const std::array<Vec3, 3> uv = l_mesh.tri(u);
      const SlabPlane up = planes.of(s_count + u, uv);
      std::uint32_t stack[72];
      int top = 0;
      stack[top++] = ref;
      // visit, with u's corners and plane read once for the whole subtree, and t's corners only
      // once t's plane bound has not dropped the candidate. A walked triangle's box is its leaf's
      // box in the smaller tree (the tree is built over exactly those boxes), which the step has
      // just read.
      const auto visit_leaf = [&](std::uint32_t t, const Aabb& tbox) {
        ++work->visited;
        if (beyond(slab_gap(planes.of(t, s_mesh, t), uv))) return;
        const std::array<Vec3, 3> tv = s_mesh.tri(t);
        if (beyond(slab_gap(up, tv))) return;
        measure(t, tv, tbox, all_finite(tv), axes.of(t), u, uv, key_of(t, rank), false);
      };
      if (inflation == 0.0) {
        // Growing a box by nothing changes no comparison, so the steps are triangle_down's on
        // boxes in floats, with u's box as the query and its plane: the same answers.
        const Bvh::Node* nodes = s_tree.nodes().data();
        const FloatBox* float_leaves = s_tree.float_leaves();
        const FloatBoxStep step(ubox, up, margin, tolerance);
        __m128d threshold = step.threshold(cap());
        with_sides(step.sides(), [&](auto sides_c) __attribute__((always_inline)) {
          constexpr unsigned kSides = decltype(sides_c)::value;
          while (top > 0) {
            const std::uint32_t r = stack[--top];
            if (Bvh::is_pair(r)) {
              stack[top++] = Bvh::pair_right(r);
              stack[top++] = Bvh::pair_left(r);
              continue;
            }
            const bool leaf = (r & Bvh::kLeafBit) != 0;
            const std::uint32_t k = r & ~Bvh::kLeafBit;
            if (!leaf || float_leaves != nullptr) {
              if (!step.template passes<kSides>(!leaf ? nodes[k].box : float_leaves[k], threshold)) continue;
            } else {
              const Aabb box = s_tree.leaf_box(k);
              if (!box.overlaps(ubox) || plane_skips(up, box)) continue;
            }
            if (leaf) {
              visit_leaf(k, s_tree.leaf_box(k));
              threshold = step.threshold(cap());
              continue;
            }
            stack[top++] = nodes[k].right;
            stack[top++] = nodes[k].left;
          }
        });
        return;
      }
      while (top > 0) {
        const std::uint32_t r = stack[--top];
        const Aabb box = s_tree.ref_box(r);
        if (!box.inflated(inflation).overlaps(ubox) || plane_skips(up, box)) continue;
        if ((r & Bvh::kLeafBit) != 0) {
          visit_leaf(r & ~Bvh::kLeafBit, box);
          continue;
        }
        stack[top++] = s_tree.right_of(r);
        stack[top++] = s_tree.left_of(r);
      }
    };
    const auto width = [](const Aabb& b) { return (b.max[0] - b.min[0]) + (b.max[1] - b.min[1]) + (b.max[2] - b.min[2]); };
    if (l_tree.has_root() && s_tree.has_root()) {
      struct Two {
        std::uint32_t s;
        std::uint32_t l;
      };
      Two stack[136];
      int top = 0;
      stack[top++] = Two{s_tree.root(), l_tree.root()};
      while (top > 0 && !work->exceeded()) {
        const Two it = stack[--top];
        const bool s_leaf = (it.s & Bvh::kLeafBit) != 0;
        const bool l_leaf = (it.l & Bvh::kLeafBit) != 0;
        if (s_leaf) {
          triangle_down(it.s & ~Bvh::kLeafBit, it.l);
          continue;
        }
        if (l_leaf) {
          triangle_up(it.s, it.l & ~Bvh::kLeafBit);
          continue;
        }
        const Aabb sb = s_tree.ref_box(it.s);
        const Aabb lb = l_tree.ref_box(it.l);
        if (!sb.inflated(inflation).overlaps(lb)) continue;
        if (width(sb) > width(lb)) {
          stack[top++] = Two{s_tree.right_of(it.s), it.l};
          stack[top++] = Two{s_tree.left_of(it.s), it.l};
        } else {
          stack[top++] = Two{it.s, l_tree.right_of(it.l)};
          stack[top++] = Two{it.s, l_tree.left_of(it.l)};
        }
      }
    }
  } else {
    // The walked triangles, ascending, taken from the smaller mesh's own tree: any other finds
    // nothing in the larger tree, so a large mesh that meets another only at one end walks only
    // that end.
    thread_local std::vector<std::uint32_t> walked;
    walked.clear();
    if (!walk_all && l_tree.has_root() && s_tree.has_root()) {
      s_tree.query(reach, walked);
      std::sort(walked.begin(), walked.end());
    }
    if (st.prune && !walk_all && !walked.empty()) {
      seeded = seed_bound(box_a, box_b, s_mesh, l_mesh, inflation);
      skip_above = skip_bound(tolerance, cap());
    }
    // When few leaves of the larger tree meet the smaller mesh's box (grown by the inflation), the
    // walked triangles look only among those instead of descending from the root each: every
    // walked triangle's grown box lies within that box. The larger tree is built over the mesh's
    // own triangles, so a leaf's position is its triangle.
    const std::size_t near_max = st.near_leaves;
    thread_local std::vector<std::uint32_t> near;
    thread_local std::vector<Aabb> near_boxes;  // their boxes side by side, read once per walked triangle
    thread_local NearScan near_scan;            // the same in floats, when the tree keeps them so
    near.clear();
    near_boxes.clear();
    bool use_near = false;
    bool near_in_floats = false;
    if (near_max > 0 && !walk_all && l_tree.has_root() && s_tree.has_root()) {
      const Aabb around = s_tree.root_box().inflated(inflation);
      bool finite = true;
      for (int i = 0; i < 3; ++i) finite = finite && std::isfinite(around.min[i]) && std::isfinite(around.max[i]);
      if (finite) {
        l_tree.query_visit(around, [&](const Aabb&) { return near.size() > near_max; },
                           [&](std::uint32_t u) { near.push_back(u); });
        use_near = near.size() <= near_max;
        near_in_floats = use_near && l_tree.float_leaves() != nullptr;
        if (near_in_floats) {
          near_scan.fill(l_tree.float_leaves(), near);
        } else if (use_near) {
          for (const std::uint32_t u : near) near_boxes.push_back(l_tree.leaf_box(u));
        }
      }
    }
    std::uint64_t seq = 0;  // the candidates' places in this walk's order
    const std::size_t walk_count = walk_all ? s_mesh.tri_count() : walked.size();
    for (std::size_t w = 0; w < walk_count; ++w) {
      const auto t = static_cast<std::uint32_t>(walk_all ? w : walked[w]);
      if (work->exceeded()) break;
      const std::array<Vec3, 3> tv = s_mesh.tri(t);
      const Aabb tbox = tri_bounds(s_mesh.vertices(), s_idx, t);
      const Aabb q = tbox.inflated(inflation);
      const SlabPlane tp = st.prune ? planes.of(t, tv) : SlabPlane{};
      const bool finite_t = all_finite(tv);
      WalkedAxes wa;
      const auto skip = [&](const Aabb& box) { return plane_skips(tp, box); };
      const auto candidate = [&](std::uint32_t u) { visit(t, tv, tbox, tp, finite_t, wa, u, seq++, false); };
      if (use_near) {
        // The leaves the tree query would reach, in its order: each one overlaps q and is not
        // skipped itself. A leaf under a node the query would skip is skipped itself, its box lying
        // within the node's; the bounds hold with their margin, so were rounding to let one through
        // it would still change nothing.
        if (near_in_floats) {
          near_scan.overlapping(FloatQuery::of(q), [&](std::size_t k) {
            const Aabb b = l_tree.float_leaves()[near[k]].widen();
            if (!skip(b)) candidate(near[k]);
          });
        } else {
          for (std::size_t k = 0; k < near.size(); ++k) {
            if (near_boxes[k].overlaps(q) && !skip(near_boxes[k])) candidate(near[k]);
          }
        }
      } else {
        l_tree.query_visit(q, skip, candidate);
      }
    }
  }
  // The crossings' midpoints added up in the plain walk's order.
  std::sort(crossing_mids.begin(), crossing_mids.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [key, m] : crossing_mids) inter_sum = add(inter_sum, m);

  if (trace != nullptr) {
    settle_touches();
    trace->least = least;
    trace->touches = n_touch;
  }
  Aabb overlap;
  for (int i = 0; i < 3; ++i) {
    double lo = std::max(box_a.min[i], box_b.min[i]);
    double hi = std::min(box_a.max[i], box_b.max[i]);
    if (lo > hi) lo = hi = (lo + hi) / 2.0;
    overlap.min[i] = lo;
    overlap.max[i] = hi;
  }
  // The contact box: the crossings' and touches' box within the overlap of the element boxes.
  const auto contact_box = [&] {
    settle_touches();
    Aabb contact = overlap;
    if (n_inter > 0) {
      contact = inter_box;
      if (n_touch > 0) contact.expand(touch_box);
    } else if (n_touch > 0) {
      contact = touch_box;
    }
    for (int i = 0; i < 3; ++i) {
      contact.min[i] = std::clamp(contact.min[i], overlap.min[i], overlap.max[i]);
      contact.max[i] = std::clamp(contact.max[i], overlap.min[i], overlap.max[i]);
    }
    return contact;
  };

  std::optional<PairHit> hit;
  const auto finish = [&](std::optional<PairHit> h) {
    if (h && work->exceeded()) h->depth_estimated = true;
    return h;
  };
  if (n_inter > 0) {
    const Vec3 point = scale(inter_sum, 1.0 / static_cast<double>(n_inter));
    std::optional<VertexPenetration> v;
    if (nested) {
      for (std::vector<std::uint32_t>* marks : {&marks_s, &marks_l}) {
        std::sort(marks->begin(), marks->end());
        marks->erase(std::unique(marks->begin(), marks->end()), marks->end());
      }
      auto v1 = depth::crossing_vertex_penetration_of(s_mesh, l_mesh, marks_s, work);
      auto v2 = depth::crossing_vertex_penetration_of(l_mesh, s_mesh, marks_l, work);
      if (v1 && v2) {
        v = v2->depth > v1->depth ? v2 : v1;
      } else {
        v = v1 ? v1 : v2;
      }
    }
    const auto p = depth::box_penetration(s_mesh, l_mesh);
    const double b = std::max(-plato::Box3::SignedGap(box_a, box_b), 0.0);
    return finish(depth::depth_clash_result(p, v, box_a, box_b, st.report_touch, b, point, contact_box()));
  }
  if (nested) {
    TriMesh& inner = a_in_b ? mesh_a : mesh_b;
    TriMesh& outer = a_in_b ? mesh_b : mesh_a;
    if (depth::contained_solid_is_buried(inner, outer, box_a, box_b, work)) {
      const auto p = depth::box_penetration(s_mesh, l_mesh);
      Vec3 centre;
      for (int i = 0; i < 3; ++i) centre[i] = (overlap.min[i] + overlap.max[i]) / 2.0;
      return finish(depth::depth_clash_result(p, std::nullopt, box_a, box_b, st.report_touch,
                                              -plato::Box3::SignedGap(box_a, box_b), centre, overlap));
    }
  }
  const double m = least;
  if (m == kInf) return std::nullopt;
  const Vec3 close_mid = mid(close_s, close_l);
  const auto soft = [&](ClashKind kind) {
    PairHit h;
    h.distance = m;
    h.point = close_mid;
    for (int i = 0; i < 3; ++i) {
      h.box_min[i] = std::min(close_s[i], close_l[i]);
      h.box_max[i] = std::max(close_s[i], close_l[i]);
    }
    h.depth_estimated = false;
    h.kind = static_cast<std::uint8_t>(kind);
    return h;
  };
  if (m <= tolerance) {
    const double g = plato::Box3::SignedGap(box_a, box_b);
    if (g < -tolerance) {
      Vec3 centre;
      for (int i = 0; i < 3; ++i) centre[i] = (overlap.min[i] + overlap.max[i]) / 2.0;
      for (const Vec3& p : {mid(vertex_centroid(mesh_a), vertex_centroid(mesh_b)), centre}) {
        if (work->exceeded()) break;
        if (mesh_a.contains_point(p, work) && depth::surface_clearance(mesh_a, p, box_a, box_b, work).first &&
            depth::clearly_inside(mesh_b, p, box_a, box_b, work)) {
          const auto pen = depth::box_penetration(s_mesh, l_mesh);
          return finish(
              depth::depth_clash_result(pen, std::nullopt, box_a, box_b, st.report_touch, -g, close_mid, contact_box()));
        }
      }
    }
    if (st.mode == 1 && st.clearance >= m) return finish(soft(ClashKind::Clearance));
    if (st.report_touch) return finish(soft(ClashKind::Touch));
    return std::nullopt;
  }
  if (st.mode == 1 && m <= st.clearance) return finish(soft(ClashKind::Clearance));
  return hit;
}

}  // namespace korvo::clash::narrow
