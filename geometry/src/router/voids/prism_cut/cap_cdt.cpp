/*
 * Triangulates a flat face of a prism cut and appends the triangles that belong to it. cap_cdt and
 * cap_cdt_xor each hand a lift, which places new points in 3D, and a selector, which judges
 * triangles, to cap_cdt_impl. That interns the points into a pool, builds segments from seams and
 * ring edges, resolves crossings, triangulates and filters by centroid. Pool indices name the
 * points throughout, so they must survive every step, including the reordering inside
 * triangulate_spatially.
 */
#include "router/voids/prism_cut/cap_cdt.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/numeric.hpp"
#include "router/voids/prism_cut/box_tree.hpp"
#include "router/voids/prism_cut/plane2.hpp"

namespace korvo::geometry::router::voids::prism_cut::cap_cdt {

namespace {

constexpr Vector3 kUp{0.0, 0.0, 1.0};

// Up to this many segments the pair passes run over every pair; beyond, over the pairs whose
// boxes meet. Both visit the qualifying pairs in the same order.
constexpr std::size_t kDirectPairs = 32;

// Stable ascending sort of (parameter, index) pairs under the IEEE total order of the parameter.
void sort_by_parameter(std::vector<std::pair<double, std::uint64_t>>& v) {
  // The total order also gives NaN and the two zeros a fixed place, which a plain < would not, so
  // the comparator stays valid for any double. Equal parameters keep the order in which they were
  // added.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) < 0;
  });
}

void sort_unique(std::vector<Segment>& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

BoxTree<2>::Box segment_box(Point2 a, Point2 b, double pad) {
  // The slack grows with the coordinates, so that rounding does not separate boxes that touch: a
  // largest coordinate of 999 adds 1e-12 * 1000 = 1e-9.
  const double slack = pad + 1e-12 * (1.0 + std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y)}));
  return {std::min(a.x, b.x) - slack, std::min(a.y, b.y) - slack, std::max(a.x, b.x) + slack,
          std::max(a.y, b.y) + slack};
}

}  // namespace

std::array<std::uint64_t, 2> PointPool::cell_of(Point2 p) const noexcept {
  // A cell is four tolerances wide, so points that should merge lie at most one cell apart.
  // Negative cells wrap when cast to unsigned, and the neighbour arithmetic wraps with them: cell
  // -1 becomes 2^64 - 1, and adding 1 gives 0.
  const double c = 4.0 * tolerance_;
  return {static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.x / c))),
          static_cast<std::uint64_t>(saturate_to_i64(std::floor(p.y / c)))};
}

std::uint64_t PointPool::intern(Point2 p2, const Vector3& p3, const Vector3& normal) {
  constexpr std::uint32_t kNone = 0xffffffffU;
  const auto cell = cell_of(p2);
  for (std::uint64_t dx : {std::uint64_t(-1), std::uint64_t(0), std::uint64_t(1)}) {
    for (std::uint64_t dy : {std::uint64_t(-1), std::uint64_t(0), std::uint64_t(1)}) {
      const auto* run = cells_.find({cell[0] + dx, cell[1] + dy});
      if (run == nullptr) continue;
      for (std::uint32_t i = (*run)[0]; i != kNone; i = next_[i]) {
        // The first match in scan order is returned, not the nearest, so changing the order of the
        // cells or chains can change which points merge.
        if (std::fabs(p2_[i].x - p2.x) <= tolerance_ && std::fabs(p2_[i].y - p2.y) <= tolerance_) return i;
      }
    }
  }
  // Ids are stored in 32 bits and the highest value ends a chain, so the pool must hold fewer than
  // 2^32 points.
  const auto id = static_cast<std::uint32_t>(p2_.size());
  p2_.push_back(p2);
  p3_.push_back(p3);
  normals_.push_back(normal);
  next_.push_back(kNone);
  auto [run, fresh] = cells_.try_emplace(cell, {id, id});
  if (!fresh) {
    next_[(*run)[1]] = id;
    (*run)[1] = id;
  }
  return id;
}

namespace {

// Position of a point along a Hilbert curve over a 2^16 x 2^16 grid of the given box.
std::uint64_t hilbert_index(Point2 p, Point2 lo, double sx, double sy) {
  auto cell = [](double v) {
    if (!(v > 0.0)) return std::uint32_t{0};
    return v >= 65535.0 ? std::uint32_t{65535} : static_cast<std::uint32_t>(v);
  };
  std::uint32_t x = cell((p.x - lo.x) * sx), y = cell((p.y - lo.y) * sy);
  std::uint64_t d = 0;
  for (std::uint32_t s = 1U << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) != 0 ? 1 : 0, ry = (y & s) != 0 ? 1 : 0;
    // Adds the quadrant's place on the curve times its area in cells: (rx, ry) of (0,0), (0,1),
    // (1,1), (1,0) give 0, 1, 2, 3.
    d += std::uint64_t{s} * s * ((3 * rx) ^ ry);
    // The curve is turned in the two quadrants with ry = 0. Mirroring flips all 16 bits, but the
    // higher ones are not read again.
    if (ry == 0) {
      if (rx == 1) {
        x = 65535 - x;
        y = 65535 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

constexpr std::size_t kSpatialOrderFrom = 64;

}  // namespace

std::optional<cdt::Triangulation> triangulate_spatially(std::span<const Point2> points,
                                                        std::span<const Segment> segments) {
  const std::size_t n = points.size();
  if (n < kSpatialOrderFrom) return cdt::triangulate_pslg(points, segments);
  Point2 lo{INFINITY, INFINITY}, hi{-INFINITY, -INFINITY};
  for (const Point2& p : points) {
    lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y)};
    hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y)};
  }
  const double sx = hi.x > lo.x ? 65535.0 / (hi.x - lo.x) : 0.0;
  const double sy = hi.y > lo.y ? 65535.0 / (hi.y - lo.y) : 0.0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed(n);
  for (std::uint64_t i = 0; i < n; ++i) keyed[i] = {hilbert_index(points[i], lo, sx, sy), i};
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Point2> ordered(n);
  // slot is the inverse of keyed: if input point 7 comes first on the curve, keyed[0].second is 7
  // and slot[7] is 0. Segments go in through slot and triangle indices come back through keyed.
  std::vector<std::uint64_t> slot(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    ordered[k] = points[keyed[k].second];
    slot[keyed[k].second] = k;
  }
  std::vector<Segment> mapped;
  mapped.reserve(segments.size());
  for (const auto& [a, b] : segments) {
    mapped.emplace_back(a < n ? slot[a] : a, b < n ? slot[b] : b);
  }
  auto tri = cdt::triangulate_pslg(ordered, mapped);
  if (!tri) return tri;
  // With another point count keyed cannot translate the indices, so the result is handed back as
  // it is; cap_cdt_impl rejects it by the same count.
  if (tri->points.size() != n) return tri;
  for (std::uint64_t& i : tri->indices) i = keyed[i].second;
  tri->points.assign(points.begin(), points.end());
  return tri;
}

void resolve_crossings(PointPool& pool, const Lift& lift, std::vector<Segment>& segments) {
  // Both passes measure against this unsplit copy, so each split parameter refers to an original
  // segment whatever was found before.
  const std::vector<Segment> s = segments;
  const std::size_t m = s.size();
  std::vector<std::vector<std::pair<double, std::uint64_t>>> splits(m);
  auto p2 = [&](std::uint64_t i) { return pool.points2()[i]; };

  // Proper crossings, pairs i < j in order.
  auto try_pair = [&](std::size_t i, std::size_t j) {
    const auto [ia, ib] = s[i];
    const auto [ic, id] = s[j];
    if (ia == ic || ia == id || ib == ic || ib == id) return;
    const Point2 a = p2(ia), b = p2(ib), c = p2(ic), d = p2(id);
    const double den = plane2::cross(b - a, d - c);
    // Parallel or tiny segments have no usable crossing; collinear overlaps are left to the point
    // pass, which splits at the ends lying inside.
    if (std::fabs(den) < 1e-18) return;
    const double t = plane2::cross(c - a, d - c) / den;
    const double u = plane2::cross(c - a, b - a) / den;
    // t and u are the positions along the two segments. For (0,0)-(4,0) and (1,-1)-(1,1), t = 2 /
    // 8 = 0.25 and u = 4 / 8 = 0.5, so they cross at (1,0).
    if (t >= 1e-9 && t <= 0.999999999 && u >= 1e-9 && u <= 0.999999999) {
      const Point2 x = a + (b - a) * t;
      const std::uint64_t k = pool.intern(x, lift(x), kUp);
      splits[i].emplace_back(t, k);
      splits[j].emplace_back(u, k);
    }
  };
  const bool direct = m <= kDirectPairs;
  BoxTree<2> tree;
  if (direct) {
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = i + 1; j < m; ++j) try_pair(i, j);
    }
  } else {
    std::vector<BoxTree<2>::Box> boxes;
    boxes.reserve(m);
    for (const auto& [a, b] : s) boxes.push_back(segment_box(p2(a), p2(b), 0.0));
    tree.build(boxes);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < m; ++i) {
      tree.query(tree.box(i), [&](std::uint32_t j) {
        if (j > i) pairs.emplace_back(i, j);
      });
    }
    // Crossings must be interned in the order of the direct loops, since ids and merging in the
    // pool depend on it.
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [i, j] : pairs) try_pair(i, j);
  }

  // Pool points on segment interiors, point by point.
  const double near = 4.0 * pool.tolerance();
  auto try_point = [&](std::uint64_t k, std::size_t i) {
    const auto [from, to] = s[i];
    if (from == k || to == k) return;
    const Point2 a = p2(from);
    const Point2 e = p2(to) - a;
    const double l2 = e.norm_squared();
    if (l2 < 1e-18) return;
    const Point2 q = p2(k) - a;
    const double t = q.dot(e) / l2;
    // The cross product over the length is the distance from the line: for e = (4,0) and q =
    // (1,0.5) it is 2 / 4 = 0.5, at t = 4 / 16 = 0.25.
    if (t >= 1e-9 && t <= 0.999999999 && std::fabs(plane2::cross(e, q)) / std::sqrt(l2) <= near) {
      splits[i].emplace_back(t, k);
    }
  };
  if (direct) {
    for (std::uint64_t k = 0; k < pool.size(); ++k) {
      for (std::size_t i = 0; i < m; ++i) try_point(k, i);
    }
  } else {
    std::vector<BoxTree<2>::Box> boxes;
    boxes.reserve(m);
    for (const auto& [a, b] : s) boxes.push_back(segment_box(p2(a), p2(b), near));
    tree.build(boxes);
    for (std::uint64_t k = 0; k < pool.size(); ++k) {
      const Point2 q = p2(k);
      tree.query({q.x, q.y, q.x, q.y}, [&](std::uint32_t i) { try_point(k, i); });
    }
  }

  std::vector<Segment> out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    if (splits[i].empty()) {
      out.push_back(s[i]);
      continue;
    }
    sort_by_parameter(splits[i]);
    std::uint64_t cur = s[i].first;
    for (const auto& [t, k] : splits[i]) {
      // The same point can be recorded by both passes. Segment (2, 5) with splits 9, 9, 7 becomes
      // (2, 9), (9, 7), (7, 5).
      if (k == cur) continue;
      out.emplace_back(cur, k);
      cur = k;
    }
    if (cur != s[i].second) out.emplace_back(cur, s[i].second);
  }
  sort_unique(out);
  segments = std::move(out);
}

namespace {

struct Selection {
  bool keep = false;
  bool flipped = false;
  Vector3 normal{};
};

template <class Select>
bool cap_cdt_impl(const frame::PrismFrame& f, std::span<const Point2> outline2, std::span<const Vector3> outline3,
                  std::span<const std::vector<Point2>> holes, std::span<const face::Seam> seams,
                  std::span<const ExtraPoint> extra, const Lift& lift, const extension::HostView& host,
                  std::vector<ptri::PTri>& out, Select&& select) {
  const std::size_t n_outline = std::min(outline2.size(), outline3.size());
  if (n_outline == 0) return false;
  // The merge distance grows with the frame's coordinates: a corner_mag of 999 gives 1e-6.
  const double t0 = (f.corner_mag() + 1.0) * 1e-9;
  PointPool pool(std::max(t0, 1e-15));
  std::vector<std::uint64_t> outline_ids;
  outline_ids.reserve(n_outline);
  // The outline goes in first, then holes, extra points and seams. The pool keeps the first 3D
  // position it gets, so where points merge the outline's wins.
  for (std::size_t i = 0; i < n_outline; ++i) outline_ids.push_back(pool.intern(outline2[i], outline3[i], kUp));
  const double level = f.w.dot(outline3[0]);
  std::vector<std::vector<std::uint64_t>> hole_ids;
  for (const auto& hole : holes) {
    auto& ids = hole_ids.emplace_back();
    ids.reserve(hole.size());
    for (const Point2& p : hole) ids.push_back(pool.intern(p, f.lift(p, level), kUp));
  }
  for (const ExtraPoint& e : extra) pool.intern(e.p2, e.p3, kUp);
  std::vector<Segment> segments;
  segments.reserve(seams.size() + n_outline);
  for (const face::Seam& sm : seams) {
    const std::uint64_t a = pool.intern(sm.a2, sm.a, kUp);
    const std::uint64_t b = pool.intern(sm.b2, sm.b, kUp);
    if (a != b) segments.emplace_back(a, b);
  }

  // Ring edges, split at every pool point lying on them.
  BoxTree<2> points;
  {
    std::vector<BoxTree<2>::Box> boxes;
    boxes.reserve(pool.size());
    for (const Point2& p : pool.points2()) boxes.push_back({p.x, p.y, p.x, p.y});
    // Built once these points are all interned; the ring edges below add none, so tree ids remain
    // pool indices.
    points.build(std::move(boxes));
  }
  const double near = 4.0 * t0;
  std::vector<std::pair<double, std::uint64_t>> on_edge;
  auto add_edge = [&](std::uint64_t a, std::uint64_t b) {
    const Point2 pa = pool.points2()[a];
    const Point2 e = pool.points2()[b] - pa;
    const double l2 = e.norm_squared();
    if (l2 < 1e-18) return;
    on_edge.clear();
    for (std::uint32_t i : points.collect(segment_box(pa, pool.points2()[b], near))) {
      if (i == a || i == b) continue;
      const Point2 q = pool.points2()[i] - pa;
      const double t = q.dot(e) / l2;
      if (t >= 0.0 && t <= 1.0 && std::fabs(plane2::cross(e, q)) / std::sqrt(l2) <= near) on_edge.emplace_back(t, i);
    }
    sort_by_parameter(on_edge);
    std::uint64_t cur = a;
    for (const auto& [t, i] : on_edge) {
      if (i == cur) continue;
      segments.emplace_back(cur, i);
      cur = i;
    }
    if (cur != b) segments.emplace_back(cur, b);
  };
  auto add_ring = [&](const std::vector<std::uint64_t>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) add_edge(ids[i], ids[(i + 1) % ids.size()]);
  };
  add_ring(outline_ids);
  for (const auto& ids : hole_ids) add_ring(ids);
  sort_unique(segments);
  resolve_crossings(pool, lift, segments);

  const auto tri = triangulate_spatially(pool.points2(), segments);
  // The corners are read from points3 by pool index, so a result with added or lost points cannot
  // be used.
  if (!tri || tri->points.size() != pool.size()) return false;
  std::vector<ptri::PTri> made;
  const auto& p2 = pool.points2();
  const auto& p3 = pool.points3();
  for (std::size_t t = 0; t + 2 < tri->indices.size(); t += 3) {
    const std::uint64_t i = tri->indices[t], j = tri->indices[t + 1], k = tri->indices[t + 2];
    // One centroid decides for the whole triangle, so the region's border is followed exactly only
    // where it runs along segments.
    const Point2 c{(p2[i].x + p2[j].x + p2[k].x) / 3.0, (p2[i].y + p2[j].y + p2[k].y) / 3.0};
    const Selection sel = select(c);
    if (!sel.keep) continue;
    const Vector3 centroid = (p3[i] + p3[j] + p3[k]) * (1.0 / 3.0);
    if (!host.point_inside(centroid)) continue;
    ptri::PTri out_tri;
    out_tri.p = sel.flipped ? std::array<Vector3, 3>{p3[i], p3[k], p3[j]} : std::array<Vector3, 3>{p3[i], p3[j], p3[k]};
    out_tri.n.fill(sel.normal);
    made.push_back(out_tri);
  }
  out.insert(out.end(), made.begin(), made.end());
  return true;
}

}  // namespace

bool cap_cdt(const frame::PrismFrame& f, std::span<const Point2> outline2, std::span<const Vector3> outline3,
             std::span<const std::vector<Point2>> holes, std::span<const face::Seam> seams,
             std::span<const ExtraPoint> extra, const Vector3& normal, bool flip, std::span<const Point2> region,
             const extension::HostView& host, std::vector<ptri::PTri>& out) {
  // The wall's own affine map from face coordinates to model space, taken from the outline: new
  // crossing points must land on the wall, not on a cap plane.
  Lift lift;
  const std::size_t n = std::min(outline2.size(), outline3.size());
  // The map is built from corners 0, 1 and 3, and relies on 1 lying along x from 0 and 3 along y.
  // If x grows by 2 while the 3D corner moves by (4,0,0), ds is (2,0,0) per unit of x.
  if (n >= 4 && outline2[1].x != outline2[0].x && outline2[3].y != outline2[0].y) {
    const Point2 o2 = outline2[0];
    const Vector3 o3 = outline3[0];
    const Vector3 ds = (outline3[1] - outline3[0]) / (outline2[1].x - outline2[0].x);
    const Vector3 dt = (outline3[3] - outline3[0]) / (outline2[3].y - outline2[0].y);
    lift = [=](Point2 p) { return o3 + ds * (p.x - o2.x) + dt * (p.y - o2.y); };
  } else {
    // The fallback lifts at the level of the first outline point; with no outline the 0 goes
    // unused, as cap_cdt_impl returns false at once.
    const double level = n == 0 ? 0.0 : f.w.dot(outline3[0]);
    lift = [&f, level](Point2 p) { return f.lift(p, level); };
  }
  return cap_cdt_impl(f, outline2, outline3, holes, seams, extra, lift, host, out, [&](Point2 c) {
    return Selection{plane2::inside(region, c), flip, normal};
  });
}

bool cap_cdt_xor(const frame::PrismFrame& f, std::span<const Point2> outline2, std::span<const Vector3> outline3,
                 std::span<const std::vector<Point2>> holes, std::span<const face::Seam> seams,
                 std::span<const ExtraPoint> extra, std::size_t level, const extension::HostView& host,
                 std::vector<ptri::PTri>& out) {
  const std::size_t n = std::min(outline2.size(), outline3.size());
  const double z = n == 0 ? 0.0 : f.w.dot(outline3[0]);
  const Lift lift = [&f, z](Point2 p) { return f.lift(p, z); };
  return cap_cdt_impl(f, outline2, outline3, holes, seams, extra, lift, host, out, [&](Point2 c) {
    // The first level has no ring before it and the one past the end has no ring of its own: with
    // three rings, level 0 looks at ring 0 alone and level 3 at ring 2 alone.
    const bool a = level >= 1 && level - 1 < f.rings.size() && plane2::inside(f.rings[level - 1], c);
    const bool b = level < f.rings.size() && plane2::inside(f.rings[level], c);
    if (a == b) return Selection{};
    // The reversed winding goes with the reversed normal, so the two must change together.
    if (a) return Selection{true, true, -f.w};
    return Selection{true, false, f.w};
  });
}

}  // namespace korvo::geometry::router::voids::prism_cut::cap_cdt
