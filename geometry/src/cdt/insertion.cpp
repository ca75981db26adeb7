// Point insertion: Bowyer-Watson cavity re-triangulation, with an edge split when the point
// lies on an edge the cavity cannot cross (or on the hull) and a 1-to-3 split when the cavity
// is empty; followed by Lawson legalization of the new triangles.

#include <algorithm>
#include <bit>
#include <tuple>

#include "cdt/cdt.hpp"
#include "cdt/incircle.hpp"

namespace korvo::geometry::cdt {
namespace {

std::uint64_t log2_floor(std::uint64_t m) { return 63 - static_cast<std::uint64_t>(std::countl_zero(m)); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > ~std::uint64_t{0} / a) return ~std::uint64_t{0};
  return a * b;
}

// Starts an insertion's round of stamps, sized for the triangles and vertices as they stand.
void begin_round(Cdt& cdt) {
  Cdt::InsertScratch& s = cdt.scratch;
  if (++s.round == 0) {
    std::fill(s.visited.begin(), s.visited.end(), 0);
    std::fill(s.in_cavity.begin(), s.in_cavity.end(), 0);
    std::fill(s.fan.begin(), s.fan.end(), 0);
    s.round = 1;
  }
  if (s.visited.size() < cdt.tris.size()) {
    s.visited.resize(cdt.tris.size(), 0);
    s.in_cavity.resize(cdt.tris.size(), 0);
  }
  if (s.fan.size() < cdt.points.size()) {
    s.fan.resize(cdt.points.size(), 0);
    s.fan_link.resize(cdt.points.size());
  }
}

// Links slot `slot` of the new triangle t across its fan edge from the new point to `other`
// with the triangle met first on that edge.
void link_fan(Cdt& cdt, std::uint64_t other, std::uint64_t t, int slot) {
  Cdt::InsertScratch& s = cdt.scratch;
  if (s.fan[other] != s.round) {
    s.fan[other] = s.round;
    s.fan_link[other] = {t, slot};
    return;
  }
  const auto [o, o_slot] = s.fan_link[other];
  cdt.tris[t].neighbours[slot] = o;
  cdt.tris[o].neighbours[o_slot] = t;
}

// Whether legalizing slot 0 of each fan triangle of a cavity would flip nothing. Across a fan
// triangle's outer edge (a, b) lies a triangle outside the cavity, which the cavity search tested
// against the new point p unless the edge is constrained (and then legalization leaves it too): p
// was not strictly inside its circumcircle. When that neighbour holds the edge as (b, a), the
// legalization's test incircle(a, b, p, d) is the search's incircle(b, a, d, p) with two pairs of
// arguments swapped (or a rotation of it), the same determinant, whose sign both take exactly: no
// flip. A neighbour holding the edge the other way round (a fault elsewhere) leaves it to the test.
bool fan_already_legal(const Cdt& cdt, const std::vector<std::uint64_t>& created) {
  if (created.size() > kLegalizePopCap) return false;
  for (const std::uint64_t t : created) {
    const Tri& tri = cdt.tris[t];
    const std::uint64_t a = tri.vertices[0];
    const std::uint64_t b = tri.vertices[1];
    const std::uint64_t o = tri.neighbours[0];
    if (!cdt.is_live(o) || cdt.constraint_lookup.contains(sorted_edge(a, b))) continue;
    const int slot = cdt.slot_of_edge(o, a, b);
    if (slot < 0 || cdt.tris[o].vertices[slot] != b) return false;
  }
  return true;
}

// Legalizes the new triangles (slot 0 of each, in creation order), then tracks them. A cavity's
// fan (`from_cavity`) is known legal when fan_already_legal says so: only the legalization's
// ticks, one per edge, are charged.
std::uint8_t legalize_and_track(Cdt& cdt, const std::vector<std::uint64_t>& created, const Progress& own,
                                const Progress& progress, bool from_cavity) {
  if (from_cavity && fan_already_legal(cdt, created)) {
    KORVO_CDT_TICK(progress, created.size());
  } else {
    std::vector<std::pair<std::uint64_t, int>>& stack = cdt.scratch.stack;
    stack.clear();
    for (const std::uint64_t t : created) stack.emplace_back(t, 0);
    if (const std::uint8_t code = cdt.legalize_with_progress(stack, progress); code != kContinue) return code;
  }
  for (const std::uint64_t t : created) {
    KORVO_CDT_TICK(own, 1);
    cdt.track_tri(t);
  }
  if (!created.empty()) cdt.hint = cdt.tris.size() - 1;
  return kContinue;
}

// P lies on the circumcircle of t (in practice on a vertex or on an edge of a flat triangle).
std::uint8_t insert_empty_cavity(Cdt& cdt, std::uint64_t point, std::uint64_t t, std::uint8_t region_byte,
                                 const Progress& own, const Progress& progress) {
  const Point p = cdt.points[point];
  const Tri tri = cdt.tris[t];
  double o[3];
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t va = tri.vertices[k];
    const std::uint64_t vb = tri.vertices[(k + 1) % 3];
    o[k] = cdt.orient_point(va, vb, p);
    if (o[k] == 0.0 && strictly_between(cdt.points[va], cdt.points[vb], p)) {
      const std::uint8_t code = cdt.split_on_edge_with_progress(t, k, point, progress);
      if (code == kContinue) cdt.hint = cdt.tris.size() - 1;
      return code;
    }
  }
  if (!tri.alive) return kContinue;
  const int zeros = (o[0] == 0.0) + (o[1] == 0.0) + (o[2] == 0.0);
  if (zeros > 1) return kContinue;  // P is a vertex already

  // 1-to-3 split (an edge through P gets no triangle).
  cdt.tris[t].alive = false;
  begin_round(cdt);
  std::vector<std::uint64_t>& created = cdt.scratch.created;
  created.clear();
  for (int k = 0; k < 3; ++k) {
    KORVO_CDT_TICK(own, 1);
    if (o[k] == 0.0) continue;
    const std::uint64_t va = tri.vertices[k];
    const std::uint64_t vb = tri.vertices[(k + 1) % 3];
    const std::uint64_t nt = cdt.push_tri(va, vb, point, region_byte);
    const std::uint64_t outer = tri.neighbours[k];
    cdt.tris[nt].neighbours[0] = outer;
    cdt.relink(outer, va, vb, nt);
    link_fan(cdt, vb, nt, 1);
    link_fan(cdt, va, nt, 2);
    created.push_back(nt);
  }
  return legalize_and_track(cdt, created, own, progress, false);
}

std::uint8_t insert_from(Cdt& cdt, std::uint64_t point, std::uint64_t t, const Progress& own,
                         const Progress& progress) {
  const Point p = cdt.points[point];
  const std::uint8_t region_byte = cdt.region_of(t);

  // Cavity: breadth-first over triangles whose circumcircle holds P strictly, never across a
  // constrained edge.
  begin_round(cdt);
  Cdt::InsertScratch& s = cdt.scratch;
  const std::uint32_t round = s.round;
  std::vector<std::uint64_t>& cavity = s.cavity;
  cavity.clear();
  std::vector<std::uint64_t>& queue = s.queue;
  queue.assign(1, t);
  s.visited[t] = round;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t cur = queue[head];
    KORVO_CDT_TICK(own, 1);
    const Tri& tri = cdt.tris[cur];
    if (!tri.alive) continue;
    const auto& v = tri.vertices;
    if (!(incircle(cdt.points[v[0]], cdt.points[v[1]], cdt.points[v[2]], p) > 0.0)) continue;
    cavity.push_back(cur);
    s.in_cavity[cur] = round;
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t nb = tri.neighbours[k];
      if (nb == kNone || s.visited[nb] == round) continue;
      if (cdt.constraint_lookup.contains(sorted_edge(v[k], v[(k + 1) % 3]))) continue;
      s.visited[nb] = round;
      queue.push_back(nb);
    }
  }
  if (cavity.empty()) return insert_empty_cavity(cdt, point, t, region_byte, own, progress);

  // Boundary edges of the cavity, sorted.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>& boundary = s.boundary;
  boundary.clear();
  for (const std::uint64_t c : cavity) {
    KORVO_CDT_TICK(own, 1);
    const Tri& tri = cdt.tris[c];
    for (int k = 0; k < 3; ++k) {
      KORVO_CDT_TICK(own, 1);
      const std::uint64_t nb = tri.neighbours[k];
      if (nb == kNone || s.in_cavity[nb] != round)
        boundary.emplace_back(tri.vertices[k], tri.vertices[(k + 1) % 3], nb);
    }
  }
  const std::uint64_t m = boundary.size();
  if (m > 0) KORVO_CDT_TICK(own, saturating_mul(m, log2_floor(m) + 1));
  std::sort(boundary.begin(), boundary.end());

  // P on the line of a boundary edge: split that edge when P lies inside it, else skip P.
  for (const auto& [a, b, o] : boundary) {
    (void)o;
    if (cdt.orient_point(a, b, p) != 0.0) continue;
    if (strictly_between(cdt.points[a], cdt.points[b], p)) {
      for (const std::uint64_t c : cavity) {
        KORVO_CDT_TICK(own, 1);
        const int slot = cdt.slot_of_edge(c, a, b);
        if (slot < 0) continue;
        const std::uint8_t code = cdt.split_on_edge_with_progress(c, slot, point, progress);
        if (code == kContinue) cdt.hint = cdt.tris.size() - 1;
        return code;
      }
    }
    return kContinue;
  }

  // Replace the cavity by a fan from P over its boundary.
  for (const std::uint64_t c : cavity) {
    KORVO_CDT_TICK(own, 1);
    cdt.tris[c].alive = false;
  }
  std::vector<std::uint64_t>& created = s.created;
  created.clear();
  for (const auto& [a, b, o] : boundary) {
    KORVO_CDT_TICK(own, 1);
    const std::uint64_t nt = cdt.push_tri(a, b, point, region_byte);
    cdt.tris[nt].neighbours[0] = o;
    cdt.relink(o, a, b, nt);
    link_fan(cdt, b, nt, 1);
    link_fan(cdt, a, nt, 2);
    created.push_back(nt);
  }
  return legalize_and_track(cdt, created, own, progress, true);
}

}  // namespace

std::uint8_t insert_located_point(Cdt& cdt, std::uint64_t point, std::uint64_t start, const Progress& own,
                                  const Progress& progress) {
  return insert_from(cdt, point, start, own, progress);
}

std::uint8_t Cdt::insert_point_at_with_progress(std::uint64_t point, std::uint64_t start, const Progress& progress) {
  if (corrupt) return kContinue;
  return insert_from(*this, point, start, never_stop(), progress);
}

std::uint8_t Cdt::split_on_edge_with_progress(std::uint64_t t, int slot, std::uint64_t point,
                                              const Progress& progress) {
  const Tri tri = tris[t];
  const std::uint64_t a = tri.vertices[slot];
  const std::uint64_t b = tri.vertices[(slot + 1) % 3];
  const std::uint64_t c = tri.vertices[(slot + 2) % 3];
  const std::uint64_t nab = tri.neighbours[slot];
  const std::uint64_t nbc = tri.neighbours[(slot + 1) % 3];
  const std::uint64_t nca = tri.neighbours[(slot + 2) % 3];
  const std::uint8_t r = region_of(t);

  const Edge ab = sorted_edge(a, b);
  if (constraint_lookup.contains(ab)) {
    remove_constraint(ab);
    add_constraint(sorted_edge(point, a));
    add_constraint(sorted_edge(point, b));
    enc_grid.reset();
  }
  tris[t].alive = false;

  std::vector<std::pair<std::uint64_t, int>> stack;
  if (nab == kNone) {
    // On the hull: two triangles.
    const std::uint64_t t0 = push_tri(point, b, c, r);
    const std::uint64_t t1 = push_tri(a, point, c, r);
    tris[t0].neighbours = {kNone, nbc, t1};
    tris[t1].neighbours = {kNone, t0, nca};
    relink(nbc, b, c, t0);
    relink(nca, c, a, t1);
    stack = {{t0, 1}, {t1, 2}};
    if (const std::uint8_t code = legalize_with_progress(stack, progress); code != kContinue) return code;
    if (track_skinny) {
      track_tri(t0);
      track_tri(t1);
    }
    return kContinue;
  }

  // Inside: the neighbour across (a, b) splits as well. A neighbour that is dead or does not
  // hold the edge is inconsistent adjacency, like one without a third vertex.
  const Tri u = tris[nab];
  std::uint64_t m = kNone;
  for (const std::uint64_t v : u.vertices) {
    if (v != a && v != b) {
      m = v;
      break;
    }
  }
  const bool has_edge = std::count(u.vertices.begin(), u.vertices.end(), a) == 1 &&
                        std::count(u.vertices.begin(), u.vertices.end(), b) == 1;
  if (m == kNone || !u.alive || !has_edge) {
    corrupt = true;
    return kContinue;
  }
  const int slot_am = slot_of_edge(nab, a, m);
  const int slot_bm = slot_of_edge(nab, b, m);
  const std::uint64_t un = slot_am >= 0 ? u.neighbours[slot_am] : kNone;
  const std::uint64_t vn = slot_bm >= 0 ? u.neighbours[slot_bm] : kNone;
  const std::uint8_t ru = region_of(nab);
  tris[nab].alive = false;

  const std::uint64_t t0 = push_tri(point, b, c, r);
  const std::uint64_t t1 = push_tri(a, point, c, r);
  const std::uint64_t t2 = push_tri(b, point, m, ru);
  const std::uint64_t t3 = push_tri(point, a, m, ru);
  tris[t0].neighbours = {t2, nbc, t1};
  tris[t1].neighbours = {t3, t0, nca};
  tris[t2].neighbours = {t0, t3, vn};
  tris[t3].neighbours = {t1, un, t2};
  relink(nbc, b, c, t0);
  relink(nca, c, a, t1);
  relink(vn, m, b, t2);
  relink(un, a, m, t3);
  stack = {{t0, 1}, {t1, 2}, {t2, 2}, {t3, 1}};
  if (const std::uint8_t code = legalize_with_progress(stack, progress); code != kContinue) return code;
  for (const std::uint64_t nt : {t0, t1, t2, t3}) {
    KORVO_CDT_TICK(progress, 1);
    if (track_skinny) track_tri(nt);
  }
  return kContinue;
}

}  // namespace korvo::geometry::cdt
