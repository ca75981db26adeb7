#include "processors/advanced_face/face_bounds.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/triangulation.hpp"
#include "processors/advanced_face/edge_loop.hpp"
#include "processors/faceted/faceted.hpp"

namespace korvo::geometry::advanced_face::bounds {

namespace {

// The IEEE total order as a signed integer key.
std::int64_t total_key(double v) noexcept {
  auto i = std::bit_cast<std::int64_t>(v);
  if (i < 0) i ^= std::numeric_limits<std::int64_t>::max();
  return i;
}
bool total_less(double a, double b) noexcept { return total_key(a) < total_key(b); }

// The smallest point by x, then y, then z (total order; the first of equal points kept).
std::optional<Point3> lowest_vertex(const Ring& ring) {
  std::optional<Point3> best;
  for (const Point3& p : ring) {
    if (!best) {
      best = p;
      continue;
    }
    const auto key = [](const Point3& q) { return std::tuple(total_key(q.x), total_key(q.y), total_key(q.z)); };
    if (key(p) < key(*best)) best = p;
  }
  return best;
}

// -1, 0 or 1: how the lowest vertices of two loops compare (an empty loop below any point).
int compare_lowest(const Ring& a, const Ring& b) {
  const auto la = lowest_vertex(a);
  const auto lb = lowest_vertex(b);
  if (!la || !lb) return (la ? 1 : 0) - (lb ? 1 : 0);
  const auto key = [](const Point3& q) { return std::tuple(total_key(q.x), total_key(q.y), total_key(q.z)); };
  const auto ka = key(*la);
  const auto kb = key(*lb);
  return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

double shoelace_half(const std::vector<Point2>& ring) {
  double sum = 0.0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = ring[i];
    const Point2& b = ring[(i + 1) % n];
    sum += a.x * b.y - b.x * a.y;
  }
  return std::fabs(sum) * 0.5;
}

bool inside(const Point2& p, const std::vector<Point2>& ring) {
  bool in = false;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = ring[i];
    const Point2& b = ring[(i + 1) % n];
    if ((a.y > p.y) != (b.y > p.y)) {
      const double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (x > p.x) in = !in;
    }
  }
  return in;
}

double distance_to_ring(const Point2& p, const std::vector<Point2>& ring) {
  double best = std::numeric_limits<double>::infinity();
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = ring[i];
    const Point2& b = ring[(i + 1) % n];
    const Point2 ab = b - a;
    const double len2 = std::max(ab.norm_squared(), std::numeric_limits<double>::min());
    const double s = std::clamp((p - a).dot(ab) / len2, 0.0, 1.0);
    best = std::min(best, (p - (a + ab * s)).norm());
  }
  return best;
}

int side(const Point2& a, const Point2& b, const Point2& q) {
  const double lab = (b - a).norm();
  const double laq = (q - a).norm();
  if (lab == 0.0 || laq == 0.0) return 0;
  const double v = (b - a).perp_dot(q - a) / (lab * laq);
  if (v >= -1e-9 && v <= 1e-9) return 0;
  return v > 0 ? 1 : -1;
}

bool cross_properly(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const int s1 = side(a, b, c);
  const int s2 = side(a, b, d);
  const int s3 = side(c, d, a);
  const int s4 = side(c, d, b);
  return s1 * s2 < 0 && s3 * s4 < 0;
}

struct Box2 {
  Point2 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  Point2 hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
};

Box2 box_of(const std::vector<Point2>& ring) {
  Box2 b;
  for (const Point2& p : ring) {
    b.lo.x = std::min(b.lo.x, p.x);
    b.lo.y = std::min(b.lo.y, p.y);
    b.hi.x = std::max(b.hi.x, p.x);
    b.hi.y = std::max(b.hi.y, p.y);
  }
  return b;
}

struct Projected {
  std::vector<Point2> ring;
  double area = 0.0;
  Point2 interior;
  Box2 box;
};

// Loop j contains loop i (the containment test, steps 1 to 8).
bool contains(const Projected& j, const Projected& i, double t) {
  if (!(j.area > i.area)) return false;
  if (j.ring.empty()) return false;
  if (!inside(i.interior, j.ring)) return false;
  const auto near_or_in = [&](const Point2& p, const Projected& r) {
    return inside(p, r.ring) || distance_to_ring(p, r.ring) <= t;
  };
  for (const Point2& p : i.ring) {
    if (!near_or_in(p, j)) return false;
  }
  const std::size_t ni = i.ring.size();
  const std::size_t nj = j.ring.size();
  for (std::size_t a = 0; a < ni; ++a) {
    const Point2& p = i.ring[a];
    const Point2& q = i.ring[(a + 1) % ni];
    if (!near_or_in((p + q) * 0.5, j)) return false;
    for (std::size_t b = 0; b < nj; ++b) {
      if (cross_properly(p, q, j.ring[b], j.ring[(b + 1) % nj])) return false;
    }
  }
  const auto deep_inside_i = [&](const Point2& p) { return inside(p, i.ring) && distance_to_ring(p, i.ring) > t; };
  for (std::size_t b = 0; b < nj; ++b) {
    const Point2& p = j.ring[b];
    if (deep_inside_i(p) || deep_inside_i((p + j.ring[(b + 1) % nj]) * 0.5)) return false;
  }
  return true;
}

// The number of pairs of intervals [lo - t, hi + t] that overlap, in O(n log n).
std::uint64_t overlapping_pairs(std::vector<std::pair<double, double>> intervals) {
  std::vector<double> ends;
  ends.reserve(intervals.size());
  for (const auto& [lo, hi] : intervals) ends.push_back(hi);
  std::sort(intervals.begin(), intervals.end());
  std::sort(ends.begin(), ends.end());
  // Pairs (a, b) with a starting first: b starts no later than a ends. Counted per b as the
  // intervals started before it less those already ended.
  std::uint64_t pairs = 0;
  std::size_t ended = 0;
  for (std::size_t k = 0; k < intervals.size(); ++k) {
    const double lo = intervals[k].first;
    while (ended < ends.size() && ends[ended] < lo) ++ended;
    pairs += k - std::min(k, ended);
  }
  return pairs;
}

// Step 7 of the several-outer-bounds procedure: for every loop, the loops that contain it, in index
// order; none when the work passes the bound.
std::optional<std::vector<std::vector<std::size_t>>> outer_containers(const std::vector<Projected>& loops, double t) {
  const std::size_t n = loops.size();
  std::vector<std::vector<std::size_t>> containers(n);
  // The sweep axis: the one with fewer overlapping pairs of widened box ranges.
  const auto ranges = [&](bool y) {
    std::vector<std::pair<double, double>> r(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Box2& b = loops[i].box;
      r[i] = y ? std::pair(b.lo.y - t, b.hi.y + t) : std::pair(b.lo.x - t, b.hi.x + t);
      // A range that is not a number meets every other.
      if (std::isnan(r[i].first)) r[i].first = -std::numeric_limits<double>::infinity();
      if (std::isnan(r[i].second)) r[i].second = std::numeric_limits<double>::infinity();
    }
    return r;
  };
  const bool along_y = overlapping_pairs(ranges(true)) < overlapping_pairs(ranges(false));
  const std::vector<std::pair<double, double>> range = ranges(along_y);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return range[a].first != range[b].first ? range[a].first < range[b].first : a < b;
  });
  std::size_t work = 0;
  // Whether j contains i, after the area and box filters; false once the work passes the bound.
  bool exhausted = false;
  const auto test = [&](std::size_t i, std::size_t j) {
    const Box2& bi = loops[i].box;
    const Box2& bj = loops[j].box;
    if (!(loops[j].area > loops[i].area)) return;
    if (bi.lo.x < bj.lo.x - t || bi.lo.y < bj.lo.y - t || bi.hi.x > bj.hi.x + t || bi.hi.y > bj.hi.y + t) return;
    work += (loops[i].ring.size() + 1) * (loops[j].ring.size() + 1);
    if (work > kMaxContainmentWork) {
      exhausted = true;
      return;
    }
    if (contains(loops[j], loops[i], t)) containers[i].push_back(j);
  };
  std::vector<std::size_t> active;
  for (const std::size_t k : order) {
    const double start = range[k].first;
    std::size_t kept = 0;
    for (const std::size_t a : active) {
      // Boxes are sorted by where they start: one that ends before this one starts meets no later one.
      if (range[a].second < start) continue;
      active[kept++] = a;
      if (++work > kMaxContainmentWork) return std::nullopt;
      test(k, a);
      test(a, k);
      if (exhausted) return std::nullopt;
    }
    active.resize(kept);
    active.push_back(k);
  }
  for (auto& list : containers) std::sort(list.begin(), list.end());
  return containers;
}

}  // namespace

double projected_area(const Ring& ring) {
  if (ring.empty()) return 0.0;
  const Point3 normal = triangulation::calculate_polygon_normal(ring);
  return shoelace_half(triangulation::project_to_2d(ring, normal).points);
}

Point2 interior_point_2d(const std::vector<Point2>& ring) {
  std::vector<double> ys;
  ys.reserve(ring.size());
  for (const Point2& p : ring) ys.push_back(p.y);
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<double> xs;
  const std::size_t n = ring.size();
  for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
    const double y = (ys[k] + ys[k + 1]) / 2.0;
    xs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const Point2& a = ring[i];
      const Point2& b = ring[(i + 1) % n];
      if ((a.y > y) != (b.y > y)) xs.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    if (xs.size() >= 2 && xs[1] - xs[0] > 1e-12) return {(xs[0] + xs[1]) / 2.0, y};
  }
  return ring.front();
}

std::optional<std::vector<FaceBounds>> outer_bound_regions(const std::vector<LoopRecord>& loops) {
  // 1. Loops with a usable area.
  std::vector<std::size_t> kept;
  std::vector<double> areas;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const Ring& r = loops[i].ring;
    Point3 lo = r.front();
    Point3 hi = r.front();
    for (const Point3& p : r) {
      lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
      hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const double diag2 = (hi - lo).norm_squared();
    const double area = projected_area(r);
    if (area > 1e-9 * diag2) {
      kept.push_back(i);
      areas.push_back(area);
    }
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::vector<FaceBounds>{FaceBounds{loops[kept[0]].ring, {}}};

  // 2-5. Reference plane, extent, coplanarity and tolerance.
  std::size_t ref = 0;
  for (std::size_t k = 1; k < kept.size(); ++k) {
    if (!total_less(areas[k], areas[ref])) ref = k;
  }
  const Ring& reference = loops[kept[ref]].ring;
  const Point3 n = triangulation::calculate_polygon_normal(reference);
  const Point3 p0 = reference.front();
  double e = 1e-9;
  for (const Point3& p : reference) {
    const double d = (p - p0).norm();
    if (d > e) e = d;
  }
  for (const std::size_t k : kept) {
    for (const Point3& p : loops[k].ring) {
      if (std::fabs(n.dot(p - p0)) > 1e-6 * e + 1e-9) return std::nullopt;
    }
  }
  const double t = std::max(e, 1.0) * 1e-9;

  // 6. Every kept loop in the reference loop's plane.
  const auto basis = triangulation::project_to_2d(reference, n);
  std::vector<Projected> projected(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    projected[k].ring = triangulation::project_to_2d_with_basis(loops[kept[k]].ring, basis.origin, basis.u, basis.v);
    projected[k].area = areas[k];
    projected[k].interior = interior_point_2d(projected[k].ring);
    projected[k].box = box_of(projected[k].ring);
  }

  // 7. Containers of every loop. A loop can only be inside another whose box, widened by t, holds
  // its box (its vertices must lie in the other or within t of it). The pairs looked at come from a
  // sweep along the axis on which fewer boxes overlap: only pairs whose boxes overlap there are
  // met, each charged one unit, and those whose boxes also nest are charged by their cost. A face
  // past the bound declines to the single-region rule rather than hang the job.
  auto containers = outer_containers(projected, t);
  if (!containers) return std::nullopt;
  // 8-10. Even depth starts a region, odd depth is a hole of its smallest container.
  std::vector<FaceBounds> regions;
  std::vector<std::optional<std::size_t>> region_of(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if ((*containers)[i].size() % 2 == 0) {
      region_of[i] = regions.size();
      regions.push_back(FaceBounds{loops[kept[i]].ring, {}});
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if ((*containers)[i].size() % 2 == 0) continue;
    std::size_t smallest = (*containers)[i].front();
    for (const std::size_t j : (*containers)[i]) {
      if (total_less(projected[j].area, projected[smallest].area)) smallest = j;
    }
    if (region_of[smallest]) regions[*region_of[smallest]].holes.push_back(loops[kept[i]].ring);
  }
  return regions;
}

std::vector<FaceBounds> choose_regions(std::vector<LoopRecord> loops) {
  if (loops.size() >= 2 && std::all_of(loops.begin(), loops.end(), [](const LoopRecord& l) { return l.outer; })) {
    if (auto regions = outer_bound_regions(loops)) return std::move(*regions);
  }
  FaceBounds region;
  std::vector<Ring> candidates;
  for (auto& loop : loops) {
    if (loop.outer) {
      if (region.outer) region.holes.push_back(std::move(*region.outer));
      region.outer = std::move(loop.ring);
    } else {
      candidates.push_back(std::move(loop.ring));
    }
  }
  if (!region.outer && !candidates.empty()) {
    std::size_t best = 0;
    double best_area = projected_area(candidates[0]);
    for (std::size_t c = 1; c < candidates.size(); ++c) {
      const double area = projected_area(candidates[c]);
      const bool wins = total_less(best_area, area) ||
                        (total_key(area) == total_key(best_area) && compare_lowest(candidates[c], candidates[best]) >= 0);
      if (wins) {
        best = c;
        best_area = area;
      }
    }
    region.outer = std::move(candidates[best]);
    candidates[best] = std::move(candidates.back());
    candidates.pop_back();
  }
  for (auto& c : candidates) region.holes.push_back(std::move(c));
  return {std::move(region)};
}

Result<std::vector<FaceBounds>> face_regions(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                             TessellationQuality quality) {
  if (face.size() == 0) return std::unexpected(Error::geometry("FaceSurface missing Bounds"));
  const auto* list = face.get(0)->as_list();
  if (!list) return std::unexpected(Error::geometry("Expected bounds list"));
  std::vector<LoopRecord> loops;
  for (const auto& item : *list) {
    auto resolved = resolve_bound_loop(face, item, decoder);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const core::DecodedEntity& loop = resolved->loop;
    std::optional<Ring> ring;
    if (loop.ifc_type == core::IfcType::IfcEdgeLoop) {
      ring = edge_loop::extract_edge_loop_points(loop, decoder, quality);
    } else if (loop.ifc_type == core::IfcType::IfcPolyLoop) {
      if (auto points = processors::helpers::read_loop_points_by_id(decoder, loop.id)) {
        ring.emplace();
        ring->reserve(points->size());
        for (const auto& p : *points) ring->push_back({p[0], p[1], p[2]});
      }
    } else {
      ring.emplace();
    }
    if (!ring) {
      note_face_refused(face.ifc_type);
      return std::unexpected(Error::geometry(fmt::format(
          "face #{} loop #{} does not resolve; refusing the face rather than drop the loop (D14)", face.id, loop.id)));
    }
    if (ring->size() < 3) continue;
    if (!edge_loop::flag(resolved->bound, 1)) std::reverse(ring->begin(), ring->end());
    loops.push_back(LoopRecord{resolved->bound.ifc_type == core::IfcType::IfcFaceOuterBound, std::move(*ring)});
  }
  return choose_regions(std::move(loops));
}

}  // namespace korvo::geometry::advanced_face::bounds
