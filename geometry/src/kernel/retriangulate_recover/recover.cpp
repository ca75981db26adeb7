#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "kernel/retriangulate/detail.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "kernel/fminmax.hpp"
#include "kernel/scratch.hpp"

namespace korvo::geometry::kernel::retriangulate_recover {

using retriangulate::Approx;
using retriangulate::approx_side;
using retriangulate::cmp_lex_v;
using retriangulate::has_edge;
using retriangulate::Mesh2d;
using retriangulate::orient2d_v;
using retriangulate::Pair;
namespace rd = retriangulate::detail;

namespace {

// Sorts `drop` in place: the callers are done with their lists. `drop_words` as keeps_tiling takes
// them.
void replace(Mesh2d& mesh, const interner::Interner& in, std::vector<std::size_t>& drop, const std::vector<VidTri>& add,
             const std::vector<std::uint64_t>* drop_words = nullptr) {
  std::sort(drop.begin(), drop.end());
  drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
  if (mesh.tiles) mesh.tiles = retriangulate::keeps_tiling(mesh, in, drop, add, drop_words);
  retriangulate::replace_tris(mesh, drop, add);
}

int position_of(const VidTri& t, std::uint32_t v) {
  for (int k = 0; k < 3; ++k) {
    if (t[k] == v) return k;
  }
  return -1;
}

bool crosses_with_sides(Mesh2d& mesh, const interner::Interner& in, const VidTri& t, std::uint32_t p, std::uint32_t q,
                        const Sign (&o)[3]);

// Whether the open segment p-q properly crosses an edge of triangle t: the edge's ends lie strictly
// on both sides of the line p-q, and p and q strictly on both sides of the edge's line. With
// approximate positions (`pp`, `pq`), an edge for which either pair lies certainly on one side is
// ruled out first; a triangle with all three edges ruled out is rejected without exact predicates,
// since the exact signs would rule out the same edges.
bool crosses(Mesh2d& mesh, const interner::Interner& in, const VidTri& t, std::uint32_t p, std::uint32_t q,
             const Approx& pp, const Approx& pq) {
  if (pp && pq) {
    std::array<double, 2> w[3];
    bool known = true;
    for (int k = 0; k < 3 && known; ++k) {
      const Approx pw = retriangulate::cached_projection(mesh, in, t[k]);
      if (pw) w[k] = *pw;
      known = pw.has_value();
    }
    if (known) {
      Sign o[3];
      for (int k = 0; k < 3; ++k) o[k] = approx_side(*pp, *pq, w[k]);
      bool possible = false;
      for (int e = 0; e < 3 && !possible; ++e) {
        const int i = e, j = (e + 1) % 3;
        if (o[i] != Sign::Undecided && o[i] == o[j]) continue;
        const Sign ep = approx_side(w[i], w[j], *pp);
        if (ep != Sign::Undecided && ep == approx_side(w[i], w[j], *pq)) continue;
        possible = true;
      }
      if (!possible) return false;
    }
  }
  Sign o[3];
  for (int k = 0; k < 3; ++k) o[k] = orient2d_v(in, p, q, t[k], mesh.axis);
  return crosses_with_sides(mesh, in, t, p, q, o);
}

// The exact part of `crosses` with the sides of t's corners to the line p-q already known.
bool crosses_with_sides(Mesh2d& mesh, const interner::Interner& in, const VidTri& t, std::uint32_t p, std::uint32_t q,
                        const Sign (&o)[3]) {
  for (int e = 0; e < 3; ++e) {
    const int i = e, j = (e + 1) % 3;
    if (o[i] == Sign::Zero || o[j] == Sign::Zero || o[i] == o[j]) continue;
    const Sign ep = orient2d_v(in, t[i], t[j], p, mesh.axis);
    if (ep == Sign::Zero) continue;
    const Sign eq = orient2d_v(in, t[i], t[j], q, mesh.axis);
    if (eq != Sign::Zero && eq != ep) return true;
  }
  return false;
}

// A triangle the walk entered, with the sides of the line p-q of its corners in its own corner
// order (p and q on the line), as the walk found them.
struct WalkedTri {
  std::size_t tri;
  Sign side[3];
};

// The triangles the open segment p-q passes through, found by walking from p across the edges it
// crosses, ascending; none when the walk meets anything a conforming triangulation does not have
// (then the caller scans). In a conforming mesh, with no vertex inside p-q, these are exactly the
// triangles with an edge the segment properly crosses; each one is still put to that test. Every
// corner of an entered triangle is p, q or one of the two vertices the walk holds on either side,
// so each triangle carries its corners' sides from the walk and the test needs no look-up.
bool walked_channel(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, std::uint32_t q,
                    std::vector<WalkedTri>& out) {
  rd::MeshIndex* ix = rd::index_of(mesh, in);
  if (!ix) return false;
  const Sign left = mesh.sign, right = opposite(mesh.sign);
  std::optional<std::size_t> current;
  std::uint32_t L = 0, R = 0;
  const std::vector<std::size_t>& around = ix->vertex_tris(p);
  retriangulate::charge_scan(mesh, around.size());
  for (const std::size_t i : around) {
    const VidTri& t = mesh.tris[i];
    const int k = position_of(t, p);
    if (k < 0) return false;
    const std::uint32_t a = t[(k + 1) % 3], b = t[(k + 2) % 3];
    if (a == q || b == q) return false;
    // The wedge at p that holds the direction to q: a on its right, b on its left.
    if (orient2d_v(in, p, q, a, mesh.axis) != right || orient2d_v(in, p, q, b, mesh.axis) != left) continue;
    if (current) return false;
    current = i;
    L = b;
    R = a;
  }
  if (!current) return false;
  // The sides of t's corners: L left, R right, the third `third`.
  const auto entered = [&](std::size_t i, std::uint32_t third, Sign third_side) {
    WalkedTri w{i, {}};
    const VidTri& t = mesh.tris[i];
    for (int k = 0; k < 3; ++k) w.side[k] = t[k] == L ? left : t[k] == R ? right : third == t[k] ? third_side : Sign::Undecided;
    return w;
  };
  out.clear();
  out.push_back(entered(*current, p, Sign::Zero));
  for (;;) {
    const rd::MeshIndex::EdgePair e = ix->edge_pair(L, R);
    retriangulate::charge_scan(mesh, e.count);
    if (e.count != 2) return false;
    const std::size_t* across = e.first;
    const std::size_t w = across[0] == *current ? across[1] : across[0];
    if (w == *current || (across[0] != *current && across[1] != *current)) return false;
    const VidTri& tw = mesh.tris[w];
    std::uint32_t J = tw[0];
    for (const std::uint32_t v : tw) {
      if (v != L && v != R) J = v;
    }
    if (out.size() >= retriangulate::live_count(mesh)) return false;
    if (J == q) {
      out.push_back(entered(w, q, Sign::Zero));
      break;
    }
    const Sign side = orient2d_v(in, p, q, J, mesh.axis);
    if (side != left && side != right) return false;
    out.push_back(entered(w, J, side));
    if (side == left) {
      L = J;
    } else {
      R = J;
    }
    current = w;
  }
  std::sort(out.begin(), out.end(), [](const WalkedTri& a, const WalkedTri& b) { return a.tri < b.tri; });
  for (std::size_t k = 1; k < out.size(); ++k) {
    if (out[k - 1].tri == out[k].tri) return false;
  }
  return true;
}

void crossed_channel(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, std::uint32_t q,
                     std::vector<std::size_t>& out) {
  out.clear();
  std::optional<rd::Box2> seg;
  Approx pp, pq;
  if (retriangulate::live_count(mesh) >= 33) {
    pp = retriangulate::cached_projection(mesh, in, p);
    pq = retriangulate::cached_projection(mesh, in, q);
    if (pp && pq) seg = rd::box_of({*pp, *pq});
    // A long piece's box holds many triangles it never meets (slivers above all); the walk visits
    // only the ones it crosses.
    Scratch<WalkedTri> walked;
    if (walked_channel(mesh, in, p, q, *walked)) {
      bool all_cross = true;
      for (const WalkedTri& w : *walked) {
        const VidTri& t = mesh.tris[w.tri];
        const bool known = w.side[0] != Sign::Undecided && w.side[1] != Sign::Undecided && w.side[2] != Sign::Undecided;
        const bool meets = known ? crosses_with_sides(mesh, in, t, p, q, w.side) : crosses(mesh, in, t, p, q, pp, pq);
        if (!meets) {
          all_cross = false;
          break;
        }
      }
      if (all_cross) {
        out.reserve(walked->size());
        for (const WalkedTri& w : *walked) out.push_back(w.tri);
        return;
      }
    }
  }
  // The triangles to test, ascending: all of them, or those the index finds near the piece (the
  // box test below would reject every other one; its tolerance never exceeds `d`).
  const std::vector<std::size_t>* near = nullptr;
  bool all = true;
  if (seg && std::isfinite(seg->min[0]) && std::isfinite(seg->min[1]) && std::isfinite(seg->max[0]) &&
      std::isfinite(seg->max[1])) {
    if (rd::MeshIndex* ix = rd::index_of(mesh, in)) {
      const double s = fmax_inline(fmax_inline(std::fabs(seg->max[0]), std::fabs(seg->max[1])), ix->max_abs(mesh));
      const double d = 2 * (s * 1e-9 + 1e-6);
      std::uint64_t visited = 0;
      near = &ix->tris_near(mesh, {{seg->min[0] - d, seg->min[1] - d}, {seg->max[0] + d, seg->max[1] + d}}, visited);
      retriangulate::charge_scan(mesh, visited);
      all = false;
    }
  }
  if (all) retriangulate::charge_scan(mesh, retriangulate::live_count(mesh));
  const std::size_t steps = all ? mesh.tris.size() : near->size();
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t i = all ? k : (*near)[k];
    if (all && retriangulate::is_gone(mesh, i)) continue;
    const VidTri t = mesh.tris[i];
    if (seg) {
      const Mesh2d::TriBox& tb = retriangulate::tri_box(mesh, in, i);
      if (tb.state == 2) {
        const double s = fmax_inline(fmax_inline(std::fabs(seg->max[0]), std::fabs(seg->max[1])),
                                   fmax_inline(std::fabs(tb.max[0]), std::fabs(tb.max[1])));
        const double tol = s * 1e-9 + 1e-6;
        if (seg->min[0] - tol > tb.max[0] || tb.min[0] > seg->max[0] + tol || seg->min[1] - tol > tb.max[1] ||
            tb.min[1] > seg->max[1] + tol) {
          continue;
        }
      }
    }
    if (crosses(mesh, in, t, p, q, pp, pq)) out.push_back(i);
  }
}

// The channel rebuild of one missing piece; true when it committed. Its lists are leased: a
// triangle with thousands of pieces rebuilds thousands of channels.
bool recover_subsegment(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, std::uint32_t q) {
  Scratch<std::size_t> crossed_lease;
  std::vector<std::size_t>& crossed = *crossed_lease;
  crossed_channel(mesh, in, p, q, crossed);
  if (crossed.empty()) return false;
  Scratch<std::uint64_t> edges_lease;
  std::vector<std::uint64_t>& edges = *edges_lease;
  rd::directed_edges(mesh, crossed, edges);
  // No word repeated among the channel's triangles: the tiling check may take these words.
  const bool edges_once = edges.size() == 3 * crossed.size();
  // The boundary: the directed edges without their reverse, each vertex's next one along it. The
  // edges come sorted, so the kept ones are sorted by their start too, and the vector serves as the
  // map (a start met twice is no simple boundary).
  Scratch<Pair> next_lease;
  std::vector<Pair>& next = *next_lease;
  next.reserve(edges.size());
  for (const std::uint64_t w : edges) {
    if (std::binary_search(edges.begin(), edges.end(), rd::reverse_word(w))) continue;
    const std::uint32_t x = rd::word_from(w), y = rd::word_to(w);
    if (!next.empty() && next.back().first == x) return false;
    next.emplace_back(x, y);
  }
  if (next.empty()) return false;
  const auto next_of = [&](std::uint32_t at) -> std::optional<std::uint32_t> {
    const auto it = std::lower_bound(next.begin(), next.end(), Pair{at, 0});
    if (it == next.end() || it->first != at) return std::nullopt;
    return it->second;
  };
  const std::uint32_t start = next_of(p) ? p : next.front().first;
  Scratch<std::uint32_t> ring_lease;
  std::vector<std::uint32_t>& ring = *ring_lease;
  ring.push_back(start);
  for (std::uint32_t at = start;;) {
    const std::optional<std::uint32_t> to = next_of(at);
    if (!to) return false;
    if (*to == start) break;
    ring.push_back(*to);
    if (ring.size() > next.size() + 1) return false;
    at = *to;
  }
  Scratch<std::uint32_t> on_ring_lease;
  std::vector<std::uint32_t>& on_ring = *on_ring_lease;
  on_ring.assign(ring.begin(), ring.end());
  std::sort(on_ring.begin(), on_ring.end());
  const auto ring_has = [&](std::uint32_t w) { return std::binary_search(on_ring.begin(), on_ring.end(), w); };
  // Boundary loops other than the ring enclose triangles that the piece does not cross but that lie
  // inside the rebuilt region (the channel winds around them). Left in place they would overlap
  // the new pocket triangles, so they are removed too and their vertices inserted again.
  Scratch<std::size_t> removed_lease;
  std::vector<std::size_t>& removed = *removed_lease;
  removed.assign(crossed.begin(), crossed.end());
  if (next.size() > ring.size()) {
    // The first triangle (by index) with the directed edge a-b. A large mesh answers through its
    // index: a map of every edge built per call would make a triangle with many winding pieces
    // cost pieces times triangles.
    rd::MeshIndex* ix = rd::index_of(mesh, in);
    std::map<Pair, std::size_t> owner;
    if (!ix) {
      for (std::size_t i = 0; i < mesh.tris.size(); ++i) {
        const VidTri& t = mesh.tris[i];
        for (int e = 0; e < 3; ++e) owner.emplace(Pair{t[e], t[(e + 1) % 3]}, i);
      }
    }
    auto owner_of = [&](std::uint32_t a, std::uint32_t b) -> std::optional<std::size_t> {
      if (!ix) {
        const auto it = owner.find({a, b});
        return it == owner.end() ? std::nullopt : std::optional<std::size_t>(it->second);
      }
      return ix->first_edge_tri(a, b, [&](std::size_t i) {
        const int k = position_of(mesh.tris[i], a);
        return k >= 0 && mesh.tris[i][(k + 1) % 3] == b;
      });
    };
    std::set<std::size_t> taken(crossed.begin(), crossed.end());
    Scratch<std::size_t> stack_lease;
    std::vector<std::size_t>& stack = *stack_lease;
    for (const auto& [x, y] : next) {
      if (ring_has(x)) continue;
      const auto o = owner_of(y, x);
      if (!o) return false;
      if (taken.insert(*o).second) stack.push_back(*o);
    }
    while (!stack.empty()) {
      const std::size_t t = stack.back();
      stack.pop_back();
      removed.push_back(t);
      const VidTri tri = mesh.tris[t];
      for (int e = 0; e < 3; ++e) {
        const auto o = owner_of(tri[(e + 1) % 3], tri[e]);
        if (!o) return false;  // reached the outer boundary: not a hole
        if (taken.insert(*o).second) stack.push_back(*o);
      }
    }
  }
  // The vertices of the removed triangles off the ring, each once, in the order first met.
  Scratch<std::uint32_t> interior_lease;
  std::vector<std::uint32_t>& interior = *interior_lease;
  {
    Scratch<std::uint32_t> met_lease, ids_lease;
    std::vector<std::uint32_t>&met = *met_lease, &ids = *ids_lease;
    met.reserve(removed.size() * 3);
    for (const std::size_t i : removed) {
      for (const std::uint32_t w : mesh.tris[i]) {
        if (!ring_has(w)) met.push_back(w);
      }
    }
    ids.assign(met.begin(), met.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Scratch<char> done_lease;
    std::vector<char>& done = *done_lease;
    done.assign(ids.size(), 0);
    interior.reserve(ids.size());
    for (const std::uint32_t w : met) {
      char& d = done[static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), w) - ids.begin())];
      if (!d) interior.push_back(w);
      d = 1;
    }
  }
  rd::sort_lex(interior, in);
  const std::size_t n = ring.size();
  const auto pi = std::find(ring.begin(), ring.end(), p), qi = std::find(ring.begin(), ring.end(), q);
  Scratch<VidTri> fresh_lease;
  std::vector<VidTri>& fresh = *fresh_lease;
  std::optional<std::uint32_t> apex;
  if (pi != ring.end() && qi != ring.end()) {
    const std::size_t i = static_cast<std::size_t>(pi - ring.begin()), j = static_cast<std::size_t>(qi - ring.begin());
    const std::size_t k = (j + n - i) % n;
    // The two pockets on either side of p-q: the ring from p round to q, and from q round to p.
    Scratch<std::uint32_t> a_lease, b_lease;
    std::vector<std::uint32_t>&a = *a_lease, &b = *b_lease;
    for (std::size_t t = 0; t <= k; ++t) a.push_back(ring[(i + t) % n]);
    for (std::size_t t = k; t < n; ++t) b.push_back(ring[(i + t) % n]);
    b.push_back(p);
    for (auto* pocket : {&a, &b}) {
      if (pocket->size() < 3) continue;
      retriangulate::orient_ring_in_place(*pocket, in, mesh.axis, mesh.sign);
      retriangulate::earcut_into(in, *pocket, mesh.axis, mesh.sign, fresh);
    }
  } else {
    const std::uint32_t m = pi == ring.end() ? p : q;
    Scratch<std::uint32_t> oriented_lease;
    std::vector<std::uint32_t>& oriented = *oriented_lease;
    oriented.assign(ring.begin(), ring.end());
    retriangulate::orient_ring_in_place(oriented, in, mesh.axis, mesh.sign);
    bool star = true;
    for (std::size_t t = 1; t <= n && star; ++t) {
      star = orient2d_v(in, m, oriented[t - 1], oriented[t % n], mesh.axis) == mesh.sign;
    }
    if (star) {
      for (std::size_t t = 1; t <= n; ++t) fresh.push_back({m, oriented[t - 1], oriented[t % n]});
      apex = m;
    } else {
      retriangulate::earcut_into(in, oriented, mesh.axis, mesh.sign, fresh);
    }
  }
  if (!retriangulate_audit::pocket_rebuild_valid(fresh)) return false;
  // Without the triangles of enclosed loops the removed ones are the channel (crossed is ascending
  // without repeats), whose words are at hand.
  replace(mesh, in, removed, fresh, edges_once && removed.size() == crossed.size() ? &edges : nullptr);
  for (const std::uint32_t w : interior) {
    if (apex && w == *apex) continue;
    retriangulate::insert_point_from(mesh, in, w, p);
  }
  return true;
}

}  // namespace

void recover_via_traversal(Mesh2d& mesh, const interner::Interner& in, std::uint32_t x, std::uint32_t y) {
  // With an index, the edge map and the triangles around the start come from it; without one (a
  // small mesh) they are built by a scan. Both list triangles in ascending index order.
  rd::MeshIndex* ix = rd::index_of(mesh, in);
  std::map<Pair, std::vector<std::size_t>> edge_map;
  if (!ix) {
    retriangulate::charge_scan(mesh, mesh.tris.size());
    for (std::size_t i = 0; i < mesh.tris.size(); ++i) {
      const VidTri& t = mesh.tris[i];
      for (int e = 0; e < 3; ++e) {
        const std::uint32_t a = t[e], b = t[(e + 1) % 3];
        edge_map[{std::min(a, b), std::max(a, b)}].push_back(i);
      }
    }
  }
  // The first triangle of the edge a-b, in ascending order, other than `current`; none when the
  // edge has no other. The index answers without building the list: the walk asks at every step,
  // and a list per step cost an allocation each.
  auto other_across = [&](std::uint32_t a, std::uint32_t b, std::size_t current) -> std::optional<std::size_t> {
    if (ix) {
      const rd::MeshIndex::EdgePair e = ix->edge_pair(a, b);
      retriangulate::charge_scan(mesh, e.count);
      // The list is ascending and holds `current` at most once, so the first entry other than it
      // is one of its first two.
      for (std::size_t k = 0; k < std::min<std::size_t>(e.count, 2); ++k) {
        if (e.first[k] != current) return e.first[k];
      }
      return std::nullopt;
    }
    const auto it = edge_map.find({std::min(a, b), std::max(a, b)});
    if (it == edge_map.end()) return std::nullopt;
    for (const std::size_t i : it->second) {
      if (i != current) return i;
    }
    return std::nullopt;
  };
  struct Start {
    std::uint32_t s, t;
    std::size_t tri;
    std::uint32_t left, right;
  };
  auto find_start = [&](std::uint32_t s, std::uint32_t t) -> std::optional<Start> {
    const std::vector<std::size_t>* around = nullptr;
    if (ix) {
      around = &ix->vertex_tris(s);
      retriangulate::charge_scan(mesh, around->size());
    }
    const std::size_t steps = ix ? around->size() : mesh.tris.size();
    for (std::size_t k = 0; k < steps; ++k) {
      const std::size_t i = ix ? (*around)[k] : k;
      const VidTri& tr = mesh.tris[i];
      const int kp = position_of(tr, s);
      if (kp < 0) continue;
      const std::uint32_t nx = tr[(kp + 1) % 3], pv = tr[(kp + 2) % 3];
      const Sign g = orient2d_v(in, s, t, nx, mesh.axis), h = orient2d_v(in, s, t, pv, mesh.axis);
      const Sign l = orient2d_v(in, nx, pv, s, mesh.axis), m = orient2d_v(in, nx, pv, t, mesh.axis);
      if (l == m || g == h || g == Sign::Zero || h == Sign::Zero || l == Sign::Zero || m == Sign::Zero) continue;
      return g == mesh.sign ? Start{s, t, i, nx, pv} : Start{s, t, i, pv, nx};
    }
    return std::nullopt;
  };
  std::optional<Start> st = find_start(x, y);
  if (!st) st = find_start(y, x);
  if (!st) return;
  std::uint32_t L = st->left, R = st->right;
  Scratch<std::uint32_t> left_lease, right_lease;
  std::vector<std::uint32_t>&left = *left_lease, &right = *right_lease;
  left.assign({st->s, L});
  right.assign({st->s, R});
  Scratch<std::size_t> crossed_lease;
  std::vector<std::size_t>& crossed = *crossed_lease;
  crossed.push_back(st->tri);
  std::size_t current = st->tri;
  for (;;) {
    const std::optional<std::size_t> w = other_across(L, R, current);
    if (!w) return;
    const VidTri& tw = mesh.tris[*w];
    std::optional<std::uint32_t> J;
    for (const std::uint32_t v : tw) {
      if (v != L && v != R) {
        J = v;
        break;
      }
    }
    if (!J) return;
    crossed.push_back(*w);
    if (*J == st->t) {
      left.push_back(st->t);
      right.push_back(st->t);
      break;
    }
    const Sign side = orient2d_v(in, st->s, st->t, *J, mesh.axis);
    if (side == mesh.sign) {
      left.push_back(*J);
      L = *J;
    } else if (side == Sign::Zero) {
      return;
    } else {
      right.push_back(*J);
      R = *J;
    }
    current = *w;
    if (crossed.size() > retriangulate::live_count(mesh)) return;
  }
  // A side chain that meets a vertex twice winds around triangles the walk did not enter; its
  // pocket is no simple polygon, so the piece is left missing rather than rebuilt wrongly.
  {
    Scratch<std::uint32_t> sorted_lease;
    std::vector<std::uint32_t>& sorted = *sorted_lease;
    for (const auto* chain : {&left, &right}) {
      sorted.assign(chain->begin(), chain->end());
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return;
    }
  }
  Scratch<VidTri> pockets_lease;
  std::vector<VidTri>& pockets = *pockets_lease;
  for (auto* chain : {&left, &right}) {
    if (chain->size() <= 2) continue;
    // The chains are not read again, so each is turned in place.
    retriangulate::orient_ring_in_place(*chain, in, mesh.axis, mesh.sign);
    retriangulate::earcut_into(in, *chain, mesh.axis, mesh.sign, pockets);
  }
  if (!retriangulate_audit::pocket_rebuild_valid(pockets)) return;
  std::sort(crossed.begin(), crossed.end());
  crossed.erase(std::unique(crossed.begin(), crossed.end()), crossed.end());
  replace(mesh, in, crossed, pockets);
}

bool constraints::enforce_constraint(Mesh2d& mesh, const interner::Interner& in, std::uint32_t a, std::uint32_t b) {
  // The chain: a, the vertices inside a-b in order from a, then b.
  Scratch<std::uint32_t> inner_lease, chain_lease;
  std::vector<std::uint32_t>&inner = *inner_lease, &chain = *chain_lease;
  (void)rd::on_segment(mesh, in, a, b, false, inner);
  rd::sort_lex(inner, in);
  if (inner.size() >= 2 && cmp_lex_v(in, a, b) == Sign::Positive) std::reverse(inner.begin(), inner.end());
  chain.push_back(a);
  chain.insert(chain.end(), inner.begin(), inner.end());
  chain.push_back(b);
  bool work = false;
  for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
    const std::uint32_t p = chain[k], q = chain[k + 1];
    if (has_edge(mesh, p, q)) continue;
    const bool old = mesh.incomplete;
    mesh.incomplete = true;
    work = true;
    if (recover_subsegment(mesh, in, p, q) && has_edge(mesh, p, q)) mesh.incomplete = old;
    if (!has_edge(mesh, p, q)) recover_via_traversal(mesh, in, p, q);
  }
  return work;
}

}  // namespace korvo::geometry::kernel::retriangulate_recover
