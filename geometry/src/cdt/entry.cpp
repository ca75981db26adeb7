// The three entry points of the constrained Delaunay triangulation and the refinement loop
// (Ruppert-style circumcentre insertion, without splitting encroached segments).

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "cdt/cdt.hpp"
#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::cdt {
namespace {

constexpr std::uint64_t kMaxSteiner = 20'000;
constexpr std::uint64_t kMinSteiner = 32;
constexpr std::uint64_t kStepsPerPoint = 2'048;
constexpr std::uint64_t kStepAllowance = 4'194'304;

struct StepBudget {
  std::uint64_t limit = 0;
  std::uint64_t count = 0;
};

std::uint8_t budget_tick(void* context, std::uint64_t ticks) {
  auto* budget = static_cast<StepBudget*>(context);
  const std::uint64_t next = budget->count + ticks;
  budget->count = next < budget->count ? ~std::uint64_t{0} : next;
  return budget->count > budget->limit ? kStepBudgetExceeded : kContinue;
}

std::vector<Ring> graph_rings(std::span<const Point> outer, std::span<const Ring> holes) {
  std::vector<Ring> rings;
  rings.reserve(holes.size() + 1);
  rings.emplace_back(outer.begin(), outer.end());
  for (const Ring& hole : holes) {
    if (hole.size() > 2) rings.push_back(hole);
  }
  return rings;
}

Cdt* built(BuildOutcome& outcome) { return std::get_if<Cdt>(&outcome); }

// One structure per thread for the refined builds: the consolidation of a cut mesh triangulates
// a few small rings for each of its planes, and making every table of the structure anew for
// each ring was a good part of that work. A thread does not keep a large build's tables.
constexpr std::size_t kKeptRefinedTriangles = 4096;
thread_local std::unique_ptr<Cdt> t_refined;
thread_local std::unique_ptr<Cdt> t_plain;

// The predicates' signs are exact only within a window of coordinate magnitudes, narrowest for the
// in-circle test (robust_predicates.hpp), and the super-triangle reaches about 65 times past the
// points. Points whose largest magnitude lies outside [2^-150, 2^200] are therefore built scaled by a
// power of two to a largest magnitude in [1, 2): such a scale is exact, so every sign, comparison and
// ratio the build takes is that of the given points, and a ring at 1e-200 or 1e80 triangulates like
// the same ring at 1. Points in the window are used as they are.
constexpr double kUnscaledMin = 0x1p-150;
constexpr double kUnscaledMax = 0x1p+200;
static_assert(kUnscaledMin >= robust::kIncircleMinMagnitude);
static_assert(kUnscaledMax * 128.0 <= robust::kIncircleMaxMagnitude);  // with the super-triangle

// The exponent that brings the points into the window, or 0 when they are in it (or when a scale
// would not be exact, or a coordinate is not finite: the build then goes on with the points as given).
int fit_exponent(std::span<const Point> points) {
  double largest = 0.0;
  for (const Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return 0;
    largest = std::max({largest, std::abs(p.x), std::abs(p.y)});
  }
  if (largest == 0.0 || (largest >= kUnscaledMin && largest <= kUnscaledMax)) return 0;
  const int exponent = -std::ilogb(largest);
  for (const Point& p : points) {
    for (const double v : {p.x, p.y}) {
      if (std::ldexp(std::ldexp(v, exponent), -exponent) != v) return 0;
    }
  }
  return exponent;
}

void scale_points(std::span<Point> points, int exponent) {
  if (exponent == 0) return;
  for (Point& p : points) p = {std::ldexp(p.x, exponent), std::ldexp(p.y, exponent)};
}

// Walk toward p from t; falls back to a scan. Returns kNone when p lies in no triangle.
std::uint64_t locate_from(const Cdt& cdt, std::uint64_t t, const Point& p) {
  const auto orientations = [&](std::uint64_t tri, double o[3]) {
    const auto& v = cdt.tris[tri].vertices;
    for (int k = 0; k < 3; ++k) o[k] = cdt.orient_point(v[k], v[(k + 1) % 3], p);
  };
  // A point strictly outside the super-triangle lies in no triangle (see below): no walk needed.
  const std::uint64_t s = cdt.super_base;
  if (cdt.orient_point(s, s + 1, p) < 0.0 || cdt.orient_point(s + 1, s + 2, p) < 0.0 ||
      cdt.orient_point(s + 2, s, p) < 0.0)
    return kNone;
  const std::uint64_t steps = 2 * static_cast<std::uint64_t>(cdt.tris.size()) + 16;
  for (std::uint64_t step = 0; step < steps; ++step) {
    double o[3];
    orientations(t, o);
    int k = -1;
    if (o[0] < 0.0) {
      k = 0;
    } else if (o[1] < 0.0) {
      k = 1;
    } else if (o[2] < 0.0) {
      k = 2;
    }
    if (k < 0) return t;
    const std::uint64_t next = cdt.tris[t].neighbours[k];
    // Leaving through a hull edge puts p strictly outside the super-triangle. No live triangle
    // is flat (insertions, splits and flips only make triangles of positive area), so none
    // covers p and the scan would find nothing: skip it.
    if (next == kNone) return kNone;
    if (!cdt.is_live(next)) break;
    t = next;
  }
  std::uint64_t fallback = kNone;
  for (std::uint64_t tri = 0; tri < cdt.tris.size(); ++tri) {
    if (!cdt.tris[tri].alive) continue;
    double o[3];
    orientations(tri, o);
    if (o[0] < 0.0 || o[1] < 0.0 || o[2] < 0.0) continue;
    if (o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0) return tri;
    if (fallback == kNone) fallback = tri;
  }
  return fallback;
}

// Start triangles for locating circumcentres: a square grid over the input points whose cells name
// a triangle near them (one whose centroid fell in the cell, or the nearest filled cell's). A walk
// from the circumcentre's own triangle crosses every triangle between, which on long thin triangles
// is a good part of the mesh; from a nearby start it is a few steps. Entries go stale as triangles
// die or flip; a dead one is not used, a stale live one only makes the walk longer.
class StartGrid {
 public:
  explicit StartGrid(const Cdt& cdt) {
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    for (std::uint64_t i = 0; i < cdt.point_count; ++i) {
      lo_x = std::min(lo_x, cdt.points[i].x);
      lo_y = std::min(lo_y, cdt.points[i].y);
      hi_x = std::max(hi_x, cdt.points[i].x);
      hi_y = std::max(hi_y, cdt.points[i].y);
    }
    box_lo_ = {lo_x, lo_y};
    box_hi_ = {hi_x, hi_y};
    const double extent = std::max(hi_x - lo_x, hi_y - lo_y);
    if (!(extent > 0.0) || !std::isfinite(extent)) return;
    // About one cell per ring point, at most 2^20 cells.
    side_ = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(std::sqrt(double(cdt.point_count)))), 1,
                                      1024);
    min_x_ = lo_x;
    min_y_ = lo_y;
    inv_cell_ = double(side_) / extent;
    cells_.assign(side_ * side_, kNone);
    for (std::uint64_t t = 0; t < cdt.tris.size(); ++t) {
      if (cdt.tris[t].alive) note(cdt, t);
    }
    // Empty cells take the nearest filled cell of their row, then empty rows the nearest filled row.
    std::vector<bool> row_filled(side_, false);
    for (std::uint64_t r = 0; r < side_; ++r) {
      std::uint64_t* row = cells_.data() + r * side_;
      std::uint64_t last = kNone;
      const auto carry = [&](std::uint64_t& cell) {
        if (cell == kNone) {
          cell = last;
        } else {
          last = cell;
        }
      };
      for (std::uint64_t c = 0; c < side_; ++c) carry(row[c]);
      last = kNone;
      for (std::uint64_t c = side_; c-- > 0;) carry(row[c]);
      row_filled[r] = row[0] != kNone;
    }
    std::uint64_t last = kNone;
    const auto fill_row = [&](std::uint64_t r) {
      if (row_filled[r]) {
        last = r;
      } else if (last != kNone) {
        std::copy_n(cells_.data() + last * side_, side_, cells_.data() + r * side_);
        row_filled[r] = true;
      }
    };
    for (std::uint64_t r = 0; r < side_; ++r) fill_row(r);
    last = kNone;
    for (std::uint64_t r = side_; r-- > 0;) fill_row(r);
  }

  // Records live triangle t at the cell of its centroid.
  void note(const Cdt& cdt, std::uint64_t t) {
    const auto& v = cdt.tris[t].vertices;
    const Point& a = cdt.points[v[0]];
    const Point& b = cdt.points[v[1]];
    const Point& c = cdt.points[v[2]];
    if (const std::uint64_t cell = cell_of({(a.x + b.x + c.x) / 3.0, (a.y + b.y + c.y) / 3.0}); cell != kNone)
      cells_[cell] = t;
  }

  // Whether p lies in the closed box of the points the grid was made for.
  [[nodiscard]] bool in_box(const Point& p) const {
    return p.x >= box_lo_.x && p.x <= box_hi_.x && p.y >= box_lo_.y && p.y <= box_hi_.y;
  }

  // A live triangle near p, or kNone.
  [[nodiscard]] std::uint64_t near(const Cdt& cdt, const Point& p) const {
    const std::uint64_t cell = cell_of(p);
    return cell != kNone && cdt.is_live(cells_[cell]) ? cells_[cell] : kNone;
  }

 private:
  [[nodiscard]] std::uint64_t cell_of(const Point& p) const {
    if (side_ == 0) return kNone;
    const double u = (p.x - min_x_) * inv_cell_;
    const double w = (p.y - min_y_) * inv_cell_;
    if (!(u >= 0.0) || !(w >= 0.0) || !(u < double(side_)) || !(w < double(side_))) return kNone;
    return static_cast<std::uint64_t>(w) * side_ + static_cast<std::uint64_t>(u);
  }

  // Empty (lo above hi) until made: no point is inside.
  Point box_lo_{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  Point box_hi_{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  std::uint64_t side_ = 0;
  double min_x_ = 0.0, min_y_ = 0.0, inv_cell_ = 0.0;
  std::vector<std::uint64_t> cells_;
};

// locate_from's answer when p lies strictly inside a triangle: that triangle is the only live one
// holding p, so the walk and the scan both end there whatever their path. Found by a walk from a
// nearby start; kNone when p is not strictly inside the triangle reached (on an edge or a vertex,
// where locate_from's answer depends on its path) or when that walk gives up.
std::uint64_t locate_strictly_inside(const Cdt& cdt, std::uint64_t start, const Point& p) {
  const std::uint64_t steps = 2 * static_cast<std::uint64_t>(cdt.tris.size()) + 16;
  std::uint64_t t = start;
  for (std::uint64_t step = 0; step < steps; ++step) {
    const auto& v = cdt.tris[t].vertices;
    int k = -1;
    bool strictly = true;
    for (int e = 0; e < 3 && k < 0; ++e) {
      const double o = cdt.orient_point(v[e], v[(e + 1) % 3], p);
      if (o < 0.0) k = e;
      if (o == 0.0) strictly = false;
    }
    if (k < 0) return strictly ? t : kNone;
    const std::uint64_t next = cdt.tris[t].neighbours[k];
    if (!cdt.is_live(next)) return kNone;
    t = next;
  }
  return kNone;
}

bool encroaches_any(const Cdt& cdt, const Point& p) {
  if (cdt.enc_grid.nx != 0) return cdt.enc_grid.encroached(p);
  for (const auto& [a, b] : cdt.constraints) {
    const Point& pa = cdt.points[a];
    const Point& pb = cdt.points[b];
    const double dx = pa.x - pb.x;
    const double dy = pa.y - pb.y;
    if (encroaches(p, {(pa.x + pb.x) / 2.0, (pa.y + pb.y) / 2.0}, (dx * dx + dy * dy) / 4.0)) return true;
  }
  return false;
}

// Circumcentre of triangle t, or nullopt for a (nearly) flat triangle or a non-finite result.
std::optional<Point> circumcentre(const Cdt& cdt, std::uint64_t t) {
  const auto& v = cdt.tris[t].vertices;
  const Point& a = cdt.points[v[0]];
  const Point bv{cdt.points[v[1]].x - a.x, cdt.points[v[1]].y - a.y};
  const Point cv{cdt.points[v[2]].x - a.x, cdt.points[v[2]].y - a.y};
  const double d = 2.0 * (bv.x * cv.y - bv.y * cv.x);
  if (std::abs(d) < 1e-20) return std::nullopt;
  const double b2 = bv.x * bv.x + bv.y * bv.y;
  const double c2 = cv.x * cv.x + cv.y * cv.y;
  const Point centre{a.x + (cv.y * b2 - bv.y * c2) / d, a.y + (bv.x * c2 - cv.x * b2) / d};
  if (!std::isfinite(centre.x) || !std::isfinite(centre.y)) return std::nullopt;
  return centre;
}

}  // namespace

Pslg rings_to_pslg(std::span<const Ring> rings) {
  Pslg graph;
  for (const Ring& ring : rings) {
    const std::uint64_t m = ring.size();
    if (m <= 2) continue;
    const std::uint64_t s = graph.points.size();
    graph.points.insert(graph.points.end(), ring.begin(), ring.end());
    for (std::uint64_t i = 0; i + 1 < m; ++i) graph.segments.emplace_back(s + i, s + i + 1);
    graph.segments.emplace_back(s, s + m - 1);
  }
  return graph;
}

std::optional<Triangulation> triangulate_pslg(std::span<const Point> points, std::span<const Segment> segments) {
  // Like the refined builds, the plain builds of this thread share one structure (a cap cut
  // triangulates a few small outlines per face), made anew after a large build.
  if (!t_plain) t_plain = std::make_unique<Cdt>();
  struct Release {
    ~Release() {
      if (t_plain->tris.capacity() > kKeptRefinedTriangles) t_plain.reset();
    }
  } release;
  Cdt& cdt_ref = *t_plain;
  cdt_ref.reset_keeping_room();
  cdt_ref.points.assign(points.begin(), points.end());
  scale_points(cdt_ref.points, fit_exponent(points));
  if (build_in(cdt_ref, segments, 0, never_stop()).kind != BuildStatus::Kind::kBuilt) return std::nullopt;
  const Cdt* cdt = &cdt_ref;

  Triangulation out;
  for (std::uint64_t t = 0; t < cdt->tris.size(); ++t) {
    const Tri& tri = cdt->tris[t];
    if (!tri.alive || cdt->touches_super(t)) continue;
    const auto& v = tri.vertices;
    if (cdt->orient(v[0], v[1], v[2]) >= 0.0) {
      out.indices.insert(out.indices.end(), {v[0], v[1], v[2]});
    } else {
      out.indices.insert(out.indices.end(), {v[0], v[2], v[1]});
    }
  }
  if (out.indices.empty()) return std::nullopt;
  out.points.assign(points.begin(), points.end());
  return out;
}

std::optional<Triangulation> triangulate_constrained(std::span<const Point> outer, std::span<const Ring> holes) {
  const std::vector<Ring> rings = graph_rings(outer, holes);
  Pslg graph = rings_to_pslg(rings);
  const int exponent = fit_exponent(graph.points);
  std::vector<Point> built_points = graph.points;
  scale_points(built_points, exponent);
  BuildOutcome outcome = build_from_with_progress_mode(std::move(built_points), graph.segments, 0, never_stop());
  const Cdt* cdt = built(outcome);
  if (cdt == nullptr) return std::nullopt;
  Triangulation out = cdt->emit();
  if (out.indices.empty()) return std::nullopt;
  if (exponent != 0) out.points = std::move(graph.points);
  return out;
}

std::optional<Triangulation> triangulate_refined(std::span<const Point> outer, std::span<const Ring> holes) {
  const std::vector<Ring> rings = graph_rings(outer, holes);
  Pslg graph = rings_to_pslg(rings);
  const std::uint64_t n = graph.points.size();
  const int exponent = fit_exponent(graph.points);
  // The refined builds of this thread share one structure, made anew after a large build.
  if (!t_refined) t_refined = std::make_unique<Cdt>();
  struct Release {
    ~Release() {
      if (t_refined->tris.capacity() > kKeptRefinedTriangles) t_refined.reset();
    }
  } release;
  Cdt& cdt_ref = *t_refined;
  cdt_ref.reset_keeping_room();
  cdt_ref.points.assign(graph.points.begin(), graph.points.end());
  scale_points(cdt_ref.points, exponent);

  const std::uint64_t steiner = std::min(std::max(n > ~std::uint64_t{0} / 3 ? ~std::uint64_t{0} : 3 * n, kMinSteiner),
                                         kMaxSteiner);
  StepBudget budget;
  budget.limit = n > (~std::uint64_t{0} - kStepAllowance) / kStepsPerPoint ? ~std::uint64_t{0}
                                                                           : n * kStepsPerPoint + kStepAllowance;
  const BuildStatus status =
      build_in(cdt_ref, graph.segments, steiner, Progress{&budget, &budget_tick, /*charge_visited=*/true});
  if (status.kind != BuildStatus::Kind::kBuilt) return std::nullopt;
  Cdt* cdt = &cdt_ref;

  // Refinement state: inside flags as regions, the encroachment grid, the skinny queue.
  cdt->region = cdt->inside_flags();
  cdt->skinny_cos = kSkinnyCos;
  cdt->track_skinny = true;
  cdt->skinny.clear();
  for (std::uint64_t t = 0; t < cdt->tris.size(); ++t) {
    if (cdt->tris[t].alive && cdt->region_of(t) == 1 && !cdt->touches_super(t) && cdt->tri_is_skinny(t, cdt->skinny_cos))
      cdt->skinny.insert(t);
  }
  // Only a skinny triangle's centre asks the grid; most builds have none, and their grid was
  // built for nothing.
  if (!cdt->skinny.empty()) cdt->enc_grid.build(cdt->constraints, cdt->points);

  StartGrid starts(*cdt);
  const Progress steiner_progress = never_stop();
  std::uint64_t attempts = 0;
  while (!cdt->skinny.empty() && attempts < steiner) {
    const std::uint64_t t = *cdt->skinny.begin();
    if (!cdt->tris[t].alive || cdt->region_of(t) != 1 || cdt->touches_super(t) ||
        !cdt->tri_is_skinny(t, cdt->skinny_cos)) {
      cdt->skinny.erase(t);
      continue;
    }
    const std::optional<Point> centre = circumcentre(*cdt, t);
    if (!centre || encroaches_any(*cdt, *centre)) {
      cdt->skinny.erase(t);
      continue;
    }
    // Inside triangles lie within the box of the ring points (so do Steiner points, which go into
    // inside triangles only): a centre strictly outside it is in no inside triangle, and whichever
    // triangle the walk would find, the candidate is dropped. A far centre is a long walk.
    if (!starts.in_box(*centre)) {
      cdt->skinny.erase(t);
      continue;
    }
    const std::uint64_t near = starts.near(*cdt, *centre);
    std::uint64_t x = locate_strictly_inside(*cdt, near == kNone ? t : near, *centre);
    if (x == kNone) x = locate_from(*cdt, t, *centre);
    if (x == kNone || cdt->region_of(x) != 1) {
      cdt->skinny.erase(t);
      continue;
    }
    const std::uint64_t slot = cdt->point_count;
    cdt->points[slot] = *centre;
    ++cdt->point_count;
    const std::uint64_t before = cdt->tris.size();
    (void)cdt->insert_point_at_with_progress(slot, x, steiner_progress);
    if (cdt->corrupt) return std::nullopt;
    for (std::uint64_t nt = before; nt < cdt->tris.size(); ++nt) {
      if (cdt->tris[nt].alive) starts.note(*cdt, nt);
    }
    ++attempts;
  }

  Triangulation out = cdt->emit();
  if (out.indices.empty()) return std::nullopt;
  if (exponent != 0) {
    // The ring points as given; Steiner points scaled back (exact, as the scale was).
    std::copy(graph.points.begin(), graph.points.end(), out.points.begin());
    scale_points(std::span<Point>(out.points).subspan(graph.points.size()), -exponent);
  }
  return out;
}

}  // namespace korvo::geometry::cdt
