#include "cdt/cdt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

#include "cdt/incircle.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::cdt {
namespace {

constexpr std::uint64_t kEnforceFlipCap = 100'000;
constexpr std::uint64_t kWalkCap = 4096;
// Triangle slots reserved before a build at most (a reservation, not a limit).
constexpr std::uint64_t kReservedTriangles = 4096;

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

int sign(double v) { return (v > 0.0) - (v < 0.0); }

// Ticks of a scan over indices [0, last] with one tick at every multiple of 64 (or of a visit of
// last + 1 triangles, one tick at the first and at every 64th after it).
std::uint64_t scan_ticks(std::uint64_t last) { return last / 64 + 1; }

struct Located {
  std::uint8_t code = kContinue;
  std::uint64_t tri = kNone;
};

struct Resolved {
  std::uint64_t tri = kNone;
  bool strictly_inside = false;
};

// The triangle the scan of all triangles would pick for p, found from the live triangle t by
// walking on and looking around. In the triangulation (no live triangle is flat, none overlaps
// another) a point strictly inside a triangle is in no other one, and a point on an edge or a
// vertex is exactly in the triangles sharing that edge or vertex, so the scan's pick is that
// triangle, or the lowest index among those. Nullopt when the walk or the look-around gives up;
// the scan then decides.
std::optional<Resolved> resolve_without_scan(const Cdt& cdt, const Point& p, std::uint64_t t) {
  const std::uint64_t cap = 2 * static_cast<std::uint64_t>(cdt.tris.size()) + 16;
  const auto negative_edge = [&](std::uint64_t tri, int& zeros) {
    const auto& v = cdt.tris[tri].vertices;
    zeros = 0;
    for (int k = 0; k < 3; ++k) {
      const double o = cdt.orient_point(v[k], v[(k + 1) % 3], p);
      if (o < 0.0) return k;
      zeros += o == 0.0 ? 1 : 0;
    }
    return -1;
  };
  int zeros = 0;
  std::uint64_t step = 0;
  for (int k = negative_edge(t, zeros); k >= 0; k = negative_edge(t, zeros)) {
    const std::uint64_t next = cdt.tris[t].neighbours[k];
    if (!cdt.is_live(next) || ++step > cap) return std::nullopt;
    t = next;
  }
  const auto& v = cdt.tris[t].vertices;
  if (zeros == 0) return Resolved{t, true};
  if (zeros == 1) {
    // On the open edge k: t and the triangle across it.
    std::uint64_t best = t;
    for (int k = 0; k < 3; ++k) {
      if (cdt.orient_point(v[k], v[(k + 1) % 3], p) != 0.0) continue;
      const std::uint64_t other = cdt.tris[t].neighbours[k];
      if (!cdt.is_live(other)) break;
      int other_zeros = 0;
      if (negative_edge(other, other_zeros) >= 0) return std::nullopt;
      best = std::min(best, other);
    }
    return Resolved{best, false};
  }
  if (zeros != 2) return std::nullopt;
  // On a vertex: every triangle around it, turning across the edge that leaves it.
  std::uint64_t vertex = kNone;
  for (const std::uint64_t x : v) {
    if (cdt.points[x].x == p.x && cdt.points[x].y == p.y) vertex = x;
  }
  if (vertex == kNone) return std::nullopt;
  std::uint64_t best = t;
  std::uint64_t cur = t;
  for (std::uint64_t turns = 0;; ++turns) {
    const auto& cv = cdt.tris[cur].vertices;
    const auto at = std::find(cv.begin(), cv.end(), vertex);
    if (at == cv.end() || turns > cap) return std::nullopt;
    cur = cdt.tris[cur].neighbours[static_cast<std::size_t>(at - cv.begin())];
    if (!cdt.is_live(cur)) return std::nullopt;
    if (cur == t) break;
    best = std::min(best, cur);
  }
  return Resolved{best, false};
}

// Point location for the build: a bounded walk from the hint, then the choice of a scan of all
// triangles in index order (the first strictly holding p, else the first holding it on its
// boundary), with that scan's ticks. The scan itself runs only when the choice cannot be made
// from a triangle near p: one scan per point on an edge or a repeated point made the build
// quadratic.
Located locate(const Cdt& cdt, const Point& p, const Progress& progress) {
  Located out;
  const auto orientations = [&](std::uint64_t t, double o[3]) {
    const auto& v = cdt.tris[t].vertices;
    for (int k = 0; k < 3; ++k) o[k] = cdt.orient_point(v[k], v[(k + 1) % 3], p);
  };
  std::uint64_t reached = kNone;
  if (cdt.is_live(cdt.hint)) {
    const std::uint64_t total = cdt.tris.size();
    const std::uint64_t steps = std::min<std::uint64_t>(total, kWalkCap) + 15;
    std::uint64_t t = cdt.hint;
    for (std::uint64_t step = 0; step < steps; ++step) {
      if (const std::uint8_t code = progress.tick(1); code != kContinue) return {code, kNone};
      reached = t;
      double o[3];
      orientations(t, o);
      if (o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0) return {kContinue, t};
      int k = -1;
      if (o[0] < 0.0) {
        k = 0;
      } else if (o[1] < 0.0) {
        k = 1;
      } else if (o[2] < 0.0) {
        k = 2;
      }
      if (k < 0) break;  // on an edge or a vertex of t
      const std::uint64_t next = cdt.tris[t].neighbours[k];
      if (!cdt.is_live(next)) break;
      t = next;
    }
  }
  if (reached != kNone) {
    if (const std::optional<Resolved> found = resolve_without_scan(cdt, p, reached)) {
      // The scan ticks at every index up to the one it returns at once, or at all of them.
      const std::uint64_t ticks = found->strictly_inside ? found->tri + 1 : cdt.tris.size();
      if (const std::uint8_t code = progress.tick(ticks); code != kContinue) return {code, kNone};
      return {kContinue, found->tri};
    }
  }
  std::uint64_t fallback = kNone;
  for (std::uint64_t t = 0; t < cdt.tris.size(); ++t) {
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return {code, kNone};
    if (!cdt.tris[t].alive) continue;
    double o[3];
    orientations(t, o);
    if (o[0] < 0.0 || o[1] < 0.0 || o[2] < 0.0) continue;
    if (o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0) return {kContinue, t};
    if (fallback == kNone) fallback = t;
  }
  out.tri = fallback;
  return out;
}

// Whether edge {x, y} crosses the segment s0-s1 properly (all four orientations nonzero and
// opposite in pairs).
bool crosses(const Cdt& cdt, std::uint64_t s0, std::uint64_t s1, std::uint64_t x, std::uint64_t y) {
  const double a = cdt.orient(s0, s1, x);
  const double b = cdt.orient(s0, s1, y);
  if (!((a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0))) return false;
  const double c = cdt.orient(x, y, s0);
  const double d = cdt.orient(x, y, s1);
  return (c > 0.0 && d < 0.0) || (c < 0.0 && d > 0.0);
}

// Whether the closed segments s0-s1 and x-y have a point in common.
bool touches_segment(const Cdt& cdt, std::uint64_t s0, std::uint64_t s1, std::uint64_t x, std::uint64_t y) {
  const int a = sign(cdt.orient(s0, s1, x));
  const int b = sign(cdt.orient(s0, s1, y));
  const int c = sign(cdt.orient(x, y, s0));
  const int d = sign(cdt.orient(x, y, s1));
  if (a * b > 0 || c * d > 0) return false;
  if (a != 0 || b != 0) return true;
  // Collinear: the boxes must overlap.
  const Point &p0 = cdt.points[s0], &p1 = cdt.points[s1], &px = cdt.points[x], &py = cdt.points[y];
  return std::max(px.x, py.x) >= std::min(p0.x, p1.x) && std::min(px.x, py.x) <= std::max(p0.x, p1.x) &&
         std::max(px.y, py.y) >= std::min(p0.y, p1.y) && std::min(px.y, py.y) <= std::max(p0.y, p1.y);
}

// A word for triangle slot t holding the vertices v in this order; the XOR of these words over the
// live triangles names the state of the structure (which slot holds which triangle, in which vertex
// order; the neighbour links follow from that).
std::uint64_t slot_word(std::uint64_t t, const std::array<std::uint64_t, 3>& v) {
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
  };
  std::uint64_t h = mix(t + 0x9E3779B97F4A7C15ULL);
  for (const std::uint64_t x : v) h = mix(h ^ (x + 0x632BE59BD9B4E019ULL));
  return h;
}

}  // namespace

Progress never_stop() { return Progress{nullptr, nullptr}; }

std::size_t EdgeHash::operator()(const Edge& e) const noexcept {
  // FxHash over the two words.
  constexpr std::uint64_t kSeed = 0x51'7c'c1'b7'27'22'0a'95ULL;
  std::uint64_t h = (std::rotl(std::uint64_t{0}, 5) ^ e.first) * kSeed;
  h = (std::rotl(h, 5) ^ e.second) * kSeed;
  return static_cast<std::size_t>(h);
}

// ---- Helpers ----

bool Cdt::touches_super(std::uint64_t t) const {
  const auto& v = tris[t].vertices;
  return v[0] >= super_base || v[1] >= super_base || v[2] >= super_base;
}

double Cdt::orient(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
  return robust::orient2d(points[a].x, points[a].y, points[b].x, points[b].y, points[c].x, points[c].y);
}

double Cdt::orient_point(std::uint64_t a, std::uint64_t b, const Point& p) const {
  return robust::orient2d(points[a].x, points[a].y, points[b].x, points[b].y, p.x, p.y);
}

int Cdt::slot_of_edge(std::uint64_t t, std::uint64_t a, std::uint64_t b) const {
  const auto& v = tris[t].vertices;
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t p = v[k];
    const std::uint64_t q = v[(k + 1) % 3];
    if ((p == a && q == b) || (p == b && q == a)) return k;
  }
  return -1;
}

void Cdt::relink(std::uint64_t outer, std::uint64_t a, std::uint64_t b, std::uint64_t t) {
  if (outer == kNone || outer >= tris.size()) return;
  const int slot = slot_of_edge(outer, a, b);
  if (slot >= 0) tris[outer].neighbours[slot] = t;
}

std::uint64_t Cdt::push_tri(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint8_t region_byte) {
  Tri tri;
  tri.vertices = {v0, v1, v2};
  tris.push_back(tri);
  if (region.size() < tris.size()) region.resize(tris.size(), 0);
  region[tris.size() - 1] = region_byte;
  return tris.size() - 1;
}

void Cdt::add_constraint(const Edge& e) {
  constraint_lookup.insert(e);
  constraints.insert(e);
}

void Cdt::remove_constraint(const Edge& e) {
  constraint_lookup.erase(e);
  constraints.erase(e);
}

// ---- Build ----

BuildStatus build_in(Cdt& cdt, std::span<const Segment> segments, std::uint64_t steiner_slots,
                     const Progress& progress) {
  using Kind = BuildStatus::Kind;
  std::vector<Point>& points = cdt.points;
  const std::uint64_t n = points.size();
  if (n < 3) return {Kind::kRejected};

  // The distinct segments in order, gathered in a vector: a set of them cost a node each.
  std::vector<Edge>& used = cdt.scratch.segments;
  used.clear();
  used.reserve(segments.size());
  for (const auto& [i, j] : segments) {
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return {Kind::kStopped, code};
    if (i < n && j < n && i != j) used.push_back(sorted_edge(i, j));
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());

  constexpr double kInf = std::numeric_limits<double>::infinity();
  double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return {Kind::kStopped, code};
    const Point& p = points[i];
    if (!finite(p)) return {Kind::kRejected};
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  const double d = std::max(max_x - min_x, max_y - min_y);
  if (!(d > 0.0) || !std::isfinite(d)) return {Kind::kRejected};

  const std::uint64_t s = n + steiner_slots;
  const double cx = (min_x + max_x) / 2.0;
  const double cy = (min_y + max_y) / 2.0;
  points.reserve(s + 3);
  points.resize(s, Point{0.0, 0.0});
  points.push_back({cx - 32.0 * d, cy - 32.0 * d});
  points.push_back({cx + 32.0 * d, cy - 32.0 * d});
  points.push_back({cx, cy + 32.0 * d});
  // Huge finite inputs can overflow the super-triangle; its orientations would then be NaN.
  for (std::uint64_t k = s; k < s + 3; ++k) {
    if (!finite(points[k])) return {Kind::kRejected};
  }

  cdt.constraints.insert(used.begin(), used.end());
  cdt.constraint_lookup.reserve(used.size());
  for (const Edge& e : used) cdt.constraint_lookup.insert(e);
  cdt.super_base = s;
  cdt.point_count = n;
  // Room for a small build's triangles and insertion scratch at once, instead of growing them a
  // few slots at a time: an insertion keeps its cavity's dead slots and adds two more live ones.
  // Large builds grow as they go.
  const std::uint64_t slots = std::min<std::uint64_t>(8 * (n + 3), kReservedTriangles);
  cdt.tris.reserve(slots);
  cdt.region.reserve(slots);
  cdt.scratch.visited.reserve(slots);
  cdt.scratch.in_cavity.reserve(slots);
  cdt.push_tri(s, s + 1, s + 2, 0);

  for (std::uint64_t i = 0; i < n; ++i) {
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return {Kind::kStopped, code};
    if (cdt.corrupt) continue;
    const Located where = locate(cdt, cdt.points[i], progress);
    if (where.code != kContinue) return {Kind::kStopped, where.code};
    if (where.tri == kNone) continue;
    const std::uint8_t code = insert_located_point(cdt, i, where.tri, progress, progress);
    if (code != kContinue) return {Kind::kStopped, code};
  }
  if (cdt.corrupt) return {Kind::kRejected};

  std::uint8_t stop = kContinue;
  switch (cdt.enforce_constraints_with_progress(progress, stop)) {
    case EnforceOutcome::kFailed:
      return {Kind::kRejected};
    case EnforceOutcome::kStopped:
      return {Kind::kStopped, stop};
    case EnforceOutcome::kEnforced:
      break;
  }
  // Every insertion left the triangulation locally Delaunay at each unconstrained edge (the cavity
  // holds exactly the triangles whose circumcircle holds the point strictly, and legalization
  // follows every flip). When recovery found every segment already present and no legalization
  // stopped at its cap, the restoring pass would test every edge and flip none: only its ticks are
  // charged, so that a budgeted build stops where it would have.
  if (!cdt.recovery_flipped && !cdt.legalize_capped) {
    std::uint64_t live = 0;
    for (const Tri& t : cdt.tris) live += t.alive ? 1 : 0;
    const std::uint64_t ticks = cdt.tris.size() + std::min<std::uint64_t>(3 * live, kLegalizePopCap);
    if (const std::uint8_t code = progress.tick(ticks); code != kContinue) return {Kind::kStopped, code};
    return {Kind::kBuilt};
  }
  if (const std::uint8_t code = cdt.restore_constrained_delaunay_with_progress(progress); code != kContinue)
    return {Kind::kStopped, code};
  return {Kind::kBuilt};
}

BuildOutcome build_from_with_progress_mode(std::vector<Point> points, std::span<const Segment> segments,
                                           std::uint64_t steiner_slots, const Progress& progress) {
  Cdt cdt;
  cdt.points = std::move(points);
  const BuildStatus status = build_in(cdt, segments, steiner_slots, progress);
  switch (status.kind) {
    case BuildStatus::Kind::kRejected:
      return BuildRejected{};
    case BuildStatus::Kind::kStopped:
      return BuildStopped{status.code};
    case BuildStatus::Kind::kBuilt:
      break;
  }
  return cdt;
}

void Cdt::reset_keeping_room() {
  points.clear();
  tris.clear();
  enc_grid.reset();
  region.clear();
  constraint_lookup.clear();
  constraints.clear();
  super_base = 0;
  point_count = 0;
  hint = 0;
  skinny.clear();
  skinny_cos = kSkinnyCos;
  track_skinny = false;
  corrupt = false;
  legalize_capped = false;
  recovery_flipped = false;
  scratch.visited.clear();
  scratch.in_cavity.clear();
  scratch.fan.clear();
  scratch.fan_link.clear();
  scratch.queue.clear();
  scratch.cavity.clear();
  scratch.created.clear();
  scratch.boundary.clear();
  scratch.stack.clear();
  scratch.segments.clear();
  scratch.round = 0;
}

// ---- Flips and legalization ----

void Cdt::flip(std::uint64_t t1, std::uint64_t t2, std::uint64_t a, std::uint64_t b, std::uint64_t c,
               std::uint64_t d, std::vector<std::pair<std::uint64_t, int>>& stack) {
  const auto across = [&](std::uint64_t t, std::uint64_t x, std::uint64_t y) {
    const int slot = slot_of_edge(t, x, y);
    return slot >= 0 ? tris[t].neighbours[slot] : kNone;
  };
  const std::uint64_t n_ca = across(t1, c, a);
  const std::uint64_t n_cb = across(t1, c, b);
  const std::uint64_t n_da = across(t2, d, a);
  const std::uint64_t n_db = across(t2, d, b);

  Tri& first = tris[t1];
  first.vertices = orient(c, d, a) >= 0.0 ? std::array{c, d, a} : std::array{c, a, d};
  first.neighbours = {kNone, kNone, kNone};
  first.alive = true;
  Tri& second = tris[t2];
  second.vertices = orient(c, d, b) >= 0.0 ? std::array{c, d, b} : std::array{c, b, d};
  second.neighbours = {kNone, kNone, kNone};
  second.alive = true;

  const auto set_neighbour = [&](std::uint64_t t, std::uint64_t x, std::uint64_t y, std::uint64_t nb) {
    const int slot = slot_of_edge(t, x, y);
    tris[t].neighbours[slot] = nb;
    return slot;
  };
  set_neighbour(t1, c, d, t2);
  set_neighbour(t2, c, d, t1);
  const int s_ca = set_neighbour(t1, c, a, n_ca);
  const int s_da = set_neighbour(t1, d, a, n_da);
  const int s_cb = set_neighbour(t2, c, b, n_cb);
  const int s_db = set_neighbour(t2, d, b, n_db);
  relink(n_ca, c, a, t1);
  relink(n_da, d, a, t1);
  relink(n_cb, c, b, t2);
  relink(n_db, d, b, t2);

  stack.emplace_back(t1, s_ca);
  stack.emplace_back(t1, s_da);
  stack.emplace_back(t2, s_cb);
  stack.emplace_back(t2, s_db);
  if (track_skinny) {
    track_tri(t1);
    track_tri(t2);
  }
}

std::uint8_t Cdt::legalize_with_progress(std::vector<std::pair<std::uint64_t, int>>& stack,
                                         const Progress& progress) {
  std::uint64_t pops = 0;
  while (!stack.empty()) {
    if (pops == kLegalizePopCap) {
      legalize_capped = true;
      stack.clear();
      return kContinue;
    }
    const auto [t, k] = stack.back();
    stack.pop_back();
    ++pops;
    KORVO_CDT_TICK(progress, 1);

    const Tri& tri = tris[t];
    if (!tri.alive) continue;
    const std::uint64_t a = tri.vertices[k];
    const std::uint64_t b = tri.vertices[(k + 1) % 3];
    const std::uint64_t c = tri.vertices[(k + 2) % 3];
    if (constraint_lookup.contains(sorted_edge(a, b))) continue;
    const std::uint64_t o = tri.neighbours[k];
    if (!is_live(o)) continue;
    std::uint64_t d = kNone;
    for (const std::uint64_t v : tris[o].vertices) {
      if (v != a && v != b) {
        d = v;
        break;
      }
    }
    if (d == kNone) continue;
    const auto& v = tri.vertices;
    if (!(incircle(points[v[0]], points[v[1]], points[v[2]], points[d]) > 0.0)) continue;
    const double oa = orient(c, d, a);
    const double ob = orient(c, d, b);
    if (oa == 0.0 || ob == 0.0 || sign(oa) == sign(ob)) continue;  // not strictly convex
    flip(t, o, a, b, c, d, stack);
  }
  return kContinue;
}

// ---- Skinny bookkeeping ----

bool Cdt::tri_is_skinny(std::uint64_t t, double cos_threshold) const {
  const auto& v = tris[t].vertices;
  double len[3];
  for (int k = 0; k < 3; ++k) {
    const Point& p = points[v[k]];
    const Point& q = points[v[(k + 1) % 3]];
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    len[k] = std::sqrt(dx * dx + dy * dy);
  }
  std::sort(len, len + 3);
  const double shortest = len[0], middle = len[1], longest = len[2];
  if (!(shortest > 1e-15)) return false;
  if (longest / shortest > 7.0) return true;
  const double cos_smallest =
      (longest * longest + middle * middle - shortest * shortest) / (2.0 * middle * longest);
  return cos_smallest > cos_threshold;
}

void Cdt::track_tri(std::uint64_t t) {
  if (!track_skinny) return;
  if (tris[t].alive && region_of(t) == 1 && !touches_super(t) && tri_is_skinny(t, skinny_cos)) {
    skinny.insert(t);
  } else {
    skinny.erase(t);
  }
}

// ---- Constraint recovery ----

EnforceOutcome Cdt::enforce_constraints_with_progress(const Progress& progress, std::uint8_t& stop_code) {
  const auto stopped = [&](std::uint8_t code) {
    stop_code = code;
    return EnforceOutcome::kStopped;
  };

  EdgeSet present;
  // About three edges for every two live triangles: sized once instead of rehashed as it fills.
  present.reserve(static_cast<std::size_t>(std::count_if(tris.begin(), tris.end(), [](const Tri& t) { return t.alive; })) *
                      3 / 2 + 3);
  std::vector<std::uint64_t> vertex_tri(points.size(), kNone);  // one live triangle per vertex
  std::uint64_t state = 0;
  for (std::uint64_t t = 0; t < tris.size(); ++t) {
    const Tri& tri = tris[t];
    if (!tri.alive) continue;
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return stopped(code);
    for (int k = 0; k < 3; ++k) {
      present.insert(sorted_edge(tri.vertices[k], tri.vertices[(k + 1) % 3]));
      vertex_tri[tri.vertices[k]] = t;
    }
    state ^= slot_word(t, tri.vertices);
  }

  const std::uint64_t total = tris.size();
  // Round stamps of the breadth-first search below, one per triangle slot (recovery only flips, so
  // the slots do not grow), and the flip's stack of edges to legalize, which recovery drops.
  std::vector<std::uint32_t> seen_round(tris.size(), 0);
  std::uint32_t round = 0;
  std::vector<std::pair<std::uint64_t, int>> discarded;
  for (const auto& [s0, s1] : constraints) {
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return stopped(code);
    if (present.contains({s0, s1})) continue;
    if (const std::uint8_t code = progress.tick(1); code != kContinue) return stopped(code);

    // The scan of all triangles visits only those with an edge crossing the segment; the same
    // first flip is found and the scan's ticks (one per 64 indices visited) are counted, or, for a
    // progress that charges visits, those of the candidates it visited.
    const Point& p0 = points[s0];
    const Point& p1 = points[s1];
    const double lo_x = std::min(p0.x, p1.x), hi_x = std::max(p0.x, p1.x);
    const double lo_y = std::min(p0.y, p1.y), hi_y = std::max(p0.y, p1.y);
    const auto crossing = [&](std::uint64_t t) {
      const Tri& tri = tris[t];
      if (!tri.alive) return false;
      for (int j = 0; j < 3; ++j) {
        const std::uint64_t x = tri.vertices[j];
        const std::uint64_t y = tri.vertices[(j + 1) % 3];
        if (x == s0 || x == s1 || y == s0 || y == s1) continue;
        // A proper crossing needs overlapping boxes; this only skips exact tests.
        const Point& px = points[x];
        const Point& py = points[y];
        if (std::max(px.x, py.x) < lo_x || std::min(px.x, py.x) > hi_x || std::max(px.y, py.y) < lo_y ||
            std::min(px.y, py.y) > hi_y)
          continue;
        if (constraint_lookup.contains(sorted_edge(x, y))) continue;
        if (crosses(*this, s0, s1, x, y)) return true;
      }
      return false;
    };
    // Only triangles touching the closed segment can cross it: gather them by a breadth-first
    // search from a triangle at s0 over edges the segment touches. Without a triangle at s0 (a
    // skipped repeated point) every triangle is examined.
    std::set<std::uint64_t> candidates;
    if (s0 < vertex_tri.size() && is_live(vertex_tri[s0])) {
      if (++round == 0) {
        std::fill(seen_round.begin(), seen_round.end(), 0);
        round = 1;
      }
      std::vector<std::uint64_t> queue{vertex_tri[s0]};
      seen_round[vertex_tri[s0]] = round;
      while (!queue.empty()) {
        const std::uint64_t t = queue.back();
        queue.pop_back();
        if (crossing(t)) candidates.insert(t);
        const Tri& tri = tris[t];
        for (int k = 0; k < 3; ++k) {
          const std::uint64_t nb = tri.neighbours[k];
          if (!is_live(nb) || seen_round[nb] == round) continue;
          if (!touches_segment(*this, s0, s1, tri.vertices[k], tri.vertices[(k + 1) % 3])) continue;
          seen_round[nb] = round;
          queue.push_back(nb);
        }
      }
    } else {
      for (std::uint64_t t = 0; t < total; ++t) {
        if (crossing(t)) candidates.insert(t);
      }
    }

    // The scan's choice depends on the structure alone, so once a flip brings back a state already
    // met for this segment (one quadrilateral flipped to and fro), the scan would cycle until the
    // flip cap. The segment is then finished by the queue method, which always ends.
    std::unordered_set<std::uint64_t> states{state};
    bool cycling = false;
    std::uint64_t flips = 1;
    while (!cycling && !present.contains({s0, s1})) {
      bool flipped = false;
      std::uint64_t examined = 0;
      for (const std::uint64_t t : candidates) {
        ++examined;
        const Tri tri = tris[t];
        for (int j = 0; j < 3 && !flipped; ++j) {
          const std::uint64_t x = tri.vertices[j];
          const std::uint64_t y = tri.vertices[(j + 1) % 3];
          if (x == s0 || x == s1 || y == s0 || y == s1) continue;
          if (constraint_lookup.contains(sorted_edge(x, y))) continue;
          if (!crosses(*this, s0, s1, x, y)) continue;
          const std::uint64_t u = tri.neighbours[j];
          if (!is_live(u)) continue;
          const std::uint64_t o = tri.vertices[(j + 2) % 3];
          std::uint64_t q = kNone;
          for (const std::uint64_t v : tris[u].vertices) {
            if (v != x && v != y) {
              q = v;
              break;
            }
          }
          if (q == kNone) continue;
          const double xoq = orient(x, o, q);
          const double yoq = orient(y, o, q);
          const double oqy = orient(o, q, y);
          const double oqx = orient(o, q, x);
          if (xoq == 0.0 || yoq == 0.0 || oqy == 0.0 || oqx == 0.0 || sign(oqx) == sign(oqy)) continue;

          const std::uint64_t ticks = scan_ticks(progress.charge_visited ? examined - 1 : t);
          if (const std::uint8_t code = progress.tick(ticks); code != kContinue) return stopped(code);
          discarded.clear();
          state ^= slot_word(t, tris[t].vertices) ^ slot_word(u, tris[u].vertices);
          flip(t, u, x, y, o, q, discarded);
          recovery_flipped = true;
          state ^= slot_word(t, tris[t].vertices) ^ slot_word(u, tris[u].vertices);
          if (!states.insert(state).second) cycling = true;
          // t now holds o, q and x; u holds o, q and y.
          vertex_tri[x] = t;
          vertex_tri[y] = u;
          vertex_tri[o] = t;
          vertex_tri[q] = t;
          present.erase(sorted_edge(x, y));
          present.insert(sorted_edge(o, q));
          if (const std::uint8_t code = progress.tick(1); code != kContinue) return stopped(code);
          if (flips == kEnforceFlipCap) return EnforceOutcome::kFailed;
          ++flips;
          for (const std::uint64_t changed : {t, u}) {
            if (crossing(changed)) {
              candidates.insert(changed);
            } else {
              candidates.erase(changed);
            }
          }
          flipped = true;
        }
        if (flipped) break;
      }
      if (!flipped) {
        if (total > 0) {
          const std::uint64_t visited = progress.charge_visited ? std::max<std::uint64_t>(examined, 1) : total;
          if (const std::uint8_t code = progress.tick(scan_ticks(visited - 1)); code != kContinue) return stopped(code);
        }
        if (present.contains({s0, s1})) break;
        return EnforceOutcome::kFailed;
      }
    }
    if (!cycling || present.contains({s0, s1})) continue;

    // The queue method: every edge crossing the segment, first in first out. An edge whose
    // quadrilateral is not strictly convex, or whose new diagonal still crosses, goes to the back.
    // A pass over the whole queue without a flip means the segment cannot be recovered.
    std::unordered_map<Edge, std::uint64_t, EdgeHash> owner;  // a live triangle holding each edge
    std::deque<Edge> queue;
    std::unordered_set<Edge, EdgeHash> queued;
    const auto own_edges = [&](std::uint64_t t) {
      const auto& v = tris[t].vertices;
      for (int k = 0; k < 3; ++k) owner[sorted_edge(v[k], v[(k + 1) % 3])] = t;
    };
    for (const std::uint64_t t : candidates) {
      own_edges(t);
      const auto& v = tris[t].vertices;
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t x = v[k];
        const std::uint64_t y = v[(k + 1) % 3];
        if (x == s0 || x == s1 || y == s0 || y == s1 || !crosses(*this, s0, s1, x, y)) continue;
        if (constraint_lookup.contains(sorted_edge(x, y))) return EnforceOutcome::kFailed;
        if (queued.insert(sorted_edge(x, y)).second) queue.push_back(sorted_edge(x, y));
      }
    }
    std::size_t idle = 0;  // pops since the last flip
    while (!queue.empty()) {
      if (idle > queue.size()) return EnforceOutcome::kFailed;
      const Edge e = queue.front();
      queue.pop_front();
      const auto found = owner.find(e);
      const std::uint64_t t = found == owner.end() ? kNone : found->second;
      const int j = is_live(t) ? slot_of_edge(t, e.first, e.second) : -1;
      if (j < 0) return EnforceOutcome::kFailed;
      const std::uint64_t x = tris[t].vertices[j];
      const std::uint64_t y = tris[t].vertices[(j + 1) % 3];
      const std::uint64_t o = tris[t].vertices[(j + 2) % 3];
      const std::uint64_t u = tris[t].neighbours[j];
      std::uint64_t q = kNone;
      if (is_live(u)) {
        for (const std::uint64_t v : tris[u].vertices) {
          if (v != x && v != y) {
            q = v;
            break;
          }
        }
      }
      if (q == kNone) return EnforceOutcome::kFailed;
      const double oqy = orient(o, q, y);
      const double oqx = orient(o, q, x);
      if (orient(x, o, q) == 0.0 || orient(y, o, q) == 0.0 || oqy == 0.0 || oqx == 0.0 || sign(oqx) == sign(oqy)) {
        queue.push_back(e);
        ++idle;
        continue;
      }
      discarded.clear();
      state ^= slot_word(t, tris[t].vertices) ^ slot_word(u, tris[u].vertices);
      flip(t, u, x, y, o, q, discarded);
      recovery_flipped = true;
      state ^= slot_word(t, tris[t].vertices) ^ slot_word(u, tris[u].vertices);
      idle = 0;
      vertex_tri[x] = t;
      vertex_tri[y] = u;
      vertex_tri[o] = t;
      vertex_tri[q] = t;
      present.erase(e);
      present.insert(sorted_edge(o, q));
      owner.erase(e);
      own_edges(t);
      own_edges(u);
      for (const std::uint64_t changed : {t, u}) {
        if (crossing(changed)) {
          candidates.insert(changed);
        } else {
          candidates.erase(changed);
        }
      }
      if (const std::uint8_t code = progress.tick(1); code != kContinue) return stopped(code);
      if (flips == kEnforceFlipCap) return EnforceOutcome::kFailed;
      ++flips;
      if (crosses(*this, s0, s1, o, q)) queue.push_back(sorted_edge(o, q));
    }
    if (!present.contains({s0, s1})) return EnforceOutcome::kFailed;
  }
  return EnforceOutcome::kEnforced;
}

std::uint8_t Cdt::restore_constrained_delaunay_with_progress(const Progress& progress) {
  std::vector<std::pair<std::uint64_t, int>> stack;
  for (std::uint64_t t = 0; t < tris.size(); ++t) {
    KORVO_CDT_TICK(progress, 1);
    if (!tris[t].alive) continue;
    stack.emplace_back(t, 0);
    stack.emplace_back(t, 1);
    stack.emplace_back(t, 2);
  }
  return legalize_with_progress(stack, progress);
}

// ---- Classification and output ----

std::vector<std::uint8_t> Cdt::inside_flags() const {
  const std::size_t count = tris.size();
  std::vector<std::int32_t> depth(count, -1);
  // First in, first out: a vector read from its head (each triangle is queued at most once).
  std::vector<std::uint64_t> queue;
  queue.reserve(count);
  std::size_t head = 0;
  const auto propagate = [&]() {
    while (head < queue.size()) {
      const std::uint64_t t = queue[head++];
      const Tri& tri = tris[t];
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t nb = tri.neighbours[k];
        if (!is_live(nb) || depth[nb] != -1) continue;
        const bool constrained = constraint_lookup.contains(sorted_edge(tri.vertices[k], tri.vertices[(k + 1) % 3]));
        depth[nb] = depth[t] + (constrained ? 1 : 0);
        queue.push_back(nb);
      }
    }
  };
  for (std::uint64_t t = 0; t < count; ++t) {
    if (tris[t].alive && touches_super(t)) {
      depth[t] = 0;
      queue.push_back(t);
    }
  }
  propagate();
  for (std::uint64_t t = 0; t < count; ++t) {
    if (tris[t].alive && depth[t] == -1) {
      depth[t] = 0;
      queue.push_back(t);
      propagate();
    }
  }
  std::vector<std::uint8_t> flags(count, 0);
  for (std::uint64_t t = 0; t < count; ++t) flags[t] = (tris[t].alive && depth[t] > 0 && depth[t] % 2 == 1) ? 1 : 0;
  return flags;
}

Triangulation Cdt::emit() const {
  const std::vector<std::uint8_t> flags = inside_flags();
  Triangulation out;
  out.points.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(point_count));
  for (std::uint64_t t = 0; t < tris.size(); ++t) {
    const Tri& tri = tris[t];
    if (!tri.alive || flags[t] == 0) continue;
    const auto& v = tri.vertices;
    if (v[0] >= point_count || v[1] >= point_count || v[2] >= point_count) continue;
    if (orient(v[0], v[1], v[2]) >= 0.0) {
      out.indices.insert(out.indices.end(), {v[0], v[1], v[2]});
    } else {
      out.indices.insert(out.indices.end(), {v[0], v[2], v[1]});
    }
  }
  return out;
}

}  // namespace korvo::geometry::cdt
