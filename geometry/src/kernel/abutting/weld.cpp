/*
 * Finds the flat faces perpendicular to an axis, pairs those that look at each other across a
 * small gap, and closes the gap by moving one onto the other. Triangles are first collected into
 * planes, split by the sign of their normal along the axis. A sorted sweep then compares positive
 * planes with nearby negative ones, both for the yes-or-no test and for the weld. Coordinates are
 * identified by bit pattern, while gaps are measured numerically. Axes are welded one after
 * another, so a later axis works on vertices already moved by an earlier one.
 */
#include "kernel/abutting/weld.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/union_find.hpp"

namespace korvo::geometry::kernel::abutting::weld {

namespace {

// The seed affects only lookups. Records are walked by index, so the weld's result does not depend
// on it.
struct BitsHash {
  std::uint64_t seed = detail::key_hash_seed();
  [[nodiscard]] std::uint64_t operator()(std::uint64_t k) const noexcept { return detail::mix64(k ^ seed); }
};

// Unlike ==, this tells -0 from +0 and lets a NaN equal itself.
std::uint64_t bits(double x) noexcept { return std::bit_cast<std::uint64_t>(x); }

// The IEEE total order as an unsigned key (-0 before +0, NaNs at the ends).
std::uint64_t total_key(double x) noexcept {
  // Negatives have all bits flipped, so larger magnitudes sort lower; the rest get the top bit set
  // and land above them. For example -1.0 becomes 0x400FFFFFFFFFFFFF and 1.0 becomes
  // 0xBFF0000000000000.
  const std::uint64_t b = bits(x);
  return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

void extend(AxisPlane& p, double u, double w) noexcept {
  if (!std::isnan(u)) {
    p.min_u = std::min(p.min_u, u);
    p.max_u = std::max(p.max_u, u);
  }
  if (!std::isnan(w)) {
    p.min_w = std::min(p.min_w, w);
    p.max_w = std::max(p.max_w, w);
  }
}

// Keeps one entry per coordinate, whose rectangle bounds every triangle added there. The caller
// has checked that all three vertices share the coordinate, so the first one stands for the
// triangle.
void add_to(std::vector<AxisPlane>& list, const Triangle3& t, int axis, int u, int w) {
  const double c = t[0][axis];
  auto it = std::find_if(list.begin(), list.end(), [&](const AxisPlane& p) { return bits(p.coord) == bits(c); });
  if (it == list.end()) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The inverted bounds let the first vertex set all four. A plane whose in-plane values are all
    // NaN keeps them and overlaps nothing.
    list.push_back({kInf, kInf, -kInf, -kInf, c});
    it = list.end() - 1;
  }
  for (const Point3& q : t) extend(*it, q[u], q[w]);
}

// Sorting by the integer key keeps the order valid even with NaN coordinates, which a plain <
// would not.
void sort_total(std::vector<AxisPlane>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const AxisPlane& a, const AxisPlane& b) { return total_key(a.coord) < total_key(b.coord); });
}

// A plane of one component, for the sweeps over all components.
struct Tagged {
  AxisPlane plane;
  std::uint32_t component;
};

// Calls visit(p, q) for every facing pair of a positive plane from `pos` and a negative plane from
// `neg` (both sorted by coordinate), comparing only planes within the gap of each other.
template <class Visit>
void for_each_facing(const std::vector<Tagged>& pos, const std::vector<Tagged>& neg, Visit&& visit) {
  // The start index only moves forward, because positive planes arrive in rising order and a
  // negative plane below one of them is below all later ones too.
  std::size_t lo = 0;
  for (const Tagged& p : pos) {
    if (std::isnan(p.plane.coord)) continue;
    while (lo < neg.size() && neg[lo].plane.coord < p.plane.coord) ++lo;
    for (std::size_t k = lo; k < neg.size() && neg[k].plane.coord - p.plane.coord <= kAbutGap; ++k) {
      if (facing(p.plane, neg[k].plane)) {
        if (!visit(p, neg[k])) return;
      }
    }
  }
}

// The planes of every component on one axis, tagged and sorted numerically (NaN offsets dropped;
// -0 and +0 compare equal, which the gap test treats alike).
void gather(std::span<const std::span<const Triangle3>> comps, int axis, std::vector<Tagged>& pos,
            std::vector<Tagged>& neg, std::vector<AxisPlanes>* per_component) {
  for (std::size_t i = 0; i < comps.size(); ++i) {
    AxisPlanes planes = axis_planes(comps[i], axis);
    for (const AxisPlane& p : planes.positive) {
      if (!std::isnan(p.coord)) pos.push_back({p, static_cast<std::uint32_t>(i)});
    }
    for (const AxisPlane& p : planes.negative) {
      if (!std::isnan(p.coord)) neg.push_back({p, static_cast<std::uint32_t>(i)});
    }
    // The planes are handed over whole, NaN offsets included, and only after the tagged copies
    // were taken.
    if (per_component) per_component->push_back(std::move(planes));
  }
  const auto by_coord = [](const Tagged& a, const Tagged& b) { return a.plane.coord < b.plane.coord; };
  std::stable_sort(pos.begin(), pos.end(), by_coord);
  std::stable_sort(neg.begin(), neg.end(), by_coord);
}

}  // namespace

AxisPlanes axis_planes(std::span<const Triangle3> component, int axis) {
  // The cyclic choice makes u, w and the axis right-handed, so f below is the normal's component
  // along the axis.
  const int u = (axis + 1) % 3, w = (axis + 2) % 3;
  AxisPlanes out;
  for (const Triangle3& t : component) {
    // The match is bitwise, so a triangle tilted by a single rounding step is not a plane.
    if (bits(t[0][axis]) != bits(t[1][axis]) || bits(t[0][axis]) != bits(t[2][axis])) continue;
    // For axis 2, the corners (0,0), (1,0), (0,1) give f = 1, a positive face. A zero or NaN f
    // puts the triangle in neither list.
    const double f = (t[1][u] - t[0][u]) * (t[2][w] - t[0][w]) - (t[2][u] - t[0][u]) * (t[1][w] - t[0][w]);
    if (f > 0.0) add_to(out.positive, t, axis, u, w);
    else if (f < 0.0) add_to(out.negative, t, axis, u, w);
  }
  sort_total(out.positive);
  sort_total(out.negative);
  return out;
}

// p must be the positive plane and q the negative one at or above it. The negated range test also
// turns down a NaN gap. Overlap is strict, so rectangles spanning 0 to 1 and 1 to 2 share just an
// edge and do not face.
bool facing(const AxisPlane& p, const AxisPlane& q) noexcept {
  const double gap = q.coord - p.coord;
  if (!(gap >= 0.0 && gap <= kAbutGap)) return false;
  return p.min_u < q.max_u && p.max_u > q.min_u && p.min_w < q.max_w && p.max_w > q.min_w;
}

bool face_each_other(std::span<const Triangle3> a, std::span<const Triangle3> b) {
  for (int axis = 0; axis < 3; ++axis) {
    const std::span<const Triangle3> comps[2] = {a, b};
    std::vector<Tagged> pos, neg;
    gather(comps, axis, pos, neg, nullptr);
    bool found = false;
    for_each_facing(pos, neg, [&](const Tagged& p, const Tagged& q) {
      // Two planes of the same component, such as the sides of a slot, do not count, and the sweep
      // goes on.
      found = p.component != q.component;
      return !found;
    });
    if (found) return true;
  }
  return false;
}

// Records which components have faces at each coordinate, joins coordinates that face across a
// gap, then moves the higher of two onto the lower. Returns true for faces already in contact as
// well, since such components can be united without any move.
bool weld_axis(std::vector<Component>& components, int axis) {
  std::vector<std::span<const Triangle3>> comps;
  comps.reserve(components.size());
  for (const Component& c : components) comps.push_back(c.tris());
  std::vector<Tagged> pos, neg;
  std::vector<AxisPlanes> planes;
  gather(comps, axis, pos, neg, &planes);

  // One record per distinct plane coordinate (bit pattern), in order of first sight.
  struct CoordFaces {
    std::vector<std::uint32_t> positive, negative, paired;
    double coord;
  };
  std::vector<CoordFaces> records;
  detail::FlatHashMap<std::uint64_t, std::uint32_t, BitsHash> record_of;
  const auto record = [&](double c) -> std::uint32_t {
    auto [slot, fresh] = record_of.try_emplace(bits(c), static_cast<std::uint32_t>(records.size()));
    if (fresh) records.push_back({{}, {}, {}, c});
    return *slot;
  };
  for (std::uint32_t i = 0; i < planes.size(); ++i) {
    for (const AxisPlane& p : planes[i].positive) records[record(p.coord)].positive.push_back(i);
    for (const AxisPlane& p : planes[i].negative) records[record(p.coord)].negative.push_back(i);
  }

  UnionFind classes(static_cast<std::uint32_t>(records.size()));
  bool contact = false;
  for_each_facing(pos, neg, [&](const Tagged& p, const Tagged& q) {
    if (p.component == q.component) return true;
    if (q.plane.coord - p.plane.coord == 0.0) {
      contact = true;
      return true;
    }
    // Both coordinates were recorded above, so these calls add nothing to the vector and the
    // reference taken next stays valid.
    const std::uint32_t rp = record(p.plane.coord), rq = record(q.plane.coord);
    auto& paired = records[rq].paired;
    if (std::find(paired.begin(), paired.end(), q.component) == paired.end()) paired.push_back(q.component);
    classes.unite(rp, rq);
    return true;
  });

  // Classes in record order, by root.
  std::vector<std::vector<std::uint32_t>> groups(records.size());
  for (std::uint32_t r = 0; r < records.size(); ++r) groups[classes.find(r)].push_back(r);
  bool welded = false;
  const auto has = [](const std::vector<std::uint32_t>& v, std::uint32_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  for (const auto& g : groups) {
    // A chain of three or more coordinates has no single pair to close, so it is left as it is.
    if (g.size() != 2) continue;
    const bool first_low = records[g[0]].coord < records[g[1]].coord;
    const CoordFaces& lo = records[first_low ? g[0] : g[1]];
    const CoordFaces& hi = records[first_low ? g[1] : g[0]];
    if (!(hi.coord - lo.coord <= kAbutGap)) continue;
    // The lower plane may hold only positive faces and the upper only negative ones. Otherwise the
    // move would involve a face that looks the other way.
    if (!lo.negative.empty() || !hi.positive.empty() || lo.positive.empty() || hi.negative.empty()) continue;
    // A component with faces on both planes would be collapsed into a slab of no thickness.
    if (std::any_of(hi.negative.begin(), hi.negative.end(), [&](std::uint32_t c) { return has(lo.positive, c); })) {
      continue;
    }
    const std::uint64_t from = bits(hi.coord);
    for (const std::uint32_t c : hi.negative) {
      // A component that has a face at this coordinate but faced nobody across the gap is not
      // moved.
      if (!has(hi.paired, c)) continue;
      Soup& tris = components[c].own();
      for (Triangle3& t : tris) {
        for (Point3& q : t) {
          // Every vertex at the old coordinate moves, not just those of the flat face, so the side
          // walls follow and the component stays joined. If one cutter ends at 1 and the next
          // starts just above, the second's lower vertices become exactly 1.
          if (bits(q[axis]) == from) q[axis] = lo.coord;
        }
      }
    }
    welded = true;
  }
  return contact || welded;
}

bool weld_facing_planes(std::vector<Component>& components) {
  bool any = false;
  // The |= has no short circuit, so all three axes are welded even after the first succeeds.
  for (int axis = 0; axis < 3; ++axis) any |= weld_axis(components, axis);
  return any;
}

}  // namespace korvo::geometry::kernel::abutting::weld
