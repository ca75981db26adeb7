/*
 * Cuts the segments lying on each host triangle at the points where they properly cross, so that
 * they can serve as triangulation constraints. `build` goes host by host: `split_crossings` cuts
 * the host's own segments against each other, and in mixed mode the resulting pieces are then
 * crossed with the supported clips. Crossings found in that second step are also gathered in
 * `shared`, which `propagate` reads afterwards, together with the `Built` lists and validation
 * caches, to hand each point to hosts whose segments pass through it. Signs come from interval
 * lambdas first and exact predicates when those cannot decide. Work is charged to a budget, and
 * once it trips the loops stop and leave partial lists.
 */
#include "kernel/arrangement/mixed.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernel/arrangement/mixed_broadphase.hpp"
#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "kernel/scratch.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace {

using broadphase_t = mixed::broadphase::Candidates;
using mixed::broadphase::Box;
using mixed::broadphase::segment_bounds;

ImplicitPoint ex(const Point3& p) { return ImplicitPoint::make_explicit(p); }

bool finite_tri(const Triangle3& t) { return finite3(t[0]) && finite3(t[1]) && finite3(t[2]); }

// Each lambda must belong to the point in the same position, because the interval sign is returned
// without consulting the points. The costlier predicate runs only when the intervals leave the
// sign undecided.
Sign orient_pair(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                 const interval::IntervalLambda& la, const interval::IntervalLambda& lb,
                 const interval::IntervalLambda& lc, std::uint8_t axis) {
  const Sign s = interval::orient2d_from_lam_iv(la, lb, lc, axis);
  return s != Sign::Undecided ? s : predicates::orient2d_any(a, b, c, axis);
}

// Whether P = (pa, pb) and Q = (qa, qb) cross at one point inside both.
bool proper_crossing(const ImplicitPoint& pa, const ImplicitPoint& pb, const ImplicitPoint& qa,
                     const ImplicitPoint& qb, const interval::IntervalLambda& lpa, const interval::IntervalLambda& lpb,
                     const interval::IntervalLambda& lqa, const interval::IntervalLambda& lqb, std::uint8_t axis) {
  // The ends of Q must fall strictly on opposite sides of P, and the ends of P on opposite sides
  // of Q. With P = (0,0)-(2,2) and Q = (0,2)-(2,0) both pairs of signs differ, so they cross. With
  // Q = (1,1)-(2,0) the first sign is zero: a touch or a shared end is not a crossing and cuts
  // nothing.
  const Sign s1 = orient_pair(pa, pb, qa, lpa, lpb, lqa, axis);
  if (s1 == Sign::Zero) return false;
  const Sign s2 = orient_pair(pa, pb, qb, lpa, lpb, lqb, axis);
  if (s2 == Sign::Zero || s2 == s1) return false;
  const Sign s3 = orient_pair(qa, qb, pa, lqa, lqb, lpa, axis);
  if (s3 == Sign::Zero) return false;
  const Sign s4 = orient_pair(qa, qb, pb, lqa, lqb, lpb, axis);
  return s4 != Sign::Zero && s4 != s3;
}

// The crossing is kept as the meeting point of three planes, given by their nine corners, so no
// coordinate is rounded. It is a single point only if the three planes are in general position.
ImplicitPoint tpi(const Triangle3& host, const Triangle3& s1, const Triangle3& s2) {
  return ImplicitPoint::make_tpi({host[0], host[1], host[2], s1[0], s1[1], s1[2], s2[0], s2[1], s2[2]});
}

// A point of a segment's list with its interval lambda.
struct Ranked {
  // Both pointers borrow from the caller's vectors, which must not grow while a list of these is
  // in use.
  const ImplicitPoint* point;
  const interval::IntervalLambda* lambda;
};

// mixed::order on listed points: the same ladder, on lambdas worked out once per point.
Sign order_ranked(const Ranked& a, const Ranked& b) {
  return predicates::cmp_lex_ladder_with(*a.point, *b.point, *a.lambda, *b.lambda);
}

// Sorts by mixed::order (stable) and removes repeats, the first of equal points kept.
void sort_unique(std::vector<Ranked>& pts) {
  std::stable_sort(pts.begin(), pts.end(),
                   [](const Ranked& a, const Ranked& b) { return order_ranked(a, b) == Sign::Negative; });
  std::size_t kept = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    // Comparing with the last kept entry is enough because equal points are adjacent after the
    // sort. `kept` never exceeds `k`, so the compaction can write in place: a, a, b, b becomes a,
    // b.
    if (kept == 0 || order_ranked(pts[kept - 1], pts[k]) != Sign::Zero) pts[kept++] = pts[k];
  }
  pts.resize(kept);
}

// Gives no box when an end is not finite; callers hand the empty optional on to the broadphase.
std::optional<Box> seg_box(const ImplicitPoint& a, const ImplicitPoint& b) {
  if (!mixed::finite(a) || !mixed::finite(b)) return std::nullopt;
  return segment_bounds(interval::lambda_of(a), interval::lambda_of(b));
}

}  // namespace

// Pieces come out grouped by input segment and carry its support. Within a segment they run in
// lexicographic order, so a piece may point against the original p to q direction. Two distinct
// crossings give three pieces, and a segment whose ends are equal gives none.
std::vector<mixed::Supported> split_crossings(const Triangle3& host, std::uint8_t axis, std::span<const RawSeg> segs) {
  // Every host triangle comes through here, most with a few segments: the working lists are leased.
  const std::size_t n = segs.size();
  Scratch<interval::IntervalLambda> la_lease, lb_lease;
  std::vector<interval::IntervalLambda>&la = *la_lease, &lb = *lb_lease;
  la.resize(n);
  lb.resize(n);
  std::vector<std::optional<Box>> boxes(n);
  for (std::size_t i = 0; i < n; ++i) {
    la[i] = interval::lambda_of(segs[i].p);
    lb[i] = interval::lambda_of(segs[i].q);
    if (mixed::finite(segs[i].p) && mixed::finite(segs[i].q)) boxes[i] = segment_bounds(la[i], lb[i]);
  }
  // Each crossing with its interval lambda, worked out once for the two segments that share it
  // and for every comparison of the sorts below; `hits` files (segment, crossing) in the order
  // found.
  Scratch<std::pair<std::size_t, std::size_t>> hits_lease;
  std::vector<std::pair<std::size_t, std::size_t>>& hits = *hits_lease;
  Scratch<ImplicitPoint> points_lease;
  std::vector<ImplicitPoint>& points = *points_lease;
  Scratch<interval::IntervalLambda> lambdas_lease;
  std::vector<interval::IntervalLambda>& lambdas = *lambdas_lease;
  if (n >= 2) {
    // The boxes are moved away here, which is why the loop below queries through `cands.boxes()`.
    const broadphase_t cands = broadphase_t::from_boxes(std::move(boxes));
    Scratch<std::size_t> near_lease;
    Scratch<std::uint32_t> ids_lease;
    // Cleared when the budget refuses a unit, to leave both loops. Crossings found up to then are
    // still used for splitting.
    bool room = true;
    for (std::size_t i = 0; i + 1 < n && room; ++i) {
      cands.overlapping_into(cands.boxes()[i], *near_lease, *ids_lease);
      for (const std::size_t j : *near_lease) {
        // Keeping only later indices tests each unordered pair once and skips the segment itself.
        if (j <= i) continue;
        // Each tested pair is one unit of work, so crafted input cannot make this loop run unbounded.
        if (!mixed::charge()) {
          room = false;
          break;
        }
        if (proper_crossing(segs[i].p, segs[i].q, segs[j].p, segs[j].q, la[i], lb[i], la[j], lb[j], axis)) {
          points.push_back(tpi(host, segs[i].support, segs[j].support));
          lambdas.push_back(interval::lambda_of(points.back()));
          // The same point index is filed under both segments, so both are cut at the identical
          // point, with one lambda.
          hits.emplace_back(i, points.size() - 1);
          hits.emplace_back(j, points.size() - 1);
        }
      }
    }
  }
  // The crossings of each segment in the order found: a stable grouping of `hits` by segment.
  Scratch<std::size_t> first_lease, order_lease;
  std::vector<std::size_t>&first = *first_lease, &order = *order_lease;
  // Counting sort by segment. If crossing 0 joins segments 0 and 1, and crossing 1 joins segments
  // 0 and 2, the counts 0,2,1,1 sum to 0,2,3,4 and `order` becomes 0,1,0,1. Segment i then owns
  // the entries from `first[i]` up to, but not including, `first[i + 1]`.
  first.assign(n + 1, 0);
  for (const auto& [seg, x] : hits) ++first[seg + 1];
  for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  order.resize(hits.size());
  {
    Scratch<std::size_t> fill_lease;
    std::vector<std::size_t>& fill = *fill_lease;
    // The write positions advance in a copy, because `first` is still needed as the range bounds
    // below.
    fill.assign(first.begin(), first.end() - 1);
    for (const auto& [seg, x] : hits) order[fill[seg]++] = x;
  }
  std::vector<mixed::Supported> out;
  Scratch<Ranked> list_lease;
  std::vector<Ranked>& list = *list_lease;
  for (std::size_t i = 0; i < n; ++i) {
    list.clear();
    // `points` and `lambdas` are complete by now, so pointers into them stay valid. The end p goes
    // in first, so the stable sort keeps it over any crossing equal to it.
    list.push_back({&segs[i].p, &la[i]});
    for (std::size_t k = first[i]; k < first[i + 1]; ++k) list.push_back({&points[order[k]], &lambdas[order[k]]});
    list.push_back({&segs[i].q, &lb[i]});
    sort_unique(list);
    for (std::size_t k = 0; k + 1 < list.size(); ++k) out.push_back({*list[k].point, *list[k + 1].point, segs[i].support});
  }
  return out;
}

namespace mixed {

// False means the unit was refused; callers then stop or report no result.
bool charge() { return budget::charge_with_refusal(); }

bool finite(const ImplicitPoint& p) { return p.finite(); }

// Whether the point's denominator is nonzero, given the interval from `dlo` to `dhi` that encloses
// it. The interval 0.5 to 2 settles it as defined and 0 to 0 as undefined, while -1 to 1 needs the
// rational value. A refused charge also gives false, so false can mean undecided.
bool defined(const ImplicitPoint& p, double dlo, double dhi) {
  if (!finite(p)) return false;
  if (p.is_explicit()) return true;
  if (dlo > 0.0 || dhi < 0.0) return true;
  if (dlo == 0.0 && dhi == 0.0) return false;
  if (!charge()) return false;
  const auto l = rational::lambda_of(p);
  return l && sgn(l->den) != 0;
}

// A triangle without area gives zero for every point, so the answer means something only once the
// triangle is known to span a plane.
bool on_plane(const ImplicitPoint& p, const Triangle3& t) {
  return predicates::orient3d(p, ex(t[0]), ex(t[1]), ex(t[2])) == Sign::Zero;
}

Sign order(const ImplicitPoint& a, const ImplicitPoint& b) { return predicates::cmp_lex_ladder(a, b); }

// Sorts by `order` and keeps the first of equal points. On false the list must not be taken as
// canonical: it may be untouched, or sorted with repeats still in it.
bool canonical(std::vector<ImplicitPoint>& pts) {
  if (!charge()) return false;
  std::stable_sort(pts.begin(), pts.end(),
                   [](const ImplicitPoint& a, const ImplicitPoint& b) { return order(a, b) == Sign::Negative; });
  if (budget::tripped()) return false;
  std::vector<ImplicitPoint> kept;
  kept.reserve(pts.size());
  for (ImplicitPoint& p : pts) {
    if (kept.empty() || order(kept.back(), p) != Sign::Zero) kept.push_back(std::move(p));
  }
  pts = std::move(kept);
  return !budget::tripped();
}

// An empty result means the budget refused the check, which differs from a segment found invalid.
// The lambdas are returned with the verdict so that later sign tests can reuse them.
std::optional<Validated> validate_one(const Triangle3& host, const Supported& s) {
  if (!charge()) return std::nullopt;
  if (!finite(s.a) || !finite(s.b) || !finite_tri(host) || !finite_tri(s.support)) {
    Validated v;
    for (auto* l : {&v.a, &v.b}) {
      for (auto& r : l->num) r = {0.0, 0.0};
      l->den = {1.0, 1.0};
    }
    return v;
  }
  Validated v{interval::lambda_of(s.a), interval::lambda_of(s.b), false};
  // The tests stop at the first failure, and both triangles must have a projection axis before any
  // plane test relies on them. Both ends must lie on both planes, and at least one host corner
  // must lie off the support's plane; coplanar triangles would give `tpi` no single point.
  v.valid = defined(s.a, v.a.den.lo, v.a.den.hi) && defined(s.b, v.b.den.lo, v.b.den.hi) &&
            retriangulate::projection_axis(host[0], host[1], host[2]).first != retriangulate::kNoAxis &&
            retriangulate::projection_axis(s.support[0], s.support[1], s.support[2]).first != retriangulate::kNoAxis &&
            on_plane(s.a, host) && on_plane(s.b, host) && on_plane(s.a, s.support) && on_plane(s.b, s.support) &&
            (!on_plane(ex(host[0]), s.support) || !on_plane(ex(host[1]), s.support) ||
             !on_plane(ex(host[2]), s.support));
  return v;
}

// Entries are appended in host order, one per host, so after a trip the lists may be shorter than
// `hosts`. Outside mixed mode only `constraints` is filled, and `supported` is not read.
Built build(std::span<const Triangle3> hosts, std::span<const std::vector<RawSeg>> cut,
            std::span<const std::vector<coplanar::SupportedClip>> supported, std::vector<ImplicitPoint>& shared,
            bool mixed_mode) {
  Built built;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    if (budget::tripped()) break;
    const Triangle3& host = hosts[h];
    const std::uint8_t axis = retriangulate::projection_axis(host[0], host[1], host[2]).first;
    std::vector<Supported> segs;
    // A host without a projection axis gets no cut segments; in mixed mode its clips pass through
    // unsplit.
    if (axis != retriangulate::kNoAxis) segs = split_crossings(host, axis, cut[h]);
    std::vector<retriangulate::Constraint> constraints;
    if (!mixed_mode) {
      for (const Supported& s : segs) constraints.push_back({s.a, s.b});
      built.constraints.push_back(std::move(constraints));
      continue;
    }
    // Indices below `m` are pieces already split against each other, and the rest are clips. With
    // m = 3 and n = 5 the pair (0,2) is skipped, while (1,3) and (3,4) are tested.
    const std::size_t m = segs.size();
    for (const coplanar::SupportedClip& c : supported[h]) segs.push_back({c.a, c.b, c.support});
    const std::size_t n = segs.size();
    if (axis == retriangulate::kNoAxis) {
      for (const Supported& s : segs) constraints.push_back({s.a, s.b});
      built.constraints.push_back(std::move(constraints));
      built.supported.push_back(std::move(segs));
      // The empty entry keeps `validated` aligned with the other lists by host index.
      built.validated.emplace_back(std::nullopt);
      continue;
    }
    ValidationCache cache(n);
    std::vector<std::vector<ImplicitPoint>> crossings(n);
    std::vector<std::optional<Box>> boxes(n);
    for (std::size_t i = 0; i < n; ++i) boxes[i] = seg_box(segs[i].a, segs[i].b);
    const broadphase_t cands = broadphase_t::from_boxes(boxes);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (budget::tripped()) break;
      for (const std::size_t j : cands.overlapping(boxes[i])) {
        if (j <= i || (i < m && j < m)) continue;
        if (budget::tripped() || !charge()) break;
        // Validation waits until a segment has a candidate partner, and the result is kept for
        // later pairs and for `propagate`.
        if (!cache[i]) cache[i] = validate_one(host, segs[i]);
        if (budget::tripped()) break;
        if (!cache[j]) cache[j] = validate_one(host, segs[j]);
        if (budget::tripped()) break;
        // A pair with an invalid member yields no crossing, but both segments remain as
        // constraints.
        if (!cache[i] || !cache[j] || !cache[i]->valid || !cache[j]->valid) continue;
        if (proper_crossing(segs[i].a, segs[i].b, segs[j].a, segs[j].b, cache[i]->a, cache[i]->b, cache[j]->a,
                            cache[j]->b, axis)) {
          const ImplicitPoint x = tpi(host, segs[i].support, segs[j].support);
          crossings[i].push_back(x);
          crossings[j].push_back(x);
          shared.push_back(x);
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (budget::tripped()) break;
      // An uncrossed segment keeps its own end order, whereas the pieces of a crossed one follow
      // lexicographic order.
      if (crossings[k].empty()) {
        constraints.push_back({segs[k].a, segs[k].b});
        continue;
      }
      std::vector<ImplicitPoint> list = std::move(crossings[k]);
      list.push_back(segs[k].a);
      list.push_back(segs[k].b);
      if (!canonical(list)) break;
      for (std::size_t t = 0; t + 1 < list.size(); ++t) constraints.push_back({list[t], list[t + 1]});
    }
    built.constraints.push_back(std::move(constraints));
    // The segments are stored as they were before the clip crossings cut them; only `constraints`
    // has the pieces. The cache indices therefore still match.
    built.supported.push_back(std::move(segs));
    built.validated.emplace_back(std::move(cache));
  }
  return built;
}

// Appends to `extra[w]` the shared points lying on a segment of host w, so that a crossing found
// on one host is also a vertex of others it touches. `extra` needs an entry for each host visited,
// and missing validations are filled into `built` on the way.
void propagate(std::span<const Triangle3> hosts, Built& built, std::span<const ImplicitPoint> shared,
               std::span<std::vector<ImplicitPoint>> extra) {
  if (shared.empty() || budget::tripped()) return;
  std::vector<ImplicitPoint> pts(shared.begin(), shared.end());
  if (!canonical(pts)) return;
  std::vector<interval::IntervalLambda> plam(pts.size());
  std::vector<std::optional<Box>> pboxes(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    plam[i] = interval::lambda_of(pts[i]);
    // Passing the same lambda for both ends gives the box of a single point.
    if (finite(pts[i])) pboxes[i] = segment_bounds(plam[i], plam[i]);
  }
  const broadphase_t pcands = broadphase_t::from_boxes(pboxes);
  for (std::size_t w = 0; w < hosts.size() && w < built.supported.size(); ++w) {
    if (budget::tripped()) break;
    const std::vector<Supported>& segs = built.supported[w];
    if (segs.empty()) continue;
    std::vector<std::optional<Box>> sboxes(segs.size());
    std::optional<Box> query;
    bool unbounded = false;
    for (std::size_t s = 0; s < segs.size(); ++s) {
      sboxes[s] = seg_box(segs[s].a, segs[s].b);
      if (!sboxes[s]) {
        unbounded = true;
      } else if (!query) {
        query = sboxes[s];
      } else {
        for (int k = 0; k < 3; ++k) {
          query->min[k] = fmin_inline(query->min[k], sboxes[s]->min[k]);
          query->max[k] = fmax_inline(query->max[k], sboxes[s]->max[k]);
        }
      }
    }
    // The union box cannot speak for a segment that has no box, so one such segment discards the
    // whole query box.
    if (unbounded) query.reset();
    const broadphase_t scands = broadphase_t::from_boxes(sboxes);
    const std::vector<std::size_t> cand_points = pcands.overlapping(query);
    const Triangle3& host = hosts[w];
    const std::uint8_t axis = retriangulate::projection_axis(host[0], host[1], host[2]).first;
    if (cand_points.empty() || axis == retriangulate::kNoAxis) continue;
    if (!built.validated[w]) built.validated[w] = ValidationCache(segs.size());
    ValidationCache& cache = *built.validated[w];
    const std::size_t before = extra[w].size();
    for (const std::size_t pi : cand_points) {
      const std::vector<std::size_t> cand_segs = scands.overlapping(pboxes[pi]);
      if (cand_segs.empty()) continue;
      if (!charge()) break;
      const ImplicitPoint& x = pts[pi];
      // The orientation test below works in projection and cannot see height off the host, so the
      // plane test has to come first.
      if (!on_plane(x, host)) continue;
      for (const std::size_t s : cand_segs) {
        if (!cache[s]) cache[s] = validate_one(host, segs[s]);
        if (budget::tripped()) break;
        if (!cache[s]->valid) continue;
        if (!charge()) break;
        if (orient_pair(segs[s].a, segs[s].b, x, cache[s]->a, cache[s]->b, plam[pi], axis) != Sign::Zero) continue;
        // A point on the segment's line lies within it exactly when it is between the ends in
        // lexicographic order, ends included. For (3,0,0)-(1,0,0) the ends are swapped; (2,0,0) is
        // then accepted and (4,0,0) is not.
        const bool swap = order(segs[s].a, segs[s].b) == Sign::Positive;
        const ImplicitPoint& lo = swap ? segs[s].b : segs[s].a;
        const ImplicitPoint& hi = swap ? segs[s].a : segs[s].b;
        if (order(lo, x) != Sign::Positive && order(x, hi) != Sign::Positive) {
          extra[w].push_back(x);
          // One containing segment suffices, so a point is added once per host even where several
          // segments meet.
          break;
        }
      }
    }
    // Merges the new points with those already listed, and only while the budgets have room.
    // Otherwise the additions stay at the end in the order found, possibly repeating earlier
    // points.
    if (extra[w].size() > before && !incidence_work::tripped() && budget::count() < budget::op_cap() &&
        budget::elem_count() < budget::elem_cap()) {
      (void)canonical(extra[w]);
    }
  }
}

}  // namespace mixed

}  // namespace korvo::geometry::kernel::arrangement
