/*
 * Gives the plans of adjoining planes common vertices, so that their edges can meet corner to
 * corner. The seam map gathers the vertices of the plans; conforming then picks, for one plan at a
 * time, the seam vertices on its plane and inside its box. Loose triangles are snapped, grown and
 * cut again, while the conformed rings of a region first get welded points back, then have near
 * corners moved, then gain points along their edges. The source triangles and built rings stay as
 * they were, which makes a fresh start possible.
 */
#include "csg/consolidate/conform.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "csg/consolidate/point_grid.hpp"

namespace korvo::geometry::csg::consolidate::conform {

namespace {

constexpr double kNear = 1e-4;

// The test is a square, not a circle, so points up to about 1.4e-4 apart along the diagonal still
// count as near.
bool near(const P2& q, const P2& p) noexcept { return std::fabs(q[0] - p[0]) <= kNear && std::fabs(q[1] - p[1]) <= kNear; }
double dist2(const P2& a, const P2& b) noexcept {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return dx * dx + dy * dy;
}

// The range is tested before the cast because converting an out-of-range double to an integer is
// undefined. 2^63 itself is already one too large, hence >=, while -2^63 still fits, hence <.
std::int64_t q(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

P3 lift(const P2& p, const P3& o, const P3& u, const P3& v) noexcept {
  return {o[0] + p[0] * u[0] + p[1] * v[0], o[1] + p[0] * u[1] + p[1] * v[1], o[2] + p[0] * u[2] + p[1] * v[2]};
}

// The nearest seam point near p and not exactly equal to it (earlier wins ties), or -1.
std::ptrdiff_t nearest_near(const PointGrid2& grid, const std::vector<P2>& seams, const P2& p, bool skip_equal) {
  std::ptrdiff_t best = -1;
  double best_d = 0.0;
  grid.query(p[0] - kNear, p[1] - kNear, p[0] + kNear, p[1] + kNear, [&](std::size_t i) {
    const P2& s = seams[i];
    if (!near(s, p) || (skip_equal && s == p)) return;
    const double d = dist2(s, p);
    if (best < 0 || d < best_d) {
      best = static_cast<std::ptrdiff_t>(i);
      best_d = d;
    }
  });
  return best;
}

bool conform_ring_with(Ring& ring, const std::vector<P2>& points, const PointGrid2& grid) {
  if (points.empty() || ring.size() < 3) return false;
  Ring out;
  out.reserve(ring.size());
  bool inserted = false;
  std::vector<std::pair<double, std::size_t>> hits;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const P2& a = ring[i];
    const P2& b = ring[(i + 1) % ring.size()];
    out.push_back(a);
    const P2 d{b[0] - a[0], b[1] - a[1]};
    const double l2 = d[0] * d[0] + d[1] * d[1];
    // Also catches NaN. The start corner is already in out, so a zero-length edge loses no corner.
    if (!(l2 > 0)) continue;
    const double len = std::sqrt(l2);
    hits.clear();
    grid.query(std::min(a[0], b[0]) - kNear, std::min(a[1], b[1]) - kNear, std::max(a[0], b[0]) + kNear,
               std::max(a[1], b[1]) + kNear, [&](std::size_t k) {
                 const P2& p = points[k];
                 const P2 ap{p[0] - a[0], p[1] - a[1]};
                 const double t = (d[0] * ap[0] + d[1] * ap[1]) / l2;
                 // The point must lie more than 1e-4 inside both ends, measured along the edge,
                 // and at most 1e-4 off its line. For an edge from (0, 0) to (2, 0) and the point
                 // (0.5, 0.00005), t is 0.25, the distances to the ends are 0.5 and 1.5, the
                 // offset is 0.00005, and the point is taken.
                 if (t * len > kNear && (1 - t) * len > kNear && std::fabs(ap[0] * d[1] - ap[1] * d[0]) / len <= kNear) {
                   hits.emplace_back(t, k);
                 }
               });
    std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
      const auto c = std::strong_order(x.first, y.first);
      return c != 0 ? c < 0 : x.second < y.second;
    });
    double last = -std::numeric_limits<double>::infinity();
    for (const auto& [t, k] : hits) {
      if ((t - last) * len <= kNear) continue;
      out.push_back(points[k]);
      last = t;
      inserted = true;
    }
  }
  if (inserted) ring = std::move(out);
  return inserted;
}

bool snap_with(Ring& ring, const std::vector<P2>& seams, const PointGrid2& grid, const P3& o, const P3& u, const P3& v) {
  if (seams.empty() || ring.size() < 3) return false;
  const Ring copy = ring;
  std::vector<std::ptrdiff_t> target(copy.size(), -1);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const std::ptrdiff_t s = nearest_near(grid, seams, copy[i], true);
    if (s < 0) continue;
    const P3 a = lift(copy[i], o, u, v), b = lift(seams[static_cast<std::size_t>(s)], o, u, v);
    bool same = true;
    // Mesh positions are floats, so a move that changes no float coordinate is not worth making.
    for (int k = 0; k < 3; ++k) same = same && static_cast<float>(a[k]) == static_cast<float>(b[k]);
    if (!same) target[i] = s;
  }
  // Whether the target lies near a point of the copy other than i.
  const PointGrid2 ring_grid(copy);
  bool changed = false;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (target[i] < 0) continue;
    const P2& t = seams[static_cast<std::size_t>(target[i])];
    // The test reads the copy, not the ring being edited, so the outcome does not depend on the
    // order of the corners. Two corners near the same seam point block each other and neither
    // moves, which keeps the ring from gaining a duplicate.
    bool crowded = false;
    ring_grid.query(t[0] - kNear, t[1] - kNear, t[0] + kNear, t[1] + kNear, [&](std::size_t j) {
      if (j != i && near(copy[j], t)) crowded = true;
    });
    if (crowded) continue;
    ring[i] = t;
    changed = true;
  }
  return changed;
}

bool restore_with(Ring& ring, const std::vector<ring_ops::Welded>& welds, const std::vector<P2>& seams,
                  const PointGrid2& grid) {
  if (welds.empty()) return false;
  const std::size_t before = ring.size();
  // Runs from the last record to the first, so that a point put back by one record can be the kept
  // point of an earlier one.
  for (std::size_t w = welds.size(); w-- > 0;) {
    const ring_ops::Welded& rec = welds[w];
    const std::ptrdiff_t s = nearest_near(grid, seams, rec.removed, false);
    if (s < 0) continue;
    const P2 seam = seams[static_cast<std::size_t>(s)];
    if (std::any_of(ring.begin(), ring.end(), [&](const P2& p) { return near(p, seam); })) continue;
    const auto first = std::find(ring.begin(), ring.end(), rec.kept);
    if (first == ring.end() || std::find(first + 1, ring.end(), rec.kept) != ring.end()) continue;
    const auto at = static_cast<std::size_t>(first - ring.begin());
    const std::vector<P2> one{seam};
    const PointGrid2 one_grid(one);
    // A seam point lying on an edge goes into that edge. Only when no edge takes it is it placed
    // beside the kept point, on the side given by removed_before.
    if (conform_ring_with(ring, one, one_grid)) continue;
    ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(rec.removed_before ? at : at + 1), seam);
  }
  return ring.size() > before;
}

bool raw_with(PlanBucket& plan, const std::vector<P2>& seams, const PointGrid2& grid) {
  if (seams.empty() || plan.triangles.empty()) return false;
  std::vector<Tri3> out;
  bool any = false;
  for (const Tri3& t : plan.triangles) {
    Ring r{plan.project(t[0]), plan.project(t[1]), plan.project(t[2])};
    const bool snapped = snap_with(r, seams, grid, plan.origin, plan.u_axis, plan.v_axis);
    const bool grown = conform_ring_with(r, seams, grid);
    if (!snapped && !grown) {
      out.push_back(t);
      continue;
    }
    any = true;
    std::vector<P3> poly;
    for (const P2& p : r) poly.push_back(plan.lift(p));
    const std::size_t n = poly.size();
    std::size_t apex = 0;
    double best = -1.0;
    // Tries each corner as the apex of a fan and keeps the one whose smallest triangle is largest.
    // For (0, 0), (1, 0), (2, 0), (0, 2), the apex (0, 0) gives a flat first triangle and scores
    // 0, and (2, 0) scores 0 as well; (1, 0) and (0, 2) both score 4, and the strict comparison
    // keeps the earlier one, (1, 0).
    for (std::size_t j = 0; j < n; ++j) {
      double worst = std::numeric_limits<double>::infinity();
      for (std::size_t k = 1; k + 1 < n; ++k) {
        const P3 c = cross(sub(poly[(j + k) % n], poly[j]), sub(poly[(j + k + 1) % n], poly[j]));
        worst = std::min(worst, dot(c, c));
      }
      if (worst > best) {
        best = worst;
        apex = j;
      }
    }
    if (best > 0x1p-52) {
      for (std::size_t k = 1; k + 1 < n; ++k) out.push_back({poly[apex], poly[(apex + k) % n], poly[(apex + k + 1) % n]});
    } else {
      // Two seam points on each of two sides leave every corner with a flat triangle in its fan,
      // so the ring is fanned from the centre of the original triangle instead.
      const P3 c{(t[0][0] + t[1][0] + t[2][0]) / 3, (t[0][1] + t[1][1] + t[2][1]) / 3, (t[0][2] + t[1][2] + t[2][2]) / 3};
      for (std::size_t i = 1; i <= n; ++i) out.push_back({c, poly[i - 1], poly[i % n]});
    }
  }
  if (!any) return false;
  plan.conformed_triangles = std::move(out);
  return true;
}

}  // namespace

// Points closer than a cell can still get different keys: 0.00004 rounds to 0 and 0.00006 to 1.
// The later steps therefore compare distances rather than keys.
SeamKey seam_key(const P3& p) noexcept { return {q(p[0] * 10000.0), q(p[1] * 10000.0), q(p[2] * 10000.0)}; }

SeamMap build_seam_map(const std::vector<PlanBucket>& plans) {
  SeamMap map;
  for (const PlanBucket& plan : plans) {
    auto visit = [&](const P3& p) {
      auto [it, fresh] = map.try_emplace(seam_key(p), SeamVert{p, 1, plan.id, plan.id});
      // The first point to reach a cell stands for it. Comparing with last_plan alone is enough to
      // count distinct plans because the visits of one plan come in a row: plan 3 twice and then
      // plan 5 gives plans = 2.
      if (!fresh && it->second.last_plan != plan.id) {
        ++it->second.plans;
        it->second.last_plan = plan.id;
      }
    };
    for (const Tri3& t : plan.triangles) {
      for (const P3& p : t) visit(p);
    }
    for (const PlanRegion& r : plan.regions) {
      for (const P2& p : r.outer) visit(plan.lift(p));
      for (const Ring& h : r.holes) {
        for (const P2& p : h) visit(plan.lift(p));
      }
    }
  }
  return map;
}

bool conform_ring(Ring& ring, const std::vector<P2>& points) {
  const PointGrid2 grid(points);
  return conform_ring_with(ring, points, grid);
}

namespace raw {
bool conform_raw_triangles(PlanBucket& plan, const std::vector<P2>& seams) {
  const PointGrid2 grid(seams);
  return raw_with(plan, seams, grid);
}
}  // namespace raw

namespace snap {
bool snap_near_duplicates(Ring& ring, const std::vector<P2>& seams, const P3& origin, const P3& u, const P3& v) {
  const PointGrid2 grid(seams);
  return snap_with(ring, seams, grid, origin, u, v);
}
}  // namespace snap

namespace restore {
bool restore_welded(Ring& ring, const std::vector<ring_ops::Welded>& welds, const std::vector<P2>& seams) {
  const PointGrid2 grid(seams);
  return restore_with(ring, welds, seams, grid);
}
}  // namespace restore

bool conform_plans(std::vector<PlanBucket>& plans, const SeamMap& seams) {
  bool any = false;
  for (PlanBucket& plan : plans) {
    if (plan.regions.empty() && plan.triangles.empty()) continue;
    // The plane box in 2D and the x range in 3D over the plan's own points.
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    double xlo = INFINITY, xhi = -INFINITY;
    auto take = [&](const P2& p2, const P3& p3) {
      for (int a = 0; a < 2; ++a) {
        if (std::isnan(p2[a])) continue;
        lo[a] = std::min(lo[a], p2[a]);
        hi[a] = std::max(hi[a], p2[a]);
      }
      if (!std::isnan(p3[0])) {
        xlo = std::min(xlo, p3[0]);
        xhi = std::max(xhi, p3[0]);
      }
    };
    for (const Tri3& t : plan.triangles) {
      for (const P3& p : t) take(plan.project(p), p);
    }
    for (const PlanRegion& r : plan.regions) {
      for (const P2& p : r.outer) take(p, plan.lift(p));
      for (const Ring& h : r.holes) {
        for (const P2& p : h) take(p, plan.lift(p));
      }
    }
    std::vector<P2> raw_seams, ring_seams;
    if (xlo <= xhi) {
      // Keys sort by x first, so a range of x cells is one run of the map. It is widened by a cell
      // on each side: x from 0 to 1 gives -1 to 10001. The saturating add keeps the ends from
      // wrapping round.
      const std::int64_t from = saturating_add(q(xlo * 10000.0), -1), to = saturating_add(q(xhi * 10000.0), 1);
      const auto begin = seams.lower_bound({from, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()});
      for (auto it = begin; it != seams.end() && it->first[0] <= to; ++it) {
        const SeamVert& s = it->second;
        if (std::fabs(dot(plan.normal, sub(s.point, plan.origin))) > 1e-5) continue;
        const P2 p = plan.project(s.point);
        if (p[0] < lo[0] - kNear || p[0] > hi[0] + kNear || p[1] < lo[1] - kNear || p[1] > hi[1] + kNear) continue;
        if (!plan.triangles.empty()) raw_seams.push_back(p);
        // Loose triangles take any seam point in range, their own plan's included; rings take only
        // points that another plan also reached.
        if (s.plans > 1 || s.first_plan != plan.id) ring_seams.push_back(p);
      }
    }
    if (!raw_seams.empty()) {
      const PointGrid2 raw_grid(raw_seams);
      any = raw_with(plan, raw_seams, raw_grid) || any;
    }
    if (ring_seams.empty()) continue;
    const PointGrid2 grid(ring_seams);
    for (PlanRegion& region : plan.regions) {
      bool changed = false;
      // The call stands left of || so that it runs even when changed is already true. Restoring
      // comes first, so that the snapping below also sees the points put back.
      changed = restore_with(region.conformed_outer, region.outer_welds, ring_seams, grid) || changed;
      const std::size_t holes = std::min(region.conformed_holes.size(), region.per_hole_welds.size());
      for (std::size_t k = 0; k < holes; ++k) {
        changed = restore_with(region.conformed_holes[k], region.per_hole_welds[k], ring_seams, grid) || changed;
      }
      changed = snap_with(region.conformed_outer, ring_seams, grid, plan.origin, plan.u_axis, plan.v_axis) || changed;
      for (Ring& h : region.conformed_holes) {
        changed = snap_with(h, ring_seams, grid, plan.origin, plan.u_axis, plan.v_axis) || changed;
      }
      // Seam points not already near a built ring point.
      std::vector<P2> built;
      built.insert(built.end(), region.outer.begin(), region.outer.end());
      for (const Ring& h : region.holes) built.insert(built.end(), h.begin(), h.end());
      const PointGrid2 built_grid(built);
      std::vector<P2> filtered;
      // Points near a built corner are left to the snapping step, since inserting them would put
      // two corners almost on top of each other.
      for (const P2& s : ring_seams) {
        bool close = false;
        built_grid.query(s[0] - kNear, s[1] - kNear, s[0] + kNear, s[1] + kNear, [&](std::size_t i) {
          if (near(built[i], s)) close = true;
        });
        if (!close) filtered.push_back(s);
      }
      if (!filtered.empty()) {
        const PointGrid2 fgrid(filtered);
        changed = conform_ring_with(region.conformed_outer, filtered, fgrid) || changed;
        for (Ring& h : region.conformed_holes) changed = conform_ring_with(h, filtered, fgrid) || changed;
      }
      region.conformed = changed;
      any = any || changed;
    }
  }
  return any;
}

// conform_plans edits the conformed rings in place, so a second pass needs them copied back from
// the built ones.
void PlanBucket::reset_for_retry() {
  conformed_triangles.reset();
  for (PlanRegion& r : regions) {
    r.conformed_outer = r.outer;
    r.conformed_holes = r.holes;
    r.conformed = false;
  }
}

}  // namespace korvo::geometry::csg::consolidate::conform
